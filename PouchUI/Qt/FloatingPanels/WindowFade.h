#pragma once
// A floating panel fading in where a compositor blends windows, frame by
// frame as FadeIn says: the window is mapped at the first step's alpha, the
// fade's time starts when the window is exposed (its first frame on the
// screen), and a frame follows every sixtieth of a second. Every step puts
// the panel's picture on the screen again (what it drew last; nothing is
// drawn anew): a compositor such as xcompmgr composes a window again only
// when its picture changes, not when its opacity alone does, and would show
// nothing until the fade's end. A step waits while the X server has not
// yet taken the one before (a busy server would otherwise take them all at
// once, and the compositor would show only the last). The fade watches the
// program's event loop only while it waits for the window to be exposed.
//
// Without a compositor nothing blends the window's opacity: the owner shows
// the panel whole instead of fading it. Main thread only.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include "PouchUI/Core/FloatingPanels/FadeIn.h"

namespace morvane {

class FloatingPanel;

class WindowFade final : public QObject {
public:
    // Lives as long as the panel (its child).
    WindowFade(FloatingPanel& panel, double seconds);
    ~WindowFade() override;

    // Before the panel shows: sets the alpha of its first frame.
    void arm();
    // Once the panel shows: the fade runs from the window's exposure, at
    // once when it is exposed already (shown again while it showed).
    void start();
    // Leaves the alpha where it is (the panel hides).
    void stop();

    bool running() const { return waiting_ || timer_.isActive(); }
    // The alpha of the last frame.
    double shown() const { return shown_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void begin();
    void step();
    void showAgain();
    bool serverTookLastStep();
    void forgetRoundTrip();
    void watchExposure(bool watch);

    FloatingPanel& panel_;
    FadeIn fade_;
    QTimer timer_;
    QElapsedTimer since_;  // since the first frame
    double shown_ = 1;
    bool waiting_ = false;  // for the window's exposure
    // The round trip sent behind the last step, while unanswered.
    unsigned int taken_ = 0;
    bool taking_ = false;
    // Ticks the last step's round trip has gone unanswered.
    int unanswered_ = 0;
    // Counts the waits for an exposure, so that an old wait's bound ends
    // none that came after it.
    unsigned int waits_ = 0;
};

}  // namespace morvane
