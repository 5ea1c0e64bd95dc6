// Time from the global hot key's press to the card window on screen: a
// second X client presses the key through XTest, and the clock stops when
// the X server has mapped and exposed the card's window. The card is closed
// between runs; the first opening (which builds the window) is not counted.
// Prints the median, fastest and slowest of the runs in milliseconds.
//
// Run under an X server, e.g. tests/with-session.sh build/bench/bench_card_open
// Usage: bench_card_open [--runs N]

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "PouchCore/Ports/MainQueueScheduler.h"
#include "PouchUI/Core/Card/CardController.h"
#include "PouchUI/Qt/Card/QtCardWindow.h"
#include "PouchUI/Qt/Panels/FloatingPanel.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "PouchUI/Qt/X11Hotkey.h"
#include "PouchUI/Qt/X11Pasteboard.h"
#include "tests/ui/CardControllerFakes.h"
#include "tests/ui/CardFixtures.h"
#include "tests/uiqt/X11Client.h"

using namespace morvane;

namespace {

// Spins the event loop until `done` or the timeout; false on timeout.
template <class Fn>
bool spin(Fn done, double seconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > seconds * 1000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 30;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));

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
    std::vector<double> ms;
    for (int i = 0; i <= runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        keys.typeKey(v, held);
        if (!spin(mapped, 5)) {
            std::fprintf(stderr, "bench_card_open: the card did not appear\n");
            return 1;
        }
        const auto end = std::chrono::steady_clock::now();
        if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        controller->closeNow();
        spin([&] { return !mapped(); }, 5);
        spin([] { return false; }, 0.05);  // let the server settle
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    std::printf("hot key to card mapped: median %.1f ms over %zu runs (fastest %.1f, slowest %.1f)\n", median,
                ms.size(), ms.front(), ms.back());
    return 0;
}
