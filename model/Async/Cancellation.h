#pragma once
// Cancellation: says that whoever asked for a piece of work is gone (a
// socket connection that closed while its requests were running).
//
// cancel() may be called from any thread: cancelled() is true at once, and
// the watchers run afterwards on the main executor given at construction.
// Watchers are added and dropped on that executor only. A task carries the
// cancellation it was bound with (bindCancellation / withCancellation in
// Task.h) to every task it awaits; `co_await currentCancellation()` gives it
// (empty when the work was started by nobody who can go away).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "model/Async/Executor.h"

namespace morvane {

class Cancellation : public std::enable_shared_from_this<Cancellation> {
public:
    // A registered watcher; dropping it unregisters the watcher.
    class Watch {
    public:
        Watch() = default;
        Watch(std::weak_ptr<Cancellation> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
        Watch(Watch&& o) noexcept : owner_(std::move(o.owner_)), id_(std::exchange(o.id_, 0)) {}
        Watch& operator=(Watch&& o) noexcept {
            if (this != &o) {
                reset();
                owner_ = std::move(o.owner_);
                id_ = std::exchange(o.id_, 0);
            }
            return *this;
        }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        ~Watch() { reset(); }

        void reset() {
            if (id_ == 0) return;
            if (const auto owner = owner_.lock()) owner->watchers_.erase(id_);
            id_ = 0;
        }

    private:
        std::weak_ptr<Cancellation> owner_;
        std::uint64_t id_ = 0;
    };

    static std::shared_ptr<Cancellation> make(Executor& main) {
        return std::shared_ptr<Cancellation>(new Cancellation(main));
    }

    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    // Any thread; a second call does nothing.
    void cancel() {
        if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
        main_.post([self = shared_from_this()] { self->fire(); });
    }

    // On the main executor: `fn` runs there once when the work is cancelled
    // (later, not from within this call, when that has already happened).
    [[nodiscard]] Watch watch(std::function<void()> fn) {
        if (fired_) {
            main_.post(std::move(fn));
            return Watch();
        }
        const std::uint64_t id = nextId_++;
        watchers_.emplace(id, std::move(fn));
        return Watch(weak_from_this(), id);
    }

private:
    explicit Cancellation(Executor& main) : main_(main) {}

    void fire() {
        fired_ = true;
        // A watcher may drop watches, its own or others'.
        auto watchers = std::exchange(watchers_, {});
        for (auto& [id, fn] : watchers) fn();
    }

    Executor& main_;
    std::atomic<bool> cancelled_{false};
    // Main executor only.
    bool fired_ = false;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::function<void()>> watchers_;
};

}  // namespace morvane
