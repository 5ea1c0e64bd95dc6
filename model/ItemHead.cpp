/*
 * Gives an item's head its hash and its JSON form. The writer leaves out optional fields that are
 * none, and the reader turns their missing keys into none again. Both work field by field under
 * the same keys, so a new field must be added to each by hand, or it is lost on the way through
 * JSON.
 */
#include "model/ItemHead.h"

#include <utility>

#include "model/EnumText.h"
#include "model/JSONCodec.h"
#include "model/RecordJSON.h"

namespace morvane {

std::size_t ItemHead::hash() const noexcept {
    // Equal heads hash alike even if a field is missing from this chain, but heads that differ
    // just in that field would then collide.
    return HashBuilder()
        .add(id).add(title).add(kind).add(category).add(kindLabel).add(ruleId).add(length).add(envName)
        .add(account).add(site).add(codes).add(file).add(lines).add(names).add(pinned).add(memo)
        .add(createdAt).add(updatedAt).add(lastUsedAt).add(expiresAt).add(source).add(addedOn)
        .add(deletedAt).add(previousValueAt)
        .value();
}

JSONValue ItemHead::toJSON() const {
    JSONObjectWriter w;
    w.set("id", id).set("title", title).set("kind", enumToJSON(kind)).set("category", enumToJSON(category));
    w.set("kindLabel", kindLabel.toJSON());
    w.setOptional("ruleId", ruleId).setOptional("length", length).setOptional("envName", envName);
    w.setOptional("account", account).setOptional("site", site);
    writeOptionalRecord(w, "codes", codes);
    writeOptionalRecord(w, "file", file);
    w.setOptional("lines", lines);
    writeOptionalStringList(w, "names", names);
    w.set("pinned", pinned).setOptional("memo", memo);
    w.setDate("createdAt", createdAt).setDate("updatedAt", updatedAt);
    w.setOptionalDate("lastUsedAt", lastUsedAt).setOptionalDate("expiresAt", expiresAt);
    writeOptionalRecord(w, "source", source);
    w.setOptional("addedOn", addedOn);
    w.setOptionalDate("deletedAt", deletedAt).setOptionalDate("previousValueAt", previousValueAt);
    return std::move(w).build();
}

ItemHead ItemHead::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "ItemHead");
    // A failing read throws out of the method, so the caller gets a complete head or none at all.
    ItemHead h;
    h.id = r.string("id");
    h.title = r.string("title");
    h.kind = readEnum<ItemKind>(r, "kind");
    h.category = readEnum<Category>(r, "category");
    h.kindLabel = readRecord<LocalizedText>(r, "kindLabel");
    h.ruleId = r.optString("ruleId");
    // Whole numbers are accepted in floating form too: 12.0 reads as 12, while 12.5 or a string
    // throws.
    h.length = r.optInteger("length");
    h.envName = r.optString("envName");
    h.account = r.optString("account");
    h.site = r.optString("site");
    h.codes = readOptionalRecord<CodesInfo>(r, "codes");
    h.file = readOptionalRecord<FileInfo>(r, "file");
    h.lines = r.optInteger("lines");
    h.names = readOptionalStringList(r, "names");
    h.pinned = r.boolean("pinned");
    h.memo = r.optString("memo");
    h.createdAt = r.date("createdAt");
    h.updatedAt = r.date("updatedAt");
    // None stands for an absent or null key; a date that is present but malformed still throws.
    h.lastUsedAt = r.optDate("lastUsedAt");
    h.expiresAt = r.optDate("expiresAt");
    h.source = readOptionalRecord<Source>(r, "source");
    h.addedOn = r.optString("addedOn");
    h.deletedAt = r.optDate("deletedAt");
    h.previousValueAt = r.optDate("previousValueAt");
    return h;
}

}  // namespace morvane
