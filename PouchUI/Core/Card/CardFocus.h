#pragma once
// The zones of the full card that the keyboard focus moves between: the
// value field, the name field, the row that picks a reading of the value,
// the password field of a PKCS #12 bundle, the category strip and the
// table of .env lines.

#include <optional>
#include <string_view>

namespace morvane {

enum class CardFocus { value, name, choices, strip, table, p12 };

// The zone named by its case name; none for any other text.
constexpr std::optional<CardFocus> cardFocusFromRaw(std::string_view raw) {
    if (raw == "value") return CardFocus::value;
    if (raw == "name") return CardFocus::name;
    if (raw == "choices") return CardFocus::choices;
    if (raw == "strip") return CardFocus::strip;
    if (raw == "table") return CardFocus::table;
    if (raw == "p12") return CardFocus::p12;
    return std::nullopt;
}

}  // namespace morvane
