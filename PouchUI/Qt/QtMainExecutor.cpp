#include "PouchUI/Qt/QtMainExecutor.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

namespace morvane {

// One delayed piece of work: the first of run() and cancel() wins.
class QtMainExecutor::Delayed final : public ExecutorCancellable {
public:
    Delayed(std::chrono::steady_clock::time_point due, std::function<void()> fn) : due_(due), fn_(std::move(fn)) {}

    void cancel() override {
        std::function<void()> dropped;
        std::lock_guard lock(mutex_);
        done_ = true;
        dropped = std::move(fn_);
    }
    // The work, once; nothing when cancelled or already taken.
    std::function<void()> take() {
        std::lock_guard lock(mutex_);
        if (done_) return {};
        done_ = true;
        return std::move(fn_);
    }
    bool done() {
        std::lock_guard lock(mutex_);
        return done_;
    }
    std::chrono::steady_clock::time_point due() const { return due_; }

private:
    const std::chrono::steady_clock::time_point due_;
    std::mutex mutex_;
    std::function<void()> fn_;
    bool done_ = false;
};

QtMainExecutor::QtMainExecutor() : context_(new QObject()) {}

QtMainExecutor::~QtMainExecutor() { close(); }

void QtMainExecutor::close() {
    std::lock_guard lock(mutex_);
    // Queued calls to a deleted receiver are discarded by Qt.
    delete context_;
    context_ = nullptr;
}

void QtMainExecutor::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (!context_) {
        parked_.push_back(std::move(fn));
        return;
    }
    QMetaObject::invokeMethod(
        context_,
        [fn = std::move(fn)] {
            if (fn) fn();
        },
        Qt::QueuedConnection);
}

std::shared_ptr<ExecutorCancellable> QtMainExecutor::postAfter(double seconds, std::function<void()> fn) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    // A delay beyond a century is as good as never; it also keeps the
    // arithmetic below in range.
    const double bounded = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, 100.0 * 365 * 86400);
    const auto due = now + duration_cast<steady_clock::duration>(duration<double>(bounded));
    auto delayed = std::make_shared<Delayed>(due, std::move(fn));
    std::lock_guard lock(mutex_);
    if (!context_) {
        parked_.push_back([delayed] {});
        return delayed;
    }
    // The timer must live on the main thread: the arming itself is posted.
    QMetaObject::invokeMethod(
        context_, [this, delayed] { arm(delayed); }, Qt::QueuedConnection);
    return delayed;
}

// Starts a single-shot timer towards the due time. Qt timers take at most
// INT_MAX milliseconds, so a longer delay re-arms when that timer fires.
void QtMainExecutor::arm(const std::shared_ptr<Delayed>& delayed) {
    using namespace std::chrono;
    if (delayed->done()) return;
    const auto left = delayed->due() - steady_clock::now();
    if (left <= steady_clock::duration::zero()) {
        if (auto fn = delayed->take()) fn();
        return;
    }
    const auto ms = duration_cast<milliseconds>(left + milliseconds(1) - nanoseconds(1));
    const long long capped = std::min<long long>(ms.count(), std::numeric_limits<int>::max());
    QTimer::singleShot(static_cast<int>(capped), Qt::PreciseTimer, context_, [this, delayed] {
        if (delayed->done()) return;
        if (steady_clock::now() < delayed->due()) {
            arm(delayed);
            return;
        }
        if (auto fn = delayed->take()) fn();
    });
}

}  // namespace morvane
