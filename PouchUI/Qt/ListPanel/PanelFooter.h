#pragma once
// The 40-point strip at the bottom of the panel: the pouch's status line
// with its optional symbol, and three buttons (tuck in, show the window,
// more) whose shortcut badges show while Ctrl is held. A thin line lies over
// its top edge. The widget reaches `rise` points above the strip so the
// badges, which stand 9 points above their buttons, are not cut.

#include <QWidget>

#include <array>

#include "PouchUI/Core/ListPanel/PanelHooks.h"
#include "PouchUI/Core/Design/Theme.h"
#include "PouchUI/Core/ListPanel/PanelModel.h"

class QAbstractButton;
class QPainter;

namespace morvane {

class PanelFooter : public QWidget {
public:
    static constexpr double rise = 4;

    explicit PanelFooter(const PanelModel& model, QWidget* parent = nullptr);

    void setHooks(PanelHooks hooks) { hooks_ = std::move(hooks); }
    void sync();
    // The three buttons, left to right.
    const std::array<QAbstractButton*, 3>& buttons() const { return buttons_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void paintBadges(QPainter& painter, const Palette& palette) const;

    const PanelModel& model_;
    PanelHooks hooks_;
    std::array<QAbstractButton*, 3> buttons_{};
};

}  // namespace morvane
