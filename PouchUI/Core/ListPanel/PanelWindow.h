#pragma once
// The window the panel controller drives, as the controller sees it: a
// floating panel with the search field at its top, the screens it may open
// on and the More menu it pops up. The Qt layer implements it; tests use a
// recording twin. Rectangles are y-up (PanelPlacement.h).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/ListPanel/PanelPlacement.h"

namespace morvane {

// The selection of the search field's editor, in UTF-16 units.
struct FieldSelection {
    std::size_t location = 0;
    std::size_t length = 0;
};

enum class MoreMenuAction { restartToUpdate, whatsNew, lock, settings, quit };

struct MoreMenuEntry {
    bool separator = false;
    std::string title;
    MoreMenuAction action = MoreMenuAction::lock;
    // The letter of the entry's shortcut (shown with Ctrl), or empty.
    std::string key;
    friend bool operator==(const MoreMenuEntry&, const MoreMenuEntry&) = default;
};

class PanelWindow {
public:
    virtual ~PanelWindow() = default;

    virtual bool visible() const = 0;
    // The screens in the system's order.
    virtual std::vector<PanelScreen> screens() const = 0;

    // Moves and sizes the window (and its content) without showing it.
    virtual void place(const PanelRect& frame) = 0;
    // Shows the window from alpha 0 in front of every other, makes it the
    // key window with the search field focused and fades it in (0.12 s).
    virtual void present() = 0;
    // Builds everything the first showing would (the system window, the
    // styled and laid out content, the fonts it draws with) while the
    // window stays hidden, so that showing is quick from the first time.
    virtual void prepare() {}
    // Takes the focus from the field and hides the window at once.
    virtual void dismiss() = 0;

    // The search field. Setting the text from here never reports a change.
    virtual std::string fieldText() const = 0;
    virtual void setFieldText(const std::string& text) = 0;
    virtual void setPlaceholder(const std::string& text) = 0;
    // Selects the whole search text, so typing replaces it.
    virtual void selectFieldText() = 0;
    // The editor's selection; none while the field has no editor.
    virtual std::optional<FieldSelection> fieldSelection() const = 0;

    // Pops the More menu up near the footer's More button.
    virtual void popUpMoreMenu(const std::vector<MoreMenuEntry>& entries) = 0;
};

}  // namespace morvane
