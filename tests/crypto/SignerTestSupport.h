#pragma once
// What the envelope, keyring and recovery-word tests share: two signers (one
// that gives the same bytes whatever it signs, one that signs with a
// software key), the text of the CoreError a call throws, and a secret's
// bytes as text.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "PouchCore/Crypto/KEnvelope.h"
#include "PouchCore/Crypto/KSoftwareKey.h"
#include "model/CoreError.h"
#include "model/SecretBytes.h"

namespace morvane::testing_support {

// Returns the same bytes whatever it signs, and counts the calls.
class FixedSigner : public KSigner {
public:
    explicit FixedSigner(std::vector<std::uint8_t> out) : out_(std::move(out)) {}
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t>) override {
        ++calls;
        return out_;
    }
    int calls = 0;

private:
    std::vector<std::uint8_t> out_;
};

class KeySigner : public KSigner {
public:
    explicit KeySigner(KSoftwareKey& key) : key_(key) {}
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> b) override { return key_.sign(b); }

private:
    KSoftwareKey& key_;
};

// "code: message" of the CoreError `fn` throws; "no error" when it throws none.
template <class Fn>
std::string failure(Fn fn) {
    try {
        fn();
    } catch (const CoreError& e) {
        return e.code() + ": " + e.message();
    }
    return "no error";
}

inline std::string text(const SecretBytes& s) {
    return s.withBytes([](std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); });
}

}  // namespace morvane::testing_support
