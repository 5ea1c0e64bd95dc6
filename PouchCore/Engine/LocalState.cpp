/*
 * Turns the whole local state into an encrypted file and back. Saving writes the state as JSON
 * into a secret buffer, seals it with AES-GCM and puts magic, counter and nonce in front; opening
 * checks the header, decrypts and parses. The names keys take a separate path both ways: they are
 * encoded and decoded directly between secret buffers, so that the general JSON code, which works
 * with ordinary strings, doesn't handle them. The counter stands in the file and in the keychain,
 * and the file has to be written first.
 */
#include "PouchCore/Engine/LocalState.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "PouchCore/Crypto/KAesGcm.h"
#include "PouchCore/Crypto/KRandom.h"
#include "PouchCore/Engine/LocalStore.h"
#include "PouchCore/Ports/KeychainItem.h"
#include "PouchCore/Ports/KeychainStore.h"
#include "model/CoreError.h"
#include "model/EnumText.h"
#include "model/Hex.h"
#include "model/JSONCodec.h"
#include "model/RecordJSON.h"

namespace morvane {

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the epoch of a history line's `at`
// inside the state.
constexpr double kSeconds1970To2001 = 978'307'200.0;

// The first four bytes of a state file; openLocalState refuses a file that starts otherwise.
constexpr std::string_view kMagic = "MPS1";
// 4 bytes of magic, 8 of counter and 12 of nonce make 24. openLocalState cuts the file at these
// same offsets, so the layout has to change in both places.
constexpr std::size_t kHeaderSize = 24;  // magic, counter, nonce
constexpr std::string_view kNamesKey = "names";

// MARK: base64 straight into and out of secret buffers

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Rounds up to whole groups of three bytes, four characters each: 32 bytes give 11 groups, so 44
// characters. encodeJSON sizes its buffer with this, so it must agree exactly with what base64Into
// writes.
std::size_t base64Length(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes the padded base64 of `in` to `out` (exactly base64Length bytes).
void base64Into(std::span<const std::uint8_t> in, std::uint8_t* out) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const std::uint32_t b0 = in[i];
        // Bytes missing from the last group count as zero here, and '=' takes the place of their
        // characters below. One leftover byte gives two characters and "==", two give three
        // characters and "=".
        const std::uint32_t b1 = i + 1 < in.size() ? in[i + 1] : 0;
        const std::uint32_t b2 = i + 2 < in.size() ? in[i + 2] : 0;
        const std::uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
        out[k++] = static_cast<std::uint8_t>(kBase64Alphabet[(triple >> 18) & 63]);
        out[k++] = static_cast<std::uint8_t>(kBase64Alphabet[(triple >> 12) & 63]);
        out[k++] = i + 1 < in.size() ? static_cast<std::uint8_t>(kBase64Alphabet[(triple >> 6) & 63]) : '=';
        out[k++] = i + 2 < in.size() ? static_cast<std::uint8_t>(kBase64Alphabet[triple & 63]) : '=';
    }
}

// '=' is not a digit and gives -1, so padding in any place other than the end makes the decoder
// refuse the text.
int base64Digit(std::uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict padded standard base64 into a new secret; none on any fault.
std::optional<SecretBytes> base64ToSecret(std::span<const std::uint8_t> text) {
    // Empty text passes and gives an empty secret.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    // Each group of four holds three bytes, less one per '='. "TQ==" has one group and two pads,
    // so 3 - 2 = 1 byte.
    const std::size_t length = text.size() / 4 * 3 - pad;
    SecretBytes out = SecretBytes::zeros(length);
    const bool ok = out.withMutableBytes([&](std::span<std::uint8_t> o) {
        std::size_t k = 0;
        for (std::size_t i = 0; i < text.size(); i += 4) {
            std::uint32_t triple = 0;
            for (std::size_t j = 0; j < 4; ++j) {
                // Only the last pad characters of the final group count as padding; they add zero
                // bits so that the other digits keep their places in the triple.
                const bool padded = i + 4 == text.size() && j >= 4 - pad;
                const int d = padded ? 0 : base64Digit(text[i + j]);
                if (d < 0) return false;
                triple = (triple << 6) | static_cast<std::uint32_t>(d);
            }
            const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(triple >> 16),
                                           static_cast<std::uint8_t>(triple >> 8), static_cast<std::uint8_t>(triple)};
            // Stops at the end of the output, which drops the bytes that padding stood for: "TQ=="
            // makes the triple 4D 00 00, and only 4D is stored.
            for (std::size_t j = 0; j < 3 && k < o.size(); ++j) o[k++] = bytes[j];
            secureZero(&triple, sizeof triple);
        }
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

// MARK: JSON of the members

template <class V, class Fn>
JSONValue mapToJSON(const std::map<std::string, V>& map, Fn&& valueToJSON) {
    JSONValue::Object o;
    for (const auto& [k, v] : map) o.emplace(k, valueToJSON(v));
    return JSONValue(std::move(o));
}

// Passes each entry a path such as "LocalState.heads.<key>", so that an error can name the entry
// at fault without quoting its value.
template <class V, class Fn>
std::map<std::string, V> mapFromJSON(const JSONValue& value, const std::string& what, Fn&& valueFromJSON) {
    std::map<std::string, V> out;
    for (const auto& [k, v] : value.asObject(what)) out.emplace(k, valueFromJSON(v, what + "." + k));
    return out;
}

// This pair goes through ordinary strings, so it serves members that aren't secret. The names keys
// use base64Into and base64ToSecret instead.
JSONValue bytesJSON(const Bytes& b) { return JSONValue(base64Encode(b)); }
Bytes bytesFromJSON(const JSONValue& v, const std::string& what) {
    auto decoded = base64Decode(v.asString(what));
    // A JSONError, like other malformed JSON, so openLocalState reports it as "bad-state".
    if (!decoded) throw JSONError(what + ": expected base64");
    return std::move(*decoded);
}
JSONValue stringJSON(const std::string& s) { return JSONValue(s); }
std::string stringFromJSON(const JSONValue& v, const std::string& what) { return v.asString(what); }
JSONValue integerJSON(std::int64_t n) { return JSONValue(n); }
std::int64_t integerFromJSON(const JSONValue& v, const std::string& what) { return v.asInt64(what); }
template <class T>
JSONValue recordJSON(const T& t) {
    return t.toJSON();
}
// The path is ignored, since fromJSON takes none; the parameter is there to fit the call in
// mapFromJSON.
template <class T>
T recordFromJSON(const JSONValue& v, const std::string&) {
    return T::fromJSON(v);
}

// A history line as the state keeps it: `at` in seconds since 2001.
JSONValue historyLineJSON(const HistoryLine& line) {
    JSONObjectWriter w;
    // Moves the epoch by subtracting, and historyLineFromJSON adds the same constant:
    // 1,000,000,000 seconds since 1970 are stored as 21,692,800.
    w.set("id", line.id).set("at", secondsSince1970(line.at) - kSeconds1970To2001).set("mac", line.mac);
    w.set("what", enumToJSON(line.what));
    w.setOptional("itemId", line.itemId).setOptional("itemTitle", line.itemTitle);
    writeOptionalRecord(w, "detail", line.detail);
    return std::move(w).build();
}

HistoryLine historyLineFromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "HistoryLine");
    HistoryLine h;
    h.id = r.string("id");
    h.at = dateFromSeconds(r.number("at") + kSeconds1970To2001);
    h.mac = r.string("mac");
    h.what = readEnum<HistoryLine::What>(r, "what");
    h.itemId = r.optString("itemId");
    h.itemTitle = r.optString("itemTitle");
    h.detail = readOptionalRecord<LocalizedText>(r, "detail");
    return h;
}

// Every member but the names keys.
JSONValue::Object membersWithoutNames(const LocalState& s) {
    JSONObjectWriter w;
    w.set("v", s.v).set("deviceId", s.deviceId).setOptional("pouchId", s.pouchId);
    // An absent byte member is not written at all, and decodeJSON asks has() before it reads one.
    if (s.keyring) w.setBytes("keyring", *s.keyring);
    if (s.keyringInner) w.setBytes("keyringInner", *s.keyringInner);
    w.set("valuesPublic", mapToJSON(s.valuesPublic, bytesJSON));
    w.set("heads", mapToJSON(s.heads, recordJSON<HeadDoc>));
    w.set("headRecords", mapToJSON(s.headRecords, stringJSON));
    w.set("bases", mapToJSON(s.bases, recordJSON<HeadDoc>));
    w.set("marks", mapToJSON(s.marks, recordJSON<RecordMark>));
    w.set("baseMarks", mapToJSON(s.baseMarks, recordJSON<RecordMark>));
    w.set("authors", mapToJSON(s.authors, stringJSON));
    w.set("outboxSaves", stringListToJSON(s.outboxSaves));
    w.set("outboxDeletes", stringListToJSON(s.outboxDeletes));
    w.set("systemFields", mapToJSON(s.systemFields, bytesJSON));
    w.set("devices", mapToJSON(s.devices, recordJSON<DeviceDoc>));
    w.set("deviceRev", s.deviceRev).set("keyringRev", s.keyringRev);
    w.set("settings", s.settings.toJSON());
    JSONValue::Array history;
    history.reserve(s.history.size());
    for (const auto& line : s.history) history.push_back(historyLineJSON(line));
    w.set("history", JSONValue(std::move(history)));
    w.set("lastUsed", mapToJSON(s.lastUsed, integerJSON));
    if (s.cloudState) w.setBytes("cloudState", *s.cloudState);
    w.set("signKeys", mapToJSON(s.signKeys, bytesJSON));
    if (s.candidate) w.setBytes("candidate", *s.candidate);
    w.set("removed", s.removed).set("fetchedOnce", s.fetchedOnce);
    w.set("pausedPurges", stringListToJSON(s.pausedPurges));
    w.setOptional("lastSync", s.lastSync).setOptional("hlc", s.hlc);
    if (s.updateRecord) w.setBytes("updateRecord", *s.updateRecord);
    w.setOptional("resealTo", s.resealTo);
    // An absent map is left out while an empty one is written as {}, so the difference survives a
    // save and a load.
    if (s.deletedSeen) w.set("deletedSeen", mapToJSON(*s.deletedSeen, integerJSON));
    if (s.prevSeen) w.set("prevSeen", mapToJSON(*s.prevSeen, integerJSON));
    if (s.purgesSeen) w.set("purgesSeen", mapToJSON(*s.purgesSeen, integerJSON));
    w.setOptional("refusedKeyring", s.refusedKeyring).setOptional("refusedKeyringAt", s.refusedKeyringAt);
    w.setOptional("accountHash", s.accountHash);
    if (s.pausedBy) w.set("pausedBy", mapToJSON(*s.pausedBy, stringJSON));
    JSONValue built = std::move(w).build();
    return std::move(built.asObject());
}

// MARK: finding the names keys in a JSON text

// A small structural reader over a mutable copy of the state's JSON text.
// It finds the top-level "names" member, takes its keys out into secret
// buffers and overwrites the member's value with "{}" and blanks, so that
// the general JSON reader never sees a names key.
class NamesExtractor {
public:
    explicit NamesExtractor(std::span<std::uint8_t> text) : s_(text) {}

    // Walks the top-level object once. It checks only the structure it needs to find its way; full
    // checking of the text is left to JSONValue::parse, which decodeJSON runs on the same buffer
    // afterwards.
    std::map<std::string, SecretBytes> run() {
        std::map<std::string, SecretBytes> names;
        ws();
        expect('{');
        ws();
        // An empty object passes here, and decodeJSON then fails on the first required member.
        if (peek('}')) return names;
        for (;;) {
            ws();
            const std::string key = readKey();
            ws();
            expect(':');
            ws();
            if (key == kNamesKey && !found_) {
                found_ = true;
                const std::size_t start = i_;
                names = readNames();
                // Blanks the exact range the value took, so the text keeps its length and stays
                // valid JSON. The 12 bytes {"a":"QUI="} become {} and ten spaces. The two braces
                // fit in any case, because readNames has consumed at least "{" and "}".
                for (std::size_t k = start; k < i_; ++k) s_[k] = ' ';
                s_[start] = '{';
                s_[start + 1] = '}';
            } else {
                skipValue();
            }
            ws();
            if (peek(',')) {
                ++i_;
                continue;
            }
            expect('}');
            return names;
        }
    }

private:
    [[noreturn]] void fail() const {
        // Reports a position only, so no part of the text gets into the error message.
        throw JSONError("LocalState.names: malformed at byte " + std::to_string(i_));
    }
    // Tests with >= because skipString can step one past the end after a trailing backslash.
    bool atEnd() const { return i_ >= s_.size(); }
    bool peek(char c) const { return !atEnd() && s_[i_] == static_cast<std::uint8_t>(c); }
    void expect(char c) {
        if (!peek(c)) fail();
        ++i_;
    }
    void ws() {
        while (!atEnd() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    // Moves past a string token; returns its bounds, quotes included.
    std::pair<std::size_t, std::size_t> skipString() {
        const std::size_t start = i_;
        expect('"');
        while (!atEnd() && s_[i_] != '"') {
            // Skips the character after a backslash too, so that an escaped quote doesn't end the
            // string.
            if (s_[i_] == '\\') ++i_;
            ++i_;
        }
        expect('"');
        return {start, i_};
    }
    // Keys are not secret: the general reader decodes them.
    std::string readKey() {
        const auto [start, end] = skipString();
        const std::string_view token(reinterpret_cast<const char*>(s_.data() + start), end - start);
        return JSONValue::parse(token).asString("LocalState key");
    }
    // Leaves i_ just after the value without decoding it. Brackets and braces share one depth
    // count: [1,{"a":2}] goes 1, 2, 1, 0. A mismatched pair is thus not noticed here but left to
    // the general parser.
    void skipValue() {
        if (peek('"')) {
            skipString();
            return;
        }
        if (peek('{') || peek('[')) {
            int depth = 0;
            do {
                if (atEnd()) fail();
                if (peek('"')) {
                    // Strings are passed over whole, because a bracket inside one must not change
                    // the depth. The first character is a bracket, so depth is at least 1 here and
                    // the continue goes on with the loop.
                    skipString();
                    continue;
                }
                if (peek('{') || peek('[')) ++depth;
                if (peek('}') || peek(']')) --depth;
                ++i_;
            } while (depth > 0);
            return;
        }
        // A number, true, false or null runs up to the next separator, bracket end or blank.
        while (!atEnd() && !peek(',') && !peek('}') && !peek(']') && !peek(' ') && !peek('\t') && !peek('\n') &&
               !peek('\r'))
            ++i_;
    }
    // One names value: a JSON string of base64, unescaped in place (the
    // range is blanked afterwards) and decoded into a secret.
    SecretBytes readSecretString() {
        expect('"');
        const std::size_t start = i_;
        // Writes behind the read position in the same buffer, which needs no second copy of the
        // secret. An escape is longer than the character it stands for, so w can't overtake i_.
        std::size_t w = start;
        while (!atEnd() && s_[i_] != '"') {
            std::uint8_t c = s_[i_++];
            if (c == '\\') {
                if (atEnd()) fail();
                const std::uint8_t e = s_[i_++];
                if (e == '/' || e == '\\' || e == '"') {
                    c = e;
                } else if (e == 'u' && i_ + 4 <= s_.size()) {
                    std::uint32_t cp = 0;
                    for (int k = 0; k < 4; ++k) {
                        const std::uint8_t h = s_[i_++];
                        const int d = hexDigitValue(h);
                        if (d < 0) fail();
                        cp = cp * 16 + static_cast<std::uint32_t>(d);
                    }
                    if (cp >= 0x80) fail();  // never part of base64
                    c = static_cast<std::uint8_t>(cp);
                } else {
                    fail();
                }
            }
            s_[w++] = c;
        }
        expect('"');
        // Only start to w holds the unescaped text; what follows up to i_ is left over from before
        // and must not be decoded.
        auto secret = base64ToSecret(s_.subspan(start, w - start));
        if (!secret) throw JSONError("LocalState.names: expected base64");
        return std::move(*secret);
    }
    std::map<std::string, SecretBytes> readNames() {
        std::map<std::string, SecretBytes> names;
        expect('{');
        ws();
        if (peek('}')) {
            ++i_;
            return names;
        }
        for (;;) {
            ws();
            std::string key = readKey();
            ws();
            expect(':');
            ws();
            // Names the key but not its value in the error.
            if (!peek('"')) throw JSONError("LocalState.names." + key + ": expected base64");
            SecretBytes value = readSecretString();
            // A repeated key is refused rather than letting one of two different secrets win
            // silently.
            if (!names.emplace(std::move(key), std::move(value)).second)
                throw JSONError("LocalState.names: duplicate key");
            ws();
            if (peek(',')) {
                ++i_;
                continue;
            }
            expect('}');
            return names;
        }
    }

    // A view into the buffer of decodeJSON, which therefore has to outlive the extractor.
    std::span<std::uint8_t> s_;
    std::size_t i_ = 0;
    bool found_ = false;
};

template <class Map>
bool namesEqual(const Map& a, const Map& b) {
    if (a.size() != b.size()) return false;
    // Both maps are walked in step, which works because they iterate in the same key order and
    // have equal sizes.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia->first != ib->first || !ia->second.equalBytes(ib->second)) return false;
    return true;
}

}  // namespace

// MARK: - RecordMark

JSONValue RecordMark::toJSON() const {
    // Members are written by name here, while fromJSON fills the struct by position, rev first.
    // Keep that in mind when changing the order of the fields.
    JSONObjectWriter w;
    w.set("hlc", hlc).set("rev", rev);
    return std::move(w).build();
}

RecordMark RecordMark::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "RecordMark");
    return RecordMark{r.integer("rev"), r.string("hlc")};
}

// MARK: - LocalState

LocalState LocalState::fresh(std::string deviceId) {
    // Sets the device id alone; everything else keeps its default.
    LocalState s;
    s.deviceId = std::move(deviceId);
    return s;
}

// Works in two passes: first it measures the exact length, then it fills a secret buffer of that
// size. The buffer never has to grow, so no outgrown copy of the names keys is left behind in
// memory.
SecretBytes LocalState::encodeJSON() const {
    // Each member's text apart from the names keys; none of it is secret.
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& [key, value] : membersWithoutNames(*this)) members.emplace_back(key, value.write());

    // The names member goes where its key sorts.
    std::vector<std::pair<std::string, std::string>> nameKeys;  // (quoted key, key)
    for (const auto& [k, _] : names) nameKeys.emplace_back(JSONValue(k).write(), k);
    std::sort(nameKeys.begin(), nameKeys.end(),
              [](const auto& a, const auto& b) { return Utf16KeyLess{}(a.second, b.second); });
    // The fixed part is 10 characters: five for the word, two quotes, a colon and two braces. One
    // name "a" with a 32-byte key adds 3 + 3 + 44 + 1, and the last comma comes off again, which
    // makes 60.
    std::size_t namesLength = kNamesKey.size() + 5;  // "names":{}
    for (const auto& [quoted, k] : nameKeys)
        namesLength += quoted.size() + 3 + base64Length(names.at(k).count()) + 1;  // key:"…",
    if (!nameKeys.empty()) namesLength -= 1;                                    // no comma after the last

    std::size_t total = 2 + namesLength;  // braces
    // Each member adds its quoted key, a colon, its text and a comma. There is one item more than
    // there are commas, and that item is names, whose length includes no comma of its own.
    for (const auto& [key, text] : members) total += key.size() + 3 + text.size() + 1;

    // The total has to match what is written below to the byte: put doesn't check bounds, and a
    // surplus would stay as zero bytes after the closing brace.
    SecretBytes out = SecretBytes::zeros(total);
    out.withMutableBytes([&](std::span<std::uint8_t> o) {
        std::size_t k = 0;
        auto put = [&](std::string_view text) {
            std::copy(text.begin(), text.end(), o.begin() + static_cast<std::ptrdiff_t>(k));
            k += text.size();
        };
        bool first = true;
        bool namesWritten = false;
        auto putNames = [&] {
            if (!first) put(",");
            first = false;
            namesWritten = true;
            put("\"names\":{");
            bool firstName = true;
            for (const auto& [quoted, key] : nameKeys) {
                if (!firstName) put(",");
                firstName = false;
                put(quoted);
                put(":\"");
                names.at(key).withBytes([&](std::span<const std::uint8_t> secret) {
                    // Encodes straight into the output buffer, so the base64 of a key doesn't pass
                    // through an ordinary string.
                    base64Into(secret, o.data() + k);
                    k += base64Length(secret.size());
                });
                put("\"");
            }
            put("}");
        };
        put("{");
        for (const auto& [key, text] : members) {
            // Puts names before the first member that sorts after it, which is outboxDeletes when
            // the members come in key order.
            if (!namesWritten && Utf16KeyLess{}(std::string(kNamesKey), key)) putNames();
            if (!first) put(",");
            first = false;
            put("\"");
            put(key);
            put("\":");
            put(text);
        }
        // Covers the case where no member sorts after names, so that the required member is
        // written in any case.
        if (!namesWritten) putNames();
        put("}");
    });
    return out;
}

LocalState LocalState::decodeJSON(std::span<const std::uint8_t> text) {
    // The names keys are taken out of a private copy before the general
    // reader sees the text.
    SecretBytes copy(text);
    // Declared outside the lambda, because the keys have to outlast the buffer access and reach
    // the state further down.
    std::map<std::string, SecretBytes> extracted;
    JSONValue root = copy.withMutableBytes([&](std::span<std::uint8_t> t) {
        // Has to run before parse on the next line: it blanks the keys in the very buffer that
        // parse reads.
        extracted = NamesExtractor(t).run();
        return JSONValue::parse(std::string_view(reinterpret_cast<const char*>(t.data()), t.size()));
    });

    JSONObjectReader r(root, "LocalState");
    LocalState s;
    const std::string type = "LocalState.";
    s.v = r.integer("v");
    s.deviceId = r.string("deviceId");
    s.pouchId = r.optString("pouchId");
    if (r.has("keyring")) s.keyring = r.bytes("keyring");
    if (r.has("keyringInner")) s.keyringInner = r.bytes("keyringInner");
    // Only checks that the member is there and is an object; its content was emptied above, and
    // the real keys come from extracted.
    r.required(kNamesKey).asObject(type + "names");
    s.names = std::move(extracted);
    s.valuesPublic = mapFromJSON<Bytes>(r.required("valuesPublic"), type + "valuesPublic", bytesFromJSON);
    s.heads = mapFromJSON<HeadDoc>(r.required("heads"), type + "heads", recordFromJSON<HeadDoc>);
    s.headRecords = mapFromJSON<std::string>(r.required("headRecords"), type + "headRecords", stringFromJSON);
    s.bases = mapFromJSON<HeadDoc>(r.required("bases"), type + "bases", recordFromJSON<HeadDoc>);
    s.marks = mapFromJSON<RecordMark>(r.required("marks"), type + "marks", recordFromJSON<RecordMark>);
    s.baseMarks = mapFromJSON<RecordMark>(r.required("baseMarks"), type + "baseMarks", recordFromJSON<RecordMark>);
    s.authors = mapFromJSON<std::string>(r.required("authors"), type + "authors", stringFromJSON);
    s.outboxSaves = readStringList(r, "outboxSaves");
    s.outboxDeletes = readStringList(r, "outboxDeletes");
    s.systemFields = mapFromJSON<Bytes>(r.required("systemFields"), type + "systemFields", bytesFromJSON);
    s.devices = mapFromJSON<DeviceDoc>(r.required("devices"), type + "devices", recordFromJSON<DeviceDoc>);
    s.deviceRev = r.integer("deviceRev");
    s.keyringRev = r.integer("keyringRev");
    s.settings = PouchSettings::fromJSON(r.required("settings"));
    for (const auto& line : r.required("history").asArray(type + "history"))
        s.history.push_back(historyLineFromJSON(line));
    s.lastUsed = mapFromJSON<std::int64_t>(r.required("lastUsed"), type + "lastUsed", integerFromJSON);
    if (r.has("cloudState")) s.cloudState = r.bytes("cloudState");
    s.signKeys = mapFromJSON<Bytes>(r.required("signKeys"), type + "signKeys", bytesFromJSON);
    if (r.has("candidate")) s.candidate = r.bytes("candidate");
    s.removed = r.boolean("removed");
    s.fetchedOnce = r.boolean("fetchedOnce");
    s.pausedPurges = readStringList(r, "pausedPurges");
    s.lastSync = r.optInteger("lastSync");
    s.hlc = r.optString("hlc");
    if (r.has("updateRecord")) s.updateRecord = r.bytes("updateRecord");
    s.resealTo = r.optInteger("resealTo");
    if (const JSONValue* v = r.optional("deletedSeen"))
        s.deletedSeen = mapFromJSON<std::int64_t>(*v, type + "deletedSeen", integerFromJSON);
    if (const JSONValue* v = r.optional("prevSeen"))
        s.prevSeen = mapFromJSON<std::int64_t>(*v, type + "prevSeen", integerFromJSON);
    if (const JSONValue* v = r.optional("purgesSeen"))
        s.purgesSeen = mapFromJSON<std::int64_t>(*v, type + "purgesSeen", integerFromJSON);
    s.refusedKeyring = r.optString("refusedKeyring");
    s.refusedKeyringAt = r.optInteger("refusedKeyringAt");
    s.accountHash = r.optString("accountHash");
    if (const JSONValue* v = r.optional("pausedBy"))
        s.pausedBy = mapFromJSON<std::string>(*v, type + "pausedBy", stringFromJSON);
    return s;
}

// Compares member by member; the names go through namesEqual, which compares the secrets by their
// bytes.
bool operator==(const LocalState& a, const LocalState& b) {
    return a.v == b.v && a.deviceId == b.deviceId && a.pouchId == b.pouchId && a.keyring == b.keyring &&
           a.keyringInner == b.keyringInner && namesEqual(a.names, b.names) && a.valuesPublic == b.valuesPublic &&
           a.heads == b.heads && a.headRecords == b.headRecords && a.bases == b.bases && a.marks == b.marks &&
           a.baseMarks == b.baseMarks && a.authors == b.authors && a.outboxSaves == b.outboxSaves &&
           a.outboxDeletes == b.outboxDeletes && a.systemFields == b.systemFields && a.devices == b.devices &&
           a.deviceRev == b.deviceRev && a.keyringRev == b.keyringRev && a.settings == b.settings &&
           a.history == b.history && a.lastUsed == b.lastUsed && a.cloudState == b.cloudState &&
           a.signKeys == b.signKeys && a.candidate == b.candidate && a.removed == b.removed &&
           a.fetchedOnce == b.fetchedOnce && a.pausedPurges == b.pausedPurges && a.lastSync == b.lastSync &&
           a.hlc == b.hlc && a.updateRecord == b.updateRecord && a.resealTo == b.resealTo &&
           a.deletedSeen == b.deletedSeen && a.prevSeen == b.prevSeen && a.purgesSeen == b.purgesSeen &&
           a.refusedKeyring == b.refusedKeyring && a.refusedKeyringAt == b.refusedKeyringAt &&
           a.accountHash == b.accountHash && a.pausedBy == b.pausedBy;
}

// MARK: - The state file

Bytes bigEndianBytes(std::uint64_t value) {
    // Fills from the last byte backwards, so the result is always 8 bytes long: 258 gives six
    // zeros, then 1 and 2.
    Bytes out(8);
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
    return out;
}

// The inverse of bigEndianBytes: 1, 2 folds to 256 + 2 = 258. Empty input gives 0, and beyond 8
// bytes the earliest ones are shifted out, so no length is an error.
std::uint64_t foldedCounter(std::span<const std::uint8_t> bytes) noexcept {
    std::uint64_t value = 0;
    for (std::uint8_t b : bytes) value = (value << 8) + b;
    return value;
}

// Ties the counter to the sealed content. It stands unencrypted in the header, but a file whose
// counter was altered no longer opens, as the text built from it differs from the one used in
// sealing.
Bytes localStateAAD(std::uint64_t counter) {
    const std::string text = "morvane/pouch/local-state/v1|" + std::to_string(counter);
    return Bytes(text.begin(), text.end());
}

Bytes sealLocalState(const LocalState& state, const SecretBytes& key, std::uint64_t counter, KRandom& random) {
    // The JSON text lives in a secret buffer that is wiped when it goes,
    // whether sealing succeeds or not.
    const SecretBytes json = state.encodeJSON();
    // Saves reuse the same key, so each one needs a fresh nonce; GCM fails to protect either text
    // when two share key and nonce.
    const Bytes nonce = random.bytes(kAesGcmNonceSize);
    const Bytes aad = localStateAAD(counter);
    const Bytes sealed =
        json.withBytes([&](std::span<const std::uint8_t> plaintext) { return aesGcmSeal(key, nonce, plaintext, aad); });
    Bytes out(kMagic.begin(), kMagic.end());
    out.reserve(kHeaderSize + sealed.size());
    const Bytes c = bigEndianBytes(counter);
    out.insert(out.end(), c.begin(), c.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

// Refuses a wrong header, malformed JSON or an unexpected version with "bad-state"; errors from
// decryption pass through as they are. The counter is returned, not compared with the keychain's,
// so that decision is the caller's.
OpenedLocalState openLocalState(std::span<const std::uint8_t> file, const SecretBytes& key) {
    // The size is tested first, since the comparison reads four bytes and the subspans below need
    // the whole header. At least one sealed byte must follow besides the tag.
    if (file.size() < kHeaderSize + kAesGcmTagSize + 1 || !std::equal(kMagic.begin(), kMagic.end(), file.begin()))
        throw CoreError("bad-state", "the local state is not readable");
    const std::uint64_t counter = foldedCounter(file.subspan(4, 8));
    const auto nonce = file.subspan(12, kAesGcmNonceSize);
    const SecretBytes plaintext = aesGcmOpen(key, nonce, file.subspan(kHeaderSize), localStateAAD(counter), "local state");
    OpenedLocalState opened;
    try {
        // Only authenticated plaintext gets here, so the parser doesn't run on a file that fails
        // the tag check.
        opened.state = plaintext.withBytes([](std::span<const std::uint8_t> text) { return LocalState::decodeJSON(text); });
    } catch (const JSONError&) {
        throw CoreError("bad-state", "the local state is malformed");
    }
    if (opened.state.v != 1) throw CoreError("bad-state", "the local state is malformed");
    opened.counter = counter;
    return opened;
}

// Gives 0 when nothing is stored yet, the same as a stored counter of zero.
std::uint64_t readStateCounter(KeychainStore& keychain) {
    const auto stored = keychain.read(KeychainItem::stateCounter());
    if (!stored) return 0;
    return stored->withBytes([](std::span<const std::uint8_t> b) { return foldedCounter(b); });
}

// Only forms the path, by appending to the file name: "x" becomes "x.refused" in the same folder.
// Nothing is created or copied.
std::filesystem::path refusedStateCopy(const LocalStore& store) {
    std::filesystem::path copy = store.stateFile();
    copy += ".refused";
    return copy;
}

// With storeStateCounter, this splits writeStateFile for callers that write the file themselves.
// The order stays: seal, put the file in place, then store the counter.
Bytes sealStateForSave(KeychainStore& keychain, const LocalState& state, const SecretBytes& key,
                       std::uint64_t counter, KRandom& random) {
    keychain.requireStored();
    return sealLocalState(state, key, counter, random);
}

// Call this only once the file with this counter is in place, for the reason given in
// writeStateFile.
void storeStateCounter(KeychainStore& keychain, std::uint64_t counter) {
    const Bytes c = bigEndianBytes(counter);
    keychain.writeBehind(KeychainItem::stateCounter(), SecretBytes(std::span<const std::uint8_t>(c)));
}

// Saves the state in one go. If it throws, fileInPlace tells the caller whether the new file was
// already written; pass null when that doesn't matter.
void writeStateFile(LocalStore& store, KeychainStore& keychain, const LocalState& state, const SecretBytes& key,
                    std::uint64_t counter, KRandom& random, bool* fileInPlace) {
    // Cleared before anything can throw, so the caller never reads a stale value.
    if (fileInPlace) *fileInPlace = false;
    // The file is sealed with this machine's key and names its device id: a
    // keychain that answered them before storing them (a first start's)
    // stores them first, or the save fails, so no file is ever written that
    // the next start cannot open.
    keychain.requireStored();
    const Bytes file = sealLocalState(state, key, counter, random);
    store.writeFile(file, store.stateFile(), true);
    // Set before the counter is stored, so it stays true even if that last step throws.
    if (fileInPlace) *fileInPlace = true;
    const Bytes c = bigEndianBytes(counter);
    // The counter may lag the file (a file newer than its counter still
    // opens), never lead it: it is written after the file, behind.
    keychain.writeBehind(KeychainItem::stateCounter(), SecretBytes(std::span<const std::uint8_t>(c)));
}

}  // namespace morvane
