#pragma once
// Observation for the card model: each stored property is an Observed
// field that tells the model's observers its name when it changes. Setting
// the value it already holds tells nobody, except for fields that hold
// secret buffers (handles compare by identity, not by bytes), which tell
// every time.

#include <cstddef>
#include <functional>
#include <map>
#include <utility>

namespace morvane {

enum class CardProperty {
    phase, drag, typedCount, showTyping, proposal, value, rowValues, source, sourceApp, pasteChangeCount,
    problemHeader, name, nameSelected, category, kind, choice, envMode, rowTitles, rowCategories, ticked,
    tableSelection, band, focus, cmdHeld, peeking, busy, disc, p12Password, pouch, language,
};

class CardObservers {
public:
    using Observer = std::function<void(CardProperty)>;

    // Registers an observer; the number given back removes it.
    std::size_t observe(Observer observer) {
        observers_.emplace(next_, std::move(observer));
        return next_++;
    }
    void unobserve(std::size_t token) { observers_.erase(token); }

    void notify(CardProperty property) const {
        // A copy, so an observer may remove itself while being told.
        const auto observers = observers_;
        for (const auto& [token, observer] : observers) observer(property);
    }

private:
    std::map<std::size_t, Observer> observers_;
    std::size_t next_ = 0;
};

template <class T, bool AlwaysNotify = false>
class Observed {
public:
    Observed(CardObservers& observers, CardProperty property, T initial)
        : observers_(observers), property_(property), value_(std::move(initial)) {}
    Observed(const Observed&) = delete;
    Observed& operator=(const Observed&) = delete;

    const T& operator()() const { return value_; }
    const T* operator->() const { return &value_; }

    void set(T value) {
        if constexpr (!AlwaysNotify) {
            if (value_ == value) return;
        }
        value_ = std::move(value);
        observers_.notify(property_);
    }

private:
    CardObservers& observers_;
    CardProperty property_;
    T value_;
};

}  // namespace morvane
