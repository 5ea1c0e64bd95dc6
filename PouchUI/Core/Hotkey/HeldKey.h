#pragma once
// Tells a held key's repeats from new presses. Each way of hearing the
// hot key reports every repeat of a key held down as another press, and
// its release once, when it is let go: a press while the key is down is a
// repeat. Repeats come tens of milliseconds apart, so a press long after
// the last one with no release between is a new one (the release went
// missing, and the key must not stay dead).

#include <chrono>

namespace morvane {

class HeldKey {
public:
    // How long after the last press a press with no release between counts
    // as a new one.
    static constexpr std::chrono::milliseconds missingRelease{2000};

    // A press heard at `now`: true for a new press, false for a repeat.
    bool press(std::chrono::steady_clock::time_point now) {
        const bool repeat = down_ && now - last_ < missingRelease;
        down_ = true;
        last_ = now;
        return !repeat;
    }
    void release() { down_ = false; }

private:
    bool down_ = false;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace morvane
