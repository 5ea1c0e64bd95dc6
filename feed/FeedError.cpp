/*
 * Gives each error case a fixed text code and builds the whole message once, at construction, so
 * that reading it later needs no work.
 */
#include "feed/FeedError.h"

namespace morvane {

std::string_view FeedError::code() const {
    switch (case_) {
        case Case::malformed: return "malformed";
        case Case::notAManifestName: return "not-a-manifest-name";
        case Case::wrongChannel: return "wrong-channel";
        case Case::tooLarge: return "too-large";
        case Case::badSignatureEncoding: return "bad-signature-encoding";
        case Case::noTrustedKeys: return "no-trusted-keys";
        case Case::badSignature: return "bad-signature";
        case Case::notJSON: return "not-json";
        case Case::unsupportedFormat: return "unsupported-format";
        case Case::wrongApp: return "wrong-app";
        case Case::notCanonical: return "not-canonical";
        case Case::otherVersion: return "other-version";
        case Case::rollback: return "rollback";
    }
    // Reached only if case_ holds none of the listed values.
    return "malformed";
}

void FeedError::describe() {
    // Needs case_ and field_ already set; malformed with the field zip becomes "malformed: zip".
    what_ = std::string(code());
    if (case_ == Case::malformed) what_ += ": " + field_;
}

// The pointer lasts only as long as this error object.
const char* FeedError::what() const noexcept { return what_.c_str(); }

}  // namespace morvane
