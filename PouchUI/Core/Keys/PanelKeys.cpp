/*
 * Turns one key press and three facts about the panel into at most one PanelCommand, keeping no
 * state between calls. The checks in route run in a fixed order, from Control+Tab and Escape down
 * to the arrows, so each step can rely on the modifiers that earlier steps have ruled out. Return
 * and the plain Command combinations go on to two helpers, which expect that Control is already
 * excluded.
 */
#include "PouchUI/Core/Keys/PanelKeys.h"

namespace morvane {

namespace {

using PanelKind = PanelCommand::Kind;

std::optional<PanelCommand> returnKey(const KeyInput& key, bool actionsOpen) {
    if (key.command) {
        if (key.option || key.shift || actionsOpen) return std::nullopt;
        return PanelCommand::of(PanelKind::reveal);
    }
    if (!key.option && !key.shift) return PanelCommand::of(PanelKind::copy);
    // With the action list open, plain Return is the one Return that still counts; past this line
    // exactly one of Option and Shift is down.
    if (actionsOpen || (key.option && key.shift)) return std::nullopt;
    return PanelCommand::of(key.option ? PanelKind::copyEnv : PanelKind::copyAccount);
}

// ⌘ with neither ⌥ nor ⇧.
std::optional<PanelCommand> commandKey(const KeyInput& key, bool actionsOpen, bool searchEmpty) {
    // A digit ends the search here either way: 8 gives tab(8), while 9 gives none and is not tried
    // against the letters.
    if (const auto d = KeyMatch::digit(key)) return *d <= 8 ? std::optional(PanelCommand::tab(*d)) : std::nullopt;
    static constexpr std::pair<char32_t, PanelKind> letters[] = {
        {U'k', PanelKind::actions},       {U'd', PanelKind::pin},  {U'n', PanelKind::tuckIn},
        {U'o', PanelKind::showInMorvane}, {U'l', PanelKind::lock}, {U'c', PanelKind::copyIfNothingSelected},
        {U'y', PanelKind::quickLook},     {U'q', PanelKind::quit},
    };
    for (const auto& [letter, kind] : letters)
        if (KeyMatch::letter(key, letter)) return PanelCommand::of(kind);
    if (KeyMatch::symbol(key, ",", KeyCode::comma)) return PanelCommand::of(PanelKind::settings);
    // While the search holds text and the list is closed, the key stays with the field for
    // editing.
    if (key.keyCode == KeyCode::deleteKey && (searchEmpty || actionsOpen))
        return PanelCommand::of(PanelKind::deleteItem);
    return std::nullopt;
}

}  // namespace

namespace PanelKeys {

std::optional<PanelCommand> route(const KeyInput& key, bool caretAtEnd, bool actionsOpen, bool searchEmpty) {
    // Must come before the general Control check below, which would swallow Control+Tab.
    if (key.keyCode == KeyCode::tab && key.control) {
        if (key.command) return std::nullopt;
        return PanelCommand::nextTab(!key.shift);
    }
    // Tested before the modifier checks, so a held modifier cannot block Escape.
    if (key.keyCode == KeyCode::escape)
        return PanelCommand::of(actionsOpen ? PanelKind::closeActions : PanelKind::escape);
    if (key.control) return std::nullopt;
    if (isReturn(key)) return returnKey(key, actionsOpen);
    if (key.command) {
        if (key.option || key.shift) return std::nullopt;
        return commandKey(key, actionsOpen, searchEmpty);
    }
    if (key.option) return std::nullopt;

    // Left: no modifier but perhaps ⇧.
    switch (key.keyCode) {
        case KeyCode::up:
            return PanelCommand::move(-1);
        case KeyCode::down:
            return PanelCommand::move(+1);
        case KeyCode::left:
            if (actionsOpen) return PanelCommand::of(PanelKind::closeActions);
            return std::nullopt;
        case KeyCode::right:
            if (!actionsOpen && caretAtEnd) return PanelCommand::of(PanelKind::actions);
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

}  // namespace PanelKeys

}  // namespace morvane
