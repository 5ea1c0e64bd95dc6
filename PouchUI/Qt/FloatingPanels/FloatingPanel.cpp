// Key presses are caught where they enter the window (its platform
// window), before the focused child sees them, and where a shortcut check
// asks the focused child, before any shortcut fires.

#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"

#include <QApplication>
#include <QBackingStore>
#include <QImage>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cstring>
#include <vector>

#include <xcb/xcb.h>

#include "PouchUI/Qt/Desktop/SwayWindows.h"
#include "PouchUI/Qt/Desktop/X11Atoms.h"
#include "PouchUI/Qt/Desktop/X11Focus.h"

namespace morvane {
namespace {

bool isModifierOrLockKey(int key) {
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
        case Qt::Key_CapsLock:
            return true;
        default:
            return false;
    }
}

Qt::KeyboardModifiers modifierOf(int key) {
    switch (key) {
        case Qt::Key_Shift: return Qt::ShiftModifier;
        case Qt::Key_Control: return Qt::ControlModifier;
        case Qt::Key_Alt: return Qt::AltModifier;
        case Qt::Key_AltGr: return Qt::GroupSwitchModifier;
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R: return Qt::MetaModifier;
        default: return Qt::NoModifier;
    }
}

// A window sway moved again while it was asked to place it is placed
// again this long after (a burst of resizes is one move).
constexpr int kPlaceAgainMs = 30;
constexpr int kMostPlaceTries = 20;

const Qt::KeyboardModifiers kChordModifiers =
    Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier | Qt::GroupSwitchModifier;

// Keeps a window out of task bars and pagers: the states go on the window
// before it is mapped (a window manager drops them when it is withdrawn,
// so every showing sets them again); the toolkit merges its own into them
// as it maps the window. No round trip to the server: the atoms are asked
// for once (they last as long as the server), and a withdrawn window holds
// no state of anyone else's to keep.
void skipTaskbarAndPager(QWidget& window) {
    xcb_connection_t* c = appX11Connection();
    if (!c || !window.internalWinId()) return;
    struct Atoms {
        xcb_connection_t* connection = nullptr;
        xcb_atom_t state = XCB_ATOM_NONE;
        std::vector<xcb_atom_t> wanted;
    };
    static Atoms atoms;
    if (atoms.connection != c) {
        atoms = Atoms{c, internAtom(c, "_NET_WM_STATE"), {}};
        for (const char* name : {"_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"})
            if (const xcb_atom_t a = internAtom(c, name); a != XCB_ATOM_NONE) atoms.wanted.push_back(a);
    }
    if (atoms.state == XCB_ATOM_NONE) return;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window.internalWinId()), atoms.state,
                        XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(atoms.wanted.size()), atoms.wanted.data());
    xcb_flush(c);
}

}  // namespace

bool isCancelKey(const QKeyEvent& key) {
    if (key.key() == Qt::Key_Escape) return true;
    return key.key() == Qt::Key_Period && (key.modifiers() & kChordModifiers) == Qt::ControlModifier;
}

FloatingPanel::FloatingPanel(QWidget* parent) : QWidget(parent, Qt::Tool) {
    applyFlags();
    qApp->installEventFilter(this);
    x11focus::watchUserInput();
}

FloatingPanel::~FloatingPanel() {
    if (qApp) qApp->removeEventFilter(this);
}

void FloatingPanel::applyFlags() {
    const bool wasVisible = isVisible();
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
    if (!acceptsKey_ || keyOnlyIfNeeded_) flags |= Qt::WindowDoesNotAcceptFocus;
    if (ignoresMouse_) flags |= Qt::WindowTransparentForInput;
    if (level_ == PanelLevel::status) flags |= Qt::BypassWindowManagerHint;
    // A window sway manages, as every other floating one (sway gives an
    // override-redirect window the keyboard only for a moment, and then
    // typing reaches nobody): it is placed through sway's own socket.
    if (placesItself_) flags &= ~Qt::BypassWindowManagerHint;
    if (flags != windowFlags()) {
        setWindowFlags(flags);
        if (wasVisible) show();
    }
    setAttribute(Qt::WA_ShowWithoutActivating, !acceptsKey_ || keyOnlyIfNeeded_);
    setAttribute(Qt::WA_TranslucentBackground, translucent_);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setAttribute(Qt::WA_QuitOnClose, false);
}

void FloatingPanel::setTranslucent(bool translucent) {
    if (translucent == translucent_) return;
    translucent_ = translucent;
    // The depth of a system window is chosen when it is made.
    const bool made = testAttribute(Qt::WA_WState_Created);
    const bool wasVisible = isVisible();
    if (made) {
        // Hiding and destroying the window deactivates it: that is no loss
        // of the keyboard to another window, so none counts until the new
        // window has had the keyboard.
        remade_ = true;
        if (wasVisible) hide();
        destroy();
        mappedBySway_ = false;
    }
    applyFlags();
    if (wasVisible) showPanel();
}

void FloatingPanel::setAcceptsKey(bool accepts) {
    acceptsKey_ = accepts;
    applyFlags();
}

void FloatingPanel::setKeyOnlyIfNeeded(bool onlyIfNeeded) {
    keyOnlyIfNeeded_ = onlyIfNeeded;
    applyFlags();
}

void FloatingPanel::setLevel(PanelLevel level) {
    level_ = level;
    applyFlags();
}

void FloatingPanel::setPlacesItself(bool placesItself) {
    placesItself_ = placesItself;
    wanted_.reset();
    applyFlags();
}

void FloatingPanel::keepPlace(bool asked) {
    if (!placesItself_ || !isWindow()) return;
    // A move the owner asked for is where the panel belongs; one the
    // window manager made (mapping or resizing it, sway centres it) is
    // undone through sway.
    if (asked) {
        wanted_ = pos();
        placeTries_ = 0;
        return;
    }
    if (!wanted_ || pos() == *wanted_ || !isVisible() || placing_) return;
    // A window manager that will not put it there is not asked forever.
    if (++placeTries_ > kMostPlaceTries) return;
    placing_ = true;
    QPointer<FloatingPanel> self(this);
    swaywindows::move(winId(), wanted_->x(), wanted_->y(), [self](bool) {
        if (!self) return;
        self->placing_ = false;
        // A move the window manager made while sway was asked is undone too.
        if (self->wanted_ && self->pos() != *self->wanted_ && self->isVisible())
            QTimer::singleShot(kPlaceAgainMs, self.data(), [self] {
                if (self) self->keepPlace(false);
            });
    });
}

void FloatingPanel::setIgnoresMouse(bool ignores) {
    ignoresMouse_ = ignores;
    applyFlags();
}

void FloatingPanel::setContentView(QWidget* content) {
    if (content_ == content) return;
    delete content_.data();
    content_ = content;
    if (!content) return;
    content->setParent(this);
    content->setGeometry(rect());
    content->show();
}

void FloatingPanel::resizeEvent(QResizeEvent* event) {
    if (content_) content_->setGeometry(rect());
    QWidget::resizeEvent(event);
}

// sway runs a rule once for a window, however often it maps it: a window
// it mapped before is made anew, so its place's rule runs again.
void FloatingPanel::renewForSway() {
    if (!mappedBySway_ || isVisible() || !isWindow()) return;
    mappedBySway_ = false;
    if (testAttribute(Qt::WA_WState_Created)) destroy();
}

void FloatingPanel::showPanel() {
    renewForSway();
    show();
    raise();
    if (acceptsKey_ && !keyOnlyIfNeeded_) takeKey();
}

void FloatingPanel::settleBackingStore() {
    // The toolkit waits for the server to finish reading what it last put
    // on the screen before it paints over it again: a round trip, answered
    // at once now, but only after the window manager's work once the
    // window is being mapped (it holds the server meanwhile).
    if (isVisible() || !appX11Connection()) return;
    QBackingStore* store = backingStore();
    if (!store || store->size().isEmpty()) return;
    store->beginPaint(QRegion(QRect(QPoint(), store->size())));
    store->endPaint();
}

void FloatingPanel::paintAhead() {
    xcb_connection_t* c = appX11Connection();
    if (!c || !isVisible() || testAttribute(Qt::WA_Mapped)) return;
    // The window manager starts on the map request while the panel draws.
    xcb_flush(c);
    // Showing asks every widget to be drawn later: taken now, so the
    // drawing below stays valid.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateLater);
    // The toolkit draws a window only once it is mapped; drawn now, the
    // expose that comes with the mapping only puts the picture on the
    // screen.
    setAttribute(Qt::WA_Mapped, true);
    repaint();
    setAttribute(Qt::WA_Mapped, false);
}

void FloatingPanel::takeKey() {
    raise();
    const QWindow* handle = windowHandle();
    if (handle && handle->isExposed() && x11focus::isViewable(winId())) {
        activateWindow();
        if (!x11focus::hasInputFocus(winId())) x11focus::takeKeyboard(winId());
        return;
    }
    // Asked once the window shows. Asking while the window manager is
    // still putting it on the screen (it maps the window into its frame
    // first) keeps the manager busy with the request and holds up the
    // window's first frame.
    keyWanted_ = true;
}

void FloatingPanel::prepare() {
    if (isVisible()) return;
    renewForSway();
    (void)winId();
    QImage scratch(size().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    scratch.fill(Qt::transparent);
    render(&scratch);
}

bool FloatingPanel::ownsReceiver(QObject* watched) const {
    if (watched == this) return true;
    if (const QWindow* handle = windowHandle(); handle && watched == handle) return true;
    if (watched->isWidgetType()) return static_cast<QWidget*>(watched)->window() == this;
    return false;
}

void FloatingPanel::modifiersChanged(const QKeyEvent& key) {
    if (!onFlags) return;
    // X11 reports the modifiers held before the key; the owner wants the
    // state after it.
    Qt::KeyboardModifiers mods = key.modifiers() & kChordModifiers;
    const Qt::KeyboardModifiers bit = modifierOf(key.key());
    if (key.type() == QEvent::KeyPress) mods |= bit;
    else mods &= ~bit;
    onFlags(mods);
}

bool FloatingPanel::routeKey(const QKeyEvent& key) {
    KeyDisposition disposition;
    if (pending_ && pending_->key == key.key() && pending_->modifiers == key.modifiers()) {
        disposition = pending_->disposition;
    } else {
        std::optional<bool> answer;
        if (onKey) answer = onKey(key);
        disposition = routeKeyDown(answer, isCancelKey(key));
    }
    pending_.reset();
    if (disposition == KeyDisposition::cancel) {
        if (onCancel) onCancel();
        return true;
    }
    return disposition == KeyDisposition::consumed;
}

bool FloatingPanel::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::Expose && placesItself_) {
        // Mapped: sway placed it by now.
        if (const QWindow* handle = windowHandle(); handle && watched == handle && handle->isExposed())
            keepPlace(false);
    }
    if (type == QEvent::Expose && keyWanted_) {
        // Once the window shows (the frame's mapping exposes it once more)
        // the server can give it the keyboard: asked after the exposed
        // window has had its frame.
        if (const QWindow* handle = windowHandle(); handle && watched == handle && handle->isExposed())
            QMetaObject::invokeMethod(this, [this] {
                // Not once the window has had the keyboard: the person may
                // have given it to another program since.
                if (!keyWanted_ || !isVisible() || !x11focus::isViewable(winId())) return;
                keyWanted_ = false;
                // A window manager that gives new windows the keyboard did
                // so as it mapped it: asking again would reach it late, and
                // could take the keyboard back from a window shown since.
                if (x11focus::hasInputFocus(winId())) return;
                activateWindow();
                x11focus::takeKeyboard(winId());
            }, Qt::QueuedConnection);
    }
    // Every press inside the panel (on a field, a row or the background)
    // reaches the platform window first: told once per press.
    if (type == QEvent::MouseButtonPress && onPressInside) {
        if (const QWindow* handle = windowHandle(); handle && watched == handle) onPressInside();
    }
    if (type == QEvent::MouseButtonRelease && onReleaseInside) {
        if (const QWindow* handle = windowHandle(); handle && watched == handle) onReleaseInside();
    }
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
        return QObject::eventFilter(watched, event);
    const auto& key = static_cast<const QKeyEvent&>(*event);
    if (type == QEvent::ShortcutOverride) {
        // The shortcut check goes to the focused child (and up its
        // parents) before the press: the owner answers once, and a press
        // it takes, or a cancel, is claimed from the shortcuts.
        if (!ownsReceiver(watched) || isModifierOrLockKey(key.key())) return false;
        const bool asked = pending_ && pending_->key == key.key() && pending_->modifiers == key.modifiers() &&
                           pending_->timestamp == key.timestamp();
        if (!asked) {
            std::optional<bool> answer;
            if (onKey) answer = onKey(key);
            pending_ = Pending{key.key(), key.modifiers(), key.timestamp(), routeKeyDown(answer, isCancelKey(key))};
        }
        if (pending_->disposition == KeyDisposition::passOn) return false;
        event->accept();
        return true;
    }
    // Presses and releases enter through the platform window, which hands
    // them to the focused child: they are routed there, once.
    const QWindow* handle = windowHandle();
    if (!handle || watched != handle) return false;
    if (isModifierOrLockKey(key.key())) {
        modifiersChanged(key);
        return false;
    }
    if (type == QEvent::KeyRelease) return false;
    return routeKey(key);
}

bool FloatingPanel::event(QEvent* event) {
    // Sent before the window is mapped.
    if (event->type() == QEvent::Show && isWindow()) skipTaskbarAndPager(*this);
    // sway would map it at the centre first: the window is named for its
    // place before it maps, and sway holds the rule for that name (moved
    // after, should sway be late or have no rule).
    if (event->type() == QEvent::Show && isWindow() && placesItself_ && swaywindows::available()) {
        swaywindows::placeAtMap(winId(), x(), y());
        mappedBySway_ = true;
    }
    if (event->type() == QEvent::Hide) {
        keyWanted_ = false;
        placeTries_ = 0;
        movedByPerson_ = false;
    }
    if (event->type() == QEvent::Move) {
        keepPlace(!event->spontaneous());
        // The window manager's moves, or the panel's own while it follows
        // the pointer; not the owner's animations.
        if (movedByPerson_ && onMovedByPerson && (event->spontaneous() || dragFrom_)) onMovedByPerson();
    }
    if (event->type() == QEvent::WindowActivate) {
        remade_ = false;
        keyWanted_ = false;  // the window manager gave it the keyboard already
    }
    // The toolkit drops a window's activation a moment after the window lost
    // the keyboard, unless the keyboard comes back meanwhile: a panel hidden
    // and shown again at once may be told so while it still waits for the
    // keyboard of this showing. It has lost nothing of this showing yet.
    if (event->type() == QEvent::WindowDeactivate && onLostFocus && !remade_ && !keyWanted_) onLostFocus();
    if (event->type() == QEvent::Close) {
        // Closing only hides: the owner keeps the panel.
        hide();
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void FloatingPanel::mousePressEvent(QMouseEvent* event) {
    if (movableByBackground_ && event->button() == Qt::LeftButton) {
        // The move starts once the pointer really moves: a plain click on
        // the background hands no grab to the window manager, so the panel
        // keeps the keyboard.
        pressedAt_ = event->globalPosition().toPoint();
        dragFrom_.reset();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void FloatingPanel::mouseMoveEvent(QMouseEvent* event) {
    const QPoint at = event->globalPosition().toPoint();
    if (pressedAt_ && !dragFrom_ && (at - *pressedAt_).manhattanLength() >= QApplication::startDragDistance()) {
        pressedAt_.reset();
        movedByPerson_ = true;
        if (QWindow* handle = windowHandle(); handle && handle->startSystemMove()) {
            event->accept();
            return;
        }
        dragFrom_ = at - pos();
    }
    if (dragFrom_) {
        move(at - *dragFrom_);
        event->accept();
        return;
    }
    if (pressedAt_) {
        event->accept();
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void FloatingPanel::mouseReleaseEvent(QMouseEvent* event) {
    dragFrom_.reset();
    pressedAt_.reset();
    QWidget::mouseReleaseEvent(event);
}

void configureFloatingPanel(FloatingPanel& panel, double width, double height) {
    panel.level_ = PanelLevel::floating;
    panel.acceptsKey_ = true;
    panel.keyOnlyIfNeeded_ = false;
    panel.ignoresMouse_ = false;
    panel.captureExcluded_ = true;  // asked for; X11 has no way to honour it
    panel.applyFlags();
    panel.resize(static_cast<int>(width), static_cast<int>(height));
}

void applyPanelSettings(FloatingPanel& panel, const FloatingPanelSettings& settings) {
    panel.setLevel(settings.level);
    panel.setAcceptsKey(settings.acceptsKey);
    panel.setKeyOnlyIfNeeded(settings.keyOnlyIfNeeded);
    panel.setIgnoresMouse(settings.ignoresMouse);
    panel.setMovableByBackground(settings.movableByBackground);
    panel.resize(static_cast<int>(settings.width), static_cast<int>(settings.height));
}

double primaryScreenHeight() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    return primary ? primary->geometry().height() : fallbackScreenFrame.height;
}

PanelRect rectOf(const QRect& r) {
    return PanelRect{double(r.x()), double(r.y()), double(r.width()), double(r.height())};
}

std::vector<PanelScreen> panelScreens() {
    std::vector<PanelScreen> out;
    const double h = primaryScreenHeight();
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* s : QGuiApplication::screens())
        out.push_back(PanelScreen{PanelPlacement::flip(rectOf(s->geometry()), h),
                                  PanelPlacement::flip(rectOf(s->availableGeometry()), h), s == primary});
    return out;
}

}  // namespace morvane
