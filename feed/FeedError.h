#pragma once
// The one error of the feed library. Two errors are equal when they are the
// same case and, for `malformed`, name the same field. The feed library never
// logs; its failures are thrown as these values.

#include <exception>
#include <string>
#include <string_view>

namespace morvane {

class FeedError : public std::exception {
public:
    enum class Case {
        malformed,
        notAManifestName,
        wrongChannel,
        tooLarge,
        badSignatureEncoding,
        noTrustedKeys,
        badSignature,
        notJSON,
        unsupportedFormat,
        wrongApp,
        notCanonical,
        otherVersion,
        rollback,
    };

    explicit FeedError(Case c) : case_(c) { describe(); }
    static FeedError malformed(std::string field) { return FeedError(Case::malformed, std::move(field)); }

    Case which() const { return case_; }
    // The field a `malformed` error names; empty for the other cases.
    const std::string& field() const { return field_; }
    // "malformed", "not-a-manifest-name", ...; never the field.
    std::string_view code() const;
    // The code, and for `malformed` the field after a colon.
    const char* what() const noexcept override;

    friend bool operator==(const FeedError& a, const FeedError& b) {
        return a.case_ == b.case_ && (a.case_ != Case::malformed || a.field_ == b.field_);
    }

private:
    FeedError(Case c, std::string field) : case_(c), field_(std::move(field)) { describe(); }
    void describe();
    Case case_;
    std::string field_;
    std::string what_;
};

}  // namespace morvane
