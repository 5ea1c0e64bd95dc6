/*
 * Maps a key press to a card command through a chain of tests in which the first match ends the
 * search. route deals with Escape and ⌃ first, passes presses with ⌘ alone to commandKey, and then
 * tries Return, Tab and the unmodified keys. Nothing is stored between calls, so the order of the
 * tests carries the precedence.
 */
#include "PouchUI/Core/Keys/CardKeys.h"

namespace morvane {

namespace {

using Kind = CardCommand::Kind;

// The ⌘-only commands, in their order; none when the key is not one of them
// (then the routing goes on), a present optional holding none when the key
// is one of them but its condition fails (then the routing ends).
std::optional<std::optional<CardCommand>> commandKey(const KeyInput& key, CardFocus focus, bool hasContent,
                                                     bool pastesValue) {
    using Result = std::optional<CardCommand>;
    if (KeyMatch::symbol(key, ".", KeyCode::period)) return Result(CardCommand::of(Kind::close));
    if (KeyMatch::letter(key, U'w')) return Result(CardCommand::of(Kind::close));
    // ⌘0 and ⌘9 are recognised as digits but have no category, so they end the routing with none.
    if (const auto d = KeyMatch::digit(key)) return *d >= 1 && *d <= 8 ? Result(CardCommand::category(*d)) : Result();
    if (KeyMatch::letter(key, U'v')) return pastesValue ? Result(CardCommand::of(Kind::paste)) : Result();
    if (KeyMatch::letter(key, U'r')) return hasContent ? Result(CardCommand::of(Kind::replace)) : Result();
    if (KeyMatch::letter(key, U'o')) return Result(CardCommand::of(Kind::openPanel));
    if (key.keyCode == KeyCode::deleteKey) return hasContent ? Result(CardCommand::of(Kind::back)) : Result();
    if (KeyMatch::letter(key, U'a'))
        return focus == CardFocus::table ? Result(CardCommand::of(Kind::tickAll)) : Result();
    // Unlike an empty Result(), this lets route go on, which is how ⌘Return gets to the secondary
    // button.
    return std::nullopt;
}

}  // namespace

namespace CardKeys {

std::optional<CardCommand> route(const KeyInput& key, CardFocus focus, bool hasContent, bool pastesValue) {
    // Has to precede the ⌃ test, or ⌃Escape would not close the card.
    if (key.keyCode == KeyCode::escape) return CardCommand::of(Kind::close);
    if (key.control) return std::nullopt;
    // Only the outer optional is tested. The inner one is returned even when empty, so ⌘V without
    // pastesValue stops here.
    if (key.commandOnly())
        if (auto decided = commandKey(key, focus, hasContent, pastesValue)) return *decided;

    if (isReturn(key)) {
        if (key.option || key.shift) return std::nullopt;
        // ⌥ and ⇧ are ruled out by now, so ⌘ alone decides between the buttons.
        return CardCommand::of(key.command ? Kind::secondary : Kind::primary);
    }
    if (key.keyCode == KeyCode::tab) {
        if (key.command || key.option) return std::nullopt;
        return CardCommand::of(key.shift ? Kind::previous : Kind::next);
    }
    // Stops combinations such as ⌘← and ⌘⇧V, which would otherwise be treated below as if
    // unmodified.
    if (key.command || key.option) return std::nullopt;

    // Left: no modifier but perhaps ⇧.
    const bool table = focus == CardFocus::table;
    const bool row = focus == CardFocus::choices || focus == CardFocus::strip;
    switch (key.keyCode) {
        case KeyCode::space:
            // ⇧ matters for Space only; the arrows below ignore it.
            if (!key.shift && table) return CardCommand::of(Kind::tick);
            return std::nullopt;
        case KeyCode::left:
            if (row) return CardCommand::step(-1);
            return std::nullopt;
        case KeyCode::right:
            if (row) return CardCommand::step(+1);
            return std::nullopt;
        case KeyCode::down:
            if (table) return CardCommand::row(+1);
            return std::nullopt;
        case KeyCode::up:
            if (table) return CardCommand::row(-1);
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace CardKeys

}  // namespace morvane
