// The list panel's window under a real X server: it opens where the
// controller places it, typing in its field filters the list, the arrows
// and Return copy the selected item with the panel closed first, Ctrl+K
// opens the action menu beside a row of a scrolled list where it can be
// seen, Escape steps back one level at a time, and the panel closes when
// another window takes the focus. The pouch is the in-memory fake; the keys
// go through the key adapter and the panel's key router.

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <xcb/xcb.h>

#include <memory>
#include <string>
#include <vector>

#include "PouchCore/Ports/MainQueueScheduler.h"
#include "PouchUI/Core/ListPanel/PanelController.h"
#include "PouchUI/Core/ListPanel/PanelLayout.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/ListPanel/PanelActionMenu.h"
#include "PouchUI/Qt/ListPanel/PanelListView.h"
#include "PouchUI/Qt/ListPanel/PanelSearchField.h"
#include "PouchUI/Qt/ListPanel/PanelView.h"
#include "PouchUI/Qt/ListPanel/QtPanelWindow.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/Desktop/DisplayOptionsNotifier.h"
#include "PouchUI/Qt/Desktop/X11Focus.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "tests/ui/FakeLog.h"
#include "tests/ui/FakePouchService.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/XRoundTrip.h"

namespace morvane {
namespace {

using testing::FakeLog;
using testing::FakePouchService;
using testing::spinUntil;

struct Rig {
    explicit Rig(std::vector<ItemHead> items, QtPanelWindow::Display display = {}) {
        service.stateValue.setup = PouchSetup::ready;
        service.live = std::move(items);
        controller = std::make_shared<PanelController>(
            model, service, [] { return Language::en; }, executor, scheduler, [] { return dateFromSeconds(1'800'000'000); },
            [this, display](PanelController& c) {
                auto w = std::make_unique<QtPanelWindow>(c, model, display);
                window = w.get();
                return w;
            });
        controller->onCopied = [this](const CopyReceipt&, const ItemHead& h, std::optional<std::uint64_t>) {
            copied.push_back(h.id);
        };
    }
    ~Rig() { executor.close(); }

    // A key pressed on the panel's window, as the X server delivers it.
    void type(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::keyClick(window->panel()->windowHandle(), static_cast<Qt::Key>(key), mods);
        QApplication::processEvents();
    }

    FakeLog log;
    FakePouchService service{log};
    PanelModel model{{}, PouchState{}, Language::en, dateFromSeconds(1'800'000'000)};
    QtMainExecutor executor;
    MainQueueScheduler scheduler{executor};
    QtPanelWindow* window = nullptr;
    std::shared_ptr<PanelController> controller;
    std::vector<std::string> copied;
};

std::vector<ItemHead> manyItems() {
    std::vector<ItemHead> out;
    for (int i = 1; i <= 30; ++i) {
        const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        out.push_back(FakePouchService::devKey("m" + n, "Service key " + n));
    }
    return out;
}

TEST(PanelWindowTest, OpensWhereThePlacementSaysAndTypingFilters) {
    Rig rig({FakePouchService::devKey("a", "Alpha key"), FakePouchService::devKey("b", "Beta token"), FakePouchService::devKey("c", "Gamma token")});
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    // An anchor at a point of the screen, as the tray icon's geometry would give.
    const double h = screen->geometry().height();
    rig.controller->anchor = [h] { return std::optional<PanelRect>(PanelRect{600, h - 30, 24, 22}); };
    rig.controller->open();
    ASSERT_TRUE(spinUntil([&] { return rig.window->panel()->isVisible(); }));
    // The panel's right edge 12 right of the anchor's, its top 6 below it.
    const QRect content(rig.window->view()->content()->mapToGlobal(QPoint(0, 0)), rig.window->view()->content()->size());
    EXPECT_EQ(content.right() + 1, 600 + 24 + 12);
    EXPECT_EQ(content.top(), 30 + 6);

    QTest::keyClicks(rig.window->field(), "token");
    QApplication::processEvents();
    EXPECT_EQ(rig.model.query(), "token");
    EXPECT_EQ(rig.model.matches().size(), 2u);
    EXPECT_EQ(rig.model.selection(), PanelRow::item("b"));
}

// Where nothing composites the desktop the window's translucent corners
// would show black: there it is cut to the rounded shape, and a compositor
// that starts takes the cut away at the next opening.
TEST(PanelWindowTest, WithoutACompositorTheWindowIsCutToItsRoundedShape) {
    bool compositing = false;
    Rig rig({FakePouchService::devKey("a", "Alpha key"), FakePouchService::devKey("b", "Beta token")}, [&compositing] {
        DisplayEnvironment d;
        d.compositing = compositing;
        return d;
    });
    // The window is made at the first opening.
    const auto panel = [&rig] { return rig.window->panel(); };
    // What the screen shows at a point, and the depth of the panel's system
    // window: nothing blends an alpha channel without a compositor, so the
    // window is opaque there (a window manager maps it sooner).
    const auto pixel = [](QPoint at) {
        return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), 1, 1).toImage().pixel(0, 0);
    };
    const auto depth = [&panel] {
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t* c = x11->connection();
        xcb_get_geometry_reply_t* reply =
            xcb_get_geometry_reply(c, xcb_get_geometry(c, static_cast<xcb_drawable_t>(panel()->winId())), nullptr);
        const int d = reply ? reply->depth : 0;
        free(reply);
        return d;
    };
    // Closed as a person closes it: the loop turns before the next opening
    // (the lost keyboard's check runs on the next turn).
    const auto close = [&rig] {
        rig.controller->close();
        QCoreApplication::processEvents();
    };
    // Opened without a compositor, after one came and went too: the system
    // window is made again each time, and the cut follows it.
    for (const bool before : {false, true}) {
        if (before) {
            compositing = true;
            rig.controller->open();
            ASSERT_TRUE(spinUntil([&] { return panel()->isVisible(); }));
            EXPECT_TRUE(panel()->mask().isEmpty());
            EXPECT_EQ(depth(), 32);
            close();
            compositing = false;
        }
        rig.controller->open();
        ASSERT_TRUE(spinUntil([&] { return panel()->isVisible(); }));
        const QRegion cut = panel()->mask();
        const QRect whole = panel()->rect();
        ASSERT_FALSE(cut.isEmpty());
        EXPECT_FALSE(cut.contains(whole.topLeft()));
        EXPECT_FALSE(cut.contains(whole.bottomRight()));
        EXPECT_TRUE(cut.contains(whole.center()));
        EXPECT_TRUE(cut.contains(QPoint(whole.center().x(), whole.top() + 1)));
        EXPECT_EQ(depth(), 24);
        // On the screen: the corner shows what is under the window, the
        // middle the panel.
        const QRect shape = cut.boundingRect().translated(panel()->pos());
        const QPoint corner = shape.topLeft() + QPoint(1, 1), middle = shape.center();
        // An exposed window has drawn its frame (the toolkit paints as it
        // handles the exposure), and the reads go after it on one connection.
        ASSERT_TRUE(spinUntil([&] { return panel()->windowHandle() && panel()->windowHandle()->isExposed(); }));
        const QRgb cornerShown = pixel(corner), middleShown = pixel(middle);
        close();
        ASSERT_TRUE(spinUntil([&] { return pixel(middle) != middleShown; }));
        EXPECT_EQ(cornerShown, pixel(corner));
    }
    // A compositor that starts while the panel shows: the panel stays open
    // in a window made again (losing the old one is no loss of the keyboard).
    rig.controller->open();
    ASSERT_TRUE(spinUntil([&] { return panel()->isActiveWindow(); }));
    compositing = true;
    DisplayOptionsNotifier::shared().notify();
    ASSERT_TRUE(spinUntil([&] { return panel()->windowHandle() && panel()->windowHandle()->isExposed(); }));
    ASSERT_TRUE(spinUntil([&] { return panel()->isActiveWindow(); }));
    EXPECT_TRUE(panel()->isVisible());
    EXPECT_EQ(depth(), 32);
    EXPECT_TRUE(panel()->mask().isEmpty());
    close();
    compositing = false;

    // The list growing or shrinking keeps the cut to the new size.
    rig.controller->open();
    ASSERT_TRUE(spinUntil([&] { return panel()->isVisible(); }));
    QTest::keyClicks(rig.window->field(), "token");
    ASSERT_TRUE(spinUntil([&] { return panel()->mask().boundingRect().size() == panel()->size(); }));
    close();
}

// The panel is drawn while the window manager maps its window, and the
// mapping only puts that picture on the screen: what shows is the pouch as
// it is at this opening (rows that came while the panel was hidden, and
// the height they need), the panel as it draws itself.
TEST(PanelWindowTest, TheFirstFrameShowsThePouchAsItIsAtThisOpening) {
    Rig rig({FakePouchService::devKey("a", "Alpha key")}, [] {
        DisplayEnvironment d;
        d.compositing = false;
        return d;
    });
    const auto panel = [&rig] { return rig.window->panel(); };
    const auto exposed = [&panel] { return panel()->windowHandle() && panel()->windowHandle()->isExposed(); };
    // The rows, inside the rounded edge (the window is cut to its shape on
    // the screen, not in a drawing of it); the field above them takes its
    // ring once the window has the keyboard.
    const auto listArea = [&rig, &panel] {
        const QWidget* content = rig.window->view()->content();
        const int top = static_cast<int>(PanelLayout::top), footer = static_cast<int>(PanelLayout::footer);
        return QRect(content->mapTo(panel(), QPoint(0, 0)), content->size()).adjusted(8, top, -8, -footer);
    };
    rig.controller->open();
    ASSERT_TRUE(spinUntil(exposed));
    const int firstHeight = panel()->height();
    rig.controller->close();
    QCoreApplication::processEvents();
    ASSERT_TRUE(spinUntil([&] { return !exposed(); }));

    rig.service.live = manyItems();
    rig.controller->open();
    // Once the window shows (a window manager maps it into its frame first)
    // and the exposures have come, the screen holds what was drawn; it is
    // read before the loop turns again.
    ASSERT_TRUE(spinUntil([&] { return exposed() && x11focus::isViewable(panel()->winId()); }));
    testing::spinFor(std::chrono::milliseconds(100));
    const QRect area = listArea().translated(panel()->pos());
    const QImage shown = QGuiApplication::primaryScreen()
                             ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                             .toImage()
                             .convertToFormat(QImage::Format_RGB32);
    const QImage drawn = panel()->grab(listArea()).toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_GT(panel()->height(), firstHeight);
    ASSERT_FALSE(shown.isNull());
    EXPECT_TRUE(shown == drawn) << "the first frame is not the panel as it is now";
    rig.controller->close();
}

// Typed text in the search field takes the ink of the scheme the panel
// opens in (it stayed the light scheme's near-black over the dark field).
TEST(PanelWindowTest, TheSearchFieldsTextTakesTheSchemeThePanelOpensIn) {
    ColorScheme scheme = ColorScheme::dark;
    Rig rig({FakePouchService::devKey("a", "Alpha key")}, [&scheme] {
        DisplayEnvironment d;
        d.appearance = scheme;
        return d;
    });
    for (const ColorScheme next : {ColorScheme::dark, ColorScheme::light, ColorScheme::dark}) {
        scheme = next;
        rig.controller->open();
        ASSERT_TRUE(spinUntil([&] { return rig.window->panel()->isVisible(); }));
        const Palette expected = Palette::forScheme(next);
        const QPalette shown = rig.window->field()->palette();
        EXPECT_EQ(shown.color(QPalette::Active, QPalette::Text), toQColor(expected.ink));
        EXPECT_EQ(shown.color(QPalette::Active, QPalette::PlaceholderText), toQColor(expected.muted));
        rig.controller->close();
    }

    // A change of the display options while it shows reaches it at once.
    scheme = ColorScheme::light;
    rig.controller->open();
    ASSERT_TRUE(spinUntil([&] { return rig.window->panel()->isVisible(); }));
    scheme = ColorScheme::dark;
    DisplayOptionsNotifier::shared().notify();
    EXPECT_TRUE(ThemeScope::of(rig.window->panel()).palette.isDark);
    EXPECT_EQ(rig.window->field()->palette().color(QPalette::Active, QPalette::Text),
              toQColor(Palette::forScheme(ColorScheme::dark).ink));
    rig.controller->close();
}

TEST(PanelWindowTest, ArrowsAndReturnCopyWithThePanelClosedFirst) {
    Rig rig({FakePouchService::devKey("a", "Alpha"), FakePouchService::devKey("b", "Beta"), FakePouchService::devKey("c", "Gamma")});
    rig.controller->open();
    ASSERT_TRUE(spinUntil([&] { return rig.window->panel()->isVisible(); }));
    rig.type(Qt::Key_Down);
    EXPECT_EQ(rig.model.selection(), PanelRow::item("b"));
    rig.service.receipt = CopyReceipt("b", CopyVariant::value, 30);
    rig.type(Qt::Key_Return);
    EXPECT_FALSE(rig.window->panel()->isVisible());
    ASSERT_TRUE(spinUntil([&] { return !rig.copied.empty(); }));
    EXPECT_EQ(rig.copied, (std::vector<std::string>{"b"}));
    const auto& e = rig.log.entries;
    const auto closed = std::find(e.begin(), e.end(), "handle sessionEnded");
    const auto copy = std::find(e.begin(), e.end(), "copy b value copy Beta");
    ASSERT_NE(closed, e.end());
    ASSERT_NE(copy, e.end());
    EXPECT_LT(closed, copy);
}

// Ctrl+Q, the key the More menu shows beside Quit Morvane, quits from the
// open panel, also while its search field holds text.
TEST(PanelWindowTest, CtrlQQuitsWithThePanelClosedFirst) {
    Rig rig({FakePouchService::devKey("a", "Alpha"), FakePouchService::devKey("b", "Beta")});
    int quits = 0;
    bool shownAtQuit = true;
    rig.controller->onQuit = [&] {
        ++quits;
        shownAtQuit = rig.window->panel()->isVisible();
    };
    rig.controller->open();
    ASSERT_TRUE(spinUntil([&] { return rig.window->panel()->isVisible(); }));
    rig.type(Qt::Key_B);
    EXPECT_EQ(rig.model.query(), "b");
    rig.type(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    EXPECT_FALSE(shownAtQuit);
    EXPECT_EQ(rig.model.query(), "b") << "Ctrl+Q typed into the search field";
}

TEST(PanelWindowTest, CtrlKOpensTheMenuBesideARowOfAScrolledListAndEscapeStepsBack) {
    Rig rig(manyItems());
    rig.controller->open();
    ASSERT_TRUE(spinUntil([&] { return rig.window->panel()->isVisible(); }));
    for (int i = 0; i < 24; ++i) rig.type(Qt::Key_Down);
    PanelListView* list = rig.window->view()->list();
    ASSERT_TRUE(spinUntil([&] { return list->scrollOffset() > 0; }))
        << "selection " << (rig.model.selection() ? rig.model.selection()->text : "none") << " list height "
        << list->height() << " max " << list->maxOffset() << " visible " << list->isVisible();
    testing::spinFor(std::chrono::milliseconds(200));  // the scroll animation ends
    rig.type(Qt::Key_K, Qt::ControlModifier);
    ASSERT_TRUE(rig.model.actionsOpen());
    QApplication::processEvents();
    PanelActionMenu* menu = rig.window->view()->menu();
    ASSERT_TRUE(spinUntil([&] { return menu->isVisible(); }));
    const auto rect = menu->menuRect();
    ASSERT_TRUE(rect.has_value());
    EXPECT_GE(rect->top(), 6);
    EXPECT_LE(rect->bottom(), rig.model.height() - 6);
    const auto row = list->rowRect(*rig.model.selection());
    ASSERT_TRUE(row.has_value());
    const double rowTop = list->y() + row->top();
    EXPECT_TRUE(std::abs(rect->top() - (rowTop + 34)) < 1.01 || rect->bottom() < rowTop)
        << "menu " << rect->top() << " row " << rowTop;

    // Escape: the menu, then the search, then the panel.
    rig.type(Qt::Key_Escape);
    EXPECT_FALSE(rig.model.actionsOpen());
    QTest::keyClicks(rig.window->field(), "key");
    QApplication::processEvents();
    rig.type(Qt::Key_Escape);
    EXPECT_EQ(rig.model.query(), "");
    EXPECT_EQ(rig.window->field()->text(), "");
    EXPECT_TRUE(rig.window->panel()->isVisible());
    rig.type(Qt::Key_Escape);
    EXPECT_FALSE(rig.window->panel()->isVisible());
}

// Another window shown and given the keyboard. A busy window manager may
// show it without giving it the keyboard (its activation was asked for
// before it showed): once it shows, it takes the keyboard itself, as a
// program may.
bool showWithTheKeyboard(QWidget& other) {
    other.resize(200, 100);
    other.show();
    other.activateWindow();
    if (!spinUntil([&] { return x11focus::isViewable(other.winId()); }, std::chrono::seconds(30))) return false;
    x11focus::takeKeyboard(other.winId());
    return true;
}

// The panel shows and holds the keyboard, as the toolkit and the server see it.
bool holdsTheKeyboard(const QWidget& panel) {
    return panel.isVisible() && panel.isActiveWindow() && x11focus::hasInputFocus(panel.winId());
}

TEST(PanelWindowTest, AnotherWindowTakingTheFocusClosesThePanel) {
    Rig rig({FakePouchService::devKey("a", "Alpha")});
    rig.controller->open();
    ASSERT_TRUE(spinUntil([&] { return rig.window->panel()->isVisible() && rig.window->panel()->isActiveWindow(); }));
    QWidget other;
    ASSERT_TRUE(showWithTheKeyboard(other));
    ASSERT_TRUE(spinUntil([&] { return !rig.window->panel()->isVisible(); }));
    EXPECT_NE(std::find(rig.log.entries.begin(), rig.log.entries.end(), "handle sessionEnded"), rig.log.entries.end());
}

// The toolkit may make another of our windows the active one before the
// server's news that the keyboard left the panel is read; by the news the
// panel is no longer the toolkit's active window, so nothing tells it
// again. The panel closes at the first word, keyboard or not.
TEST(PanelWindowTest, AnotherOfOurWindowsMadeActiveBeforeTheKeyboardMovesClosesThePanel) {
    Rig rig({FakePouchService::devKey("a", "Alpha")});
    const auto active = [&] { return holdsTheKeyboard(*rig.window->panel()); };
    rig.controller->open();
    ASSERT_TRUE(spinUntil(active));
    QWidget other;
    other.setAttribute(Qt::WA_ShowWithoutActivating);
    other.resize(200, 100);
    other.show();
    ASSERT_TRUE(spinUntil([&] { return x11focus::isViewable(other.winId()); }, std::chrono::seconds(30)));
    // Every focus change the showings brought has been told by now.
    ASSERT_TRUE(testing::wmRoundTrip());
    ASSERT_TRUE(active());
    QApplication::setActiveWindow(&other);
    EXPECT_TRUE(spinUntil([&] { return !rig.window->panel()->isVisible(); }))
        << "the panel still has the keyboard: " << x11focus::hasInputFocus(rig.window->panel()->winId());
    EXPECT_FALSE(rig.controller->visible());
}

// Closed and opened again at once: the toolkit drops the activation of the
// last showing a moment after its keyboard left (unless it comes back), and
// on a busy machine that comes after the new showing began, before the
// panel has had the keyboard. The panel stays open and takes the keyboard;
// the loss still closes it once it had the keyboard.
TEST(PanelWindowTest, TheLastShowingsLateDeactivationLeavesTheReopenedPanelOpen) {
    Rig rig({FakePouchService::devKey("a", "Alpha")});
    const auto active = [&] { return holdsTheKeyboard(*rig.window->panel()); };
    rig.controller->open();
    ASSERT_TRUE(spinUntil(active));
    rig.controller->close();
    ASSERT_TRUE(spinUntil([&] { return !rig.window->panel()->windowHandle()->isExposed(); }));
    // The keyboard given to the last showing is told once it closed...
    QApplication::setActiveWindow(rig.window->panel());
    rig.controller->open();
    // ...and taken back when the toolkit's wait for its return runs out.
    ASSERT_EQ(QApplication::activeWindow(), rig.window->panel());
    QApplication::setActiveWindow(nullptr);
    EXPECT_TRUE(spinUntil(active, std::chrono::seconds(30))) << "the reopened panel has the keyboard";
    EXPECT_TRUE(rig.controller->visible());

    QWidget other;
    ASSERT_TRUE(showWithTheKeyboard(other));
    ASSERT_TRUE(spinUntil([&] { return !rig.window->panel()->isVisible(); }, std::chrono::seconds(30)))
        << "the other window has the keyboard: " << x11focus::hasInputFocus(other.winId())
        << ", the panel: " << x11focus::hasInputFocus(rig.window->panel()->winId())
        << "; the toolkit's active window is the other: " << (QApplication::activeWindow() == &other)
        << ", the panel: " << rig.window->panel()->isActiveWindow();
    EXPECT_FALSE(rig.controller->visible());
}

}  // namespace
}  // namespace morvane
