/*
 * Converts the sealed part of a keyring between its structs and JSON, and holds the wrap and text
 * readers that the outer part uses too. Small readers return nothing for a missing or unfit
 * member; parse and its device and KDF helpers turn that into one bad-keyring error, so a partly
 * filled result never gets out. Writing mirrors reading: what kjson emits must satisfy parse, so a
 * new member or a tighter limit has to be matched on both sides. Rules across members, such as the
 * mode with its KDF record, are enforced only in parse.
 */
#include "PouchCore/Crypto/KeyringInner.h"

#include "PouchCore/Crypto/KP256.h"
#include "model/Base64.h"
#include "model/CoreError.h"

namespace morvane {

namespace {

[[noreturn]] void malformedInner() { throw CoreError("bad-keyring", "the keyring's inner part is malformed"); }

// A high surrogate must be followed at once by a low one. D83D DE00 is a valid pair; D83D alone,
// or DE00 first, is lone.
bool hasLoneSurrogate(std::u16string_view units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                // Steps over the low half of the pair, which the check below would otherwise
                // report as lone.
                ++i;
                continue;
            }
            return true;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) return true;
    }
    return false;
}

// Any JSON string (no length bound) as UTF-8, when it is well-formed text.
std::optional<std::string> anyText(const KJSON* value) {
    // A null pointer stands for a missing member, so callers can pass the result of member()
    // directly.
    if (!value) return std::nullopt;
    const auto* s = value->stringValue();
    if (!s || hasLoneSurrogate(*s)) return std::nullopt;
    return utf8StringFromUTF16(*s);
}

std::optional<std::vector<std::uint8_t>> base64Member(const KJSON& object, std::string_view key) {
    const KJSON* v = object.member(key);
    if (!v) return std::nullopt;
    const auto* s = v->stringValue();
    if (!s) return std::nullopt;
    std::string ascii;
    ascii.reserve(s->size());
    for (char16_t c : *s) {
        // This must come before the narrowing cast: U+0141 would be cut to 0x41, the letter A, and
        // pass as valid base64.
        if (c > 0x7F) return std::nullopt;
        ascii.push_back(static_cast<char>(c));
    }
    return base64Decode(ascii);
}

std::optional<std::vector<std::uint8_t>> publicKeyMember(const KJSON& object, std::string_view key) {
    auto bytes = base64Member(object, key);
    // Checking the key while reading means a bad one is refused here and not first when something
    // is wrapped to it or verified with it.
    if (!bytes || !isP256PublicKey(*bytes)) return std::nullopt;
    return bytes;
}

std::optional<std::int64_t> integerIn(const KJSON* value, std::int64_t min, std::int64_t max) {
    auto i = kjsonInteger(value);
    // Both bounds are inclusive: with 1 to 64, both 1 and 64 pass, while 0 and 65 give nothing.
    if (!i || *i < min || *i > max) return std::nullopt;
    return i;
}

KeyringDevice parseDevice(const KJSON& value) {
    if (!value.objectValue()) malformedInner();
    KeyringDevice d;
    auto id = kjsonText(value.member("id"), 1, 64);
    auto sign = publicKeyMember(value, "sign");
    auto agree = publicKeyMember(value, "agree");
    // Any integer is accepted as the joining time, zero and negative ones included.
    auto joined = kjsonInteger(value.member("joined"));
    auto wrap = parseEcWrap(value.member("wrap"));
    if (!id || !sign || !agree || !joined || !wrap) malformedInner();
    d.id = std::move(*id);
    d.signPublic = std::move(*sign);
    d.agreePublic = std::move(*agree);
    d.joinedAt = *joined;
    d.wrap = std::move(*wrap);
    return d;
}

KeyringKDF parseKDF(const KJSON& value) {
    if (!value.objectValue()) malformedInner();
    const auto* alg = value.member("alg");
    if (!alg || !alg->stringValue() || *alg->stringValue() != u"argon2id") malformedInner();
    // The upper bounds cap the work a record can ask of Argon2: m counts KiB, so 1048576 is 1 GiB.
    // They are inclusive, and a keyring written with higher costs could not be read back.
    auto m = integerIn(value.member("m"), 1, 1048576);
    auto t = integerIn(value.member("t"), 1, 64);
    auto p = integerIn(value.member("p"), 1, 64);
    auto salt = base64Member(value, "salt");
    if (!m || !t || !p || !salt || salt->size() < 16) malformedInner();
    return KeyringKDF{Argon2Params{*m, *t, *p}, std::move(*salt)};
}

}  // namespace

std::optional<std::string> kjsonText(const KJSON* value, std::size_t min, std::size_t max) {
    auto units = kjsonBoundedString(value, min, max);
    if (!units || hasLoneSurrogate(*units)) return std::nullopt;
    return utf8StringFromUTF16(*units);
}

KJSON symmetricWrapKJSON(const PouchKDF::SymmetricWrap& wrap) {
    // These bytes are held raw and encoded here, unlike the three texts of an EC wrap, which are
    // already in their JSON form.
    return KJSON::makeObject({{"c", KJSON::string(base64Encode(wrap.c))}, {"n", KJSON::string(base64Encode(wrap.n))}});
}

KJSON ecWrapKJSON(const KEcWrap& wrap) {
    return KJSON::makeObject(
        {{"c", KJSON::string(wrap.c)}, {"epk", KJSON::string(wrap.epk)}, {"n", KJSON::string(wrap.n)}});
}

std::optional<PouchKDF::SymmetricWrap> parseSymmetricWrap(const KJSON* value) {
    if (!value) return std::nullopt;
    const auto* object = value->objectValue();
    // Exactly two members, with "n" and "c" both found below, leaves no room for a third key.
    if (!object || object->size() != 2) return std::nullopt;
    auto n = base64Member(*value, "n");
    auto c = base64Member(*value, "c");
    // 12 bytes is the AES-GCM nonce size used when sealing. The length of "c" is not checked, so a
    // ciphertext that is too short passes this reader.
    if (!n || !c || n->size() != 12) return std::nullopt;
    return PouchKDF::SymmetricWrap{std::move(*n), std::move(*c)};
}

std::optional<KEcWrap> parseEcWrap(const KJSON* value) {
    if (!value) return std::nullopt;
    const auto* object = value->objectValue();
    if (!object || object->size() != 3) return std::nullopt;
    auto epk = anyText(value->member("epk"));
    auto n = anyText(value->member("n"));
    auto c = anyText(value->member("c"));
    if (!epk || !n || !c) return std::nullopt;
    return KEcWrap{std::move(*epk), std::move(*n), std::move(*c)};
}

KJSON KeyringDevice::kjson() const {
    return KJSON::makeObject({{"agree", KJSON::string(base64Encode(agreePublic))},
                              {"id", KJSON::string(id)},
                              {"joined", KJSON::integer(joinedAt)},
                              {"sign", KJSON::string(base64Encode(signPublic))},
                              {"wrap", ecWrapKJSON(wrap)}});
}

KeyringInner KeyringInner::parse(std::span<const std::uint8_t> bytes) {
    KJSON value;
    try {
        auto units = utf16FromUTF8(bytes);
        if (!units) malformedInner();
        value = KJSON::parse(*units);
    } catch (const CoreError&) {
        // The malformedInner call inside the try block is caught here too and thrown again as the
        // same error, so bad UTF-8 and bad JSON look alike to the caller.
        malformedInner();
    }
    if (!value.objectValue()) malformedInner();

    KeyringInner inner;
    const KJSON* mode = value.member("mode");
    auto modeText = mode ? kjsonStringOneOf(mode, {"nopw", "pw"}) : std::nullopt;
    if (!modeText) malformedInner();
    inner.mode = *modeText == u"pw" ? PouchKDF::Mode::pw : PouchKDF::Mode::nopw;

    auto kek = parseSymmetricWrap(value.member("kek"));
    if (!kek) malformedInner();
    inner.kek = std::move(*kek);

    const KJSON* devices = value.member("devices");
    const KJSON* previous = value.member("previous");
    const KJSON* removed = value.member("removed");
    auto values = publicKeyMember(value, "values");
    // The three arrays must be there even when empty, which is why kjson always writes them.
    if (!devices || !devices->arrayValue() || !values || !previous || !previous->arrayValue() || !removed ||
        !removed->arrayValue())
        malformedInner();
    inner.valuesPublic = std::move(*values);

    // Repeated ids are not refused; the order is kept, and device() then finds the first.
    for (const auto& d : *devices->arrayValue()) inner.devices.push_back(parseDevice(d));

    for (const auto& p : *previous->arrayValue()) {
        if (!p.objectValue()) malformedInner();
        // Only the lower bound has an effect. Entries are not compared with each other or with the
        // keyring's own generation, which is not known here.
        auto gen = integerIn(p.member("gen"), 1, INT64_MAX);
        auto wrap = parseSymmetricWrap(p.member("wrap"));
        if (!gen || !wrap) malformedInner();
        inner.previous.push_back(KeyringPrevious{*gen, std::move(*wrap)});
    }

    if (const KJSON* kdf = value.member("kdf")) inner.kdf = parseKDF(*kdf);
    // The two sides must agree: pw without a KDF record is refused, and so is nopw with one.
    // keyringKekWrapAAD relies on this, as it picks its form by whether a KDF record is present.
    if (inner.kdf.has_value() != (inner.mode == PouchKDF::Mode::pw)) malformedInner();

    // A value that is not a string, such as null, counts as absent, while a string must decode to
    // a valid key.
    if (const KJSON* rp = value.member("recoveryPublic"); rp && rp->stringValue()) {
        auto key = publicKeyMember(value, "recoveryPublic");
        if (!key) malformedInner();
        inner.recoveryPublic = std::move(*key);
    }

    if (const KJSON* by = value.member("recoveryBy")) {
        auto text = kjsonText(by, 1, 64);
        // Needs recoveryPublic to have been read already, so this block must stay after the one
        // above. Unlike there, a value of the wrong type is an error.
        if (!text || !inner.recoveryPublic) malformedInner();
        inner.recoveryBy = std::move(*text);
    }

    for (const auto& r : *removed->arrayValue()) {
        // Ids of removed machines have no length limit, and even an empty one passes, whereas a
        // device id must have 1 to 64 scalars.
        auto text = anyText(&r);
        if (!text) malformedInner();
        inner.removed.push_back(std::move(*text));
    }
    return inner;
}

KJSON KeyringInner::kjson() const {
    KJSON::Array deviceArray;
    deviceArray.reserve(devices.size());
    for (const auto& d : devices) deviceArray.push_back(d.kjson());
    KJSON::Array previousArray;
    previousArray.reserve(previous.size());
    for (const auto& p : previous)
        previousArray.push_back(
            KJSON::makeObject({{"gen", KJSON::integer(p.gen)}, {"wrap", symmetricWrapKJSON(p.wrap)}}));
    KJSON::Array removedArray;
    removedArray.reserve(removed.size());
    for (const auto& r : removed) removedArray.push_back(KJSON::string(std::string_view(r)));

    // These six members are the ones parse requires. The optional ones below are left out when
    // unset; writing "kdf" as null, for instance, would make parse fail.
    std::vector<std::pair<std::string, KJSON>> members = {
        {"devices", KJSON::array(std::move(deviceArray))},  {"kek", symmetricWrapKJSON(kek)},
        {"mode", KJSON::string(PouchKDF::modeText(mode))},  {"previous", KJSON::array(std::move(previousArray))},
        {"removed", KJSON::array(std::move(removedArray))}, {"values", KJSON::string(base64Encode(valuesPublic))},
    };
    if (kdf) {
        members.emplace_back("kdf", KJSON::makeObject({{"alg", KJSON::string(std::string_view("argon2id"))},
                                                       {"m", KJSON::integer(kdf->params.memoryKiB)},
                                                       {"p", KJSON::integer(kdf->params.parallelism)},
                                                       {"salt", KJSON::string(base64Encode(kdf->salt))},
                                                       {"t", KJSON::integer(kdf->params.iterations)}}));
    }
    if (recoveryPublic) members.emplace_back("recoveryPublic", KJSON::string(base64Encode(*recoveryPublic)));
    if (recoveryBy) members.emplace_back("recoveryBy", KJSON::string(std::string_view(*recoveryBy)));
    return KJSON::makeObject(std::move(members));
}

std::optional<KeyringDevice> KeyringInner::device(std::string_view id) const {
    for (const auto& d : devices)
        if (d.id == id) return d;
    return std::nullopt;
}

}  // namespace morvane
