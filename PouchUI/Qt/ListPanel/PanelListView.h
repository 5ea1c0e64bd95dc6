#pragma once
// The scrolling list of the panel's rows. On screen it scrolls by the wheel
// and, when the selection moves, just far enough (0.12 s, ease-out) to bring
// the selected row into view; for a picture it shows the rows from the top,
// cut at its bottom edge under a 26-point fade when they do not all fit. A
// thin line lies over its top edge. Clicks and the pointer go out through
// the hooks; the list changes nothing itself.

#include <QWidget>

#include <functional>
#include <optional>

#include "PouchUI/Core/ListPanel/PanelHooks.h"
#include "PouchUI/Core/ListPanel/PanelModel.h"

class QVariantAnimation;

namespace morvane {

class PanelListView : public QWidget {
public:
    PanelListView(const PanelModel& model, QWidget* parent = nullptr);

    void setHooks(PanelHooks hooks) { hooks_ = std::move(hooks); }
    void setIncreasedContrast(bool on);
    // Called whenever the offset moved (the action menu follows its row).
    void setOnScroll(std::function<void()> onScroll) { onScroll_ = std::move(onScroll); }

    // How far the rows are scrolled up, in points.
    double scrollOffset() const { return offset_; }
    // Sets the offset at once (kept within the rows).
    void setScrollOffset(double offset);
    double maxOffset() const;
    // Scrolls just far enough for the row to show, animated unless `now`.
    void reveal(const PanelRow& row, bool now = false);
    // Called after the model changed: follows the selection, repaints.
    void modelChanged();

    // The row under a point, with its rectangle; none between rows.
    struct Hit {
        PanelRow row;
        QRectF rect;
    };
    std::optional<Hit> rowAt(QPointF pos) const;
    // The rectangle of a row as drawn now; none when it is not in the list.
    std::optional<QRectF> rowRect(const PanelRow& row) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void hoverAt(std::optional<QPointF> pos);

    const PanelModel& model_;
    PanelHooks hooks_;
    bool contrast_ = false;
    double offset_ = 0;
    std::optional<PanelRow> lastSelection_;
    std::optional<std::string> hoveredId_;
    QVariantAnimation* scroll_;
    std::function<void()> onScroll_;
};

}  // namespace morvane
