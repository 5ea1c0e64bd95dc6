#pragma once
// A footer button of the card: its words, the key drawn beside them, what it
// does and whether it can be pressed. The card controller performs the
// action.

#include <string>

namespace morvane {

struct CardAction {
    enum class Kind { replaceValue, show, tuckIn, tuckInAnyway, tidyUp, openMorvane, close, addPassword, none, openAndTuckIn };

    Kind kind = Kind::none;
    std::string itemId;  // replaceValue, show: the existing item

    static CardAction of(Kind k) { return CardAction{k, {}}; }
    static CardAction show(std::string id) { return CardAction{Kind::show, std::move(id)}; }
    static CardAction replaceValue(std::string id) { return CardAction{Kind::replaceValue, std::move(id)}; }

    friend bool operator==(const CardAction&, const CardAction&) = default;
};

struct CardButton {
    std::string title;
    std::string keycap;
    CardAction action;
    bool enabled = true;

    friend bool operator==(const CardButton&, const CardButton&) = default;
};

namespace CardKeycaps {
inline constexpr const char* primary = "↩";
inline constexpr const char* secondary = "⌘↩";
inline constexpr const char* replace = "⌘R";
}  // namespace CardKeycaps

}  // namespace morvane
