#pragma once
// Which command a key press means in the list panel. The panel builds a
// KeyInput from every key-down in its window and asks PanelKeys::route;
// none means "not a command": the key goes on to the search field.
//
// The router is pure and never looks at KeyInput::isRepeat.
//
//   ⌃Tab / ⌃⇧Tab (not with ⌘)        nextTab(forward) / nextTab(backward)
//   Escape (any modifiers)           closeActions when the action list is open, else escape
//   any other key with ⌃             none
//   ⌘Return                          reveal, action list closed
//   Return                           copy (also with the action list open)
//   ⌥Return / ⇧Return                copyEnv / copyAccount, action list closed
//   ⌘0 … ⌘8                          tab(0 … 8)
//   ⌘K ⌘D ⌘N ⌘O ⌘L ⌘C ⌘Y ⌘, ⌘Q       actions, pin, tuckIn, showInMorvane, lock,
//                                    copyIfNothingSelected, quickLook, settings,
//                                    quit (the key the More menu shows beside
//                                    Quit Morvane)
//   ⌘Delete                          delete, when the search is empty or the list open
//   ↑ ↓ (⇧ allowed)                  move(-1) / move(+1)
//   ← (⇧ allowed)                    closeActions, action list open
//   → (⇧ allowed)                    actions, list closed and caret at the end
// Everything else, and every key with ⌘ plus ⌥ or ⇧, or with ⌥ alone: none.
// ("⌘" means ⌘ with neither ⌥ nor ⇧.)

#include <optional>

#include "PouchUI/Core/Keys/KeyInput.h"

namespace morvane {

struct PanelCommand {
    enum class Kind {
        move,                   // value: −1 or +1, the row selection
        tab,                    // value: the tab number 0–8
        nextTab,                // value: 1 forward, 0 backward (see forward())
        copy,                   // copy the selected item's value
        copyEnv,                // copy the selected item as an environment line
        reveal,                 // show the selected item's value
        copyAccount,            // copy the selected item's account
        actions,                // open the selected item's action list
        closeActions,           // close the action list
        pin,                    // pin or unpin the selected item
        tuckIn,                 // open the capture card
        showInMorvane,          // show the selected item in the window app
        quickLook,              // preview the selected file (the key its menu entry shows)
        lock,                   // lock the pouch
        settings,               // open the settings
        quit,                   // quit the agent
        deleteItem,             // delete the selected item
        copyIfNothingSelected,  // ⌘C: copy unless the search field has its own text selection
        escape,                 // the panel's escape step
    };
    Kind kind = Kind::escape;
    int value = 0;  // only for move, tab and nextTab; 0 for the others

    friend bool operator==(const PanelCommand&, const PanelCommand&) = default;

    bool forward() const { return value != 0; }

    static PanelCommand of(Kind k) { return {k, 0}; }
    static PanelCommand move(int by) { return {Kind::move, by}; }
    static PanelCommand tab(int number) { return {Kind::tab, number}; }
    static PanelCommand nextTab(bool forward) { return {Kind::nextTab, forward ? 1 : 0}; }
};

namespace PanelKeys {
// caretAtEnd: the search field is not being edited, or its insertion point
//   is at the end of its text with nothing selected.
// actionsOpen: the selected item's action list is open.
// searchEmpty: the search text is empty.
std::optional<PanelCommand> route(const KeyInput& key, bool caretAtEnd, bool actionsOpen, bool searchEmpty);
}  // namespace PanelKeys

}  // namespace morvane
