/*
 * Wraps a delayed post on the main executor in a token, whose mutex guards the handle that
 * cancel() takes out.
 */
#include "PouchCore/Ports/MainQueueScheduler.h"

namespace morvane {

void MainQueueScheduler::Token::cancel() {
    std::shared_ptr<ExecutorCancellable> item;
    {
        std::lock_guard guard(mutex_);
        item = std::move(item_);
        item_.reset();
    }
    // Called with the mutex already released, so the executor's own cancel never runs under it.
    if (item) item->cancel();
}

std::shared_ptr<PouchCancellable> MainQueueScheduler::schedule(double seconds, std::function<void()> action) {
    auto token = std::make_shared<Token>();
    auto item = main_.postAfter(seconds, std::move(action));
    std::lock_guard guard(token->mutex_);
    token->item_ = std::move(item);
    return token;
}

}  // namespace morvane
