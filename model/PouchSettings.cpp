/*
 * Converts the user's settings to and from one JSON object and hashes them. Both directions use
 * the same eight keys, so a new setting has to be added to toJSON, fromJSON and the hash together.
 */
#include "model/PouchSettings.h"

#include <utility>

#include "model/EnumText.h"
#include "model/JSONCodec.h"

namespace morvane {

std::size_t PouchSettings::hash() const noexcept {
    return HashBuilder()
        .add(openAtLogin).add(hotkey).add(clipboardSeconds).add(lockMode).add(language).add(appearance)
        .add(dockIconWhileOpen).add(updates)
        .value();
}

JSONValue PouchSettings::toJSON() const {
    JSONObjectWriter w;
    w.set("openAtLogin", openAtLogin).set("hotkey", hotkey).set("clipboardSeconds", clipboardSeconds);
    w.set("lockMode", enumToJSON(lockMode));
    // No language chosen is stored as a missing key, which fromJSON reads back as none.
    if (language) w.set("language", enumToJSON(*language));
    w.set("appearance", enumToJSON(appearance)).set("dockIconWhileOpen", dockIconWhileOpen);
    w.set("updates", enumToJSON(updates));
    return std::move(w).build();
}

PouchSettings PouchSettings::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "PouchSettings");
    PouchSettings s;
    s.openAtLogin = r.boolean("openAtLogin");
    s.hotkey = r.string("hotkey");
    s.clipboardSeconds = r.integer("clipboardSeconds");
    s.lockMode = readEnum<LockMode>(r, "lockMode");
    s.language = readOptionalEnum<Language>(r, "language");
    s.appearance = readEnum<Appearance>(r, "appearance");
    s.dockIconWhileOpen = r.boolean("dockIconWhileOpen");
    // The one setting with a fallback: toJSON writes "updates" each time, but an object without
    // that key still loads and gets the automatic mode.
    s.updates = readOptionalEnum<UpdateMode>(r, "updates").value_or(UpdateMode::automatic);
    return s;
}

}  // namespace morvane
