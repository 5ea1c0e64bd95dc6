// The agent's full face on the real parts: the engine over the private
// keyring of with-session.sh, presence confirmed through a PAM test service
// that permits, the X11 clipboard under Xvfb read by a second X client,
// trayer as the tray, and the screen saver's signal on the private session
// bus. The coordinator starts with its tray icon docked; a copy from the
// list panel shows the HUD, whose countdown ticks, and the clipboard is
// cleared when the engine's clearing runs; a screen lock closes every
// surface that shows a value, and the panel. Pictures of the HUD and of a
// toast are written beside the test (surfaces-hud.png, surfaces-toast.png).
// The desktop's theme turning dark while the agent runs turns the panel
// dark (GSettings on its in-memory backend). Files dropped on the tray
// icon from another program open the card with them, as on the card.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "MorvaneAgent/Assembly.h"
#include "MorvaneAgent/QtSurfaces.h"
#include "PouchCore/Ports/LocalAuthenticator.h"
#include "PouchCore/Ports/MainQueueScheduler.h"
#include "PouchUI/Qt/Notices/QtNoticeWindow.h"
#include "PouchUI/Qt/ListPanel/QtPanelWindow.h"
#include "PouchUI/Qt/Card/QtCardWindow.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "PouchUI/Qt/Sheets/QtSheetPanel.h"
#include "PouchUI/Qt/Surfaces/QtStatusSurface.h"
#include "PouchUI/Qt/Desktop/SystemObserver.h"
#include "PouchUI/Qt/Clipboard/X11Pasteboard.h"
#include "tests/agent/LiveAgentSupport.h"
#include "tests/uiqt/DragSource.h"
#include "tests/uiqt/GSettingsTestSupport.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/TrayHost.h"
#include "tests/uiqt/X11Client.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool savePicture(QWidget& widget, const std::string& name) {
    return widget.grab().save(QString::fromStdString((fs::current_path() / name).string()), "PNG");
}

TEST(AgentSurfaces, TrayIconHudCountdownClearingAndAScreenLockOnTheRealParts) {
    testing::TrayHost tray;
    ASSERT_TRUE(tray.start()) << "trayer did not start";
    LiveAgent agent("mvsurfaces");
    auto pasteboard = X11Pasteboard::installAsGeneral();
    agent.assemble("permit", /*holdTimers=*/true);
    const ItemHead head = agent.tuckIn("Deploy token", "tok-3141592653");
    auto& main = agent.main;
    auto& built = agent.built;
    auto& held = agent.held;

    // The agent's own parts, with the windows kept for the checks.
    MainQueueScheduler scheduler(main);
    SurfacesParts parts = qtSurfacesParts(*built, main, scheduler);
    parts.preferredLanguages = [] { return std::vector<std::string>{"en-US"}; };
    std::vector<std::shared_ptr<QtNoticeWindow>> notices;
    std::vector<std::shared_ptr<QtSheetPanel>> sheets;
    QtPanelWindow* panel = nullptr;
    auto makeNotice = parts.noticeWindow;
    parts.noticeWindow = [&, makeNotice] {
        auto w = makeNotice();
        notices.push_back(std::dynamic_pointer_cast<QtNoticeWindow>(w));
        return w;
    };
    auto makeSheet = parts.sheetWindow;
    parts.sheetWindow = [&, makeSheet] {
        auto w = makeSheet();
        sheets.push_back(std::dynamic_pointer_cast<QtSheetPanel>(w));
        return w;
    };
    auto makePanel = parts.panelWindow;
    parts.panelWindow = [&, makePanel](PanelController& c) {
        auto w = makePanel(c);
        panel = dynamic_cast<QtPanelWindow*>(w.get());
        return w;
    };
    auto surfaces = Surfaces::make(built->service, std::move(parts));
    surfaces->install();
    ASSERT_NE(testing::dockedTrayIcon(), nullptr) << "the tray icon did not dock";
    ASSERT_EQ(notices.size(), 2u);
    ASSERT_EQ(sheets.size(), 4u);

    // A copy from the list panel: the HUD with its countdown.
    surfaces->panel().open();
    ASSERT_TRUE(testing::spinUntil([&] { return panel && panel->panel()->isVisible(); }));
    QTest::keyClick(panel->panel()->windowHandle(), Qt::Key_Down);
    QTest::keyClick(panel->panel()->windowHandle(), Qt::Key_Return);
    ASSERT_TRUE(testing::spinUntil([&] { return notices[0]->panel().isVisible(); }, 20s)) << "no HUD";
    ASSERT_TRUE(surfaces->hud().model());
    EXPECT_EQ(surfaces->hud().model()->content().title.whole(), "Copied Deploy token");
    EXPECT_EQ(surfaces->hud().model()->seconds(), 15);
    EXPECT_TRUE(surfaces->hud().counting());
    EXPECT_TRUE(testing::spinUntil([&] { return surfaces->hud().model()->seconds() == 14; }, 3s))
        << "the HUD's countdown did not tick";
    EXPECT_TRUE(savePicture(notices[0]->panel(), "surfaces-hud.png"));

    testing::X11Client other;
    ASSERT_TRUE(other.ok());
    const auto text = testing::whileSpinning([&] { return other.convert("text/plain;charset=utf-8"); });
    EXPECT_TRUE(text && *text == "tok-3141592653") << "the copied value did not arrive";
    auto& icon = dynamic_cast<QtStatusSurface&>(surfaces->status()).controller();
    EXPECT_TRUE(icon.model().clearsIn()) << "the tray counts down with the HUD";
    ASSERT_TRUE(held->runJobOf(15)) << "no clearing 15 seconds after the copy";
    EXPECT_TRUE(testing::spinUntil(
        [&] { return !testing::whileSpinning([&] { return other.convert("text/plain;charset=utf-8"); }); }, 4s))
        << "the value stayed on the clipboard";
    // The timers are held, so the time has not run out: the tray stops
    // counting because the clipboard changed.
    EXPECT_FALSE(icon.model().clearsIn()) << "the tray still counts down to a clearing that happened";

    // A toast (the one after a deletion), pictured.
    surfaces->panel().onDeleted(head, "");
    ASSERT_TRUE(testing::spinUntil([&] { return notices[1]->panel().isVisible(); }, 3s)) << "no toast";
    testing::spinFor(300ms);  // the appear animation ends
    EXPECT_TRUE(savePicture(notices[1]->panel(), "surfaces-toast.png"));

    // The screen saver starts while a value shows in the reveal sheet and
    // the panel is open: both close; the toast stays.
    SystemObserver observer(QDBusConnection::sessionBus(), QDBusConnection::sessionBus(), std::nullopt);
    std::vector<SystemEvent> events;
    observer.start([&](SystemEvent e) {
        events.push_back(e);
        if (e == SystemEvent::screenLocked || e == SystemEvent::screensaver) surfaces->lockEvent();
    });
    std::optional<Outcome<bool>> revealed;
    spawn(main, surfaces->reveal(head.id), [&](Outcome<bool> o) { revealed.emplace(std::move(o)); });
    ASSERT_TRUE(testing::spinUntil([&] { return revealed.has_value(); }, 20s));
    ASSERT_TRUE(revealed->ok());
    EXPECT_TRUE(sheets[0]->visible());
    surfaces->panel().open();
    ASSERT_TRUE(testing::spinUntil([&] { return panel->panel()->isVisible(); }));
    auto saver = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-screensaver");
    ASSERT_TRUE(saver.registerService("org.freedesktop.ScreenSaver"));
    // A round trip to the bus on the observer's connection: the match rules
    // it sent earlier are in place once the bus has answered.
    ASSERT_TRUE(QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.ScreenSaver").value());
    // The toast shows (again) now: it times out on its own after a few
    // seconds, which a busy machine spends on the reveal above.
    surfaces->panel().onDeleted(head, "");
    ASSERT_TRUE(testing::spinUntil([&] { return notices[1]->panel().isVisible(); }, 3s)) << "no toast";
    ASSERT_TRUE(saver.send(QDBusMessage::createSignal("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                                      "ActiveChanged")
                           << true));
    ASSERT_TRUE(testing::spinUntil([&] { return !events.empty(); }, 5s)) << "the screen saver's signal did not arrive";
    EXPECT_TRUE(notices[1]->panel().isVisible()) << "the toast closed with the lock";
    EXPECT_FALSE(sheets[0]->visible());
    EXPECT_FALSE(surfaces->revealSheet().held());
    EXPECT_FALSE(panel->panel()->isVisible());
    // The HUD fades out (its fade runs on the main loop's timers, which a
    // busy machine stretches).
    EXPECT_TRUE(testing::spinUntil([&] { return !notices[0]->panel().isVisible(); }, 10s));

    observer.stop();
    saver.unregisterService("org.freedesktop.ScreenSaver");
    QDBusConnection::disconnectFromBus("fake-screensaver");
    surfaces.reset();
}

// An icon window as a failure names it: where it is and whether a tray holds it.
std::string describe(QWidget* w) {
    if (!w) return "none";
    const QPoint at = w->mapToGlobal(QPoint(0, 0));
    return QString::asprintf("%p %s %dx%d at %d,%d %s held by %p", static_cast<void*>(w),
                             w->isVisible() ? "shown" : "hidden", w->width(), w->height(), at.x(), at.y(),
                             testing::x11Ancestors(w->winId()).empty() ? "loose" : "in a tray",
                             static_cast<void*>(w->property("morvaneStatusDropTarget").value<QObject*>()))
        .toStdString();
}

// Another program drops onto the agent's icon in trayer: the card opens
// with what was dropped, read as a drop on the card is. A file shows as
// the file it is; a folder and a file over the card's cap are said no to
// on the card, by name (the second with its size), as for a drop on it.
TEST(AgentSurfaces, ADropOnTheTrayIconOpensTheCardWithIt) {
    if (!testing::X11Client::canType()) GTEST_SKIP() << "no XTest to drag with";
    testing::TrayHost tray;
    ASSERT_TRUE(tray.start()) << "trayer did not start";
    LiveAgent agent("mvtraydrop");
    agent.assemble("permit", /*holdTimers=*/true);
    MainQueueScheduler scheduler(agent.main);
    SurfacesParts parts = qtSurfacesParts(*agent.built, agent.main, scheduler);
    parts.preferredLanguages = [] { return std::vector<std::string>{"en-US"}; };
    auto surfaces = Surfaces::make(agent.built->service, std::move(parts));
    surfaces->install();
    ASSERT_NE(testing::dockedTrayIcon(), nullptr) << "the tray icon did not dock";
    auto& icon = dynamic_cast<QtStatusSurface&>(surfaces->status()).controller();
    // The icon's window can be made anew as the tray takes it in; the
    // controller takes the new one once it is there, shown in the tray. (An
    // earlier test's icon window may still be about, waiting to be deleted:
    // the controller's own is the one asked about.)
    ASSERT_TRUE(testing::spinUntil(
        [&] {
            QWidget* window = icon.dropWindow();
            return window && window->isVisible() && window->width() > 0 &&
                   !testing::x11Ancestors(window->winId()).empty();
        },
        std::chrono::seconds(30)))
        << "the icon in an X11 tray takes no drags: " << [&] {
               const QRect g = icon.trayIcon() ? icon.trayIcon()->geometry() : QRect();
               std::string seen = "the controller's window " + describe(icon.dropWindow()) +
                                  QString::asprintf("; its icon %s at %d,%d %dx%d; icon windows:",
                                                    icon.trayIcon() && icon.trayIcon()->isVisible() ? "shown" : "hidden",
                                                    g.x(), g.y(), g.width(), g.height())
                                      .toStdString();
               for (QWidget* w : QApplication::allWidgets())
                   if (QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys") seen += " " + describe(w);
               return seen;
           }();

    const fs::path files = agent.dir / "dropped";
    fs::create_directories(files / "keys");
    std::ofstream(files / "deploy.env") << "DEPLOY_TOKEN=tok-CANARYm0rv4ne-271828\n";
    std::ofstream(files / "big.bin").close();
    fs::resize_file(files / "big.bin", DropRead::cardCap + 1);

    struct Case {
        const char* name;
        CardModel::Phase phase;
        std::optional<ProblemHeader> problem;
    };
    const Case cases[] = {
        {"deploy.env", CardModel::Phase::ready, std::nullopt},
        {"keys", CardModel::Phase::refused, ProblemHeader{"keys", std::nullopt}},
        {"big.bin", CardModel::Phase::refused, ProblemHeader{"big.bin", DropRead::cardCap + 1}},
    };
    CardController& card = surfaces->card();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card.closeNow();
        ASSERT_TRUE(testing::spinUntil([&] { return !card.visible(); }));
        const QRect frame = *icon.frame();
        testing::DragSource source;
        ASSERT_TRUE(source.start(testing::DragSource::program(MORVANE_DRAG_SOURCE), {"--files", QString::fromStdString((files / c.name).string())}));
        testing::X11Client mouse;
        ASSERT_TRUE(source.press(mouse));
        ASSERT_TRUE(source.moveTo(mouse, frame.center()));
        ASSERT_TRUE(testing::spinUntil([&] { return icon.lastRendered() == GlyphState::dropTarget(); }))
            << "no drop-target glyph over the icon";
        ASSERT_TRUE(source.hears(1)) << "the source did not hear the icon take a copy";
        EXPECT_EQ(source.release(mouse), 1) << "the drop was not taken as a copy";
        ASSERT_TRUE(testing::spinUntil([&] { return card.visible() && card.model().phase() == c.phase; }, 10s))
            << "the card did not open with the drop";
        EXPECT_EQ(card.model().problemHeader(), c.problem);
        if (const auto band = card.model().band(); band && c.problem)
            std::printf("%s: %s\n", c.name, card.model().bandText(*band).c_str());
        // Where the X server shows it once it has grown by what the drop
        // made: centred on the screen, its top 22 % of the screen's free
        // height below the free area's top (never in a corner the window
        // reported before it was placed).
        const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
        const unsigned long id = static_cast<QtCardWindow*>(card.window())->panel()->winId();
        std::optional<testing::X11Geometry> shown;
        const bool settled = testing::spinUntil(
            [&] {
                shown = testing::x11Geometry(id);
                return shown && shown->viewable && std::abs(shown->x + int(shown->width) / 2 - free.center().x()) <= 2 &&
                       std::abs(shown->y - (free.top() + 0.22 * free.height())) <= 2;
            },
            5s);
        EXPECT_TRUE(settled) << "the card shows at " << (shown ? shown->x : -1) << "," << (shown ? shown->y : -1)
                             << " " << (shown ? shown->width : 0) << "x" << (shown ? shown->height : 0);
        EXPECT_NE(icon.lastRendered(), GlyphState::dropTarget()) << "the glyph stayed after the drop";
    }
    card.closeNow();
    surfaces.reset();
}

// The mean lightness (0 to 255) of the middle of the panel's window, where
// its background shows around the text.
double middleLightness(QWidget& window) {
    const QImage image = window.grab().toImage();
    const QRect middle(image.width() / 4, image.height() / 4, image.width() / 2, image.height() / 2);
    double sum = 0;
    int n = 0;
    for (int y = middle.top(); y <= middle.bottom(); y += 2)
        for (int x = middle.left(); x <= middle.right(); x += 2, ++n) sum += QColor(image.pixel(x, y)).lightness();
    return n ? sum / n : 0;
}

TEST(AgentSurfaces, ThePanelTurnsDarkWhenTheDesktopDoesWhileTheAgentRuns) {
    if (!testing::gsettingsSchemaInstalled("org.gnome.desktop.interface"))
        GTEST_SKIP() << "the desktop schemas are not installed";
    testing::setGSettingsString("org.gnome.desktop.interface", "gtk-theme", "Adwaita");
    LiveAgent agent("mvdarkening");
    agent.assemble("permit", /*holdTimers=*/true);
    MainQueueScheduler scheduler(agent.main);
    SurfacesParts parts = qtSurfacesParts(*agent.built, agent.main, scheduler);
    parts.preferredLanguages = [] { return std::vector<std::string>{"en-US"}; };
    QtPanelWindow* panel = nullptr;
    auto makePanel = parts.panelWindow;
    parts.panelWindow = [&, makePanel](PanelController& c) {
        auto w = makePanel(c);
        panel = dynamic_cast<QtPanelWindow*>(w.get());
        return w;
    };
    auto surfaces = Surfaces::make(agent.built->service, std::move(parts));
    surfaces->install();
    const auto lightnessOfAnOpening = [&] {
        surfaces->panel().open();
        EXPECT_TRUE(testing::spinUntil([&] { return panel && panel->panel()->isVisible(); }));
        testing::spinFor(300ms);  // the fade-in ends
        const double lightness = panel ? middleLightness(*panel->panel()) : -1;
        surfaces->panel().close();
        EXPECT_TRUE(testing::spinUntil([&] { return !panel->panel()->isVisible(); }));
        return lightness;
    };

    const double light = lightnessOfAnOpening();
    EXPECT_GT(light, 150) << "the panel is not light under a light theme";
    testing::setGSettingsString("org.gnome.desktop.interface", "gtk-theme", "Adwaita-dark");
    testing::spinFor(300ms);  // the change is heard and settles
    const double dark = lightnessOfAnOpening();
    EXPECT_LT(dark, 100) << "the panel stayed light after the desktop turned dark";
    testing::setGSettingsString("org.gnome.desktop.interface", "gtk-theme", "Adwaita");
    testing::spinFor(300ms);
    EXPECT_GT(lightnessOfAnOpening(), 150) << "the panel stayed dark after the desktop turned light again";
    surfaces.reset();
}

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) {
    // Nothing of a desktop's settings is read or changed.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
