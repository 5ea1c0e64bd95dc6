#pragma once
// Which command a key press means on the capture card. The card controller
// builds a KeyInput from every key-down in the card window and asks
// CardKeys::route; none means "not a command": the key goes on to the
// focused text field as ordinary typing.
//
// The router is pure: it looks only at its arguments and never at
// KeyInput::isRepeat (a held key routes again on every repeat; the caller
// drops repeats of primary, secondary and paste).
//
//   Escape (any modifiers)          close
//   any other key with ⌃            none
//   ⌘.  ⌘W                           close
//   ⌘1 … ⌘8 (digit row or keypad)    category(1 … 8)
//   ⌘V                               paste, when pastesValue
//   ⌘R                               replace, when hasContent
//   ⌘O                               openPanel
//   ⌘Delete                          back, when hasContent
//   ⌘A                               tickAll, in the table
//   Return/Enter with ⌥ or ⇧         none
//   ⌘Return / Return                 secondary / primary
//   Tab / ⇧Tab (not with ⌘ or ⌥)     next / previous
//   any other key with ⌘ or ⌥        none
//   Space                            tick, in the table
//   ← →  (⇧ allowed)                 step(-1) / step(+1), in choices or strip
//   ↓ ↑  (⇧ allowed)                 row(+1) / row(-1), in the table
// ("⌘" means ⌘ with neither ⌥ nor ⇧.)

#include <optional>

#include "PouchUI/Core/Card/CardFocus.h"
#include "PouchUI/Core/Keys/KeyInput.h"

namespace morvane {

struct CardCommand {
    enum class Kind {
        category,   // value: the category number 1–8
        step,       // value: −1 or +1, the choice in the focused row (choices or strip)
        row,        // value: −1 or +1, the selection in the .env table
        primary,    // the primary button
        secondary,  // the secondary button
        replace,    // the replace action offered in the band
        close,      // close the card
        next,       // focus the next zone
        previous,   // focus the previous zone
        tick,       // tick or untick the selected table row
        tickAll,    // tick every row, or untick all when all are ticked
        back,       // empty the card and start over
        paste,      // take a new value from the clipboard
        openPanel,  // close the card and open the list panel
    };
    Kind kind = Kind::close;
    int value = 0;  // only for category, step and row; 0 for the others

    friend bool operator==(const CardCommand&, const CardCommand&) = default;

    static CardCommand of(Kind k) { return {k, 0}; }
    static CardCommand category(int number) { return {Kind::category, number}; }
    static CardCommand step(int by) { return {Kind::step, by}; }
    static CardCommand row(int by) { return {Kind::row, by}; }
};

namespace CardKeys {
// hasContent: the card holds a capture (CardModel::hasContent).
// pastesValue: ⌘V should take a new value rather than paste into a field.
std::optional<CardCommand> route(const KeyInput& key, CardFocus focus, bool hasContent, bool pastesValue);
}  // namespace CardKeys

}  // namespace morvane
