#pragma once
// A key heard as signals of a desktop service (the portal's Activated and
// Deactivated), with no server to ask whether the key is down: a press
// while it counts as down is a repeat, and a key counted down that nothing
// was heard of for a while (no repeat, no release) is let go, as the X11
// grab lets go of a key the server says is up. How long depends on what
// the service was heard to do:
// - before it has said a release, it may never say one: a press comes
//   after at most `quietUntold` of quiet to count, short enough for a
//   person's quickest second tap, long enough to chain a held key's
//   repeats (20-40 a second) into one press; only the first repeat, after
//   the keyboard's repeat delay, may then count once more;
// - once it has said a release, it says them: a press while the key is
//   down is a repeat up to `quietTold` after the last news, past the
//   keyboard's repeat delay (0.5-0.66 s on the desktops' defaults), so a
//   release it lost costs no more than a tap made that soon after.
// Times are seconds on a steady clock of the caller's.

#include "PouchUI/Core/Hotkey/HeldKey.h"

namespace morvane {

class SignalledKey {
public:
    static constexpr double quietUntold = 0.1;
    static constexpr double quietTold = 0.8;

    // A press heard at `now`; true when it is a new one.
    bool pressed(double now) {
        if (held_.down() && now - lastNews_ >= (releasesTold_ ? quietTold : quietUntold)) held_.forget();
        lastNews_ = now;
        return held_.press(HeldKey::Repeats::pressesAlone);
    }
    void released(double now) {
        releasesTold_ = true;
        lastNews_ = now;
        held_.release();
    }
    // The key is held anew (another session, another key): nothing heard
    // before counts.
    void reset() {
        held_.forget();
        releasesTold_ = false;
    }
    bool down() const { return held_.down(); }
    bool releasesTold() const { return releasesTold_; }

private:
    HeldKey held_;
    bool releasesTold_ = false;
    double lastNews_ = 0;
};

}  // namespace morvane
