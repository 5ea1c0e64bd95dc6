// Fuzz target for the keyring record reader and the inner-part reader.
//
// Keyring::parse must refuse any byte string with bad-keyring or the byte
// reader's bad-envelope, never crash or read past the input. A record it
// accepts is canonical and framed exactly, so writing it back gives the same
// bytes; the MAC check and the opens must answer or fail with a CoreError.
// The same bytes are also read as an inner part, which refuses only with
// bad-keyring and writes back to a part that reads the same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "PouchCore/Crypto/Keyring.h"
#include "model/CoreError.h"
#include "model/SecretBytes.h"

namespace {

using morvane::CoreError;
using morvane::Keyring;
using morvane::KeyringInner;
using morvane::SecretBytes;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "FuzzKeyringParse: %s\n", what);
    std::abort();
}

SecretBytes fixedKey(std::uint8_t fill) {
    const std::vector<std::uint8_t> bytes(32, fill);
    return SecretBytes(std::span<const std::uint8_t>(bytes));
}

void checkRecord(std::span<const std::uint8_t> input) {
    Keyring keyring;
    try {
        keyring = Keyring::parse(input);
    } catch (const CoreError& e) {
        if (e.code() != "bad-keyring" && e.code() != "bad-envelope") fault("parse failed with an unexpected code");
        return;
    }
    const auto again = keyring.recordBytes();
    if (again.size() != input.size() || !std::equal(again.begin(), again.end(), input.begin()))
        fault("an accepted record does not write back to its bytes");
    if (Keyring::parse(again) != keyring) fault("an accepted record reads differently the second time");
    if (keyring.mac.size() != 32 || keyring.root.n.size() != 12 || keyring.sealed.n.size() != 12)
        fault("accepted field sizes are wrong");

    (void)keyring.macMatches(fixedKey(1));
    const SecretBytes key = fixedKey(2);
    try {
        (void)keyring.openInner(key);
    } catch (const CoreError& e) {
        if (e.code() != "decrypt-failed" && e.code() != "bad-keyring")
            fault("inner open failed with an unexpected code");
    }
    try {
        (void)keyring.openRootWrap(key);
    } catch (const CoreError& e) {
        if (e.code() != "decrypt-failed") fault("root wrap failed with an unexpected code");
    }
    try {
        (void)keyring.openRecoveryWrap(key);
    } catch (const CoreError& e) {
        if (e.code().empty()) fault("recovery wrap failed without a code");
    }
}

void checkInner(std::span<const std::uint8_t> input) {
    KeyringInner inner;
    try {
        inner = KeyringInner::parse(input);
    } catch (const CoreError& e) {
        if (e.code() != "bad-keyring") fault("inner parse failed with an unexpected code");
        return;
    }
    KeyringInner again;
    try {
        again = KeyringInner::parse(inner.kjson().canonicalUTF8());
    } catch (const CoreError&) {
        fault("an accepted inner part does not write back");
    }
    if (!(again == inner)) fault("an accepted inner part reads differently after writing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    checkRecord(input);
    checkInner(input);
    return 0;
}
