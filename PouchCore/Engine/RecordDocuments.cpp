/*
 * Converts item heads, device records and sealed bodies to tagged bytes and back. For documents,
 * json() puts a four-byte tag before the JSON text, and decode() requires that tag, parses the
 * rest and accepts version 1 alone. Decoding judges shape, not ranges: checked() is the separate
 * step that bounds and normalises a decoded document, and itemHead() turns a head into its public
 * form. Bodies are framed in binary with length fields, and a value is raw bytes after its tag.
 */
#include "PouchCore/Engine/RecordDocuments.h"

#include <algorithm>
#include <utility>

#include "PouchCore/Crypto/KByteReader.h"
#include "PouchCore/Engine/TextNormalisation.h"
#include "model/CoreError.h"
#include "model/EnumText.h"
#include "model/JSONCodec.h"
#include "model/RecordJSON.h"

namespace morvane {

namespace {

// Limits used by HeadDoc::checked. Too many lines or codes refuse the whole head, while names past
// their limit are just dropped.
constexpr std::int64_t kMaxLines = 262'144;
constexpr std::int64_t kMaxCodes = 64;
constexpr std::size_t kMaxNames = 500;

// The parameter type admits only four-character literals, the fifth char being the terminator, so
// a tag of another length does not compile.
std::array<std::uint8_t, 4> tag(const char (&text)[5]) {
    return {static_cast<std::uint8_t>(text[0]), static_cast<std::uint8_t>(text[1]),
            static_cast<std::uint8_t>(text[2]), static_cast<std::uint8_t>(text[3])};
}

// The size test must come first: std::equal reads four bytes from the input however short it is.
bool startsWith(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, 4>& t) {
    return bytes.size() >= t.size() && std::equal(t.begin(), t.end(), bytes.begin());
}

std::vector<std::uint8_t> tagged(const std::array<std::uint8_t, 4>& t, const std::string& json) {
    std::vector<std::uint8_t> out(t.begin(), t.end());
    out.insert(out.end(), json.begin(), json.end());
    return out;
}

// A view, not a copy: it is valid only as long as the bytes behind it, which in the decoders
// outlive the parse.
std::string_view textOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

JSONValue integerListToJSON(const std::vector<std::int64_t>& list) {
    JSONValue::Array a;
    a.reserve(list.size());
    for (std::int64_t n : list) a.emplace_back(n);
    return JSONValue(std::move(a));
}

// An absent list and an empty one stay distinct, so a head written back keeps the form it had. A
// single element that is not an integer fails the whole document.
std::optional<std::vector<std::int64_t>> readOptionalIntegerList(const JSONObjectReader& r, std::string_view key) {
    const JSONValue* v = r.optional(key);
    if (!v) return std::nullopt;
    const std::string what = memberName(r, key);
    std::vector<std::int64_t> out;
    for (const auto& e : v->asArray(what)) out.push_back(e.asInt64(what));
    return out;
}

// The limit is in characters, not bytes: with a limit of 64, a text of 90 bytes but 30 characters
// passes.
bool tooLong(const std::string& text, std::size_t max) {
    // A character is at least one byte: short texts need no counting.
    return text.size() > max && characterCount(text) > max;
}

// Dividing as a double keeps the milliseconds: 1500 becomes 1.5 seconds, where integer division
// would give 1.
Date dateFromMs(std::int64_t ms) { return dateFromSeconds(static_cast<double>(ms) / 1000.0); }

}  // namespace

// MARK: - PrevBody

JSONValue PrevBody::toJSON() const {
    JSONObjectWriter w;
    w.set("body", body).set("parts", parts).set("size", size).set("valueGen", valueGen).set("until", until);
    w.setOptional("appleRecovery", appleRecovery);
    return std::move(w).build();
}

PrevBody PrevBody::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "PrevBody");
    PrevBody p;
    p.body = r.string("body");
    p.parts = r.integer("parts");
    p.size = r.integer("size");
    p.valueGen = r.integer("valueGen");
    p.until = r.integer("until");
    p.appleRecovery = r.optBoolean("appleRecovery");
    return p;
}

// MARK: - HeadDoc

JSONValue HeadDoc::toJSON() const {
    // A new member has to be added both here and in fromJSON. Unknown keys are ignored on reading,
    // so one that is only written would be lost silently at the next round trip.
    JSONObjectWriter w;
    w.set("v", v).set("id", id).setOptional("body", body);
    w.set("parts", parts).set("size", size).set("valueGen", valueGen);
    writeOptionalRecord(w, "prev", prev);
    w.set("title", title).set("kind", enumToJSON(kind)).set("category", enumToJSON(category));
    w.set("kindLabel", kindLabel.toJSON());
    w.setOptional("ruleId", ruleId).setOptional("length", length).setOptional("envName", envName);
    w.setOptional("account", account).setOptional("site", site).setOptional("codesTotal", codesTotal);
    if (codesUsed) w.set("codesUsed", integerListToJSON(*codesUsed));
    writeOptionalRecord(w, "file", file);
    w.setOptional("lines", lines);
    writeOptionalStringList(w, "names", names);
    w.set("pinned", pinned).setOptional("memo", memo);
    w.set("createdAt", createdAt).set("updatedAt", updatedAt).setOptional("expiresAt", expiresAt);
    writeOptionalRecord(w, "source", source);
    w.set("addedBy", addedBy).setOptional("addedOn", addedOn);
    w.setOptional("deletedAt", deletedAt).setOptional("deletedOn", deletedOn).setOptional("purgedAt", purgedAt);
    w.setOptional("dup", dup).setOptional("appleRecovery", appleRecovery);
    return std::move(w).build();
}

HeadDoc HeadDoc::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "HeadDoc");
    // Only presence and types are enforced from here on. Negative counts or overlong texts get
    // through and are left to checked().
    HeadDoc h;
    h.v = r.integer("v");
    h.id = r.string("id");
    h.body = r.optString("body");
    h.parts = r.integer("parts");
    h.size = r.integer("size");
    h.valueGen = r.integer("valueGen");
    h.prev = readOptionalRecord<PrevBody>(r, "prev");
    h.title = r.string("title");
    h.kind = readEnum<ItemKind>(r, "kind");
    h.category = readEnum<Category>(r, "category");
    h.kindLabel = readRecord<LocalizedText>(r, "kindLabel");
    h.ruleId = r.optString("ruleId");
    h.length = r.optInteger("length");
    h.envName = r.optString("envName");
    h.account = r.optString("account");
    h.site = r.optString("site");
    h.codesTotal = r.optInteger("codesTotal");
    h.codesUsed = readOptionalIntegerList(r, "codesUsed");
    h.file = readOptionalRecord<FileInfo>(r, "file");
    h.lines = r.optInteger("lines");
    h.names = readOptionalStringList(r, "names");
    h.pinned = r.boolean("pinned");
    h.memo = r.optString("memo");
    h.createdAt = r.integer("createdAt");
    h.updatedAt = r.integer("updatedAt");
    h.expiresAt = r.optInteger("expiresAt");
    h.source = readOptionalRecord<Source>(r, "source");
    h.addedBy = r.string("addedBy");
    h.addedOn = r.optString("addedOn");
    h.deletedAt = r.optInteger("deletedAt");
    h.deletedOn = r.optString("deletedOn");
    h.purgedAt = r.optInteger("purgedAt");
    h.dup = r.optString("dup");
    h.appleRecovery = r.optBoolean("appleRecovery");
    return h;
}

std::vector<std::uint8_t> HeadDoc::json() const { return tagged(headTag(), toJSON().write()); }

HeadDoc HeadDoc::decode(std::span<const std::uint8_t> plaintext) {
    const CoreError malformed("bad-record", "the head is malformed");
    // A tag with nothing after it is refused too, so at least one byte is left for the parser once
    // the tag is cut off.
    if (plaintext.size() <= 4 || !startsWith(plaintext, headTag())) throw malformed;
    HeadDoc h;
    // JSON faults become the same error as a wrong tag, so a caller has one failure to handle.
    // Other exceptions pass through.
    try {
        h = fromJSON(JSONValue::parse(textOf(plaintext.subspan(4))));
    } catch (const JSONError&) {
        throw malformed;
    }
    // Tested here and not in fromJSON, which therefore also reads documents with another version.
    if (h.v != 1) throw malformed;
    return h;
}

// Faults are handled in two ways. Counts, sizes, generations and overlong ids refuse the head,
// since no corrected value could be trusted to match its records; descriptive texts are repaired
// in a copy. The head may have 0 parts, but a previous value needs at least 1.
std::optional<HeadDoc> HeadDoc::checked() const {
    // 1. The value's records.
    if (parts < 0 || parts > kMaxValueParts || size < 0 || size > kMaxValueBytes || valueGen < 1) return std::nullopt;
    if (tooLong(id, 64) || (body && tooLong(*body, 64))) return std::nullopt;
    // 2. The previous value.
    if (prev && (prev->parts < 1 || prev->parts > kMaxValueParts || prev->size < 0 || prev->size > kMaxValueBytes ||
                 prev->valueGen < 1 || tooLong(prev->body, 64)))
        return std::nullopt;
    // 3. The codes.
    if (!codesTotal) {
        // Without a total there is nothing for an index to refer to, so only an absent or empty
        // list is accepted.
        if (codesUsed && !codesUsed->empty()) return std::nullopt;
    } else {
        const std::int64_t total = *codesTotal;
        if (total < 0 || total > kMaxCodes) return std::nullopt;
        // Used codes are zero-based indexes: with a total of 10, the entries 0 to 9 are valid and
        // 10 refuses the head. A total of 0 leaves room for an empty list only.
        if (codesUsed) {
            if (static_cast<std::int64_t>(codesUsed->size()) > total) return std::nullopt;
            for (std::int64_t used : *codesUsed)
                if (used < 0 || used >= total) return std::nullopt;
        }
    }
    // 4. Counts of the value.
    if (length && (*length < 0 || *length > kMaxValueBytes)) return std::nullopt;
    if (lines && (*lines < 0 || *lines > kMaxLines)) return std::nullopt;

    // Members not assigned below, such as the times and the pin, keep the values they came with.
    HeadDoc h = *this;
    h.title = normalizedText(title, 120);
    h.kindLabel = LocalizedText(normalizedText(kindLabel.en, 120), normalizedText(kindLabel.ko, 120));
    h.ruleId = normalizedOptional(ruleId, 128);
    // An unusable variable name is dropped and the rest of the head kept.
    if (h.envName && !isEnvironmentName(*h.envName)) h.envName.reset();
    h.account = normalizedOptional(account, 256);
    h.site = normalizedOptional(site, 256);
    h.memo = normalizedOptional(memo, 1000);
    if (names) {
        std::vector<std::string> kept;
        for (const auto& n : *names) {
            // The limit counts accepted names, so invalid ones use up no places: 10 bad names
            // followed by 500 good ones still give 500.
            if (kept.size() == kMaxNames) break;
            if (isEnvironmentName(n)) kept.push_back(n);
        }
        h.names = std::move(kept);
    }
    if (file) {
        h.file->name = normalizedText(file->name, 120, true);
        // Name and type are never left empty, so the fallbacks are applied after normalisation,
        // which may itself leave nothing.
        if (h.file->name.empty()) h.file->name = "file";
        h.file->type = normalizedText(file->type, 128);
        if (h.file->type.empty()) h.file->type = "public.data";
        // Unlike the head's own size, this one is clamped: -5 becomes 0 and anything above 10 MiB
        // becomes 10 MiB.
        h.file->size = std::clamp<std::int64_t>(file->size, 0, kMaxValueBytes);
    }
    if (source) {
        h.source->app = normalizedOptional(source->app, 120);
        h.source->host = normalizedOptional(source->host, 253);
    }
    h.addedBy = prefixCharacters(addedBy, 64);
    h.addedOn = normalizedOptional(addedOn, 120);
    h.deletedOn = normalizedOptional(deletedOn, 120);
    return h;
}

ItemHead HeadDoc::itemHead(std::optional<std::int64_t> lastUsedAt) const {
    ItemHead h;
    h.id = id;
    h.title = title;
    h.kind = kind;
    h.category = category;
    h.kindLabel = kindLabel;
    h.ruleId = ruleId;
    h.length = length;
    h.envName = envName;
    h.account = account;
    h.site = site;
    // A total of 10 with 3 used gives 7 left. The floor at 0 matters for a head that has not been
    // through checked(), where the list may be longer than the total.
    if (codesTotal) {
        const auto used = static_cast<std::int64_t>(codesUsed ? codesUsed->size() : 0);
        h.codes = CodesInfo{*codesTotal, std::max<std::int64_t>(0, *codesTotal - used)};
    }
    h.file = file;
    h.lines = lines;
    h.names = names;
    h.pinned = pinned;
    h.memo = memo;
    h.createdAt = dateFromMs(createdAt);
    h.updatedAt = dateFromMs(updatedAt);
    if (lastUsedAt) h.lastUsedAt = dateFromMs(*lastUsedAt);
    if (expiresAt) h.expiresAt = dateFromMs(*expiresAt);
    h.source = source;
    h.addedOn = addedOn;
    if (deletedAt) h.deletedAt = dateFromMs(*deletedAt);
    // The head stores when the previous value expires, not when it was replaced. Taking off the
    // retention period recovers that moment: an until of 2,592,005,000 gives 5,000 ms. Changing
    // the constant would shift this date for heads already written.
    if (prev) h.previousValueAt = dateFromMs(prev->until - kPreviousValueKeptMs);
    return h;
}

// MARK: - DeviceDoc

JSONValue DeviceDoc::toJSON() const {
    JSONObjectWriter w;
    w.set("v", v).set("id", id).set("name", name).setOptional("model", model);
    w.set("joinedAt", joinedAt).set("lastSeenAt", lastSeenAt);
    return std::move(w).build();
}

DeviceDoc DeviceDoc::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "DeviceDoc");
    DeviceDoc d;
    d.v = r.integer("v");
    d.id = r.string("id");
    d.name = r.string("name");
    d.model = r.optString("model");
    d.joinedAt = r.integer("joinedAt");
    d.lastSeenAt = r.integer("lastSeenAt");
    return d;
}

std::vector<std::uint8_t> DeviceDoc::json() const { return tagged(deviceTag(), toJSON().write()); }

DeviceDoc DeviceDoc::decode(std::span<const std::uint8_t> plaintext) {
    const CoreError malformed("bad-record", "the device record is malformed");
    if (plaintext.size() <= 4 || !startsWith(plaintext, deviceTag())) throw malformed;
    DeviceDoc d;
    try {
        d = fromJSON(JSONValue::parse(textOf(plaintext.subspan(4))));
    } catch (const JSONError&) {
        throw malformed;
    }
    if (d.v != 1) throw malformed;
    return d;
}

DeviceDoc DeviceDoc::checked() const {
    DeviceDoc d = *this;
    d.name = normalizedText(name, 120);
    // Tested after normalising, so a name that is reduced to nothing gets the fallback as well.
    if (d.name.empty()) d.name = "Computer";
    d.model = normalizedOptional(model, 64);
    return d;
}

// MARK: - Bodies and values

std::vector<std::uint8_t> encodeBody(std::span<const std::uint8_t> encapsulatedKey,
                                     std::span<const std::uint8_t> ciphertext) {
    // Must precede the casts below, which would drop the high bits: a key of 65,537 bytes would be
    // framed with length 1.
    if (encapsulatedKey.size() > 0xFFFF || ciphertext.size() > 0xFFFFFFFFull)
        throw CoreError("bad-input", "the body is too large to frame");
    // Both iterators belong to one array only because bodyTag() returns a reference; returned by
    // value, they would come from two temporaries.
    std::vector<std::uint8_t> out(bodyTag().begin(), bodyTag().end());
    out.reserve(4 + 2 + encapsulatedKey.size() + 4 + ciphertext.size());
    // High byte first: a length of 300 is written as 1, then 44.
    out.push_back(static_cast<std::uint8_t>(encapsulatedKey.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(encapsulatedKey.size()));
    out.insert(out.end(), encapsulatedKey.begin(), encapsulatedKey.end());
    const auto length = bigEndianBytes32(static_cast<std::uint32_t>(ciphertext.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return out;
}

BodyParts decodeBody(std::span<const std::uint8_t> body) {
    // The reads must mirror the order of writes in encodeBody. The limits here are tighter than
    // what the length fields can express, and finish() refuses leftover bytes.
    KByteReader reader(body, "body");
    const auto t = reader.read(4);
    if (!std::equal(t.begin(), t.end(), bodyTag().begin())) throw CoreError("bad-record", "the body is malformed");
    BodyParts parts;
    parts.encapsulatedKey = reader.readField16(kMaxBodyKeyBytes);
    parts.ciphertext = reader.readField32(kMaxBodyCiphertextBytes);
    reader.finish();
    return parts;
}

SecretBytes decodeValue(const SecretBytes& plaintext) {
    return plaintext.withBytes([](std::span<const std::uint8_t> bytes) {
        // Four bytes are enough here: the tag alone is a valid empty value, whereas the document
        // decoders refuse a bare tag.
        if (!startsWith(bytes, valueTag())) throw CoreError("bad-record", "the value is malformed");
        return SecretBytes(bytes.subspan(4));
    });
}

// MARK: - Tags

const std::array<std::uint8_t, 4>& headTag() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid and does not depend on initialisation order between source files.
    static const auto t = tag("PCH1");
    return t;
}
const std::array<std::uint8_t, 4>& deviceTag() {
    static const auto t = tag("PCD1");
    return t;
}
const std::array<std::uint8_t, 4>& bodyTag() {
    static const auto t = tag("PCB1");
    return t;
}
const std::array<std::uint8_t, 4>& valueTag() {
    static const auto t = tag("PCV1");
    return t;
}
const std::vector<std::uint8_t>& valueLabel() {
    static const std::vector<std::uint8_t> label = [] {
        // A string_view leaves out the terminating zero, so the label is exactly 22 bytes. Sealing
        // and opening need identical bytes.
        const std::string_view text = "morvane/pouch/value/v1";
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }();
    return label;
}

}  // namespace morvane
