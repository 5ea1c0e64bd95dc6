#pragma once
// One user-visible text in both languages at once.

#include <cstddef>
#include <string>
#include <utility>

#include "model/Hashing.h"
#include "model/JSONValue.h"
#include "model/Language.h"

namespace morvane {

struct LocalizedText {
    std::string en;
    std::string ko;

    LocalizedText() = default;
    LocalizedText(std::string english, std::string korean) : en(std::move(english)), ko(std::move(korean)) {}
    // One text used for both languages.
    explicit LocalizedText(std::string both) : en(both), ko(std::move(both)) {}

    // The Korean text for ko, the English one for any other language.
    const std::string& text(Language language) const { return language == Language::ko ? ko : en; }

    friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
    std::size_t hash() const noexcept { return HashBuilder().add(en).add(ko).value(); }

    // {"en": ..., "ko": ...}; both keys required.
    JSONValue toJSON() const;
    static LocalizedText fromJSON(const JSONValue& value);
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::LocalizedText)
