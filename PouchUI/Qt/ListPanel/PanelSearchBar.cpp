// The panel's search bar; see PanelSearchBar.h.

#include "PouchUI/Qt/ListPanel/PanelSearchBar.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "PouchUI/Core/ListPanel/PanelLayout.h"
#include "PouchUI/Qt/Design/Shapes.h"
#include "PouchUI/Qt/Design/SymbolPainter.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane {
namespace {

// These insets place the text for both placeField and paintEvent, so an embedded field starts
// exactly where the drawn query would. With the ring's 3 points the text begins at 3 + 12 + 14 + 6
// = 35 from the widget's left edge.
constexpr double kLead = 12;
constexpr double kTrail = 10;
constexpr double kSearchIcon = 14;
constexpr double kSearchSpacing = 6;
constexpr double kFieldHeight = 20;

}  // namespace

PanelSearchBar::PanelSearchBar(const PanelModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setAttribute(Qt::WA_TranslucentBackground);
}

QRectF PanelSearchBar::barRect() const {
    return QRectF(ringRoom, ringRoom, width() - 2 * ringRoom, height() - 2 * ringRoom);
}

// Rounded up so the count is not drawn into a box a fraction too narrow. No match line gives 0,
// which callers also take as the sign to drop the 4-point gap before it.
double PanelSearchBar::matchWidth() const {
    const auto line = model_.matchLine();
    if (!line) return 0;
    return std::ceil(
        QFontMetricsF(themeFont(11, FontWeight::regular, true)).horizontalAdvance(QString::fromStdString(*line)));
}

void PanelSearchBar::setField(QWidget* field) {
    // The old field is hidden only while it is still a child of the bar; one that has been given
    // another parent since is left as it is. The pointer is read here, so a field must be taken
    // out before it is destroyed.
    if (field_ && field_ != field && field_->parentWidget() == this) field_->hide();
    field_ = field;
    if (field_) {
        field_->setParent(this);
        // Qt hides a widget when its parent changes, so it has to be shown again after setParent.
        field_->show();
    }
    placeField();
    update();
}

void PanelSearchBar::placeField() {
    if (!field_) return;
    const QRectF bar = barRect();
    const double x = bar.left() + kLead + kSearchIcon + kSearchSpacing;
    const double right = bar.right() - kTrail - (matchWidth() > 0 ? matchWidth() + 4 : 0);
    field_->setGeometry(static_cast<int>(x), static_cast<int>(bar.center().y() - kFieldHeight / 2),
                        static_cast<int>(std::max(0.0, right - x)), static_cast<int>(kFieldHeight));
}

// The bar does not watch the model: whoever changes it calls this, since a new match count also
// changes the field's width.
void PanelSearchBar::sync() {
    placeField();
    update();
}

void PanelSearchBar::resizeEvent(QResizeEvent*) { placeField(); }

void PanelSearchBar::paintEvent(QPaintEvent*) {
    const Palette p = ThemeScope::of(this).palette;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    const QRectF bar = barRect();
    painter.fillPath(squirclePath(bar, PanelLayout::searchRadius), toQColor(p.field));
    strokeInside(painter, bar, PanelLayout::searchRadius, toQColor(p.line2), 0.5);
    QColor ring = toQColor(p.accent);
    ring.setAlphaF(ring.alphaF() * 0.15);
    // Growing the bar by ringRoom gives back the widget's full rectangle, the only room the ring
    // has.
    strokeInside(painter, bar.adjusted(-ringRoom, -ringRoom, ringRoom, ringRoom), 10, ring, 3);

    paintSymbol(painter, "magnifyingglass", QPointF(bar.left() + kLead + kSearchIcon / 2, bar.center().y()), 13,
                toQColor(p.ink2));
    const double x = bar.left() + kLead + kSearchIcon + kSearchSpacing;
    const double mw = matchWidth();
    const double right = bar.right() - kTrail - (mw > 0 ? mw + 4 : 0);
    // An embedded field shows the query and placeholder itself; drawing them here too would double
    // the text.
    if (!field_) {
        const QFont f = themeFont(13);
        const QFontMetricsF fm(f);
        painter.setFont(f);
        if (!model_.query().empty()) {
            // The 3 points held back are for the caret, which sits 1 point after the text and is
            // 1.5 wide, so it stays inside the right edge even when the text is elided.
            const QString text = fm.elidedText(QString::fromStdString(model_.query()), Qt::ElideRight, right - x - 3);
            painter.setPen(toQColor(p.ink));
            painter.drawText(QRectF(x, bar.top(), right - x, bar.height()), Qt::AlignLeft | Qt::AlignVCenter, text);
            const double caretX = x + fm.horizontalAdvance(text) + 1;
            painter.fillPath(squirclePath(QRectF(caretX, bar.center().y() - 8, 1.5, 16), 1), toQColor(p.accent));
        } else {
            painter.setPen(toQColor(p.muted));
            painter.drawText(QRectF(x, bar.top(), right - x, bar.height()), Qt::AlignLeft | Qt::AlignVCenter,
                             fm.elidedText(QString::fromStdString(model_.searchPlaceholder()), Qt::ElideRight, right - x));
        }
    }
    if (const auto line = model_.matchLine()) {
        painter.setFont(themeFont(11, FontWeight::regular, true));
        painter.setPen(toQColor(p.muted));
        painter.drawText(QRectF(bar.right() - kTrail - mw, bar.top(), mw, bar.height()), Qt::AlignRight | Qt::AlignVCenter,
                         QString::fromStdString(*line));
    }
}

}  // namespace morvane
