#pragma once
// Tells a held key's repeats from new presses, from what the way of
// hearing the hot key says of the key, never from how long ago the last
// press came: a person taps the key again as quickly as they like, and
// each tap counts. How the repeats of a key held down come depends on the
// way:
// - presses alone, the release once when the key is let go (an X server
//   with detectable auto-repeat, KDE's shortcut service where it reports
//   releases; the portal, through SignalledKey, which also lets go of a
//   key with no news for a while): a press while the key is down is a
//   repeat;
// - a release and a press for each repeat, both at the same time of the
//   X server's clock: a press at the very time of the release just heard
//   is a repeat, where the key had been down long enough to repeat (the
//   server repeats a key only once it was down for the keyboard's repeat
//   delay; a busy server may stamp a tap's release and the next press with
//   one time too); any other press is new;
// - releases never reported (an older KDE shortcut service): every press
//   is new.
// A release that may have gone missing (the key's grab was let go, or the
// server says the key is up) is `forget()`: the next press is new. A
// press that went missing (another program held the keyboard for a
// moment) leaves the key's repeats: the first heard is the new press.

#include <cstdint>
#include <optional>

namespace morvane {

class HeldKey {
public:
    enum class Repeats {
        pressesAlone,       // repeats are presses; the one release comes at the end
        releasePressPairs,  // each repeat is a release and a press at the same time
        unknown,            // releases are not reported: every press counts
    };

    // A press heard; `at` is its time on the sender's clock, where it has
    // one. True for a new press, false for a repeat. With release-and-press
    // pairs, `repeatsAfter` is how long a key is down before the sender
    // repeats it (the same clock); a pair that ends a shorter press is a
    // release and a new press.
    bool press(Repeats repeats, std::optional<std::uint64_t> at = std::nullopt, std::uint64_t repeatsAfter = 0) {
        const bool repeat = repeats == Repeats::pressesAlone ? down_
                            : repeats == Repeats::releasePressPairs
                                ? pairsWithRelease(at) && (repeating_ || releasedAt_ - downSince_ >= repeatsAfter)
                                : false;
        if (!repeat) {
            downSince_ = at.value_or(0);
            // The pair of a release heard while the key counted as up: a
            // held key's repeat whose own press went elsewhere (another
            // program had the keyboard for a moment). It is the person's
            // press, and the key repeats already.
            repeating_ = stray_ && at == strayAt_;
        }
        down_ = true;
        released_ = false;
        stray_ = false;
        return !repeat;
    }
    void release(std::optional<std::uint64_t> at = std::nullopt) {
        // A release pairs with the next press only where the key counted
        // as down; else it is kept apart, as a stray one.
        released_ = down_ && at.has_value();
        releasedAt_ = at.value_or(0);
        stray_ = !down_ && at.has_value();
        strayAt_ = at.value_or(0);
        down_ = false;
    }
    // What was heard of the key no longer says whether it is down.
    void forget() {
        down_ = false;
        released_ = false;
        stray_ = false;
    }
    // Whether a press was heard and no release since.
    bool down() const { return down_; }
    // Whether a press at `at` is new or a repeat depends on how repeats
    // come: the key is down, or the press would pair with the release.
    bool dependsOnRepeats(std::optional<std::uint64_t> at) const {
        return down_ || pairsWithRelease(at);
    }

private:
    // A press at the very time of the release just heard.
    bool pairsWithRelease(std::optional<std::uint64_t> at) const { return released_ && at == releasedAt_; }

    bool down_ = false;
    bool released_ = false;  // the last thing heard was the release, at releasedAt_, of the key down
    std::uint64_t releasedAt_ = 0;
    std::uint64_t downSince_ = 0;  // the time of the last new press
    bool repeating_ = false;       // that press was already a repeat of the sender's
    bool stray_ = false;           // the last thing heard was a release, at strayAt_, of a key counted as up
    std::uint64_t strayAt_ = 0;
};

}  // namespace morvane
