/*
 * Derives pouch keys for separate uses from a root key, a pouch key or a password, and builds
 * associated-data texts. HKDF derivations run through derive(), where the info label keeps keys
 * from the same input apart; only the password goes through Argon2id. Some keys are two steps
 * deep: the names key comes from the pouch key, and the duplicate and keyring MAC keys come from
 * the names key. For a pouch with a password, passwordKey() runs first because kek() takes its
 * result. suggestedPassphrase() stands apart and turns random bits into list words.
 */
#include "PouchCore/Crypto/PouchKDF.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <cstring>

#include "PouchCore/Crypto/KDigest.h"
#include "PouchCore/Crypto/KP256.h"
#include "PouchCore/Crypto/RecoveryWordList.h"
#include "model/CoreError.h"

namespace morvane::PouchKDF {

// A changed label changes the keys or associated data built from it, so data sealed under the old
// text would no longer open. The lengths catch an added or dropped character, but not an edit that
// keeps the length.
static_assert(labels::domain.size() == 16 && labels::keyring.size() == 24 && labels::keyringMac.size() == 28 &&
              labels::rootWrap.size() == 26 && labels::prevWrap.size() == 26 && labels::names.size() == 22 &&
              labels::duplicate.size() == 26 && labels::values.size() == 23 && labels::kek.size() == 20 &&
              labels::deviceWrap.size() == 28 && labels::recoveryWrap.size() == 30 && labels::kekWrap.size() == 25);

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

SecretBytes derive(const SecretBytes& ikm, std::string_view salt, std::string_view info, std::size_t length = 32) {
    return hkdfSha256(ikm, bytesOf(salt), bytesOf(info), length);
}

std::vector<std::uint8_t> joined(std::initializer_list<std::string_view> parts) {
    std::vector<std::uint8_t> out;
    bool first = true;
    for (auto p : parts) {
        if (!first) out.push_back('|');
        first = false;
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A scratch vector wiped when it goes out of scope.
template <class T>
struct Scratch {
    std::vector<T> v;
    // This reaches only the current buffer. A vector that had grown would leave its old buffer
    // unwiped, so the users size or reserve it beforehand.
    ~Scratch() {
        if (!v.empty()) secureZero(v.data(), v.size() * sizeof(T));
    }
};

[[noreturn]] void notText() { throw CoreError("bad-input", "the password is not text"); }

// NFC of UTF-8 bytes, every intermediate buffer ours and wiped.
void nfcUtf8(std::span<const std::uint8_t> in, Scratch<std::uint8_t>& out) {
    UErrorCode err = U_ZERO_ERROR;
    Scratch<UChar> utf16;
    // UTF-16 never needs more units than UTF-8 has bytes; one more holds the terminator. For "e"
    // plus U+0301, 3 bytes in, this is 4 units and len16 becomes 2.
    utf16.v.resize(in.size() + 1);
    int32_t len16 = 0;
    u_strFromUTF8(utf16.v.data(), static_cast<int32_t>(utf16.v.size()), &len16,
                  reinterpret_cast<const char*>(in.data()), static_cast<int32_t>(in.size()), &err);
    if (U_FAILURE(err)) notText();
    const UNormalizer2* nfc = unorm2_getNFCInstance(&err);
    if (U_FAILURE(err)) throw CoreError("port-failed", "text normalisation is unavailable");
    Scratch<UChar> composed;
    // NFC lengthens UTF-16 text at most threefold, so one call is enough with no retry for
    // overflow. The example gets 7 units and composes to 1.
    composed.v.resize(static_cast<std::size_t>(len16) * 3 + 1);
    const int32_t lenNfc = unorm2_normalize(nfc, utf16.v.data(), len16, composed.v.data(),
                                            static_cast<int32_t>(composed.v.size()), &err);
    if (U_FAILURE(err)) notText();
    // A UTF-16 unit takes at most 3 UTF-8 bytes. The example gets 4 bytes and writes C3 A9, and
    // the last resize cuts the vector to 2 so that no padding is hashed.
    out.v.resize(static_cast<std::size_t>(lenNfc) * 3 + 1);
    int32_t len8 = 0;
    u_strToUTF8(reinterpret_cast<char*>(out.v.data()), static_cast<int32_t>(out.v.size()), &len8, composed.v.data(),
                lenNfc, &err);
    if (U_FAILURE(err)) notText();
    out.v.resize(static_cast<std::size_t>(len8));
}

}  // namespace

std::string_view modeText(Mode m) { return m == Mode::pw ? "pw" : "nopw"; }
std::optional<Mode> modeFromText(std::string_view text) {
    if (text == "pw") return Mode::pw;
    if (text == "nopw") return Mode::nopw;
    return std::nullopt;
}
Mode modeFromJSON(const JSONValue& v) {
    const auto& s = v.asString("mode");
    if (auto m = modeFromText(s)) return *m;
    throw JSONError("mode: unknown value \"" + s + "\"");
}

SecretBytes keyringKey(const SecretBytes& root, std::string_view pouchId) { return derive(root, pouchId, labels::keyring); }
// Takes the names key, not the pouch key. Both are SecretBytes, so passing the wrong one compiles
// and silently gives a different key.
SecretBytes keyringMacKey(const SecretBytes& names) { return derive(names, labels::domain, labels::keyringMac); }
SecretBytes rootWrapKey(const SecretBytes& pouchKey) { return derive(pouchKey, labels::domain, labels::rootWrap); }
SecretBytes prevWrapKey(const SecretBytes& pouchKey) { return derive(pouchKey, labels::domain, labels::prevWrap); }
SecretBytes namesKey(const SecretBytes& pouchKey) { return derive(pouchKey, labels::domain, labels::names); }
SecretBytes duplicateKey(const SecretBytes& names) { return derive(names, labels::domain, labels::duplicate); }

SecretBytes valuesScalar(const SecretBytes& pouchKey) {
    // The 128 bits beyond the scalar's own 256 make the bias from the reduction negligible.
    SecretBytes material = derive(pouchKey, labels::domain, labels::values, 48);
    SecretBytes scalar = scalarFromBytes(material);
    material.wipe();
    return scalar;
}

// Returns only the public half and wipes the scalar whether or not the computation throws.
// valuesScalar() gives the same scalar again from the same pouch key.
std::vector<std::uint8_t> valuesKeyPair(const SecretBytes& pouchKey) {
    SecretBytes scalar = valuesScalar(pouchKey);
    try {
        auto pub = publicKeyOfScalar(scalar);
        scalar.wipe();
        return pub;
    } catch (...) {
        scalar.wipe();
        throw;
    }
}

// The input is the root followed by the password key, 64 bytes with a result of passwordKey(); a
// null pointer means no password. The length check comes first because the copy takes a fixed 32
// bytes.
SecretBytes kek(const SecretBytes& root, const SecretBytes* passwordKey, std::string_view pouchId) {
    if (root.count() != 32) throw CoreError("bad-input", "the root key is 32 bytes");
    const std::size_t extra = passwordKey ? passwordKey->count() : 0;
    SecretBytes ikm = SecretBytes::zeros(32 + extra);
    ikm.withMutableBytes([&](std::span<std::uint8_t> out) {
        root.withBytes([&](std::span<const std::uint8_t> r) { std::memcpy(out.data(), r.data(), 32); });
        if (passwordKey && extra > 0)
            passwordKey->withBytes([&](std::span<const std::uint8_t> p) { std::memcpy(out.data() + 32, p.data(), extra); });
    });
    std::string info(labels::kek);
    // The mode is part of the info text, as in morvane/pouch/kek/v1|pw, so the derivation is tied
    // to it. The suffixes match modeText().
    info += passwordKey ? "|pw" : "|nopw";
    SecretBytes out = derive(ikm, pouchId, info);
    ikm.wipe();
    return out;
}

SecretBytes passwordKey(const SecretBytes& password, std::span<const std::uint8_t> salt, const Argon2Params& params) {
    Scratch<std::uint8_t> prepared;
    password.withBytes([&](std::span<const std::uint8_t> p) {
        // NFC leaves ASCII unchanged, so such a password, or an empty one, skips ICU. Other text
        // is composed, so that é hashes the same whether it came as one character or as e plus an
        // accent.
        bool ascii = true;
        for (auto b : p) ascii = ascii && b < 0x80;
        if (ascii)
            prepared.v.assign(p.begin(), p.end());
        else
            nfcUtf8(p, prepared);
    });
    return argon2Hash(prepared.v, salt, params, {}, {}, 32, Argon2Type::id);
}

std::vector<std::uint8_t> rootWrapAAD(std::string_view pouchId, std::int64_t gen) {
    const auto g = std::to_string(gen);
    return joined({labels::rootWrap, pouchId, g});
}

std::vector<std::uint8_t> deviceWrapAAD(std::string_view pouchId, std::int64_t gen, std::string_view deviceId) {
    const auto g = std::to_string(gen);
    return joined({labels::deviceWrap, pouchId, g, deviceId});
}

std::vector<std::uint8_t> recoveryWrapAAD(std::string_view pouchId, std::int64_t gen) {
    const auto g = std::to_string(gen);
    return joined({labels::recoveryWrap, pouchId, g});
}

}  // namespace morvane::PouchKDF

namespace morvane {

// 2,048 words are exactly 11 bits, so the low 3 bits of one byte and all of the next pick a word
// without modulo bias: FB 10 gives 3 * 256 + 16 = 784.
SecretBytes suggestedPassphrase(KRandom& random, std::size_t words) {
    const auto& list = recoveryWordList();
    PouchKDF::Scratch<std::uint8_t> randomBytes;
    randomBytes.v.resize(2 * words);
    random.fill(randomBytes.v);
    PouchKDF::Scratch<std::uint16_t> indices;
    indices.v.resize(words);
    for (std::size_t i = 0; i < words; ++i)
        indices.v[i] = static_cast<std::uint16_t>(((randomBytes.v[2 * i] & 0x07) << 8) | randomBytes.v[2 * i + 1]);
    PouchKDF::Scratch<std::uint8_t> text;
    // A word has at most 8 letters plus a hyphen, so the text never outgrows this. Growing would
    // free an unwiped copy of the passphrase.
    text.v.reserve(9 * words);
    for (std::size_t i = 0; i < words; ++i) {
        if (i > 0) text.v.push_back('-');
        const auto w = list[indices.v[i]];
        text.v.insert(text.v.end(), w.begin(), w.end());
    }
    return SecretBytes(std::span<const std::uint8_t>(text.v));
}

}  // namespace morvane
