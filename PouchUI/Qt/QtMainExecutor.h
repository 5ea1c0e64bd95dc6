#pragma once
// The main executor over Qt's event loop: work posted from any thread runs
// on the thread that made the executor (the GUI thread), in the order it was
// posted. Delayed work runs from a timer on that thread. Make it after the
// QApplication and close it before the application goes; work still queued
// then is dropped without running.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "model/Async/Executor.h"

class QObject;

namespace morvane {

class QtMainExecutor final : public Executor {
public:
    QtMainExecutor();
    ~QtMainExecutor() override;
    QtMainExecutor(const QtMainExecutor&) = delete;
    QtMainExecutor& operator=(const QtMainExecutor&) = delete;

    void post(std::function<void()> fn) override;
    std::shared_ptr<ExecutorCancellable> postAfter(double seconds, std::function<void()> fn) override;

    // Stops running work, on the main thread, once the loop has ended. A
    // worker may still finish after that and hand back its result: work
    // posted from then on is kept and never run, so the process can end
    // while such threads wind down. The destructor closes too.
    void close();

private:
    class Delayed;
    void arm(const std::shared_ptr<Delayed>& delayed);

    // Receives the queued calls; deleting it drops work not yet run.
    QObject* context_;
    std::mutex mutex_;  // guards context_ against close() from posting threads
    std::vector<std::function<void()>> parked_;
};

}  // namespace morvane
