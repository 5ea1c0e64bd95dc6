#pragma once
// The notices' views, drawn from plain contents (NoticeContent.h) so that
// pictures need no controller and no timer: the HUD (a check, the title,
// "Clears in N s" with a draining ring, Mark Used), the toast (the pouch,
// the title, the body, Edit and Undo) and the update notice. Each sits on
// a floating surface; `noticeRoot` wraps one for a glass host: it reports
// the pointer entering and leaving, sets the surface mode and the language
// and applies the theme root.

#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

#include "PouchUI/Core/Design/Theme.h"
#include "PouchUI/Core/Notices/NoticeContent.h"
#include "PouchUI/Qt/Design/FloatingSurface.h"



namespace morvane {

class DrainRingView;
class NoticeLabel;

class HUDView : public FloatingSurface {
public:
    HUDView(HUDContent content, std::function<void()> onMarkUsed = {}, QWidget* parent = nullptr);
    ~HUDView() override;
    // Redraws for new content (the countdown).
    void setContent(const HUDContent& content);
    const HUDContent& content() const { return content_; }
    // The title as it is drawn at its width now, and its lines.
    QString titleShown() const;
    int titleLines() const;
    // Follows a live model while the view lives.
    void follow(std::shared_ptr<HUDModel> model);

private:
    HUDContent content_;
    NoticeLabel* title_ = nullptr;
    NoticeLabel* clears_ = nullptr;
    DrainRingView* ring_ = nullptr;
    std::shared_ptr<HUDModel> model_;
    std::size_t token_ = 0;
};

class ToastView : public FloatingSurface {
public:
    ToastView(ToastContent content, std::function<void()> onEdit = {}, std::function<void()> onUndo = {},
              QWidget* parent = nullptr);
    const ToastContent& content() const { return content_; }

private:
    ToastContent content_;
    std::function<void()> onEdit_, onUndo_;
};

class UpdateNoticeView : public FloatingSurface {
public:
    UpdateNoticeView(UpdateNoticeContent content, std::function<void()> onAction = {}, QWidget* parent = nullptr);
    const UpdateNoticeContent& content() const { return content_; }

private:
    UpdateNoticeContent content_;
};

// A problem notice in the notice look: a `needs` seal with a warning sign,
// the title and the detail, on a surface that glows from the seal.
class ProblemNoticeView : public FloatingSurface {
public:
    explicit ProblemNoticeView(ProblemNoticeContent content, std::function<void()> onAction = {},
                               std::function<void()> onCopy = {},
                               QWidget* parent = nullptr);
    const ProblemNoticeContent& content() const { return content_; }
    // The detail's lines as they are drawn at its width.
    QStringList detailLines() const;

private:
    ProblemNoticeContent content_;
    NoticeLabel* detail_ = nullptr;
};

// The view for a notice: HUD, toast, update or problem notice by its content, with
// the view's actions (a live HUD follows `view.hud`).
QWidget* makeNoticeContentView(const NoticeView& view);

// The root a glass host holds: `content` wrapped so the pointer entering
// and leaving reaches `hover`, with `mode` and `language` in its theme
// environment and the palette of `scheme` (the theme root).
QWidget* noticeRoot(QWidget* content, SurfaceMode mode, ColorScheme scheme, Language language,
                    std::function<void(bool)> hover);

// A notice drawn for a picture: the content view under its root, sized.
QWidget* noticePicture(const NoticeView& view, SurfaceMode mode, ColorScheme scheme);

}  // namespace morvane
