#pragma once
// A number raised by every lock of the pouch or the screen. A controller
// that awaits something and then shows a value notes the number before the
// await and compares it afterwards: a lock that ran in between means the
// value must not reach the screen. Listeners are told at once, so a sheet
// that already shows a value closes on the lock itself.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

namespace morvane {

class LockGeneration {
public:
    std::uint64_t value() const noexcept { return value_; }

    // Raises the number and tells every listener (in the order they came).
    void raise() {
        ++value_;
        const auto listeners = listeners_;  // a listener may remove itself
        for (const auto& [token, listener] : listeners) listener();
    }

    std::size_t listen(std::function<void()> listener) {
        listeners_.emplace(next_, std::move(listener));
        return next_++;
    }
    void unlisten(std::size_t token) { listeners_.erase(token); }

private:
    std::uint64_t value_ = 0;
    std::map<std::size_t, std::function<void()>> listeners_;
    std::size_t next_ = 0;
};

}  // namespace morvane
