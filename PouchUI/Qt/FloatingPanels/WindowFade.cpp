// A floating panel's fade-in; see WindowFade.h.

#include "PouchUI/Qt/FloatingPanels/WindowFade.h"

#include <QBackingStore>
#include <QCoreApplication>
#include <QEvent>
#include <QRegion>
#include <QWindow>

#include <cmath>
#include <cstdlib>

#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "PouchUI/Qt/Desktop/X11Atoms.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"

namespace morvane {

namespace {
constexpr int exposureBoundMs = 500;
constexpr int unansweredBoundTicks = 8;
}  // namespace

WindowFade::WindowFade(FloatingPanel& panel, double seconds) : QObject(&panel), panel_(panel), fade_(seconds) {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(static_cast<int>(std::floor(FadeIn::frame * 1000)));
    connect(&timer_, &QTimer::timeout, this, [this] { step(); });
}

WindowFade::~WindowFade() {
    watchExposure(false);
    forgetRoundTrip();
}

void WindowFade::arm() {
    stop();
    shown_ = fade_.first();
    panel_.setWindowOpacity(shown_);
}

void WindowFade::start() {
    if (shown_ >= 1) return;
    const QWindow* window = panel_.windowHandle();
    if (window && window->isExposed()) {
        // On the screen already: this is its first frame at the new alpha.
        begin();
        showAgain();
        return;
    }
    waiting_ = true;
    watchExposure(true);
    // The fade never waits for ever: an exposure the toolkit did not pass
    // on (the window made anew meanwhile) starts it after a bound.
    QTimer::singleShot(exposureBoundMs, this, [this, wait = ++waits_] {
        if (waiting_ && wait == waits_) begin();
    });
}

void WindowFade::stop() {
    waiting_ = false;
    watchExposure(false);
    timer_.stop();
    forgetRoundTrip();
}

void WindowFade::begin() {
    waiting_ = false;
    watchExposure(false);
    since_.start();
    timer_.start();
}

void WindowFade::step() {
    if (!serverTookLastStep()) {
        // A server that answers late holds a step a few frames at most:
        // the fade always reaches its end.
        if (++unanswered_ < unansweredBoundTicks) return;
        forgetRoundTrip();
    }
    unanswered_ = 0;
    shown_ = fade_.next(static_cast<double>(since_.nsecsElapsed()) / 1e9, shown_);
    panel_.setWindowOpacity(shown_);
    showAgain();
    if (shown_ >= 1) {
        timer_.stop();
        return;
    }
    if (xcb_connection_t* c = appX11Connection()) {
        taken_ = xcb_get_input_focus(c).sequence;
        taking_ = true;
        xcb_flush(c);
    }
}

bool WindowFade::serverTookLastStep() {
    xcb_connection_t* c = appX11Connection();
    if (!taking_ || !c) return true;
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (!xcb_poll_for_reply(c, taken_, &reply, &error)) return false;
    std::free(reply);
    std::free(error);
    taking_ = false;
    return true;
}

void WindowFade::forgetRoundTrip() {
    if (xcb_connection_t* c = appX11Connection(); taking_ && c) xcb_discard_reply(c, taken_);
    taking_ = false;
    unanswered_ = 0;
}

void WindowFade::showAgain() {
    QWindow* window = panel_.windowHandle();
    QBackingStore* store = panel_.backingStore();
    if (!window || !window->isExposed() || !store || store->size().isEmpty()) return;
    store->flush(QRegion(QRect(QPoint(), store->size())), window);
}

void WindowFade::watchExposure(bool watch) {
    // On the application: the panel's system window is made again when
    // the compositor comes or goes, and the new one is exposed instead.
    if (!QCoreApplication::instance()) return;
    if (watch)
        QCoreApplication::instance()->installEventFilter(this);
    else
        QCoreApplication::instance()->removeEventFilter(this);
}

bool WindowFade::eventFilter(QObject* watched, QEvent* event) {
    if (waiting_ && event->type() == QEvent::Expose) {
        // Seen before the toolkit puts the window's picture on the screen:
        // that picture is the fade's first frame.
        const QWindow* window = panel_.windowHandle();
        if (window && watched == window && window->isExposed()) begin();
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace morvane
