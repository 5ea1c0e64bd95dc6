// A notice's floating panel: content on a fresh glass host per show, y-up
// frames converted once here, fades as property animations.

#include "PouchUI/Qt/Notices/QtNoticeWindow.h"

#include <QCursor>
#include <QGuiApplication>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QScreen>

#include <cmath>

#include "PouchUI/Core/FloatingPanels/FloatingPanelRules.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/Notices/NoticeViews.h"

namespace morvane {

namespace {

// Each value is rounded on its own, halves away from zero: a flipped x of 10.5 becomes 11 and one
// of -10.5 becomes -11.
QRect qrect(const PanelRect& yUp) {
    const PanelRect down = PanelPlacement::flip(yUp, primaryScreenHeight());
    return QRect(static_cast<int>(std::lround(down.x)), static_cast<int>(std::lround(down.y)),
                 static_cast<int>(std::lround(down.width)), static_cast<int>(std::lround(down.height)));
}

}  // namespace

QtNoticeWindow::QtNoticeWindow(GlassHost::Environment environment)
    : environment_(std::move(environment)),
      panel_(makeFloatingPanel(NoticeSizes::fallbackWidth, NoticeSizes::fallbackHeight)) {
    applyPanelSettings(*panel_, floatingPanelSettings(FloatingPanelKind::notice));
    panel_->setAcceptsKey(false);
    panel_->setKeyOnlyIfNeeded(true);
    panel_->setIgnoresMouse(false);
    // The callback is looked up at each press and release, so it may be set or replaced after
    // construction. While it is empty, presses are dropped.
    panel_->onPressInside = [this] {
        if (onPress) onPress(true);
    };
    panel_->onReleaseInside = [this] {
        if (onPress) onPress(false);
    };
}

// The animation goes first, cut off from its completion, so a fade cannot report back while the
// window is torn down. Then the panel lets go of the content before the host is dropped, in the
// order setContent keeps too.
QtNoticeWindow::~QtNoticeWindow() {
    stopAnimation();
    panel_->setContentView(nullptr);
    host_.reset();
}

// Replaces the whole host for each show and returns the size the content asks for. When the
// content gives no size, the container still gets the fallback size, but the caller is told there
// is none.
std::optional<NoticeSize> QtNoticeWindow::setContent(const NoticeView& view, double radius,
                                                     std::function<void(bool)> hover) {
    // A fade-out still running for the old notice must not finish later and run its completion
    // against the new one.
    stopAnimation();
    const DisplayEnvironment display = environment_ ? environment_() : DisplayEnvironment{};
    panel_->setContentView(nullptr);  // the old host's container goes with it
    host_.reset();
    // The host may call the factory below more than once, so the hover callback is shared between
    // the builds and the view is captured by copy. Neither may depend on this call's arguments
    // staying alive.
    auto hoverShared = std::make_shared<std::function<void(bool)>>(std::move(hover));
    host_ = std::make_unique<GlassHost>(
        radius,
        [view, scheme = display.appearance, hoverShared](SurfaceMode mode) {
            return noticeRoot(makeNoticeContentView(view), mode, scheme, view.language,
                              [hoverShared](bool inside) {
                                  if (*hoverShared) (*hoverShared)(inside);
                              });
        },
        environment_);
    const auto size = host_->contentSize();
    const QSize shown = size ? *size : QSize(static_cast<int>(NoticeSizes::fallbackWidth),
                                             static_cast<int>(NoticeSizes::fallbackHeight));
    // The container gets its size before the panel takes it, so the content is laid out by then.
    host_->container()->setGeometry(0, 0, shown.width(), shown.height());
    panel_->setContentView(host_->container());
    if (!size) return std::nullopt;
    return NoticeSize{double(size->width()), double(size->height())};
}

std::vector<PanelScreen> QtNoticeWindow::screens() const { return panelScreens(); }

// The index counts in Qt's own screen order. Pointer and screen geometry are both y-down here, so
// nothing is flipped. A pointer outside every screen's rectangle gives none.
std::optional<std::size_t> QtNoticeWindow::screenUnderPointer() const {
    const QPoint at = QCursor::pos();
    const auto all = QGuiApplication::screens();
    for (qsizetype i = 0; i < all.size(); ++i)
        if (all[i]->geometry().contains(at)) return static_cast<std::size_t>(i);
    return std::nullopt;
}

bool QtNoticeWindow::reduceMotion() const { return environment_ ? environment_().reduceMotion : false; }

// The start frame and zero opacity are set before the panel is shown, so it cannot flash at its
// old place or at full strength. Seconds become whole milliseconds: 0.25 gives 250.
void QtNoticeWindow::appear(const PanelRect& from, const PanelRect& to, double seconds) {
    stopAnimation();
    panel_->setGeometry(qrect(from));
    panel_->setWindowOpacity(0);
    panel_->showPanel();
    panel_->raise();
    auto* group = new QParallelAnimationGroup(panel_.get());
    auto* fade = new QPropertyAnimation(panel_.get(), "windowOpacity", group);
    fade->setDuration(static_cast<int>(seconds * 1000));
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    group->addAnimation(fade);
    // Equal frames mean a fade in place, with no slide beside it.
    if (!(from == to)) {
        auto* slide = new QPropertyAnimation(panel_.get(), "geometry", group);
        slide->setDuration(static_cast<int>(seconds * 1000));
        slide->setStartValue(qrect(from));
        slide->setEndValue(qrect(to));
        slide->setEasingCurve(QEasingCurve::OutCubic);
        group->addAnimation(slide);
    }
    animation_ = group;
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void QtNoticeWindow::moveTo(const PanelRect& to) {
    // A fade-in still running ends where it was going, then the window moves.
    const bool fadingIn = animation_ != nullptr;
    stopAnimation();
    if (fadingIn) panel_->setWindowOpacity(1.0);
    panel_->setGeometry(qrect(to));
}

// Fades from the opacity the window has now, so a notice caught at 0.4 while fading in goes from
// 0.4 to 0 without a jump. The window is not hidden here: at the end it is transparent but still
// shown until orderOut is called.
void QtNoticeWindow::fadeOut(double seconds, std::function<void()> done) {
    stopAnimation();
    auto* fade = new QPropertyAnimation(panel_.get(), "windowOpacity");
    fade->setDuration(static_cast<int>(seconds * 1000));
    fade->setStartValue(panel_->windowOpacity());
    fade->setEndValue(0.0);
    auto* group = new QParallelAnimationGroup(panel_.get());
    group->addAnimation(fade);
    // With the panel as the context object, the completion cannot run once the panel is gone.
    QObject::connect(group, &QAbstractAnimation::finished, panel_.get(), [done = std::move(done)] {
        if (done) done();
    });
    animation_ = group;
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void QtNoticeWindow::orderOut() {
    stopAnimation();
    panel_->hide();
}

void QtNoticeWindow::stopAnimation() {
    if (animation_) {
        // A stopped fade-out never calls its completion: a new show came.
        animation_->disconnect();
        animation_->stop();
    }
    // Stopping only schedules the group's deletion, so the pointer is cleared by hand. Otherwise
    // moveTo could still take the old group for a running fade.
    animation_ = nullptr;
}

}  // namespace morvane
