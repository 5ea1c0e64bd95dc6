#pragma once
// The user's choices. Plain values: the model accepts any of them; the
// engine checks a new setting before it stores it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/Appearance.h"
#include "model/Hashing.h"
#include "model/JSONValue.h"
#include "model/Language.h"
#include "model/Limits.h"
#include "model/LockMode.h"
#include "model/UpdateMode.h"

namespace morvane {

struct PouchSettings {
    bool openAtLogin = true;
    std::string hotkey = "ctrl+opt+cmd+v";  // modifier words and one key joined by "+"
    std::int64_t clipboardSeconds = Limits::clipboardSeconds;
    LockMode lockMode = LockMode::withMac;
    std::optional<Language> language;  // absent: follow the system
    Appearance appearance = Appearance::system;
    bool dockIconWhileOpen = true;
    UpdateMode updates = UpdateMode::automatic;

    // The clipboard times the settings offer, in seconds.
    static constexpr std::array<std::int64_t, 4> clipboardChoices{15, 30, 60, 90};

    // The settings used wherever settings are needed before the user chose any.
    static PouchSettings defaults() { return PouchSettings{}; }

    // The language texts are shown in: the chosen one, else the system's
    // (Korean when the first preferred language begins with "ko").
    Language effectiveLanguage(const std::vector<std::string>& preferredLanguages) const {
        return language ? *language : systemLanguage(preferredLanguages);
    }

    friend bool operator==(const PouchSettings&, const PouchSettings&) = default;
    std::size_t hash() const noexcept;

    // "language" is left out when absent; "updates" is always written and
    // reads as automatic when missing or null.
    JSONValue toJSON() const;
    static PouchSettings fromJSON(const JSONValue& value);
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::PouchSettings)
