/*
 * Keeps leave, clear and set apart on the way to JSON and back. The reader's opt methods give the
 * same answer for a missing key and for null, so the fields that can be cleared look at the raw
 * object first, while title, category and pinned take the plain optional path.
 */
#include "model/ItemPatch.h"

#include <string_view>
#include <utility>

#include "model/EnumText.h"
#include "model/JSONCodec.h"

namespace morvane {

namespace {

// A patch that leaves its field writes no key at all, which readText turns back into leave.
void writeText(JSONObjectWriter& w, std::string key, const Patch<std::string>& p) {
    if (p.isClear()) w.set(std::move(key), JSONValue(nullptr));
    else if (const std::string* v = p.value()) w.set(std::move(key), *v);
}

// A missing key leaves; a present null clears; anything else must be a string.
Patch<std::string> readText(const JSONObjectReader& r, std::string_view key) {
    const auto it = r.object().find(key);
    if (it == r.object().end()) return Patch<std::string>::leave();
    if (it->second.isNull()) return Patch<std::string>::clear();
    // Absence and null are already dealt with, so this throws just for a value of another type.
    return Patch<std::string>::set(r.string(key));
}

}  // namespace

bool ItemPatch::isEmpty() const noexcept {
    // The test on pinned asks whether a flag is present, so a patch that sets pinned to false is
    // not empty.
    return !title && !category && !pinned && envName.isLeave() && memo.isLeave() && account.isLeave() &&
           site.isLeave() && expiresAt.isLeave();
}

std::size_t ItemPatch::hash() const noexcept {
    return HashBuilder()
        .add(title).add(category).add(pinned).add(envName).add(memo).add(account).add(site).add(expiresAt)
        .value();
}

JSONValue ItemPatch::toJSON() const {
    JSONObjectWriter w;
    w.setOptional("title", title);
    if (category) w.set("category", enumToJSON(*category));
    w.setOptional("pinned", pinned);
    writeText(w, "envName", envName);
    writeText(w, "memo", memo);
    writeText(w, "account", account);
    writeText(w, "site", site);
    if (expiresAt.isClear()) w.set("expiresAt", JSONValue(nullptr));
    else if (const Date* d = expiresAt.value()) w.setDate("expiresAt", *d);
    return std::move(w).build();
}

ItemPatch ItemPatch::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "ItemPatch");
    ItemPatch p;
    p.title = r.optString("title");
    p.category = readOptionalEnum<Category>(r, "category");
    p.pinned = r.optBoolean("pinned");
    p.envName = readText(r, "envName");
    p.memo = readText(r, "memo");
    p.account = readText(r, "account");
    p.site = readText(r, "site");
    // Absence has to be tested first, because optional gives nullptr for a missing key as well as
    // for null. An empty object leaves the date, a null clears it, and a malformed date throws.
    if (r.object().find(std::string_view("expiresAt")) == r.object().end()) p.expiresAt = Patch<Date>::leave();
    else if (r.optional("expiresAt") == nullptr) p.expiresAt = Patch<Date>::clear();
    else p.expiresAt = Patch<Date>::set(r.date("expiresAt"));
    return p;
}

}  // namespace morvane
