#pragma once
// The one kind of window every surface of the agent shows (the card, the
// list panel, notices, sheets): a frameless tool window that stays above
// other windows, is never the main window, has a translucent background
// and shows without taking the keyboard away from the app in front.
//
// Keys go to the owner first. Every key press in the window (whichever
// child has the focus) is offered to `onKey`; one it takes reaches neither
// a shortcut nor the focused child. Escape and Ctrl+. that it declines run
// `onCancel` and go no further, so a panel without one ignores Escape.
// Every press or release of a modifier key tells `onFlags` the modifiers
// held after it, and then goes on as usual.
//
// A panel lives as long as its owner holds it: closing only hides it.
// Capture exclusion does not exist on X11: the panel records that its
// owner asked for it (`captureExcluded`) and does nothing more.

#include <QKeyEvent>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "PouchUI/Core/FloatingPanels/FloatingPanelRules.h"
#include "PouchUI/Core/ListPanel/PanelPlacement.h"

namespace morvane {

class FloatingPanel : public QWidget {
public:
    explicit FloatingPanel(QWidget* parent = nullptr);
    ~FloatingPanel() override;

    // Offered every key press; answers true when it handled the press.
    std::function<bool(const QKeyEvent&)> onKey;
    // Told of every change of the modifier keys.
    std::function<void(Qt::KeyboardModifiers)> onFlags;
    // The cancel action (Escape, Ctrl+.).
    std::function<void()> onCancel;
    // The window lost the keyboard to another window (the list panel closes).
    std::function<void()> onLostFocus;
    // A mouse button went down anywhere inside the panel, and came up
    // again (told before the widget under the pointer sees either).
    std::function<void()> onPressInside;
    std::function<void()> onReleaseInside;
    // The window moved after the person began to move it by its background
    // (through the window manager, or by the panel itself); until it hides.
    std::function<void()> onMovedByPerson;

    // Whether the panel may take the keyboard at all (notices never do).
    bool acceptsKey() const { return acceptsKey_; }
    void setAcceptsKey(bool accepts);
    // Takes the keyboard on showing unless only a field that asks for it
    // should bring it (notices).
    bool keyOnlyIfNeeded() const { return keyOnlyIfNeeded_; }
    void setKeyOnlyIfNeeded(bool onlyIfNeeded);
    PanelLevel level() const { return level_; }
    void setLevel(PanelLevel level);
    // Clicks fall through to the windows below.
    bool ignoresMouse() const { return ignoresMouse_; }
    void setIgnoresMouse(bool ignores);
    // The panel is placed where it asks on a session whose window manager
    // centres every floating X11 window (sway): after each move the window
    // manager makes, the window manager is asked over its own socket to put
    // it back where the owner last moved it. The panel is managed as any
    // other floating window, so it takes the keyboard and typing reaches it.
    bool placesItself() const { return placesItself_; }
    void setPlacesItself(bool placesItself);
    // Dragging the panel's background moves it.
    bool movableByBackground() const { return movableByBackground_; }
    void setMovableByBackground(bool movable) { movableByBackground_ = movable; }
    // Whether the window has an alpha channel (the default). Where nothing
    // composites the desktop no alpha is ever blended, and an opaque window
    // cut to its shape looks the same and maps sooner (a window manager
    // gives a window of another depth a frame and colour map of its own
    // each time it is mapped). The system window is made again, hidden,
    // when this changes; a shown panel shows again.
    bool translucent() const { return translucent_; }
    void setTranslucent(bool translucent);
    // Always true: asked for, but X11 cannot keep a window out of captures.
    bool captureExcluded() const { return captureExcluded_; }

    // The panel's content: fills the panel and follows its size. The panel
    // takes ownership; a previous content is deleted.
    void setContentView(QWidget* content);
    QWidget* contentView() const { return content_; }

    // Shows the panel (above others); takes the keyboard when it accepts
    // keys and does not wait for a field to ask.
    void showPanel();
    // Brings the panel in front and gives it the keyboard: asked of the
    // toolkit at once and, once the window is mapped, of the X server with
    // the time of the person's last input (X11Focus.h), so a window manager
    // that judges requests by their time does not refuse it.
    void takeKey();
    // Right after showing, on X11, before the window manager has mapped
    // the window: draws the content into the window's buffer now, beside
    // the manager's work, where the toolkit would wait for the mapping.
    // Call it once the content is what the first frame shows (a later
    // change is drawn again at the mapping, as usual).
    void paintAhead();
    // Before showing, on X11: lets the server finish with the window's
    // last frame, which the toolkit would otherwise wait for while the
    // window manager holds the server to map the window.
    void settleBackingStore();
    // While hidden: makes the system window and draws the content once
    // off the screen (styles, layouts, fonts and glyphs), so that the first
    // showing costs no more than the later ones.
    void prepare();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void applyFlags();
    // A move happened: one the owner `asked` for is kept as the place, any
    // other is undone (placesItself only).
    void keepPlace(bool asked);
    void renewForSway();
    bool ownsReceiver(QObject* watched) const;
    // Routes a key press; true when nothing else may see it.
    bool routeKey(const QKeyEvent& key);
    void modifiersChanged(const QKeyEvent& key);

    bool acceptsKey_ = true;
    bool keyOnlyIfNeeded_ = false;
    PanelLevel level_ = PanelLevel::floating;
    bool ignoresMouse_ = false;
    bool placesItself_ = false;
    bool translucent_ = true;
    bool remade_ = false;  // the system window was made again and has not had the keyboard since
    std::optional<QPoint> wanted_;  // where the owner last placed the panel
    bool placing_ = false;          // the window manager is being asked to place it
    int placeTries_ = 0;            // asked since the owner last placed it or it hid
    bool mappedBySway_ = false;     // this system window was shown with a place's rule
    bool movableByBackground_ = false;
    bool captureExcluded_ = false;
    // A keyboard request waits for the window to be mapped.
    bool keyWanted_ = false;
    QPointer<QWidget> content_;
    // The answer given to a shortcut check, for the press that follows it.
    struct Pending {
        int key = 0;
        Qt::KeyboardModifiers modifiers;
        quint64 timestamp = 0;
        KeyDisposition disposition = KeyDisposition::passOn;
    };
    std::optional<Pending> pending_;
    // Where a press on the background began, until it becomes a move.
    std::optional<QPoint> pressedAt_;
    std::optional<QPoint> dragFrom_;
    bool movedByPerson_ = false;
    friend void configureFloatingPanel(FloatingPanel& panel, double width, double height);
};

// The primary screen's height, for turning y-up frames into Qt's y-down
// ones; the fallback frame's height when there is no screen.
double primaryScreenHeight();
// A Qt rectangle as a panel rectangle, with the same numbers.
PanelRect rectOf(const QRect& r);
// The screens as placement takes them: y-up frames, the primary marked.
std::vector<PanelScreen> panelScreens();

// True for the keys that mean cancel: Escape with any modifiers, Ctrl+. .
bool isCancelKey(const QKeyEvent& key);

// Gives a new panel the settings every floating window shares: content
// size width × height, floating level, translucent and frameless, shadow
// left to the painting, capture exclusion asked for.
void configureFloatingPanel(FloatingPanel& panel, double width, double height);

// Makes a panel of the class (FloatingPanel or one derived from it) with
// the shared settings; owners then adjust it for their kind.
template <typename Panel = FloatingPanel>
std::unique_ptr<Panel> makeFloatingPanel(double width, double height) {
    auto panel = std::make_unique<Panel>();
    configureFloatingPanel(*panel, width, height);
    return panel;
}

// Applies the settings of a panel kind after the factory.
void applyPanelSettings(FloatingPanel& panel, const FloatingPanelSettings& settings);

}  // namespace morvane
