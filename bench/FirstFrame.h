#pragma once
// Timing a window from the action that opens it (a key press, a click) to
// its first frame on the screen, for the benches that open surfaces under a
// real X server: the action runs beside the event loop, and three clocks
// stop: one when the window is mapped and exposed, and two on a pixel of
// the root window inside it, read on a connection of its own: when it
// first leaves the colour it had (the window's first visible frame: under
// a compositor a window that fades in shows there at its first step's
// alpha), and when it shows the colour the window has there once it has
// settled (read after the first opening; the fade's end): the window
// manager's frame or an empty window coming first does not count there.
// Also the statistics the benches print.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPoint>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/uiqt/RootReader.h"

namespace morvane::bench {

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

// One opening, in milliseconds after the action began; negative: never.
// `visible`: the probe first changed; `whole`: it showed the settled
// colour. `settled`: the colour at the probe a moment after the window came.
struct Opening {
    double mapped = -1;
    double visible = -1;
    double whole = -1;
    std::uint32_t settled = 0;
    bool ok() const { return mapped >= 0 && visible >= 0 && whole >= 0; }
};

// Runs `act` on a thread of its own (it talks to the X server on its own
// connection) while the event loop runs, and times the window `exposed`
// reports, the pixel at `probe` leaving the colour it had, and the pixel
// turning `colour` (without one, or when the screen had that colour
// already: its last change before a quarter of a second without any).
// Waits at most five seconds.
inline Opening timeOpening(testing::RootReader& pixel, QPoint probe, const std::function<void()>& act,
                           const std::function<bool()>& exposed, std::optional<std::uint32_t> colour = {}) {
    spin([] { return false; }, 0.15);  // let the server settle
    const std::uint32_t before = pixel.pixel(probe);
    if (colour == before) colour.reset();
    std::atomic<bool> watched = false;
    Opening out;
    const auto start = std::chrono::steady_clock::now();
    const auto since = [start] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    std::thread watcher([&] {
        act();
        std::uint32_t last = before;
        double changed = -1;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
            const std::uint32_t now = pixel.pixel(probe);
            if (now != last) {
                last = now;
                changed = since();
                if (out.visible < 0) out.visible = changed;
            }
            if (colour ? now == *colour : changed >= 0 && since() - changed > 250) {
                out.whole = colour ? since() : changed;
                break;
            }
        }
        watched = true;
    });
    spin(
        [&] {
            if (out.mapped < 0 && exposed()) out.mapped = since();
            return watched.load() && out.mapped >= 0;
        },
        6);
    watcher.join();
    spin([] { return false; }, 0.3);  // the first frames are done
    out.settled = pixel.pixel(probe);
    return out;
}

// The open benches' arguments: --runs N (30 unless given), --cold.
struct OpenArguments {
    int runs = 30;
    bool cold = false;
};
inline OpenArguments openArguments(int argc, char** argv) {
    OpenArguments out;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--runs" && i + 1 < argc) out.runs = std::max(1, std::atoi(argv[i + 1]));
        if (arg == "--cold") out.cold = true;
    }
    return out;
}

inline double median(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
}

// "<what>: median M ms over N runs (fastest F, slowest S)".
inline void report(const char* what, const std::vector<double>& ms) {
    if (ms.empty()) return;
    std::printf("%s: median %.1f ms over %zu runs (fastest %.1f, slowest %.1f)\n", what, median(ms), ms.size(),
                *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
}

// The first opening and then `runs` more: `open` times one (false: the
// window never came), the later ones waiting for the colour the first
// settled on; `close` hides the window again. Prints the first opening on
// its own and the statistics of the rest; false on a failure.
inline bool timeOpenings(const char* name, const char* what, int runs,
                         const std::function<Opening(std::optional<std::uint32_t>)>& open,
                         const std::function<void()>& close) {
    const Opening first = open(std::nullopt);
    if (!first.ok()) {
        std::fprintf(stderr, "%s: the window did not appear\n", name);
        return false;
    }
    close();
    std::vector<double> mapped, visible, whole;
    for (int i = 0; i < runs; ++i) {
        const Opening o = open(first.settled);
        if (!o.ok()) {
            std::fprintf(stderr, "%s: the window did not appear\n", name);
            return false;
        }
        mapped.push_back(o.mapped);
        visible.push_back(o.visible);
        whole.push_back(o.whole);
        close();
    }
    std::printf("%s, first opening: mapped after %.1f ms, first frame on screen after %.1f ms (whole after %.1f "
                "ms)\n",
                what, first.mapped, first.visible, first.whole);
    std::string line = std::string(what) + " mapped";
    report(line.c_str(), mapped);
    line = std::string(what) + " first frame on screen";
    report(line.c_str(), visible);
    line = std::string(what) + " whole on screen";
    report(line.c_str(), whole);
    return true;
}

}  // namespace morvane::bench
