// Fuzz target for the sealed-record envelope reader.
//
// openEnvelope must refuse any byte string with a CoreError of the reader's
// own codes, never crash or read past the input. What it accepts must hold
// together: the signed bytes are the record's front, the AAD is the magic,
// length and header bytes, and the header writes back to the stored bytes.
// Accepted records are then opened with keys of every kind, which must fail
// only with a CoreError too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "PouchCore/Crypto/KEnvelope.h"
#include "PouchCore/Crypto/KEnvelopeOpen.h"
#include "PouchCore/Crypto/KSoftwareKey.h"
#include "model/CoreError.h"
#include "model/SecretBytes.h"

namespace {

using morvane::CoreError;
using morvane::SecretBytes;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "FuzzOpenEnvelope: %s\n", what);
    std::abort();
}

SecretBytes fixedKey(std::uint8_t fill) {
    const std::vector<std::uint8_t> bytes(32, fill);
    return SecretBytes(std::span<const std::uint8_t>(bytes));
}

class Agreement final : public morvane::KAgreement {
public:
    Agreement() : key_(fixedKey(9)) {}
    std::u16string id() const override { return u"fuzz"; }
    std::vector<std::uint8_t> publicKey() const override { return key_.publicKey(); }
    SecretBytes agree(std::span<const std::uint8_t> peer) override { return key_.agree(peer, nullptr); }

private:
    morvane::KSoftwareKey key_;
};

void openContent(const morvane::KParsedEnvelope& envelope) {
    static Agreement agreement;
    morvane::KOpenKeys keys;
    keys.vault = [](std::int64_t gen) -> std::optional<SecretBytes> {
        if (gen % 2 == 0) return std::nullopt;
        return fixedKey(7);
    };
    keys.local = [](std::int64_t) -> std::optional<SecretBytes> { return fixedKey(8); };
    keys.ec = &agreement;
    try {
        (void)morvane::openEnvelopeContent(envelope, keys);
    } catch (const CoreError& e) {
        if (e.code().empty() || e.message().empty()) fault("content open failed without a code or message");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> record(data, size);
    morvane::KParsedEnvelope envelope;
    try {
        envelope = morvane::openEnvelope(record);
    } catch (const CoreError& e) {
        if (e.code() != "bad-envelope" && e.code() != "unsupported-version")
            fault("open failed with an unexpected code");
        return 0;
    }

    const auto& s = envelope.signedBytes;
    if (s.size() > size || !std::equal(s.begin(), s.end(), data)) fault("signed bytes are not the record's front");
    if (envelope.aad != morvane::contentAAD(envelope.headerBytes)) fault("content AAD does not match the header");
    if (envelope.header.kjson().canonicalUTF8() != envelope.headerBytes) fault("header does not write back");
    if (envelope.signature.size() > morvane::kEnvelopeMaxSignature) fault("signature over the limit");
    if (envelope.nonce.size() != 12) fault("nonce is not 12 bytes");
    openContent(envelope);
    return 0;
}
