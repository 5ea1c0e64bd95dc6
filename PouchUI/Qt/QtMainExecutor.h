#pragma once
// The main executor over Qt's event loop: work posted from any thread runs
// on the thread that made the executor (the GUI thread), in the order it was
// posted. Delayed work runs from a timer on that thread. Make it after the
// QApplication and destroy it before; work still queued when it goes is
// dropped without running.

#include <functional>
#include <memory>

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

    // True on the thread the executor runs its work on.
    bool isMainThread() const;

private:
    class Delayed;
    void arm(const std::shared_ptr<Delayed>& delayed);

    // Receives the queued calls; deleting it drops work not yet run.
    QObject* context_;
};

}  // namespace morvane
