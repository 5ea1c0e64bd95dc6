#pragma once
// What decoders and structure scans learn about a value. Every field is
// optional; absent means not known.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "detect/Units.h"

namespace morvane::detect {

struct Facts {
    std::optional<std::string> awsAccount;  // 12-digit account behind an access key id
    std::optional<bool> temporary;           // the access key id starts with "ASIA"
    std::optional<Units> supabaseRef;        // 20-character project reference
    std::optional<Units> gcpProject;         // project of a service account
    std::optional<Units> keyId;              // signing key id from its file name
    std::optional<Units> jwtRole;            // the token's "role" claim
    std::optional<Units> jwtIssuer;          // the token's "iss" claim, at most 80 units
    std::optional<std::string> expiresAt;    // ISO-8601 UTC with milliseconds
    std::optional<bool> expired;             // the expiry lies before the detection's clock
    std::optional<std::string> sshKeyType;
    std::optional<bool> encrypted;
    std::optional<std::string> pemLabel;
    std::optional<std::int64_t> clusters;    // kubeconfig clusters
    std::optional<std::int64_t> users;       // kubeconfig users
    std::optional<Units> dbHost;
    std::optional<Units> scheme;
    std::optional<bool> firebase;

    // This with every field that `other` holds replaced by other's value.
    Facts merging(const Facts& other) const;
    // True when no field is known.
    bool isEmpty() const;
    // Zeroes every Units field in place.
    void wipe() noexcept;

    friend bool operator==(const Facts&, const Facts&) = default;
};

// Facts kept aside from the record that carries them. Most values have
// none, and a block makes a finding for every entry and the matcher a match
// for every rule that fits: those records hold a pointer, null while
// nothing is known, rather than every field. Reads as the facts it holds
// (an empty Facts when none); copies copy the facts. The facts take a wiped
// block (WipingAllocator), as the finding that held them in place did.
class KeptFacts {
public:
    KeptFacts() = default;
    KeptFacts(Facts facts);  // NOLINT(google-explicit-constructor): kept as given
    KeptFacts(const KeptFacts& other);
    KeptFacts(KeptFacts&&) noexcept = default;
    KeptFacts& operator=(const KeptFacts& other);
    KeptFacts& operator=(KeptFacts&&) noexcept = default;
    KeptFacts& operator=(Facts facts);
    ~KeptFacts() = default;

    const Facts& operator*() const noexcept { return held_ ? *held_ : none(); }
    const Facts* operator->() const noexcept { return &**this; }
    // The facts for writing, made empty when none are held yet.
    Facts& edit();

    bool isEmpty() const { return !held_ || held_->isEmpty(); }
    // Zeroes every Units field in place.
    void wipe() noexcept {
        if (held_) held_->wipe();
    }

    friend bool operator==(const KeptFacts& a, const KeptFacts& b) { return *a == *b; }

private:
    struct Release {
        void operator()(Facts* facts) const noexcept;
    };
    using Held = std::unique_ptr<Facts, Release>;
    static Held make(Facts facts);
    static const Facts& none() noexcept;
    Held held_;
};

}  // namespace morvane::detect
