/*
 * Hashes a draft's head, writes it to JSON and reads it back. All three go through the same
 * fourteen fields by hand, so a new field needs a line in each, while the defaulted equality picks
 * it up by itself.
 */
#include "model/DraftHead.h"

#include <utility>

#include "model/EnumText.h"
#include "model/JSONCodec.h"
#include "model/RecordJSON.h"

namespace morvane {

// The order of the fields is part of the result, as each step mixes into the seed so far. A field
// left out here only costs collisions; one left out of the JSON methods is lost on the way.
std::size_t DraftHead::hash() const noexcept {
    return HashBuilder()
        .add(title).add(kind).add(category).add(kindLabel).add(ruleId).add(envName).add(account).add(site)
        .add(codes).add(file).add(lines).add(names).add(source).add(expiresAt)
        .value();
}

JSONValue DraftHead::toJSON() const {
    JSONObjectWriter w;
    w.set("title", title).set("kind", enumToJSON(kind)).set("category", enumToJSON(category));
    w.set("kindLabel", kindLabel.toJSON());
    w.setOptional("ruleId", ruleId).setOptional("envName", envName).setOptional("account", account);
    w.setOptional("site", site).setOptional("codes", codes);
    writeOptionalRecord(w, "file", file);
    w.setOptional("lines", lines);
    writeOptionalStringList(w, "names", names);
    writeOptionalRecord(w, "source", source);
    w.setOptionalDate("expiresAt", expiresAt);
    return std::move(w).build();
}

// Kind and category are required, so the struct's defaults never stand in for a missing one.
DraftHead DraftHead::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "DraftHead");
    DraftHead h;
    h.title = r.string("title");
    h.kind = readEnum<ItemKind>(r, "kind");
    h.category = readEnum<Category>(r, "category");
    h.kindLabel = readRecord<LocalizedText>(r, "kindLabel");
    h.ruleId = r.optString("ruleId");
    h.envName = r.optString("envName");
    h.account = r.optString("account");
    h.site = r.optString("site");
    h.codes = r.optInteger("codes");
    h.file = readOptionalRecord<FileInfo>(r, "file");
    h.lines = r.optInteger("lines");
    h.names = readOptionalStringList(r, "names");
    h.source = readOptionalRecord<Source>(r, "source");
    h.expiresAt = r.optDate("expiresAt");
    return h;
}

}  // namespace morvane
