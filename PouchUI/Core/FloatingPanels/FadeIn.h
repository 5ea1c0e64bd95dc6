#pragma once
// A window fading in from alpha 0 to 1, frame by frame, as a person should
// see it: the window comes up at the first step's alpha (one frame into the
// fade), so its first frame on the screen already shows it, and the fade's
// time runs from that first frame, not from the moment the window was asked
// for (a window manager may take longer to map it than the whole fade).
// Each later frame takes the alpha its time gives, linearly, but at most
// `mostStepsAFrame` steps past the alpha shown last: a program that could
// not draw for a while goes on fading from where it was, rather than
// jumping to the end. A fade no longer than a frame shows the window whole.

namespace morvane {

class FadeIn {
public:
    // Sixty frames a second.
    static constexpr double frame = 1.0 / 60;
    static constexpr int mostStepsAFrame = 2;

    explicit FadeIn(double seconds) : seconds_(seconds) {}

    double seconds() const { return seconds_; }
    // The alpha of the window's first frame.
    double first() const;
    // The alpha of the frame drawn `sinceFirst` seconds after the first
    // one, `shown` being the alpha of the frame before it. Never lower than
    // `shown`; 1 once the fade is over.
    double next(double sinceFirst, double shown) const;

private:
    double seconds_;
};

}  // namespace morvane
