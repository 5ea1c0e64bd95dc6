#pragma once
// Task<T>: the coroutine type of every asynchronous operation.
//
// - Lazy: nothing runs until the task is awaited (or spawned).
// - Move-only; destroying a task that never started frees its frame.
// - co_await of a task starts it and, when it finishes, resumes the awaiting
//   coroutine directly (symmetric transfer); its exception is rethrown there.
// - The calling surface travels with the task: a task awaited by another
//   takes its parent's surface unless it was bound with withSurface(); every
//   resumption sets currentSurface() back to the task's surface.
//
// - The cancellation a task was bound with travels the same way: every task it
//   awaits carries it, and `co_await currentCancellation()` gives it.
//
// Work that completes on another thread (a worker result, a prompt answer, a
// cloud reply) comes back through CompletionSource, which resumes the waiting
// coroutine on the main executor.

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "model/Async/Cancellation.h"
#include "model/Async/Executor.h"
#include "model/Async/WorkerPool.h"
#include "model/PouchSurface.h"
#include "model/ThreadName.h"

namespace morvane {

template <class T = void>
class Task;

namespace detail {

template <class A>
decltype(auto) awaiterOf(A&& a) {
    if constexpr (requires { std::forward<A>(a).operator co_await(); }) {
        return std::forward<A>(a).operator co_await();
    } else {
        return std::forward<A>(a);
    }
}

// Wraps any awaiter so that the awaiting task's surface is set again when it
// resumes, and cleared to the default when control leaves the task.
template <class Awaiter>
struct SurfaceAwaiter {
    Awaiter inner;
    PouchSurface surface;

    bool await_ready() { return inner.await_ready(); }

    template <class Promise>
    auto await_suspend(std::coroutine_handle<Promise> h) {
        using R = decltype(inner.await_suspend(h));
        if constexpr (std::is_void_v<R>) {
            inner.await_suspend(h);
            // Control goes back to whoever resumed this task (the executor):
            // that is outside any task. Only the thread-local is touched, as
            // this frame may already be running on another thread.
            setCurrentSurface(PouchSurface::agent);
        } else if constexpr (std::is_same_v<R, bool>) {
            const bool suspended = inner.await_suspend(h);
            if (suspended) setCurrentSurface(PouchSurface::agent);
            return suspended;
        } else {
            std::coroutine_handle<> next = inner.await_suspend(h);
            if (next.address() == std::noop_coroutine().address()) setCurrentSurface(PouchSurface::agent);
            return next;
        }
    }

    decltype(auto) await_resume() {
        setCurrentSurface(surface);
        return inner.await_resume();
    }
};

// Awaited inside a task: the cancellation the task carries (may be empty).
struct CurrentCancellation {};

struct ReadyCancellation {
    std::shared_ptr<Cancellation> cancellation;
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    std::shared_ptr<Cancellation> await_resume() noexcept { return std::move(cancellation); }
};

template <class T>
struct IsTask : std::false_type {};
template <class T>
struct IsTask<Task<T>> : std::true_type {};

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr exception;
    PouchSurface surface = PouchSurface::agent;
    bool surfaceBound = false;
    std::shared_ptr<Cancellation> cancellation;

    struct InitialAwaiter {
        PromiseBase* promise;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        void await_resume() const noexcept { setCurrentSurface(promise->surface); }
    };
    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> h) const noexcept {
            if (auto c = h.promise().continuation) return c;
            setCurrentSurface(PouchSurface::agent);
            return std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };

    InitialAwaiter initial_suspend() noexcept { return InitialAwaiter{this}; }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { exception = std::current_exception(); }

    template <class A>
    auto await_transform(A&& awaitable) {
        if constexpr (std::is_same_v<std::remove_cvref_t<A>, CurrentCancellation>) {
            return ReadyCancellation{cancellation};
        } else {
            return transformed(std::forward<A>(awaitable));
        }
    }

    template <class A>
    auto transformed(A&& awaitable) {
        if constexpr (IsTask<std::remove_cvref_t<A>>::value) {
            // A child task inherits the surface unless it was bound, and
            // the cancellation unless it has one.
            awaitable.inheritSurface(surface);
            awaitable.inheritCancellation(cancellation);
        }
        using Aw = decltype(awaiterOf(std::forward<A>(awaitable)));
        using Stored = std::conditional_t<std::is_lvalue_reference_v<Aw>, Aw, std::remove_cvref_t<Aw>>;
        return SurfaceAwaiter<Stored>{awaiterOf(std::forward<A>(awaitable)), surface};
    }
};

template <class T>
struct Promise final : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    void return_value(T v) { value.emplace(std::move(v)); }
    T take() {
        if (exception) std::rethrow_exception(exception);
        return std::move(*value);
    }
};

template <>
struct Promise<void> final : PromiseBase {
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void take() {
        if (exception) std::rethrow_exception(exception);
    }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() noexcept = default;
    explicit Task(Handle h) noexcept : h_(h) {}
    Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    bool valid() const noexcept { return static_cast<bool>(h_); }

    struct Awaiter {
        Handle h;
        bool await_ready() const noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
            h.promise().continuation = awaiting;
            return h;
        }
        T await_resume() { return h.promise().take(); }
    };
    Awaiter operator co_await() && noexcept { return Awaiter{h_}; }
    Awaiter operator co_await() & noexcept { return Awaiter{h_}; }

    // Binds the task to a surface (children it awaits inherit it).
    Task&& bindSurface(PouchSurface s) && noexcept {
        if (h_) {
            h_.promise().surface = s;
            h_.promise().surfaceBound = true;
        }
        return std::move(*this);
    }
    void inheritSurface(PouchSurface s) noexcept {
        if (h_ && !h_.promise().surfaceBound) h_.promise().surface = s;
    }
    PouchSurface surface() const noexcept { return h_ ? h_.promise().surface : PouchSurface::agent; }

    // Binds the task to a cancellation (children it awaits carry it).
    Task&& bindCancellation(std::shared_ptr<Cancellation> c) && noexcept {
        if (h_) h_.promise().cancellation = std::move(c);
        return std::move(*this);
    }
    void inheritCancellation(const std::shared_ptr<Cancellation>& c) noexcept {
        if (h_ && c && !h_.promise().cancellation) h_.promise().cancellation = c;
    }

private:
    void reset() noexcept {
        if (h_) h_.destroy();
        h_ = {};
    }
    Handle h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// Runs `task` with `surface` as its calling surface (and that of the work it
// awaits): co_await withSurface(PouchSurface::window, service.copy(...)).
template <class T>
Task<T> withSurface(PouchSurface surface, Task<T> task) {
    return std::move(task).bindSurface(surface);
}

// Runs `task` carrying `cancellation` (and so the work it awaits).
template <class T>
Task<T> withCancellation(std::shared_ptr<Cancellation> cancellation, Task<T> task) {
    return std::move(task).bindCancellation(std::move(cancellation));
}

// The cancellation the awaiting task carries: co_await currentCancellation().
inline detail::CurrentCancellation currentCancellation() noexcept { return {}; }

// How a spawned task ended: its value, or the exception it threw.
template <class T>
class Outcome {
public:
    static Outcome success(T v) {
        Outcome o;
        o.v_.template emplace<1>(std::move(v));
        return o;
    }
    static Outcome failure(std::exception_ptr e) {
        Outcome o;
        o.v_.template emplace<2>(std::move(e));
        return o;
    }
    bool ok() const noexcept { return v_.index() == 1; }
    std::exception_ptr error() const noexcept { return v_.index() == 2 ? std::get<2>(v_) : nullptr; }
    // The value; rethrows the task's exception when it failed.
    T& value() {
        if (auto e = error()) std::rethrow_exception(e);
        return std::get<1>(v_);
    }

private:
    std::variant<std::monostate, T, std::exception_ptr> v_;
};

template <>
class Outcome<void> {
public:
    static Outcome success() { return Outcome(); }
    static Outcome failure(std::exception_ptr e) {
        Outcome o;
        o.e_ = std::move(e);
        return o;
    }
    bool ok() const noexcept { return !e_; }
    std::exception_ptr error() const noexcept { return e_; }
    void value() const {
        if (e_) std::rethrow_exception(e_);
    }

private:
    std::exception_ptr e_;
};

namespace detail {

// A self-owning coroutine that runs one task to its end and reports how it
// ended; its frame frees itself when done.
struct Detached {
    struct promise_type {
        Detached get_return_object() noexcept {
            return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

template <class T>
Detached runDetached(Task<T> task, std::function<void(Outcome<T>)> done) {
    std::optional<Outcome<T>> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.emplace(Outcome<T>::success());
        } else {
            outcome.emplace(Outcome<T>::success(co_await std::move(task)));
        }
    } catch (...) {
        outcome.emplace(Outcome<T>::failure(std::current_exception()));
    }
    setCurrentSurface(PouchSurface::agent);
    if (done) done(std::move(*outcome));
}

// Owns a started-never coroutine until the executor runs it; frees the frame
// when the executor drops the work without running it.
struct StartHandle {
    std::coroutine_handle<> h;
    explicit StartHandle(std::coroutine_handle<> handle) : h(handle) {}
    StartHandle(const StartHandle&) = delete;
    StartHandle& operator=(const StartHandle&) = delete;
    ~StartHandle() {
        if (h) h.destroy();
    }
    void run() { std::exchange(h, {}).resume(); }
};

}  // namespace detail

// Starts `task` on the executor (on its next turn) as a top-level task;
// `done`, if given, is called on the executor with how it ended. A task not
// bound with withSurface starts under the surface current at this call.
template <class T>
void spawn(Executor& executor, Task<T> task, std::type_identity_t<std::function<void(Outcome<T>)>> done = {}) {
    task.inheritSurface(currentSurface());
    auto root = detail::runDetached<T>(std::move(task), std::move(done));
    auto start = std::make_shared<detail::StartHandle>(root.handle);
    executor.post([start] { start->run(); });
}

// Raised in a coroutine that awaits a CompletionSource whose every handle was
// dropped without completing it.
class AbandonedError : public std::runtime_error {
public:
    AbandonedError() : std::runtime_error("the awaited work was abandoned without a result") {}
};

// A result that another thread (or a callback) supplies later. The
// coroutine that awaits it is resumed on the given executor. Copies share
// one result; the first completion wins. When the last copy is dropped
// without a result, the waiter gets AbandonedError.
template <class T = void>
class CompletionSource {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    struct State {
        Executor* executor = nullptr;
        std::mutex mutex;
        bool completed = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::coroutine_handle<> waiter;

        // Stores the result once; resumes the waiter on the executor.
        bool complete(std::optional<Stored> v, std::exception_ptr e) {
            std::coroutine_handle<> w;
            {
                std::lock_guard lock(mutex);
                if (completed) return false;
                completed = true;
                value = std::move(v);
                error = std::move(e);
                w = std::exchange(waiter, {});
            }
            if (w) executor->post([w] { w.resume(); });
            return true;
        }
    };
    // The producer side; when the last producer goes, an unfinished result
    // is abandoned.
    struct Producer {
        std::shared_ptr<State> state;
        Producer() = default;
        Producer(const Producer&) = delete;
        Producer& operator=(const Producer&) = delete;
        ~Producer() {
            if (state) state->complete(std::nullopt, std::make_exception_ptr(AbandonedError()));
        }
    };

public:
    explicit CompletionSource(Executor& resumeOn) {
        auto state = std::make_shared<State>();
        state->executor = &resumeOn;
        producer_ = std::make_shared<Producer>();
        producer_->state = std::move(state);
    }

    template <class U = T>
        requires(!std::is_void_v<U>)
    bool setValue(U value) const {
        return producer_->state->complete(std::optional<Stored>(std::move(value)), nullptr);
    }
    template <class U = T>
        requires std::is_void_v<U>
    bool setValue() const {
        return producer_->state->complete(std::optional<Stored>(std::monostate{}), nullptr);
    }
    bool setException(std::exception_ptr e) const { return producer_->state->complete(std::nullopt, std::move(e)); }

    // The waiter always goes on through the executor, also when the result
    // came before it waited: a producer that posted work to the executor
    // before completing (as a worker handing over what it found) has that
    // work run first, whichever of the two came first.
    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->completed) {
                    state->waiter = h;
                    return;
                }
            }
            state->executor->post([h] { h.resume(); });
        }
        T await_resume() {
            std::lock_guard lock(state->mutex);
            if (state->error) std::rethrow_exception(state->error);
            if constexpr (!std::is_void_v<T>) return std::move(*state->value);
        }
    };
    // The awaiter shares the result, not the producer side: a waiting
    // coroutine does not keep its own source alive.
    Awaiter operator co_await() const noexcept { return Awaiter{producer_->state}; }

private:
    std::shared_ptr<Producer> producer_;
};

// Runs fn on a worker of `pool` (by default the process's pool for the work
// a person waits for; WorkerPool::waits() for work that waits on others),
// on a thread named `name`, and resumes the awaiting coroutine on `main`
// with its result (or exception). fn must only move bytes: it must not
// touch main-thread state. Work the pool drops without running (it
// stopped) leaves the waiter with AbandonedError.
template <class Fn, class R = std::invoke_result_t<Fn&>>
Task<R> runOnWorker(Executor& main, Fn fn, const char* name = "mv-worker", WorkerPool& pool = WorkerPool::shared()) {
    std::optional<typename CompletionSource<R>::Awaiter> result;
    {
        CompletionSource<R> source(main);
        result.emplace(source.operator co_await());
        // The pool's work is copyable; fn need not be.
        auto work = std::make_shared<Fn>(std::move(fn));
        // From here the work holds the only producer side.
        pool.post(name, [source, work] {
            try {
                if constexpr (std::is_void_v<R>) {
                    (*work)();
                    source.setValue();
                } else {
                    source.setValue((*work)());
                }
            } catch (...) {
                source.setException(std::current_exception());
            }
        });
    }
    co_return co_await std::move(*result);
}

// For tests and tools that play the main thread themselves: spawns the task
// on `executor`, runs the executor's work until the task ends, and gives its
// value or rethrows its exception. Throws std::runtime_error when the task is
// still waiting after `timeout` with no work queued.
template <class T>
T runUntilDone(ManualExecutor& executor, Task<T> task,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    auto outcome = std::make_shared<std::optional<Outcome<T>>>();
    spawn(executor, std::move(task), [outcome](Outcome<T> o) { outcome->emplace(std::move(o)); });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!*outcome) {
        if (executor.drain() > 0) continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !executor.waitForWork(left))
            if (!*outcome) throw std::runtime_error("the task did not finish");
    }
    if constexpr (std::is_void_v<T>) {
        (*outcome)->value();
    } else {
        return std::move((*outcome)->value());
    }
}

// Suspends the task and resumes it on the executor's next turn.
struct YieldTo {
    Executor& executor;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const { executor.post([h] { h.resume(); }); }
    void await_resume() const noexcept {}
};

}  // namespace morvane
