// The tray icon in a real tray: trayer runs beside the test's X server as
// the tray host. The icon docks (its window sits in the tray's window
// tree), a left click calls the click hook, a right click opens the menu
// with the hot key in Linux key names, and the icon's pixels change while
// a copy counts down, until another copy ends the ring. A tray that asks
// for light icons (it is dark) gets a light glyph; one that says nothing
// gets the ink for its ground as the screen shows it. Another program's
// drag over the icon shows the drop-target glyph when the agent can take
// it and hands the drop over; a drag it cannot take leaves the glyph
// alone.

#include <gtest/gtest.h>

#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QFontMetricsF>
#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QStyleHints>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QWindow>

#include <QtGui/qguiapplication_platform.h>

#include <QElapsedTimer>
#include <QEvent>
#include <QWindow>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>
#include <memory>
#include <string>

#include "PouchUI/Core/Design/Contrast.h"
#include "PouchUI/Core/Status/TrayLook.h"
#include "PouchUI/Core/Words/Words.h"
#include "PouchUI/Qt/Desktop/X11Atoms.h"
#include "PouchUI/Qt/Status/StatusItemController.h"
#include "PouchUI/Qt/Status/TrayColors.h"
#include "tests/uiqt/DesktopHost.h"
#include "tests/uiqt/DragSource.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/RootReader.h"
#include "tests/uiqt/TrayHost.h"
#include "tests/uiqt/X11Client.h"
#include "tests/uiqt/X11Windows.h"
#include "tests/uiqt/XRoundTrip.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace morvane {
namespace {

// A dark desktop's menus: light text on a dark ground.
QPalette darkDesktopPalette() {
    QPalette dark(QColor(60, 60, 60), QColor(53, 53, 53));
    dark.setColor(QPalette::Base, QColor(42, 42, 42));
    return dark;
}

using testing::spinUntil;

using Tray = testing::TrayHost;
using testing::dockedTrayIcon;
using testing::trayIconWindow;

struct FakeClock {
    double media = 50;
    std::uint64_t changes = 1;
    StatusItemModel::Environment environment() {
        return {[this] { return media; }, [this] { return changes; }, [] { return false; },
                [] { return Date(Seconds(1'800'000'000)); }};
    }
};

PouchState openPouch() {
    PouchState s;
    s.exists = true;
    s.locked = false;
    return s;
}

std::vector<ItemHead> someItems() {
    ItemHead item;
    item.id = "a";
    item.title = "Token";
    return {item};
}

QImage grab(QWidget* window) {
    return QGuiApplication::primaryScreen()->grabWindow(window->winId()).toImage();
}

// Follows the paints of the icon's window: `after(render)` waits until the
// window has painted with the controller's render number `render` or a
// later one in place (the icon that render set), and the server has the
// paint's pixels.
class Paints final : public QObject {
public:
    Paints(QWidget* window, std::function<int()> renders) : renders_(std::move(renders)) { watch(window); }
    QWidget* window() const { return window_; }
    bool after(int render) {
        const bool painted = spinUntil([&] {
            // The toolkit makes the window anew when the tray takes the icon
            // in again: the new one paints then.
            if (QWidget* now = testing::trayIconWindow(); now && now != window_) watch(now);
            return paintedWith_ >= render;
        });
        return painted && testing::xRoundTrip();
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::Paint) paintedWith_ = renders_();
        return false;
    }

private:
    void watch(QWidget* window) {
        if (window_) window_->removeEventFilter(this);
        window_ = window;
        window_->installEventFilter(this);
    }
    std::function<int()> renders_;
    QPointer<QWidget> window_;
    int paintedWith_ = -1;
};

// What the server shows over the icon's middle, for a failure's message.
std::string windowsOverTheIcon(const StatusItemController& controller) {
    const std::optional<QRect> frame = controller.frame();
    if (!frame) return "the icon has no place";
    const QPoint middle = frame->center();
    std::string out = "over the icon at " + std::to_string(middle.x()) + "," + std::to_string(middle.y()) + ": " +
                      testing::x11WindowsAt(middle.x(), middle.y());
    // And the icon's own window and those it sits in, shown or not.
    if (QWidget* icon = trayIconWindow()) {
        std::vector<unsigned long> chain{icon->winId()};
        for (unsigned long parent : testing::x11Ancestors(icon->winId())) chain.push_back(parent);
        out += "; the icon and its parents:";
        for (unsigned long w : chain) {
            const auto g = testing::x11Geometry(w);
            out += " " + std::to_string(w) +
                   (g ? " " + std::to_string(g->width) + "x" + std::to_string(g->height) + "+" +
                            std::to_string(g->x) + "+" + std::to_string(g->y) + (g->viewable ? " shown" : " hidden")
                      : std::string(" gone")) +
                   " " + testing::x11WmClass(w).value_or("-") + ";";
        }
    }
    if (const std::string wm = testing::windowManagerProcess(); !wm.empty()) out += " " + wm;
    return out;
}

// What this program heard from the moment it starts until a failure asks:
// the X server's events that embed, map, focus and click its windows, the
// toolkit's mouse events and to whom it gave them, and the test's own
// steps, each at its time in milliseconds. For a click that opened nothing,
// it tells where the click went.
class Timeline final : public QObject, public QAbstractNativeEventFilter {
public:
    Timeline() {
        if (Display* d = XOpenDisplay(nullptr)) {
            int event = 0, error = 0;
            if (!XQueryExtension(d, "XInputExtension", &inputOpcode_, &event, &error)) inputOpcode_ = -1;
            XCloseDisplay(d);
        }
        clock_.start();
        QCoreApplication::instance()->installNativeEventFilter(this);
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~Timeline() override {
        QCoreApplication::instance()->removeEventFilter(this);
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;
    void mark(const std::string& step) {
        add(step + " (buttons " + std::to_string(QGuiApplication::mouseButtons().toInt()) + ", grabber " +
            (QWidget::mouseGrabber() ? QWidget::mouseGrabber()->metaObject()->className() : "none") + ", popup " +
            (QApplication::activePopupWidget() ? "open" : "none") + ", modal " +
            (QGuiApplication::modalWindow() ? "open" : "none") + ")");
    }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const auto* bytes = static_cast<const char*>(message);
        const auto word = [bytes](int at) {
            std::uint32_t v = 0;
            std::memcpy(&v, bytes + at, sizeof v);
            return std::to_string(v);
        };
        const auto half = [bytes](int at) {
            std::uint16_t v = 0;
            std::memcpy(&v, bytes + at, sizeof v);
            return std::to_string(v);
        };
        const auto byte = [bytes](int at) { return std::to_string(static_cast<unsigned char>(bytes[at])); };
        switch (event->response_type & 0x7f) {
            case XCB_BUTTON_PRESS: add("x press to " + word(12)); break;
            case XCB_BUTTON_RELEASE: add("x release to " + word(12)); break;
            case XCB_ENTER_NOTIFY: add("x enter " + word(12) + " mode " + byte(30)); break;
            case XCB_LEAVE_NOTIFY: add("x leave " + word(12) + " mode " + byte(30)); break;
            case XCB_FOCUS_IN: add("x focus in " + word(4)); break;
            case XCB_FOCUS_OUT: add("x focus out " + word(4)); break;
            case XCB_UNMAP_NOTIFY: add("x unmap " + word(8)); break;
            case XCB_MAP_NOTIFY: add("x map " + word(8)); break;
            case XCB_REPARENT_NOTIFY: add("x reparent " + word(8) + " into " + word(12)); break;
            case XCB_DESTROY_NOTIFY: add("x destroy " + word(8)); break;
            case XCB_CLIENT_MESSAGE: {
                std::uint32_t atom = 0;
                std::memcpy(&atom, bytes + 8, sizeof atom);
                atoms_.push_back(atom);
                add("x message @" + std::to_string(atom) + "@ to " + word(4) + " [" + word(12) + " " + word(16) +
                    " " + word(20) + "]");
                break;
            }
            case XCB_GE_GENERIC: {
                const auto* generic = static_cast<const xcb_ge_generic_event_t*>(message);
                if (generic->extension != inputOpcode_) break;
                // The input extension's events: the device at 10, the
                // server's time at 12, the window at 24; a device event's
                // source device at 52 and flags at 56, a crossing's mode at 18.
                const std::string device = " device " + half(10) + " time " + word(12);
                switch (generic->event_type) {
                    case 4: add("xi press to " + word(24) + device + " source " + half(52) + " flags " + word(56)); break;
                    case 5: add("xi release to " + word(24) + device + " source " + half(52) + " flags " + word(56)); break;
                    case 7: add("xi enter " + word(24) + device + " mode " + byte(18)); break;
                    case 8: add("xi leave " + word(24) + device + " mode " + byte(18)); break;
                    case 9: add("xi focus in " + word(24) + device); break;
                    case 10: add("xi focus out " + word(24) + device); break;
                    default: break;
                }
                break;
            }
            default: break;
        }
        return false;
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        const char* what = nullptr;
        switch (event->type()) {
            case QEvent::MouseButtonPress: what = "press"; break;
            case QEvent::MouseButtonRelease: what = "release"; break;
            case QEvent::MouseButtonDblClick: what = "double click"; break;
            default: return false;
        }
        std::string to = watched->metaObject()->className();
        if (const auto* window = qobject_cast<QWindow*>(watched)) to += " " + std::to_string(window->winId());
        add(std::string("qt ") + what + " to " + to);
        return false;
    }
    // The messages' names are asked of the server here, not as they come.
    std::string said() const {
        std::string out = said_;
        if (Display* d = XOpenDisplay(nullptr)) {
            for (const std::uint32_t atom : atoms_) {
                const std::string key = "@" + std::to_string(atom) + "@";
                char* name = XGetAtomName(d, static_cast<Atom>(atom));
                const std::string named = name ? name : std::to_string(atom);
                if (name) XFree(name);
                for (std::size_t at = 0; (at = out.find(key, at)) != std::string::npos; at += named.size())
                    out.replace(at, key.size(), named);
            }
            XCloseDisplay(d);
        }
        return "timeline:" + out;
    }

private:
    void add(const std::string& what) {
        if (++entries_ > 400) return;
        said_ += " " + std::to_string(clock_.elapsed()) + " " + what + ";";
    }
    QElapsedTimer clock_;
    int inputOpcode_ = -1;
    int entries_ = 0;
    std::string said_;
    std::vector<std::uint32_t> atoms_;
};

// What became of a click that opened no menu, as things stand after it,
// said for a failure's message (the timeline says where its press and
// release went, and to whom the toolkit gave them).
std::string noMenu() {
    const QWindow* modal = QGuiApplication::modalWindow();
    int menus = 0, shown = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<QMenu*>(w)) {
            ++menus;
            shown += w->isVisible();
        }
    return "menus " + std::to_string(menus) + ", shown " + std::to_string(shown) + "; modal window " +
           (modal ? modal->objectName().toStdString() + " (" + modal->title().toStdString() + ")"
                  : std::string("none")) +
           "; popup " + (QApplication::activePopupWidget() ? "open" : "none") +
           "; held by another client: " + testing::x11Grabs() +
           "; the keyboard's window " + std::to_string(testing::x11InputFocus());
}

// The icon's window once the drop target sits on it. A window manager can
// make the toolkit make the icon's window anew as the tray takes it in; the
// controller takes the new one once it is there, and a drag that stands
// still over the icon is heard only by the window that was under it when
// it last moved.
QWidget* dropTargetOnTheIcon(const StatusItemController& controller) {
    QWidget* window = nullptr;
    const auto onTheIcon = [&] {
        window = trayIconWindow();
        return window != nullptr && controller.dropWindow() == window;
    };
    return spinUntil(onTheIcon, std::chrono::seconds(10)) ? window : nullptr;
}

TEST(StatusItemTrayTest, TheIconDocksAnswersClicksAndCountsDown) {
    Tray tray;
    if (!tray.start()) GTEST_SKIP() << "trayer is not installed or no tray came up";
    FakeClock clock;
    StatusItemController controller(clock.environment());
    int clicks = 0, opens = 0;
    std::optional<QRect> placeAtClick;
    controller.onClick = [&] {
        ++clicks;
        placeAtClick = controller.frame();
    };
    controller.onOpen = [&] { ++opens; };
    controller.update(openPouch(), someItems());
    controller.install();
    controller.install();
    ASSERT_TRUE(controller.installed());

    // Docked: the icon's window hangs in trayer's window tree.
    QWidget* window = dockedTrayIcon();
    ASSERT_NE(window, nullptr);
    const auto ancestors = testing::x11Ancestors(window->winId());
    bool inTray = false;
    for (const unsigned long a : ancestors) {
        const auto pid = testing::x11Pid(a);
        const auto wmClass = testing::x11WmClass(a);
        if ((pid && static_cast<qint64>(*pid) == tray.pid()) ||
            (wmClass && wmClass->find("rayer") != std::string::npos))
            inTray = true;
    }
    EXPECT_TRUE(inTray) << "the icon's window is not inside trayer's windows";
    EXPECT_EQ(controller.lastRendered(), GlyphState::plain());
    EXPECT_EQ(controller.trayIcon()->toolTip(), "Morvane");
    EXPECT_EQ(controller.spokenLabel(), "Morvane");

    if (testing::X11Client::canType()) {
        // A left click is the click hook's.
        ASSERT_NE(window = dockedTrayIcon(), nullptr);
        ASSERT_TRUE(testing::x11Click(window->winId(), 1));
        EXPECT_TRUE(spinUntil([&] { return clicks == 1; }));
        EXPECT_EQ(controller.openMenu(), nullptr);
        // Where the icon is, as the click tells it, is where the server
        // says it is (asked once the click is done with).
        ASSERT_TRUE(testing::xRoundTrip());
        ASSERT_TRUE(placeAtClick.has_value());
        EXPECT_EQ(placeAtClick, controller.frame());
        EXPECT_EQ(placeAtClick->size(), window->size());

        // With Super held, a left click opens the menu too (a click after
        // the double-click time, or it is the second of a double click),
        // at a person's pace: the button held a moment, the event loop
        // running meanwhile.
        testing::spinFor(std::chrono::milliseconds(QApplication::doubleClickInterval() + 100));
        {
            testing::X11Client client;
            const unsigned super = client.keycode("Super_L");
            const QPoint middle = placeAtClick->center();
            ASSERT_TRUE(client.moveTo(middle.x(), middle.y()));
            testing::spinFor(std::chrono::milliseconds(60));
            ASSERT_TRUE(client.key(super, true));
            testing::spinFor(std::chrono::milliseconds(80));
            ASSERT_TRUE(client.button(1, true));
            testing::spinFor(std::chrono::milliseconds(120));
            ASSERT_TRUE(client.button(1, false));
            testing::spinFor(std::chrono::milliseconds(60));
            ASSERT_TRUE(client.key(super, false));
        }
        ASSERT_TRUE(spinUntil([&] { return controller.openMenu() != nullptr; }));
        EXPECT_EQ(clicks, 1) << "a click with Super held is not a plain click";
        controller.openMenu()->hide();
        testing::spinFor(std::chrono::milliseconds(150));

        // A right click opens the main menu.
        ASSERT_NE(window = dockedTrayIcon(), nullptr);
        ASSERT_TRUE(testing::x11Click(window->winId(), 3));
        ASSERT_TRUE(spinUntil([&] { return controller.openMenu() != nullptr; }));
        QMenu* menu = controller.openMenu();
        const QList<QAction*> actions = menu->actions();
        ASSERT_GE(actions.size(), 7);
        EXPECT_EQ(actions[0]->text(), QString::fromUtf8("Tuck In…\tCtrl+Alt+Super+V"));
        // The menu's own keys work while it is open (they were only text).
        EXPECT_EQ(actions[1]->text(), "Open Morvane");
        EXPECT_EQ(actions[1]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
        testing::spinFor(std::chrono::milliseconds(150));
        {
            testing::X11Client client;
            ASSERT_TRUE(client.typeKey(client.keycode("o"), {"Control_L"}));
        }
        EXPECT_TRUE(spinUntil([&] { return opens == 1; })) << "Ctrl+O in the open menu";
        if (controller.openMenu()) controller.openMenu()->hide();
        EXPECT_EQ(clicks, 1) << "the right click is not a plain click";
    }

    // A copy counts down: the icon's pixels change as time passes. Each
    // picture is taken once the icon's window has painted what was drawn
    // (the grab follows the paint's pixels through the same connection).
    ASSERT_NE(window = dockedTrayIcon(), nullptr);
    Paints paints(window, [&] { return controller.renderCount(); });
    controller.copied(30);
    ASSERT_TRUE(spinUntil([&] { return controller.lastRendered() == GlyphState::clipboard(1); }));
    ASSERT_TRUE(paints.after(controller.renderCount()));
    const QImage full = grab(paints.window());
    clock.media += 15;
    ASSERT_TRUE(spinUntil([&] { return controller.lastRendered() == GlyphState::clipboard(0.5); }));
    ASSERT_TRUE(paints.after(controller.renderCount()));
    const QImage half = grab(paints.window());
    EXPECT_FALSE(full.isNull());
    EXPECT_NE(full, half) << "the ring shrank on screen";
    EXPECT_TRUE(controller.animating());

    // Someone else copies: the ring ends and the timer stops.
    clock.changes += 1;
    ASSERT_TRUE(spinUntil([&] { return controller.lastRendered() == GlyphState::plain(); }));
    EXPECT_TRUE(spinUntil([&] { return !controller.animating(); }));
    const int renders = controller.renderCount();
    // With the timer stopped only an event can draw again: once the round
    // trip is back, every event sent so far and the work it posted have run.
    ASSERT_TRUE(testing::xRoundTrip());
    EXPECT_FALSE(controller.animating());
    EXPECT_EQ(controller.renderCount(), renders) << "no redraw without a change";

    controller.remove();
    EXPECT_FALSE(controller.installed());
    EXPECT_TRUE(spinUntil([] { return trayIconWindow() == nullptr; }));
}

// A tray of the test's own that takes the icon in as trays do (it holds
// the tray's selection and puts the icon's window into its own) but never
// tells the icon that it holds it, as a tray that has not said so yet.
class UnannouncedTray {
public:
    UnannouncedTray() : d_(XOpenDisplay(nullptr)) {
        if (!d_) return;
        const int screen = DefaultScreen(d_);
        const Window root = RootWindow(d_, screen);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0x808080;
        window_ = XCreateWindow(d_, root, 1100, 0, 80, 24, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &attributes);
        XMapWindow(d_, window_);
        const Atom selection = XInternAtom(d_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
        XSetSelectionOwner(d_, selection, window_, CurrentTime);
        XEvent manager{};
        manager.xclient.type = ClientMessage;
        manager.xclient.window = root;
        manager.xclient.message_type = XInternAtom(d_, "MANAGER", False);
        manager.xclient.format = 32;
        manager.xclient.data.l[0] = CurrentTime;
        manager.xclient.data.l[1] = static_cast<long>(selection);
        manager.xclient.data.l[2] = static_cast<long>(window_);
        XSendEvent(d_, root, False, StructureNotifyMask, &manager);
        opcode_ = XInternAtom(d_, "_NET_SYSTEM_TRAY_OPCODE", False);
        XSync(d_, False);
    }
    // The icon's window goes back to the root as the tray's connection ends.
    ~UnannouncedTray() {
        if (d_) XCloseDisplay(d_);
    }
    UnannouncedTray(const UnannouncedTray&) = delete;
    UnannouncedTray& operator=(const UnannouncedTray&) = delete;

    bool ok() const { return d_ && window_; }
    // Takes in an icon that asked to dock; the icon's window once one has.
    unsigned long serve() {
        while (XPending(d_)) {
            XEvent event{};
            XNextEvent(d_, &event);
            if (event.type != ClientMessage || event.xclient.message_type != opcode_ || event.xclient.data.l[1] != 0)
                continue;
            icon_ = static_cast<Window>(event.xclient.data.l[2]);
            XAddToSaveSet(d_, icon_);
            XReparentWindow(d_, icon_, window_, 2, 1);
            XMapWindow(d_, icon_);
            XSync(d_, False);
        }
        return icon_;
    }
    void moveTo(QPoint to) {
        XMoveWindow(d_, window_, to.x(), to.y());
        XSync(d_, False);
    }

private:
    Display* d_;
    Window window_ = 0;
    Window icon_ = 0;
    Atom opcode_ = 0;
};

// The tray moves the icon's window with its own (as it grows for another
// icon, or its panel moves): the icon's place is where the server shows
// it now, and the tray's ground is looked at there.
TEST(StatusItemTrayTest, TheIconsPlaceFollowsATrayThatMoves) {
    // An earlier test's tray is seen to go first.
    if (!spinUntil([] { return !QSystemTrayIcon::isSystemTrayAvailable(); })) GTEST_SKIP() << "another tray runs";
    UnannouncedTray tray;
    ASSERT_TRUE(tray.ok());
    ASSERT_TRUE(spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));
    FakeClock clock;
    StatusItemController controller(clock.environment());
    controller.install();
    unsigned long icon = 0;
    ASSERT_TRUE(spinUntil([&] { return (icon = tray.serve()) != 0; })) << "the icon did not ask to dock";
    for (const QPoint to : {QPoint(1100, 0), QPoint(600, 300), QPoint(40, 500)}) {
        SCOPED_TRACE(std::to_string(to.x()) + "," + std::to_string(to.y()));
        tray.moveTo(to);
        std::optional<testing::X11Geometry> at;
        ASSERT_TRUE(spinUntil([&] {
            at = testing::x11Geometry(icon);
            return at && at->viewable && at->x == to.x() + 2 && at->y == to.y() + 1;
        })) << "the tray did not move";
        EXPECT_EQ(controller.frame(), QRect(at->x, at->y, static_cast<int>(at->width), static_cast<int>(at->height)));
    }
    controller.remove();
}

TEST(StatusItemTrayTest, AProblemMakesEveryClickOpenTheProblemMenu) {
    Timeline timeline;
    Tray tray;
    if (!tray.start()) GTEST_SKIP() << "trayer is not installed or no tray came up";
    timeline.mark("the tray is there");
    FakeClock clock;
    StatusItemController controller(clock.environment());
    int clicks = 0, retries = 0;
    controller.onClick = [&] { ++clicks; };
    controller.onTryAgain = [&] { ++retries; };
    controller.install();
    timeline.mark("installed");
    controller.showProblem("The keyring is locked.");
    EXPECT_EQ(controller.lastRendered(), GlyphState::attention());
    EXPECT_EQ(controller.trayIcon()->toolTip(), "The keyring is locked.");
    EXPECT_EQ(controller.spokenLabel(), "Morvane, needs you");
    QWidget* window = dockedTrayIcon();
    ASSERT_NE(window, nullptr);
    timeline.mark("docked");
    // The closed mode's icon has no drop hook: it takes no drags.
    EXPECT_EQ(controller.dropWindow(), nullptr);
    EXPECT_FALSE(window->acceptDrops());
    if (!testing::X11Client::canType()) GTEST_SKIP() << "no XTest to click with";
    timeline.mark("click " + std::to_string(window->winId()));
    ASSERT_TRUE(testing::x11Click(window->winId(), 1));
    ASSERT_TRUE(spinUntil([&] { return controller.openMenu() != nullptr; }))
        << "plain clicks " << clicks << ", the window clicked " << window->winId()
        << (window == trayIconWindow() ? " (the icon's)" : " (no longer the icon's)") << "; " << noMenu()
        << "; " << windowsOverTheIcon(controller) << "; " << timeline.said();
    EXPECT_EQ(clicks, 0);
    const QList<QAction*> actions = controller.openMenu()->actions();
    ASSERT_GE(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), "Morvane can't open your pouch yet");
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_EQ(actions[1]->text(), "The keyring is locked.");
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3]->text(), "Try Again");
    actions[3]->trigger();
    EXPECT_EQ(retries, 1);
    controller.openMenu()->hide();
    controller.clearProblem();
    EXPECT_EQ(controller.trayIcon()->toolTip(), "Morvane, needs you");
    controller.update(openPouch(), {});
    EXPECT_EQ(controller.lastRendered(), GlyphState::empty());
    EXPECT_EQ(controller.trayIcon()->toolTip(), "Morvane, empty");
}

// The docked icon, ready for a first click: a click of an earlier test at
// the same place, less than a double click's time ago, would make the first
// click here a double click (which opens nothing), so that time passes first.
QWidget* iconReadyForClicks() {
    QWidget* window = dockedTrayIcon();
    if (window) testing::spinFor(std::chrono::milliseconds(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 50));
    return window;
}

// Any click opens the problem menu; left and right by turns, so that no two
// clicks in a row make a double click. The open menu, or null and why.
QMenu* clickOpen(StatusItemController& controller, QWidget* icon, int& round, std::string& why, Timeline& timeline) {
    timeline.mark("click " + std::to_string(icon->winId()));
    if (!testing::x11Click(icon->winId(), round++ % 2 ? 3 : 1)) {
        why = "no click";
        return nullptr;
    }
    if (!spinUntil([&] { return controller.openMenu() != nullptr; })) {
        why = noMenu() + "; " + windowsOverTheIcon(controller) + "; " + timeline.said();
        return nullptr;
    }
    return controller.openMenu();
}

// A closed mode's three sentences stand under the title as a narrow block
// of quiet lines, in either language, so the menu keeps a menu's width and
// its keys stay beside their items.
TEST(StatusItemTrayTest, TheProblemsSentencesWrapUnderTheTitle) {
    Timeline timeline;
    Tray tray;
    if (!tray.start()) GTEST_SKIP() << "trayer is not installed or no tray came up";
    timeline.mark("the tray is there");
    if (!testing::X11Client::canType()) GTEST_SKIP() << "no XTest to click with";
    FakeClock clock;
    StatusItemController controller(clock.environment());
    controller.install();
    QWidget* window = iconReadyForClicks();
    ASSERT_NE(window, nullptr);
    int round = 0;
    for (const Language language : {Language::en, Language::ko}) {
        for (const WordKey key : {WordKey::closedKeychain, WordKey::closedKeychainRefused, WordKey::closedKeychainError}) {
            const std::string problem = Words(language).t(key);
            SCOPED_TRACE(problem);
            controller.language = [language] { return language; };
            controller.showProblem(problem);
            std::string why;
            QMenu* menu = clickOpen(controller, window, round, why, timeline);
            ASSERT_NE(menu, nullptr) << why;
            const QList<QAction*> actions = menu->actions();
            std::string joined;
            int lines = 0;
            const QFontMetricsF metrics(menu->font());
            for (qsizetype i = 1; i < actions.size() && !actions[i]->isSeparator(); ++i, ++lines) {
                EXPECT_FALSE(actions[i]->isEnabled());
                EXPECT_LE(metrics.horizontalAdvance(actions[i]->text()), kStatusMenuTextWidth);
                joined += (joined.empty() ? "" : " ") + actions[i]->text().toStdString();
            }
            EXPECT_GE(lines, 3);
            EXPECT_EQ(joined, problem);
            // The title, the lines and the items' keys fit a menu's width.
            EXPECT_LE(menu->width(), kStatusMenuTextWidth + 160);
            // The screen as a person sees it, menu and tray.
            if (std::getenv("MORVANE_TEST_OUTPUT"))
                testing::screenshot(QStringLiteral("closed-menu-%1-%2")
                                        .arg(language == Language::ko ? "ko" : "en")
                                        .arg(QString::fromStdString(std::string(rawValue(key)))));
            // Escape closes it, as a person does.
            {
                testing::X11Client keyboard;
                ASSERT_TRUE(keyboard.typeKey(keyboard.keycode("Escape"), {}));
            }
            ASSERT_TRUE(spinUntil([&] { return controller.openMenu() == nullptr; }));
        }
    }
    controller.clearProblem();
}

// The contrast of a line as the screen shows it: its most frequent colour
// is its ground, and the pixel farthest from that its ink.
double screenContrast(testing::RootReader& screen, QRect area) {
    const QImage image = screen.grab(area);
    if (image.isNull()) return 0;
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) & 0xffffff];
    QRgb ground = 0;
    int most = 0;
    for (const auto& [colour, n] : counts)
        if (n > most) std::tie(ground, most) = std::tie(colour, n);
    const auto theme = [](QRgb c) {
        return ThemeColor{std::uint8_t(qRed(c)), std::uint8_t(qGreen(c)), std::uint8_t(qBlue(c))};
    };
    double best = 1;
    for (const auto& [colour, n] : counts) best = std::max(best, contrastRatio(theme(colour), theme(ground)));
    return best;
}

// What is wrong (the heading) and what it explains read on the menu's
// ground, light and dark, in either language: each line's ink against its
// ground on the screen, at 4.5:1 or more. They say something and do
// nothing: the keys go past them to Try Again.
TEST(StatusItemTrayTest, TheProblemReadsInALightAndADarkMenu) {
    Timeline timeline;
    Tray tray;
    if (!tray.start()) GTEST_SKIP() << "trayer is not installed or no tray came up";
    timeline.mark("the tray is there");
    if (!testing::X11Client::canType()) GTEST_SKIP() << "no XTest to click with";
    testing::RootReader screen;
    ASSERT_TRUE(screen.ok());
    FakeClock clock;
    StatusItemController controller(clock.environment());
    controller.install();
    QWidget* window = iconReadyForClicks();
    ASSERT_NE(window, nullptr);
    const QPalette light = QApplication::palette();
    const QPalette dark = darkDesktopPalette();
    int round = 0;
    for (const bool darkLook : {false, true}) {
        QApplication::setPalette(darkLook ? dark : light);
        for (const Language language : {Language::en, Language::ko}) {
            SCOPED_TRACE(std::string(darkLook ? "dark" : "light") + (language == Language::ko ? ", ko" : ", en"));
            controller.language = [language] { return language; };
            controller.showProblem(Words(language).t(WordKey::closedKeychain));
            std::string why;
            QMenu* menu = clickOpen(controller, window, round, why, timeline);
            ASSERT_NE(menu, nullptr) << why;
            ASSERT_TRUE(spinUntil([&] { return menu->windowHandle() && menu->windowHandle()->isExposed(); }));
            const QList<QAction*> actions = menu->actions();
            // The lines as the screen shows them, once the menu is drawn there.
            std::vector<double> contrasts;
            const bool readable = spinUntil([&] {
                contrasts.clear();
                for (qsizetype i = 0; i < actions.size() && !actions[i]->isSeparator(); ++i) {
                    const QRect area = menu->actionGeometry(actions[i]).translated(menu->geometry().topLeft());
                    contrasts.push_back(screenContrast(screen, area));
                }
                return contrasts.size() >= 4 &&
                       std::all_of(contrasts.begin(), contrasts.end(), [](double c) { return c >= bodyTextContrast; });
            });
            std::string figures;
            for (const double c : contrasts) figures += std::to_string(c).substr(0, 4) + " ";
            EXPECT_TRUE(readable) << "contrast of the heading and each line: " << figures;
            std::printf("problem menu (%s, %s): %s\n", darkLook ? "dark" : "light",
                        language == Language::ko ? "ko" : "en", figures.c_str());
            if (std::getenv("MORVANE_TEST_OUTPUT"))
                testing::screenshot(QStringLiteral("closed-menu-look-%1-%2")
                                        .arg(darkLook ? "dark" : "light")
                                        .arg(language == Language::ko ? "ko" : "en"));
            // None of them takes the keys: the first key down is Try Again.
            testing::X11Client keyboard;
            ASSERT_TRUE(keyboard.typeKey(keyboard.keycode("Down"), {}));
            ASSERT_TRUE(spinUntil([&] { return menu->activeAction() != nullptr; }));
            EXPECT_EQ(menu->activeAction()->text().toStdString(), Words(language).t(WordKey::tryAgain));
            ASSERT_TRUE(keyboard.typeKey(keyboard.keycode("Escape"), {}));
            ASSERT_TRUE(spinUntil([&] { return controller.openMenu() == nullptr; }));
        }
    }
    QApplication::setPalette(light);
    controller.clearProblem();
}

// Tuck In names the hot key beside it only where the key reaches the
// agent: with none (another KDE action holds it, or nothing does) the row
// is the command alone, in the light and the dark menu, in either
// language (menu-tuck-in-<key|no-key>-<look>-<language>.png with
// MORVANE_TEST_OUTPUT set).
TEST(StatusItemTrayTest, TuckInNamesTheHotKeyOnlyWhereItReachesTheAgent) {
    Tray tray;
    if (!tray.start()) GTEST_SKIP() << "trayer is not installed or no tray came up";
    if (!testing::X11Client::canType()) GTEST_SKIP() << "no XTest to click with";
    FakeClock clock;
    StatusItemController controller(clock.environment());
    controller.install();
    QWidget* window = iconReadyForClicks();
    ASSERT_NE(window, nullptr);
    const QPalette light = QApplication::palette();
    const QPalette dark = darkDesktopPalette();
    for (const bool darkLook : {false, true}) {
        QApplication::setPalette(darkLook ? dark : light);
        for (const Language language : {Language::en, Language::ko}) {
            for (const bool reaches : {true, false}) {
                SCOPED_TRACE(std::string(darkLook ? "dark" : "light") + (language == Language::ko ? ", ko" : ", en") +
                             (reaches ? ", the key reaches the agent" : ", no key reaches it"));
                controller.language = [language] { return language; };
                controller.hotkeyShown = [reaches] {
                    return reaches ? std::nullopt : std::optional<std::string>(std::string());
                };
                // The tray's context activation, with no click's release
                // still to come that would land on the row under the pointer.
                Q_EMIT controller.trayIcon()->activated(QSystemTrayIcon::Context);
                ASSERT_TRUE(spinUntil([&] { return controller.openMenu() != nullptr; }));
                QMenu* menu = controller.openMenu();
                ASSERT_TRUE(spinUntil([&] { return menu->windowHandle() && menu->windowHandle()->isExposed(); }));
                const QString tuckIn = QString::fromStdString(Words(language).t(WordKey::menuTuckIn));
                QString row;
                for (QAction* action : menu->actions())
                    if (action->text().startsWith(tuckIn)) row = action->text();
                const QString key = QString::fromStdString(linuxKeyName(HotkeySpec::standard()));
                EXPECT_EQ(row, reaches ? tuckIn + "\t" + key : tuckIn);
                if (std::getenv("MORVANE_TEST_OUTPUT"))
                    testing::screenshot(QStringLiteral("menu-tuck-in-%1-%2-%3")
                                            .arg(reaches ? "key" : "no-key")
                                            .arg(darkLook ? "dark" : "light")
                                            .arg(language == Language::ko ? "ko" : "en"));
                testing::X11Client keyboard;
                ASSERT_TRUE(keyboard.typeKey(keyboard.keycode("Escape"), {}));
                ASSERT_TRUE(spinUntil([&] { return controller.openMenu() == nullptr; }));
            }
        }
    }
    QApplication::setPalette(light);
}

// Sets (or, with none, deletes) the icon colours the running tray asks
// for, as a tray's manager does: sixteen bits a channel, the foreground
// first, then the error, warning and success colours.
bool announceTrayForeground(std::optional<std::array<std::uint32_t, 3>> rgb) {
    auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!native || !native->connection()) return false;
    xcb_connection_t* c = native->connection();
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(native->display()));
    const xcb_atom_t colors = internAtom(c, "_NET_SYSTEM_TRAY_COLORS");
    const xcb_window_t manager = selectionOwner(c, internAtom(c, selection.c_str()));
    if (manager == XCB_WINDOW_NONE) return false;
    if (rgb) {
        const std::uint32_t values[12] = {(*rgb)[0], (*rgb)[1], (*rgb)[2], 0xffff, 0, 0, 0xffff, 0x8000, 0,
                                          0, 0xffff, 0};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, manager, colors, XCB_ATOM_CARDINAL, 32, 12, values);
    } else {
        xcb_delete_property(c, manager, colors);
    }
    // A round trip: the server has taken the change before any reader asks.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return true;
}

// The mean lightness of the icon's painted pixels (its own picture, on no
// ground).
double inkLightness(const QIcon& icon) {
    const QImage image = icon.pixmap(QSize(40, 32)).toImage();
    double sum = 0;
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QColor p = image.pixelColor(x, y); p.alpha() > 128) {
                sum += p.lightness();
                ++n;
            }
    return n ? sum / n : -1;
}

// The ink as the agent asks for it: the tray's word, else its ground.
TrayInk agentsInk(std::optional<QRect> icon) {
    TrayFacts facts;
    facts.foreground = x11TrayForeground();
    if (icon) facts.ground = x11TrayGround(*icon);
    return trayInk(facts);
}

TEST(StatusItemTrayTest, ATrayThatAsksForLightIconsGetsALightGlyph) {
    Tray tray;
    if (!tray.start()) GTEST_SKIP() << "trayer is not installed or no tray came up";
    FakeClock clock;
    StatusItemController controller(clock.environment());
    controller.trayInk = [](std::optional<QRect>) {
        TrayFacts facts;
        facts.foreground = x11TrayForeground();
        return trayInk(facts);
    };
    // The tray's manager holds its selection (the tray of the test before
    // may still be going), and says nothing of its colours, as trayer does.
    ASSERT_TRUE(spinUntil([] { return announceTrayForeground(std::nullopt); }));
    EXPECT_EQ(x11TrayForeground(), std::nullopt);
    controller.install();
    controller.update(openPouch(), someItems());
    EXPECT_EQ(controller.ink(), TrayInk::outlined) << "nothing tells";

    ASSERT_TRUE(announceTrayForeground(std::array<std::uint32_t, 3>{0xeeee, 0xeeee, 0xecec}));
    EXPECT_EQ(x11TrayForeground(), (ThemeColor{0xee, 0xee, 0xec}));
    const int renders = controller.renderCount();
    controller.refreshLook();
    EXPECT_EQ(controller.ink(), TrayInk::light);
    EXPECT_EQ(controller.renderCount(), renders + 1);
    EXPECT_GT(inkLightness(controller.trayIcon()->icon()), 200) << "the glyph on a dark tray is light";
    // The same answer again draws nothing anew.
    controller.refreshLook();
    EXPECT_EQ(controller.renderCount(), renders + 1);

    ASSERT_TRUE(announceTrayForeground(std::array<std::uint32_t, 3>{0x1000, 0x1000, 0x1000}));
    controller.refreshLook();
    EXPECT_EQ(controller.ink(), TrayInk::dark);
    EXPECT_LT(inkLightness(controller.trayIcon()->icon()), 60) << "the glyph on a light tray is dark";
    ASSERT_TRUE(announceTrayForeground(std::nullopt));
    EXPECT_EQ(x11TrayForeground(), std::nullopt);
    controller.remove();
}

// The root window's pixels over a rectangle, as colours.
std::vector<ThemeColor> screenPixels(const QRect& r) {
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(0, r.x(), r.y(), r.width(), r.height()).toImage();
    std::vector<ThemeColor> out;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            out.push_back(ThemeColor{static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
                                     static_cast<std::uint8_t>(c.blue())});
        }
    return out;
}

// trayer says nothing of its colours: the icon takes the ink for the
// ground it sees beside itself, on trayer's own light grey and on a tray
// tinted dark, and the glyph on the screen stands out from that ground at
// 3:1 or more (the contrast of its most telling pixel, the body's).
TEST(StatusItemTrayTest, TheGlyphTakesTheInkForTheTraysGround) {
    struct Case {
        const char* what;
        std::optional<unsigned> tint;
        TrayInk ink;
    };
    const Case cases[] = {{"trayer's own grey", std::nullopt, TrayInk::dark},
                          {"trayer tinted near black", 0x1c1c1c, TrayInk::light},
                          {"trayer tinted mid grey", 0x777777, TrayInk::light}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tray tray;
        if (!tray.start(c.tint)) GTEST_SKIP() << "trayer is not installed or no tray came up";
        ASSERT_TRUE(spinUntil([] { return announceTrayForeground(std::nullopt); }));
        FakeClock clock;
        StatusItemController controller(clock.environment());
        controller.trayInk = agentsInk;
        controller.update(openPouch(), someItems());
        controller.install();
        ASSERT_NE(dockedTrayIcon(), nullptr);
        // Looked at again once its window shows in the tray.
        EXPECT_TRUE(spinUntil([&] { return controller.ink() == c.ink; }))
            << "ink " << static_cast<int>(controller.ink()) << "; " << windowsOverTheIcon(controller);
        // The glyph as the screen shows it. The toolkit may make the icon's
        // window anew as the tray takes it in, and the new window paints on
        // its own time: the screen is read until the glyph stands out, or
        // for 5 s.
        std::optional<ThemeColor> ground;
        double best = 1;
        spinUntil([&] {
            const std::optional<QRect> frame = controller.frame();
            if (!frame) return false;
            const std::vector<ThemeColor> pixels = screenPixels(*frame);
            ground = trayGround(besideTheGlyph(pixels, frame->width(), frame->height()));
            if (!ground) return false;
            best = 1;
            for (const ThemeColor& p : pixels) best = std::max(best, contrastRatio(p, *ground));
            return best >= 3.0;
        });
        ASSERT_TRUE(ground) << windowsOverTheIcon(controller);
        std::printf("tray %s: ground #%02x%02x%02x, glyph at %.2f:1\n", c.what, ground->r, ground->g, ground->b,
                    best);
        EXPECT_GE(best, 3.0) << windowsOverTheIcon(controller);
        controller.remove();
    }
}

// The drag events the icon's window gets from the toolkit, taken or not:
// proof that a drag went over it, and that it ended there.
class DragEvents final : public QObject {
public:
    int over = 0;   // entered or moved
    int ended = 0;  // left or dropped
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove: ++over; break;
            case QEvent::DragLeave:
            case QEvent::Drop: ++ended; break;
            default: break;
        }
        return false;
    }
};

// The local paths of a drop's file URLs.
std::vector<std::string> pathsOf(const Drop& drop) {
    std::vector<std::string> paths;
    for (const std::string& url : drop.files) paths.push_back(DropRead::pathOf(url).value_or("(not a local file)"));
    return paths;
}

// Another program (a Qt one) drags onto the icon docked in trayer, as a
// person does: files and text it can take show the drop-target glyph
// while over the icon and are handed over on the drop, as a copy; a
// folder and a file over the card's cap are taken too (the card says why
// it cannot keep them). A drag it cannot take (a move only, an image)
// leaves the glyph alone and nothing is handed over; a drag that passes
// over the icon and is let go elsewhere hands nothing over either.
TEST(StatusItemTrayTest, TakesFilesAndTextDraggedOntoTheIcon) {
    Tray tray;
    if (!tray.start()) GTEST_SKIP() << "trayer is not installed or no tray came up";
    if (!testing::X11Client::canType()) GTEST_SKIP() << "no XTest to drag with";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    namespace fs = std::filesystem;
    const fs::path root = dir.path().toStdString();
    const std::string file = (root / "deploy key.txt").string();
    std::ofstream(file) << "sk-test-0123456789";
    const std::string folder = (root / "keys").string();
    fs::create_directory(folder);
    const std::string big = (root / "big.bin").string();
    std::ofstream(big).close();
    fs::resize_file(big, DropRead::cardCap + 1);

    FakeClock clock;
    StatusItemController controller(clock.environment());
    std::vector<Drop> drops;
    bool take = true;
    controller.onDrop = [&](Drop drop) {
        drops.push_back(std::move(drop));
        return take;
    };
    controller.update(openPouch(), someItems());
    controller.install();
    QWidget* window = dockedTrayIcon();
    ASSERT_NE(window, nullptr);
    ASSERT_NE(window = dropTargetOnTheIcon(controller), nullptr) << "the drop target is not on the icon's window";

    struct Case {
        const char* what;
        QStringList data;
        const char* actions;
        bool accepted;     // the glyph shows while over the icon
        bool letGoThere;   // released over the icon (else away from it)
        bool taken;        // what onDrop answers
        int result;        // the action the source last heard the icon agree to
        std::vector<std::string> files;
        std::string text;
    };
    const QString q = QString::fromStdString(file);
    const Case cases[] = {
        {"a file", {"--files", q}, "copy", true, true, true, 1, {file}, ""},
        {"text, copy or move", {"--text", "tok-CANARYm0rv4ne"}, "both", true, true, true, 1, {}, "tok-CANARYm0rv4ne"},
        {"a folder", {"--files", QString::fromStdString(folder)}, "copy", true, true, true, 1, {folder}, ""},
        {"a file over the cap", {"--files", QString::fromStdString(big)}, "copy", true, true, true, 1, {big}, ""},
        {"a file the hook turns away", {"--files", q}, "copy", true, true, false, 1, {file}, ""},
        {"a move only", {"--files", q}, "move", false, true, true, 0, {}, ""},
        {"an image", {"--image"}, "copy", false, true, true, 0, {}, ""},
        {"passing over", {"--text", "tok-passing"}, "copy", true, false, true, 0, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drops.clear();
        take = c.taken;
        ASSERT_NE(window = dockedTrayIcon(), nullptr);
        // On the icon's toolkit window, which hears every drag event.
        DragEvents events;
        QWindow* toolkitWindow = window->windowHandle();
        ASSERT_NE(toolkitWindow, nullptr);
        toolkitWindow->installEventFilter(&events);
        const QPoint icon = controller.frame()->center();
        testing::DragSource source;
        ASSERT_TRUE(source.start(testing::DragSource::program(MORVANE_DRAG_SOURCE), c.data, c.actions));
        testing::X11Client mouse;
        ASSERT_TRUE(source.press(mouse));
        ASSERT_TRUE(source.moveTo(mouse, icon));
        if (c.accepted) {
            EXPECT_TRUE(spinUntil([&] { return controller.lastRendered() == GlyphState::dropTarget(); }))
                << "no drop-target glyph while over the icon; " << windowsOverTheIcon(controller);
        } else {
            // The drag reached the icon, which turned it away.
            EXPECT_TRUE(spinUntil([&] { return events.over > 0; }))
                << "the drag never reached the icon; " << windowsOverTheIcon(controller);
            EXPECT_EQ(controller.lastRendered(), GlyphState::plain());
        }
        if (!c.letGoThere) {
            ASSERT_TRUE(source.moveTo(mouse, QPoint(300, 300)));
            EXPECT_TRUE(spinUntil([&] { return controller.lastRendered() == GlyphState::plain(); }))
                << "the glyph stayed after the drag left";
        }
        // Let go once the source has heard the icon's last answer.
        ASSERT_TRUE(source.hears(c.result)) << "the source did not hear the icon's answer";
        EXPECT_EQ(source.release(mouse), c.result);
        // The drag ended at the icon (dropped, or left as the source let go
        // of it), or elsewhere after it had left.
        if (c.letGoThere) {
            EXPECT_TRUE(spinUntil([&] { return events.ended > 0; })) << "the drag did not end";
        }
        EXPECT_TRUE(spinUntil([&] { return controller.lastRendered() == GlyphState::plain(); }));
        toolkitWindow->removeEventFilter(&events);
        const bool handed = c.accepted && c.letGoThere;
        ASSERT_EQ(drops.size(), handed ? 1u : 0u);
        if (!handed) continue;
        EXPECT_EQ(pathsOf(drops[0]), c.files);
        EXPECT_EQ(drops[0].text.has_value(), !c.text.empty());
        if (drops[0].text) {
            ASSERT_TRUE(drops[0].text->value);
            EXPECT_TRUE(drops[0].text->value->equalBytes(SecretBytes(std::string_view(c.text)))) << "the dropped text";
        }
    }
    controller.remove();
    EXPECT_EQ(controller.dropWindow(), nullptr);
}

// The drop-target glyph on the tray as a person sees it, on trayer's own
// light grey and on a tray tinted near black: it stands out from the
// ground at 3:1 or more (pictures in the desktop folder with
// MORVANE_TEST_OUTPUT set).
TEST(StatusItemTrayTest, TheDropTargetGlyphStandsOutOnLightAndDarkTrays) {
    if (!testing::X11Client::canType()) GTEST_SKIP() << "no XTest to drag with";
    struct Case {
        const char* name;
        std::optional<unsigned> tint;
    };
    for (const Case& c : {Case{"light", std::nullopt}, Case{"dark", 0x1c1c1cu}}) {
        SCOPED_TRACE(c.name);
        Tray tray;
        if (!tray.start(c.tint)) GTEST_SKIP() << "trayer is not installed or no tray came up";
        ASSERT_TRUE(spinUntil([] { return announceTrayForeground(std::nullopt); }));
        FakeClock clock;
        StatusItemController controller(clock.environment());
        controller.trayInk = agentsInk;
        controller.onDrop = [](Drop) { return true; };
        controller.update(openPouch(), someItems());
        controller.install();
        ASSERT_NE(dockedTrayIcon(), nullptr);
        ASSERT_NE(dropTargetOnTheIcon(controller), nullptr) << "the drop target is not on the icon's window";
        const TrayInk ink = c.tint ? TrayInk::light : TrayInk::dark;
        ASSERT_TRUE(spinUntil([&] { return controller.ink() == ink; })) << windowsOverTheIcon(controller);
        const QRect frame = *controller.frame();
        const std::vector<ThemeColor> before = screenPixels(frame);

        testing::DragSource source;
        ASSERT_TRUE(source.start(testing::DragSource::program(MORVANE_DRAG_SOURCE), {"--text", "tok-look"}));
        testing::X11Client mouse;
        ASSERT_TRUE(source.press(mouse));
        ASSERT_TRUE(source.moveTo(mouse, frame.center()));
        ASSERT_TRUE(spinUntil([&] { return controller.lastRendered() == GlyphState::dropTarget(); }))
            << "no drop-target glyph while over the icon; " << windowsOverTheIcon(controller)
            << (controller.dropWindow() == trayIconWindow() ? "" : "; the drop target is not on the icon's window");
        // On the screen: the icon's pixels changed from the resting glyph.
        EXPECT_TRUE(spinUntil([&] { return screenPixels(frame) != before; })) << "the glyph did not change on screen";
        const std::vector<ThemeColor> pixels = screenPixels(frame);
        const std::optional<ThemeColor> ground = trayGround(besideTheGlyph(pixels, frame.width(), frame.height()));
        ASSERT_TRUE(ground);
        double best = 1;
        for (const ThemeColor& p : pixels) best = std::max(best, contrastRatio(p, *ground));
        std::printf("drop target on the %s tray: ground #%02x%02x%02x, glyph at %.2f:1\n", c.name, ground->r,
                    ground->g, ground->b, best);
        EXPECT_GE(best, 3.0);
        if (std::getenv("MORVANE_TEST_OUTPUT")) testing::screenshot(QStringLiteral("tray-drop-%1").arg(c.name));
        // Let go away from the icon: nothing dropped, the glyph rests.
        ASSERT_TRUE(source.moveTo(mouse, QPoint(300, 300)));
        ASSERT_TRUE(source.hears(0)) << "the source still hears the icon";
        EXPECT_EQ(source.release(mouse), 0);
        EXPECT_TRUE(spinUntil([&] { return controller.lastRendered() == GlyphState::plain(); }));
        controller.remove();
    }
}

}  // namespace
}  // namespace morvane
