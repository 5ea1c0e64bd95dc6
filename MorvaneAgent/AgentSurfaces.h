#pragma once
// What the agent's life cycle uses of its surfaces: the status item (also
// in the closed mode) and the surfaces coordinator with its capture card.
// The agent runs them over the real coordinator (CoordinatedSurfaces); the
// quiet status item below stands in where no tray is wanted.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "PouchUI/Core/Socket/NativeHost.h"
#include "PouchUI/Core/Notices/NoticeWindow.h"
#include "PouchUI/Core/ListPanel/PanelPlacement.h"
#include "PouchUI/Core/Hotkey/HotkeyReach.h"
#include "model/ItemHead.h"
#include "model/Language.h"
#include "model/PouchService.h"
#include "model/UpdateState.h"

namespace morvane {

class StatusItem {
public:
    virtual ~StatusItem() = default;
    // Shows the item.
    virtual void install() = 0;
    // The problem state with this text under the closed title, and the menu
    // Try Again, Open, Quit.
    virtual void showProblem(const std::string& text) = 0;
    virtual void clearProblem() = 0;
    // Removes the item.
    virtual void remove() = 0;
    virtual void showWarning(const std::string& title, const std::string& body) = 0;

    std::function<Language()> language = [] { return Language::en; };
    std::function<void()> onTryAgain = [] {};
    std::function<void()> onOpen = [] {};
    std::function<void()> onQuit = [] {};
};

// The capture card as the life cycle wires it.
class CaptureCard {
public:
    virtual ~CaptureCard() = default;
    // Opens the card when closed, closes it when open.
    virtual void toggle() = 0;
    // Called after a tuck-in to clear the source clipboard; none: the card
    // does not clear it.
    std::function<bool(std::int64_t changeCount)> clearSource;
};

// The surfaces coordinator.
class AgentSurfaces {
public:
    virtual ~AgentSurfaces() = default;
    // Shows the status item and connects the surfaces.
    virtual void install() = 0;
    // Closes everything that shows values.
    virtual void lockEvent() = 0;
    // The language the surfaces speak now.
    virtual Language language() = 0;
    // After a copy; the HUD only when `hud`.
    virtual void copied(const CopyReceipt& receipt, const ItemHead& head, bool hud) = 0;
    virtual StatusItem& status() = 0;
    virtual CaptureCard& card() = 0;
    // The window dispatcher's host; none when the surfaces show nothing.
    virtual std::shared_ptr<NativeHost> host() = 0;
    // Whether a surface the person works in is open (the card, a file
    // preview, the list panel or a sheet): an update does not install then.
    virtual bool busy() { return false; }
    // Builds the windows that open at a key press or a click, hidden, so
    // that their first opening is as quick as the ones after.
    virtual void prepare() {}

    // The update coordinator's place on the surfaces: the list panel's
    // "Restart to update" and "What's New" items and its opening, the state
    // the panel shows, a window for the update notices and the tray icon's
    // frame the "updating" notice sits under. Nothing where the surfaces
    // show nothing.
    struct UpdateHooks {
        std::function<void()> restartToUpdate;
        std::function<void()> whatsNew;
        std::function<void()> opened;
    };
    virtual void hookUpdates(UpdateHooks) {}
    virtual void showUpdate(const UpdateState&) {}
    virtual std::shared_ptr<NoticeWindow> noticeWindow() { return nullptr; }
    virtual std::optional<PanelRect> statusFrame() { return std::nullopt; }
    // What the hot key does on this session, for the texts that name it.
    virtual void setHotkeyTexts(const HotkeyTexts& texts) { (void)texts; }

    // Set by the life cycle.
    std::function<void(std::optional<std::string> id, std::optional<std::string> pane)> openWindow;
    std::function<void()> quit;
};

// Removes every folder of ours in the preview folder whose name begins
// "morvane-ql-" (left-over file previews), following no link. Never fails.
void sweepPreviews();

// A status item that shows nothing.
class QuietStatusItem final : public StatusItem {
public:
    void install() override {}
    void showProblem(const std::string&) override {}
    void clearProblem() override {}
    void remove() override {}
    void showWarning(const std::string&, const std::string&) override {}
};

}  // namespace morvane
