#pragma once
// One field of an edit with three states: leave (not part of the edit), clear
// (remove the field) and set (take the given value).

#include <cstddef>
#include <optional>
#include <utility>

#include "model/Hashing.h"

namespace morvane {

template <class T>
class Patch {
public:
    enum class State { leave, clear, set };

    Patch() = default;  // leave
    static Patch leave() { return Patch(); }
    static Patch clear() { return Patch(State::clear, std::nullopt); }
    static Patch set(T value) { return Patch(State::set, std::move(value)); }

    State state() const noexcept { return state_; }
    bool isLeave() const noexcept { return state_ == State::leave; }
    bool isClear() const noexcept { return state_ == State::clear; }
    bool isSet() const noexcept { return state_ == State::set; }
    // The value when set, else nullptr.
    const T* value() const noexcept { return state_ == State::set ? &*value_ : nullptr; }

    // Applies the edit to an optional field.
    void applyTo(std::optional<T>& field) const {
        if (state_ == State::clear) field.reset();
        else if (state_ == State::set) field = *value_;
    }

    friend bool operator==(const Patch&, const Patch&) = default;
    std::size_t hash() const noexcept { return HashBuilder().add(state_).add(value_).value(); }

private:
    Patch(State s, std::optional<T> v) : state_(s), value_(std::move(v)) {}
    State state_ = State::leave;
    std::optional<T> value_;
};

}  // namespace morvane
