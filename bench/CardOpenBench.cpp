// Time from the global hot key's press to the card window on screen: a
// second X client presses the key through XTest, and two clocks stop: one
// when the X server has mapped and exposed the card's window, the other
// when the card's first frame shows on the screen (bench/FirstFrame.h).
// The window is built hidden beforehand, as the agent does once it has
// started; the card is closed between runs. The first opening is timed and
// printed on its own; then the median, fastest and slowest of the runs
// that follow, in milliseconds.
//
// Run under an X server with a window manager, as a person has it:
//   MORVANE_TEST_WM=openbox tests/with-session.sh build/dev/bench/bench_card_open
// Usage: bench_card_open [--runs N] [--cold]
//   --cold: no window is built beforehand; the first opening builds it

#include <QApplication>
#include <QElapsedTimer>
#include <QRect>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "PouchCore/Ports/MainQueueScheduler.h"
#include "bench/FirstFrame.h"
#include "PouchUI/Core/Card/CardController.h"
#include "PouchUI/Core/Card/CardLayout.h"
#include "PouchUI/Qt/Card/QtCardWindow.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/FloatingPanels/ScreenUnderMouse.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "PouchUI/Qt/Hotkey/X11Hotkey.h"
#include "PouchUI/Qt/Clipboard/X11Pasteboard.h"
#include "tests/ui/CardControllerFakes.h"
#include "tests/ui/CardFixtures.h"
#include "tests/uiqt/X11Client.h"

using namespace morvane;

int main(int argc, char** argv) {
    const auto [runs, cold] = bench::openArguments(argc, argv);

    QApplication app(argc, argv);
    QtMainExecutor main;
    MainQueueScheduler timers(main);
    testing::GatedCardPouch pouch(main);
    pouch.stateValue = cardtest::readyPouch(3);
    X11Pasteboard clipboard;
    CardModel model(pouch.stateValue, Language::en);
    auto controller = std::make_shared<CardController>(
        model, pouch, Proposer::preview(), [] { return Language::en; }, main, liveCardPorts(timers, clipboard),
        [&model](CardController& c) { return std::make_unique<QtCardWindow>(c, model); });
    Hotkey hotkey(main);
    if (!hotkey.registerKey(HotkeySpec::standard())) {
        std::fprintf(stderr, "bench_card_open: the hot key was refused\n");
        return 1;
    }
    hotkey.action = [&controller] { controller->toggle(); };
    testing::X11Client keys;
    if (!keys.ok() || !testing::X11Client::canType()) {
        std::fprintf(stderr, "bench_card_open: needs an X server and XTest\n");
        return 1;
    }
    const unsigned v = keys.keycode("v");
    const std::vector<std::string> held{"Super_L", "Alt_L", "Control_L"};

    const auto mapped = [&] {
        auto* window = static_cast<QtCardWindow*>(controller->window());
        if (!window) return false;
        QWindow* handle = window->panel()->windowHandle();
        return handle && handle->isExposed();
    };
    // Where the card's top edge comes, whatever its height: a pixel just
    // inside it, across its middle.
    const QRect area = QtCardWindow::yDown(
        CardController::placement(QtCardWindow::yUp(screenFrameUnderMouse()), CardLayout::header));
    const QPoint probe(area.center().x(), area.top() + 4);

    // As the agent does once its socket answers: the window is built,
    // hidden, before anyone presses the key.
    if (!cold) {
        QElapsedTimer preparing;
        preparing.start();
        controller->prepare();
        std::printf("building the hidden window at start: %.1f ms\n", preparing.nsecsElapsed() / 1e6);
    }

    testing::RootReader pixel;
    const bool timed = bench::timeOpenings(
        "bench_card_open", "hot key to card", runs,
        [&](std::optional<std::uint32_t> colour) {
            return bench::timeOpening(pixel, probe, [&] { keys.typeKey(v, held); }, mapped, colour);
        },
        [&] {
            controller->closeNow();
            bench::spin([&] { return !mapped(); }, 5);
        });
    return timed ? 0 : 1;
}
