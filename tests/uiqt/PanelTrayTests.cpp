// The list panel opened from the tray icon in a real tray (trayer beside
// the test's X server): a left click on the docked icon opens the panel
// hanging under the icon, and the panel reads keys there.

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "PouchCore/Ports/MainQueueScheduler.h"
#include "PouchUI/Core/ListPanel/PanelController.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/ListPanel/PanelAnchor.h"
#include "PouchUI/Qt/ListPanel/PanelSearchField.h"
#include "PouchUI/Qt/ListPanel/PanelView.h"
#include "PouchUI/Qt/ListPanel/QtPanelWindow.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "PouchUI/Qt/Status/StatusItemController.h"
#include "tests/ui/FakeLog.h"
#include "tests/ui/FakePouchService.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/TrayHost.h"
#include "tests/uiqt/X11Client.h"

namespace morvane {
namespace {

using testing::FakeLog;
using testing::FakePouchService;
using testing::spinUntil;

TEST(PanelTrayTest, ClickingTheTrayIconOpensThePanelUnderIt) {
    testing::TrayHost tray;
    if (!tray.start()) GTEST_SKIP() << "trayer is not installed or no tray came up";
    if (!testing::X11Client::canType()) GTEST_SKIP() << "no XTest to click with";

    FakeLog log;
    FakePouchService service(log);
    service.stateValue.setup = PouchSetup::ready;
    service.live = {FakePouchService::devKey("a", "Alpha key"), FakePouchService::devKey("b", "Beta token")};
    QtMainExecutor executor;
    MainQueueScheduler scheduler(executor);
    PanelModel model({}, PouchState{}, Language::en, dateFromSeconds(0));
    QtPanelWindow* window = nullptr;
    auto panel = std::make_shared<PanelController>(
        model, service, [] { return Language::en; }, executor, scheduler, [] { return dateFromSeconds(1'800'000'000); },
        [&](PanelController& c) {
            auto w = std::make_unique<QtPanelWindow>(c, model);
            window = w.get();
            return w;
        });

    StatusItemController status;
    PouchState open;
    open.exists = true;
    open.locked = false;
    status.update(open, service.live);
    status.onClick = [&] { panel->toggle(); };
    panel->anchor = trayAnchor(status);
    status.install();
    QWidget* icon = testing::dockedTrayIcon();
    ASSERT_NE(icon, nullptr);
    ASSERT_TRUE(status.frame().has_value()) << "the tray gives the icon's geometry";

    ASSERT_TRUE(testing::x11Click(icon->winId(), 1));
    ASSERT_TRUE(spinUntil([&] { return window && window->panel()->isVisible(); }));
    const QRect at = *status.frame();
    const QRect content(window->view()->content()->mapToGlobal(QPoint(0, 0)), window->view()->content()->size());
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Under the icon: 6 below its bottom (or the screen's usable top), across
    // its middle, and on the screen.
    EXPECT_EQ(content.top(), std::max(at.bottom() + 1, screen.top()) + 6);
    EXPECT_LE(content.left(), at.center().x());
    EXPECT_GE(content.right(), at.center().x());
    EXPECT_LE(content.right(), screen.right());

    // Keys reach the panel through the key adapter and its router.
    QTest::keyClicks(window->field(), "token");
    QApplication::processEvents();
    EXPECT_EQ(model.matches().size(), 1u);
    QTest::keyClick(window->panel()->windowHandle(), Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_EQ(model.query(), "");
    QTest::keyClick(window->panel()->windowHandle(), Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_FALSE(window->panel()->isVisible());

    status.remove();
    executor.close();
}

}  // namespace
}  // namespace morvane
