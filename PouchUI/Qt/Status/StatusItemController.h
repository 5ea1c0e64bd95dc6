#pragma once
// The agent's icon in the tray, over QSystemTrayIcon: draws the glyph
// state the model picks (redrawn up to 30 times a second while the tuck-in
// or the clipboard countdown runs, and only when the state changed), puts
// the orange dot into the attention glyph, opens the main or the problem
// menu, keeps the tooltip and the spoken label, and takes files and text
// dragged onto the icon where the tray embeds the icon's own window (an
// X11 tray): the drop-target glyph while an accepted drag is over it, the
// drop handed to onDrop. A status-notifier tray has no window to drop on.
// It knows nothing of the pouch: its owner feeds it states and copies and
// sets the hooks.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Hotkey/HotkeySpec.h"
#include "PouchUI/Core/Status/StatusItemModel.h"
#include "PouchUI/Core/Status/TrayLook.h"
#include "PouchUI/Qt/Capture/StatusDropTarget.h"
#include "model/Language.h"

class QIcon;
class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace morvane {

class StatusItemController : public QObject {
public:
    // Missing clock functions take the defaults: the monotonic clock, a
    // change count that never moves, motion not reduced, the system time.
    explicit StatusItemController(StatusItemModel::Environment environment = {});
    ~StatusItemController() override;

    std::function<void()> onClick = [] {};
    std::function<void()> onTuckIn = [] {};
    std::function<void()> onOpen = [] {};
    std::function<void()> onLock = [] {};
    std::function<void()> onSettings = [] {};
    std::function<void()> onQuit = [] {};
    std::function<void()> onTryAgain = [] {};
    // Something dropped on the icon; answers whether it was taken. Set
    // before install(): without it the icon takes no drags (the closed
    // mode's icon, which has nowhere to put them).
    std::function<bool(Drop)> onDrop;
    std::function<Language()> language = [] { return Language::en; };
    std::function<HotkeySpec()> hotkey = [] { return HotkeySpec::standard(); };
    // The key the menu names where it is not `hotkey` (empty: none opens
    // the card); none: `hotkey`.
    std::function<std::optional<std::string>()> hotkeyShown = [] { return std::optional<std::string>(); };
    // The ink the tray wants (TrayLook); asked as the icon goes in, once
    // it shows in an X11 tray, and by refreshLook. The icon's own place in
    // an X11 tray is passed to see its ground by (none elsewhere).
    std::function<TrayInk(std::optional<QRect> icon)> trayInk = [](std::optional<QRect>) {
        return TrayInk::outlined;
    };

    // Puts the icon into the tray (once).
    void install();
    // Asks trayInk again and draws the icon anew when the answer changed.
    void refreshLook();
    // Stops the animation and takes the icon out of the tray.
    void remove();
    bool installed() const { return icon_ != nullptr; }

    void update(const PouchState& state, const std::vector<ItemHead>& items);
    // A copy that clears after `seconds`; 0 or less starts no countdown.
    void copied(double seconds);
    void clipboardCleared();
    void playTucked();
    void showWarning(const std::string& title, const std::string& body);
    void showProblem(const std::string& problem);
    void clearProblem();

    GlyphState current() const { return model_.current(); }
    const StatusItemModel& model() const { return model_; }
    // The icon's place on the screen, when the tray tells it.
    std::optional<QRect> frame() const;
    // What a screen reader says for the icon (it follows the resting state).
    const std::string& spokenLabel() const { return spoken_; }
    // The state the icon shows now, and how many times it was drawn.
    std::optional<GlyphState> lastRendered() const { return lastRendered_; }
    int renderCount() const { return renders_; }
    // The ink the icon is drawn in.
    TrayInk ink() const { return ink_; }
    bool animating() const;
    // The menu while it is open.
    QMenu* openMenu() const;
    QSystemTrayIcon* trayIcon() const { return icon_.get(); }
    // The icon's window that takes drags now; none without one (no drop
    // hook, or no X11 tray holding the icon).
    QWidget* dropWindow() const { return drop_.window(); }

    // The icon picture of a state: 1x and 2x, the glyph in the tray's ink,
    // the orange dot in the attention hole.
    static QIcon iconFor(const GlyphState& state, TrayInk ink);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchTrayWindow();
    void lookForTrayWindow();
    void render();
    void startTimer();
    void tick();
    void clicked(bool contextClick);
    void showMenu();
    void run(StatusMenuAction action);
    void refreshLabels();
    void dropHover(bool hover);

    StatusItemModel model_;
    StatusDropTarget drop_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::unique_ptr<QMenu> menu_;
    QTimer* timer_ = nullptr;
    QTimer* seek_ = nullptr;  // looks for the icon's window
    QElapsedTimer seeking_;
    std::optional<GlyphState> lastRendered_;
    TrayInk ink_ = TrayInk::outlined;
    // The toolkit's window for the icon in an X11 tray, watched for the
    // moment it shows there.
    QPointer<QWidget> trayWindow_;
    bool placed_ = false;
    // The press on the icon's X11 window being handled: where the icon was
    // and the keys held, as the press event tells (asking the server for
    // either is a round trip on the way to the panel).
    struct Press {
        QRect frame;
        Qt::KeyboardModifiers held;
    };
    std::optional<Press> press_;
    std::string spoken_;
    int renders_ = 0;
};

}  // namespace morvane
