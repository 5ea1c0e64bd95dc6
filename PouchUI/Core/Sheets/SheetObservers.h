#pragma once
// The observers of a sheet's model: the view redraws when any observed
// property changes.

#include <cstddef>
#include <functional>
#include <map>

namespace morvane {

class SheetObservers {
public:
    std::size_t observe(std::function<void()> observer) {
        observers_.emplace(next_, std::move(observer));
        return next_++;
    }
    void unobserve(std::size_t token) { observers_.erase(token); }
    void notify() const {
        const auto observers = observers_;  // an observer may remove itself
        for (const auto& [token, observer] : observers) observer();
    }

private:
    std::map<std::size_t, std::function<void()>> observers_;
    std::size_t next_ = 0;
};

// Sets a property and tells the observers only when the value changed.
template <class T>
bool sheetSet(T& property, T value, const SheetObservers& observers) {
    if (property == value) return false;
    property = std::move(value);
    observers.notify();
    return true;
}

}  // namespace morvane
