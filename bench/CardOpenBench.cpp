// Time from the global hot key's press to the card window on screen: a
// second X client presses the key through XTest, and two clocks stop: one
// when the X server has mapped and exposed the card's window, the other
// when the card's first frame shows on the screen (a pixel of the root
// window inside the card, read from a connection of its own, leaves the
// colour it had before). The card is closed between runs; the first
// opening (which builds the window) is not counted. Prints the median,
// fastest and slowest of the runs in milliseconds.
//
// Run under an X server with a window manager, as a person has it:
//   MORVANE_TEST_WM=openbox tests/with-session.sh build/dev/bench/bench_card_open
// Usage: bench_card_open [--runs N]

#include <QApplication>
#include <QElapsedTimer>
#include <QRect>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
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

// The colour of one pixel of the root window, through a connection of its
// own (so it may be read while the main thread paints).
class RootPixel {
public:
    RootPixel() : c_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(c_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~RootPixel() { xcb_disconnect(c_); }
    std::uint32_t at(int x, int y) {
        xcb_get_image_reply_t* reply = xcb_get_image_reply(
            c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x),
                              static_cast<std::int16_t>(y), 1, 1, ~0u),
            nullptr);
        if (!reply) return 0;
        std::uint32_t value = 0;
        if (xcb_get_image_data_length(reply) >= 4) std::memcpy(&value, xcb_get_image_data(reply), 4);
        std::free(reply);
        return value & 0xffffff;
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

double median(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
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
    // The first opening builds the window and tells where the card lies.
    keys.typeKey(v, held);
    if (!spin(mapped, 5)) {
        std::fprintf(stderr, "bench_card_open: the card did not appear\n");
        return 1;
    }
    spin([] { return false; }, 0.3);
    const QRect frame = static_cast<QtCardWindow*>(controller->window())->panel()->geometry();
    const int probeX = frame.center().x(), probeY = frame.top() + 4;
    controller->closeNow();
    spin([&] { return !mapped(); }, 5);

    RootPixel pixel;
    std::vector<double> mappedMs, paintedMs;
    for (int i = 0; i < runs; ++i) {
        spin([] { return false; }, 0.15);  // let the server settle
        const std::uint32_t before = pixel.at(probeX, probeY);
        std::atomic<bool> painted = false;
        double paintedAfter = -1;
        const auto start = std::chrono::steady_clock::now();
        // The press and the watch of the screen run beside the event loop.
        std::thread watcher([&] {
            keys.typeKey(v, held);
            while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
                if (pixel.at(probeX, probeY) != before) {
                    paintedAfter =
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                    break;
                }
            }
            painted = true;
        });
        double mappedAfter = -1;
        spin(
            [&] {
                if (mappedAfter < 0 && mapped())
                    mappedAfter =
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                return painted.load() && mappedAfter >= 0;
            },
            6);
        watcher.join();
        if (mappedAfter < 0 || paintedAfter < 0) {
            std::fprintf(stderr, "bench_card_open: the card did not appear\n");
            return 1;
        }
        mappedMs.push_back(mappedAfter);
        paintedMs.push_back(paintedAfter);
        controller->closeNow();
        spin([&] { return !mapped(); }, 5);
    }
    const auto report = [](const char* what, const std::vector<double>& ms) {
        std::printf("hot key to card %s: median %.1f ms over %zu runs (fastest %.1f, slowest %.1f)\n", what,
                    median(ms), ms.size(), *std::min_element(ms.begin(), ms.end()),
                    *std::max_element(ms.begin(), ms.end()));
    };
    report("mapped", mappedMs);
    report("first frame on screen", paintedMs);
    return 0;
}
