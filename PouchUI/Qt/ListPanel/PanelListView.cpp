// The panel's list; see PanelListView.h.

#include "PouchUI/Qt/ListPanel/PanelListView.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>

#include "PouchUI/Core/ListPanel/PanelLayout.h"
#include "PouchUI/Core/ListPanel/PanelPlacement.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/ListPanel/PanelRows.h"

namespace morvane {

namespace {
constexpr double kFade = 26;
constexpr int kScrollMs = 120;
}  // namespace

PanelListView::PanelListView(const PanelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), lastSelection_(model.selection()), scroll_(new QVariantAnimation(this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setMouseTracking(true);
    scroll_->setDuration(kScrollMs);
    scroll_->setEasingCurve(QEasingCurve::OutCubic);
    connect(scroll_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        offset_ = v.toDouble();
        update();
        if (onScroll_) onScroll_();
    });
}

void PanelListView::setIncreasedContrast(bool on) {
    contrast_ = on;
    update();
}

double PanelListView::maxOffset() const {
    const double content = PanelLayout::listHeight(model_.rows(), panelRowHeight);
    return std::max(0.0, content - height());
}

void PanelListView::setScrollOffset(double offset) {
    scroll_->stop();
    const double before = offset_;
    offset_ = std::clamp(offset, 0.0, maxOffset());
    update();
    if (offset_ != before && onScroll_) onScroll_();
}

std::optional<QRectF> PanelListView::rowRect(const PanelRow& row) const {
    double y = PanelLayout::listPadTop - offset_;
    for (const PanelRow& r : model_.rows()) {
        const double h = panelRowHeight(r);
        if (r == row) return QRectF(0, y, PanelLayout::width, h);
        y += h;
    }
    return std::nullopt;
}

std::optional<PanelListView::Hit> PanelListView::rowAt(QPointF pos) const {
    if (pos.y() < 0 || pos.y() >= height()) return std::nullopt;
    double y = PanelLayout::listPadTop - offset_;
    for (const PanelRow& r : model_.rows()) {
        const double h = panelRowHeight(r);
        if (pos.y() >= y && pos.y() < y + h) return Hit{r, QRectF(0, y, PanelLayout::width, h)};
        y += h;
    }
    return std::nullopt;
}

void PanelListView::reveal(const PanelRow& row, bool now) {
    const auto rect = rowRect(row);
    if (!rect) return;
    const double top = rect->top() + offset_;  // in content coordinates
    double target = offset_;
    if (top < offset_) {
        target = top;
    } else if (top + rect->height() > offset_ + height()) {
        target = top + rect->height() - height() + PanelLayout::listPadBottom;
    }
    target = std::clamp(target, 0.0, maxOffset());
    if (target == offset_) return;
    const bool snapshot = ThemeScope::of(this).isSnapshot;
    if (now || snapshot || !isVisible()) {
        setScrollOffset(target);
        return;
    }
    scroll_->stop();
    scroll_->setStartValue(offset_);
    scroll_->setEndValue(target);
    scroll_->start();
}

void PanelListView::modelChanged() {
    const std::optional<PanelRow>& selection = model_.selection();
    if (selection != lastSelection_) {
        lastSelection_ = selection;
        if (selection) reveal(*selection);
    }
    offset_ = std::clamp(offset_, 0.0, maxOffset());
    update();
}

void PanelListView::paintEvent(QPaintEvent*) {
    const ThemeEnvironment env = ThemeScope::of(this);
    const Palette& p = env.palette;
    QPainter painter(this);
    painter.setClipRect(rect());
    const std::vector<PanelRow> rows = model_.rows();
    double y = PanelLayout::listPadTop - offset_;
    for (const PanelRow& r : rows) {
        const double h = panelRowHeight(r);
        if (y + h > 0 && y < height())
            paintPanelRow(painter, QRectF(0, y, PanelLayout::width, h), r, model_, panelRowLook(model_, r, contrast_), p);
        y += h;
    }
    if (env.isSnapshot && PanelLayout::listHeight(rows, panelRowHeight) > height()) {
        QLinearGradient fade(0, height() - kFade, 0, height());
        QColor c = toQColor(p.float_);
        c.setAlpha(0);
        fade.setColorAt(0, c);
        fade.setColorAt(1, toQColor(p.float_));
        painter.fillRect(QRectF(0, height() - kFade, width(), kFade), fade);
    }
    painter.fillRect(QRectF(0, 0, width(), 0.5), toQColor(p.line));
}

void PanelListView::hoverAt(std::optional<QPointF> pos) {
    std::optional<std::string> id;
    if (pos)
        if (const auto hit = rowAt(*pos); hit && hit->row.kind == PanelRow::Kind::item) id = hit->row.text;
    if (id == hoveredId_) return;
    hoveredId_ = id;
    hooks_.hover(id);
}

void PanelListView::mouseMoveEvent(QMouseEvent* event) { hoverAt(event->position()); }

void PanelListView::leaveEvent(QEvent*) { hoverAt(std::nullopt); }

void PanelListView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const auto hit = rowAt(event->position());
    if (!hit || !hit->row.selectable()) return;
    if (hit->row.kind == PanelRow::Kind::item) {
        const PanelRowLook look = panelRowLook(model_, hit->row, contrast_);
        if (look.hovered) {
            if (panelRowCopyButton(hit->rect).contains(event->position())) {
                hooks_.copy(hit->row.text);
                return;
            }
            if (panelRowMoreButton(hit->rect).contains(event->position())) {
                hooks_.more(hit->row.text);
                return;
            }
        }
    }
    hooks_.row(hit->row);
}

void PanelListView::wheelEvent(QWheelEvent* event) {
    const QPoint pixels = event->pixelDelta();
    const double dy = !pixels.isNull() ? pixels.y() : event->angleDelta().y() / 120.0 * PanelLayout::row * 3;
    setScrollOffset(offset_ - dy);
    hoverAt(event->position());
}

}  // namespace morvane
