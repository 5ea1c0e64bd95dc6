/*
 * Hands reading turns to whichever reader is at the front of an ordered set of (bytes left,
 * arrival number) pairs. One mutex guards the set, the free count and the stop flag. A freed turn
 * wakes all waiters, because only the front one may take it and a single wake-up could reach
 * another.
 */
#include "PouchUI/Core/PeerCheck/HashingTurns.h"

namespace morvane {

HashingTurns::Reader::Reader(HashingTurns& turns) : turns_(turns) {
    std::lock_guard lock(turns_.mutex_);
    order_ = turns_.nextOrder_++;
}

HashingTurns::Reader::~Reader() {
    if (!holding_) return;
    {
        std::lock_guard lock(turns_.mutex_);
        ++turns_.free_;
    }
    turns_.wake_.notify_all();
}

void HashingTurns::Reader::before(std::uint64_t bytesLeft) {
    std::unique_lock lock(turns_.mutex_);
    if (turns_.stopped_) throw Stopped();
    const std::pair<std::uint64_t, std::uint64_t> self{bytesLeft, order_};
    if (holding_) {
        // The holder is not in the set itself. With {100, 0} it keeps its turn against {100, 3},
        // which came later, and yields to {40, 5}.
        if (turns_.waiting_.empty() || !(*turns_.waiting_.begin() < self)) return;
        // One with fewer bytes left waits: it reads first.
        holding_ = false;
        ++turns_.free_;
        turns_.wake_.notify_all();
    }
    turns_.waiting_.insert(self);
    turns_.wake_.wait(lock, [&] {
        return turns_.stopped_ || (turns_.free_ > 0 && *turns_.waiting_.begin() == self);
    });
    turns_.waiting_.erase(self);
    if (turns_.stopped_) throw Stopped();
    --turns_.free_;
    holding_ = true;
    // A turn may still be free for the next in line.
    if (turns_.free_ > 0 && !turns_.waiting_.empty()) turns_.wake_.notify_all();
}

void HashingTurns::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

std::size_t HashingTurns::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

}  // namespace morvane
