#pragma once
// Helpers for tests that run Qt's event loop until something happens.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "model/Async/Executor.h"
#include "model/Async/Task.h"

namespace morvane::testing {

// Runs the event loop until `done` answers true or the timeout passes;
// answers `done()` at the end. What is waited for is mostly another
// process's answer (the X server, a window manager, a tray, a clipboard
// owner just started): a second or two on a busy machine, now and then
// five (a copy by another program was seen to take longer than that at
// four test runs at once). The bound keeps three times that; only a
// failure waits it out.
inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

// Runs the event loop for about `duration`.
inline void spinFor(std::chrono::milliseconds duration) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

// Whether a list of names (targets, types) holds `name`.
inline bool has(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Runs the event loop until the task ends; its value, or its error thrown.
template <class T>
T run(Executor& main, Task<T> task) {
    std::optional<Outcome<T>> outcome;
    spawn(main, std::move(task), [&](Outcome<T> o) { outcome.emplace(std::move(o)); });
    spinUntil([&] { return outcome.has_value(); }, std::chrono::seconds(60));
    if (!outcome) throw std::runtime_error("the task did not finish");
    if constexpr (std::is_void_v<T>)
        outcome->value();
    else
        return std::move(outcome->value());
}

}  // namespace morvane::testing
