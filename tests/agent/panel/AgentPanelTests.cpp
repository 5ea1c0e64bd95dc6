// The list panel on the real parts: the engine over the private keyring of
// with-session.sh holding a few items, presence confirmed through a PAM
// test service that permits, and the X11 clipboard under Xvfb read by a
// second X client. The panel opens at its anchor (here the pointer, as
// when the tray gives no geometry), typing filters it, the arrows and
// Return copy the selected value with the secret markers, and the panel has
// closed before the copy asked for presence.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "MorvaneAgent/Assembly.h"
#include "PouchCore/Ports/LocalAuthenticator.h"
#include "PouchCore/Ports/MainQueueScheduler.h"
#include "PouchCore/Ports/Pasteboard.h"
#include "PouchUI/Core/ListPanel/PanelController.h"
#include "PouchUI/Qt/ListPanel/PanelSearchField.h"
#include "PouchUI/Qt/ListPanel/QtPanelWindow.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "PouchUI/Qt/Clipboard/X11Pasteboard.h"
#include "tests/agent/LiveAgentSupport.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/X11Client.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

TEST(AgentPanel, ReturnCopiesTheSelectedValueThroughPamWithThePanelClosedFirst) {
    LiveAgent agent("mvpanel");
    auto pasteboard = X11Pasteboard::installAsGeneral();
    agent.assemble("permit");
    for (const auto& [title, value] : std::vector<std::pair<std::string, std::string>>{
             {"Deploy token", "tok-3141592653"}, {"Build token", "tok-2718281828"}, {"Mail password", "pw-1618"}})
        agent.tuckIn(title, value);
    auto& main = agent.main;
    auto& built = agent.built;
    auto& prompter = agent.prompter;

    MainQueueScheduler scheduler(main);
    PanelModel model({}, PouchState{}, Language::en, dateFromSeconds(0));
    QtPanelWindow* window = nullptr;
    std::vector<std::string> log;
    auto controller = std::make_shared<PanelController>(
        model, *built->service, [] { return Language::en; }, main, scheduler, [] { return systemNow(); },
        [&](PanelController& c) {
            auto w = std::make_unique<QtPanelWindow>(c, model);
            window = w.get();
            return w;
        });
    // The pointer stands in for the tray icon.
    const QPoint pointer(700, 12);
    QCursor::setPos(pointer);
    const double h = primaryScreenHeight();
    controller->anchor = [&] { return std::optional<PanelRect>(PanelRect{double(pointer.x()), h - pointer.y() - 1, 1, 1}); };
    controller->onCopied = [&](const CopyReceipt& receipt, const ItemHead& head, std::optional<std::uint64_t>) {
        log.push_back("copied " + head.title + (window->panel()->isVisible() ? " while open" : " after closing"));
        EXPECT_GT(receipt.clearsInSeconds, 0);
    };
    controller->open();
    ASSERT_TRUE(testing::spinUntil([&] { return window && window->panel()->isVisible(); }));
    EXPECT_NEAR(window->panel()->geometry().center().x(), pointer.x() + 12 - 180, 40);

    QTest::keyClicks(window->field(), "token");
    QApplication::processEvents();
    EXPECT_EQ(model.matches().size(), 2u);
    QTest::keyClick(window->panel()->windowHandle(), Qt::Key_Down);
    QTest::keyClick(window->panel()->windowHandle(), Qt::Key_Return);
    EXPECT_FALSE(window->panel()->isVisible()) << "the panel must close before presence is asked";
    ASSERT_TRUE(testing::spinUntil([&] { return !log.empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(log, (std::vector<std::string>{"copied Deploy token after closing"}));
    ASSERT_FALSE(prompter->reasons.empty());
    // The engine keeps its keys only while a presence check is fresh, so the
    // reason may be the one for a locked pouch; either names the item.
    const std::string& reason = prompter->reasons.back();
    EXPECT_TRUE(reason == "copy Deploy token" || reason == "open your pouch and copy Deploy token") << reason;

    testing::X11Client other;
    ASSERT_TRUE(other.ok());
    const auto targets = testing::whileSpinning([&] { return other.targets(); });
    for (const char* marker : {"x-kde-passwordManagerHint", Pasteboard::concealedType, Pasteboard::transientType})
        EXPECT_NE(std::find(targets.begin(), targets.end(), marker), targets.end()) << marker;
    const auto text = testing::whileSpinning([&] { return other.convert("text/plain;charset=utf-8"); });
    EXPECT_TRUE(text && *text == "tok-3141592653") << "the copied value did not arrive";

    controller.reset();
}

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
