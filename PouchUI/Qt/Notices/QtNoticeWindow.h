#pragma once
// A notice's window: a floating panel at the status level that never takes
// the keyboard but takes clicks and hover, holding one glass host whose
// content is rebuilt for every show. Places frames given y-up by the
// notice logic, fades with property animations.

#include <QPointer>

#include <memory>

#include "PouchUI/Core/Notices/NoticeWindow.h"
#include "PouchUI/Qt/FloatingPanels/GlassHost.h"

class QPropertyAnimation;
class QParallelAnimationGroup;

namespace morvane {

class FloatingPanel;

class QtNoticeWindow final : public NoticeWindow {
public:
    // `environment` reads the desktop's display options (the scheme, less
    // motion, less transparency).
    explicit QtNoticeWindow(GlassHost::Environment environment);
    ~QtNoticeWindow() override;

    std::optional<NoticeSize> setContent(const NoticeView& view, double radius,
                                         std::function<void(bool)> hover) override;
    std::vector<PanelScreen> screens() const override;
    std::optional<std::size_t> screenUnderPointer() const override;
    bool reduceMotion() const override;
    void appear(const PanelRect& from, const PanelRect& to, double seconds) override;
    void moveTo(const PanelRect& to) override;
    void fadeOut(double seconds, std::function<void()> done) override;
    void orderOut() override;

    FloatingPanel& panel() { return *panel_; }
    GlassHost* host() const { return host_.get(); }

private:
    void stopAnimation();

    GlassHost::Environment environment_;
    std::unique_ptr<FloatingPanel> panel_;
    std::unique_ptr<GlassHost> host_;
    QPointer<QParallelAnimationGroup> animation_;
};

}  // namespace morvane
