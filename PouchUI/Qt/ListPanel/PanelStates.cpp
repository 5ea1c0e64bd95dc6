// The panel's set-up message and empty state; see PanelStates.h.

#include "PouchUI/Qt/ListPanel/PanelStates.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "PouchUI/Qt/Design/Buttons.h"
#include "PouchUI/Qt/Design/ColorPouchView.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane {
namespace {

// Measuring in layoutBoxes and drawing in paintEvent share these flags; if they differed, the body
// could wrap to other lines than its box was sized for.
constexpr int kTextFlags = Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap;

}  // namespace

PanelStateView::PanelStateView(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TranslucentBackground); }

void PanelStateView::setContent(const Content& content, std::function<void()> action) {
    // Taken before the early return, so equal content still gets the newest action.
    action_ = std::move(action);
    // The check on pouch_ lets the first call through even when its content equals the defaults.
    if (content == content_ && pouch_) return;
    content_ = content;
    // Changed content replaces both children, so a pointer got from button() does not outlive it.
    // On the first call both are null and delete does nothing.
    delete pouch_;
    delete button_;
    pouch_ = new ColorPouchView(content_.lift, content_.pouchSize, std::nullopt, this);
    button_ = new PrimaryButton(QString::fromStdString(content_.button), std::nullopt, false, false,
                                [this] {
                                    // Read at the press and not when the button is made, so a
                                    // button that was kept runs the current action.
                                    if (action_) action_();
                                },
                                this);
    pouch_->show();
    button_->show();
    // The view's own size may not have changed, so no resize event would come to place the new
    // children.
    resizeEvent(nullptr);
    update();
}

PanelStateView::Boxes PanelStateView::layoutBoxes() const {
    Boxes b;
    const double width = std::max(0.0, this->width() - 2 * content_.sidePadding);
    const double s = content_.spacing;
    const QSizeF buttonSize = button_ ? QSizeF(button_->sizeHint()) : QSizeF();
    const QMargins room = PrimaryButton::shadowRoom();
    // The button's size hint includes room for its shadow. Only the part without it counts in the
    // stack, or the gap above the button would look too large.
    const double buttonH = buttonSize.height() - room.top() - room.bottom();
    const double titleH = content_.title.empty()
                              ? 0
                              : QFontMetricsF(themeFont(13, FontWeight::semibold)).height();
    const double bodyH = QFontMetricsF(themeFont(content_.bodySize))
                             .boundingRect(QRectF(0, 0, width, 1000), kTextFlags, QString::fromStdString(content_.body))
                             .height();
    // With no title, pouch 44, spacing 12, gap 2, a body 30 high and a button 28 high, the total
    // is 128. In a height of 300 the stack starts at 86 and the button ends at 214, leaving 86
    // below.
    double total = content_.pouchSize + s + bodyH + s + content_.buttonGap + buttonH;
    if (titleH > 0) total += titleH + s;
    double y = (height() - total) / 2;
    const double cx = this->width() / 2.0;
    b.pouch = QRectF(cx - content_.pouchSize / 2, y, content_.pouchSize, content_.pouchSize);
    y += content_.pouchSize + s;
    if (titleH > 0) {
        b.title = QRectF(content_.sidePadding, y, width, titleH);
        y += titleH + s;
    }
    b.body = QRectF(content_.sidePadding, y, width, bodyH);
    y += bodyH + s + content_.buttonGap;
    // Moved up by the shadow room so that the visible button, not its shadow, starts at y.
    b.button = QRectF(cx - buttonSize.width() / 2, y - room.top(), buttonSize.width(), buttonSize.height());
    return b;
}

void PanelStateView::resizeEvent(QResizeEvent*) {
    // A resize can arrive before the first setContent, when there are no children to place.
    if (!pouch_) return;
    const Boxes b = layoutBoxes();
    pouch_->setGeometry(b.pouch.toRect());
    button_->setGeometry(QRect(static_cast<int>(std::round(b.button.left())), static_cast<int>(std::round(b.button.top())),
                               static_cast<int>(b.button.width()), static_cast<int>(b.button.height())));
}

void PanelStateView::paintEvent(QPaintEvent*) {
    const Palette p = ThemeScope::of(this).palette;
    const Boxes b = layoutBoxes();
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    if (!content_.title.empty()) {
        painter.setFont(themeFont(13, FontWeight::semibold));
        painter.setPen(toQColor(p.ink));
        painter.drawText(b.title, Qt::AlignHCenter | Qt::AlignVCenter, QString::fromStdString(content_.title));
    }
    painter.setFont(themeFont(content_.bodySize));
    painter.setPen(toQColor(content_.bodyInk2 ? p.ink2 : p.muted));
    painter.drawText(b.body, kTextFlags, QString::fromStdString(content_.body));
}

}  // namespace morvane
