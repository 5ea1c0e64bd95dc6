// The panel's footer; see PanelFooter.h.

#include "PouchUI/Qt/ListPanel/PanelFooter.h"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

#include "PouchUI/Core/ListPanel/PanelLayout.h"
#include "PouchUI/Core/Words/Words.h"
#include "PouchUI/Qt/Design/Shapes.h"
#include "PouchUI/Qt/Design/SymbolPainter.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane {
namespace {

constexpr double kButtonW = 26;
constexpr double kButtonH = 28;
constexpr double kRise = PanelFooter::rise;

// One footer button: its symbol, and over its top the shortcut badge while
// the footer says so. The whole frame takes the click.
class FooterButton final : public QAbstractButton {
public:
    FooterButton(const char* symbol, QString badge, QWidget* parent)
        : QAbstractButton(parent), symbol_(symbol), badge_(std::move(badge)) {
        setAttribute(Qt::WA_TranslucentBackground);
        setFocusPolicy(Qt::NoFocus);
        setFixedSize(static_cast<int>(kButtonW), static_cast<int>(kButtonH));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        const Palette p = ThemeScope::of(this).palette;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        paintSymbol(painter, symbol_, QRectF(rect()).center(), 13, toQColor(p.ink2));
    }

public:
    const QString& badge() const { return badge_; }

private:
    const char* symbol_;
    QString badge_;
};

}  // namespace

// The badges stand 9 points above their buttons, centred on them; the
// Linux key names are wider than the buttons, so a badge that would run
// into its right-hand neighbour (or the panel's edge) moves left.
void PanelFooter::paintBadges(QPainter& painter, const Palette& p) const {
    const QFont f = themeFont(9, FontWeight::bold);
    const QFontMetricsF fm(f);
    std::array<QRectF, 3> rects;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto* b = static_cast<const FooterButton*>(buttons_[i]);
        const double w = fm.horizontalAdvance(b->badge()) + 6;
        rects[i] = QRectF(b->x() + (b->width() - w) / 2, b->y() - 9, w, fm.height() + 1);
    }
    double limit = width() - 2;
    for (std::size_t i = 3; i-- > 0;) {
        if (rects[i].right() > limit) rects[i].moveRight(limit);
        limit = rects[i].left() - 2;
    }
    painter.setFont(f);
    for (std::size_t i = 0; i < 3; ++i) {
        const QRectF& r = rects[i];
        painter.fillPath(squirclePath(r, 4), toQColor(p.solid));
        strokeInside(painter, r, 4, toQColor(p.line2), 0.5);
        painter.setPen(toQColor(p.ink));
        painter.drawText(r, Qt::AlignCenter, static_cast<const FooterButton*>(buttons_[i])->badge());
    }
}

PanelFooter::PanelFooter(const PanelModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setAttribute(Qt::WA_TranslucentBackground);
    buttons_[0] = new FooterButton("plus", "Ctrl+N", this);
    buttons_[1] = new FooterButton("sidebar.left", "Ctrl+O", this);
    buttons_[2] = new FooterButton("ellipsis", "Ctrl+L", this);
    connect(buttons_[0], &QAbstractButton::clicked, this, [this] { hooks_.tuckIn(); });
    connect(buttons_[1], &QAbstractButton::clicked, this, [this] { hooks_.showWindow(); });
    connect(buttons_[2], &QAbstractButton::clicked, this, [this] { hooks_.menu(); });
    sync();
}

void PanelFooter::sync() {
    const Words words(model_.language());
    const WordKey keys[3] = {WordKey::panelTuckInTip, WordKey::panelShowInMorvaneTip, WordKey::panelMore};
    for (std::size_t i = 0; i < 3; ++i) {
        const QString tip = QString::fromStdString(words.t(keys[i]));
        buttons_[i]->setToolTip(tip);
        buttons_[i]->setAccessibleName(tip);
    }
    update();
}

void PanelFooter::resizeEvent(QResizeEvent*) {
    double x = width() - 8 - 3 * kButtonW;
    for (QAbstractButton* b : buttons_) {
        b->move(static_cast<int>(x), static_cast<int>(kRise + (height() - kRise - kButtonH) / 2));
        x += kButtonW;
    }
}

void PanelFooter::paintEvent(QPaintEvent*) {
    const Palette p = ThemeScope::of(this).palette;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    const FooterLine line = model_.footerLine();
    double x = 20;
    const double mid = kRise + (height() - kRise) / 2.0;
    if (line.symbol) {
        const double size = *line.symbol == "circle.fill" ? 6 : 10;
        const double side = size * 1.25;
        paintSymbol(painter, *line.symbol, QPointF(x + side / 2, mid), size,
                    toQColor(model_.footerAmber() ? p.needs : p.ink2));
        x += side + 3 + 2;
    }
    const double right = width() - 8 - 3 * kButtonW - 4;
    const double room = std::max(0.0, right - x);
    const QString text = QString::fromStdString(line.text);
    QFont f = themeFont(11);
    for (double scale = 1.0; scale >= 0.85 - 1e-9; scale -= 0.01) {
        f = themeFont(11 * scale);
        if (QFontMetricsF(f).horizontalAdvance(text) <= room) break;
    }
    painter.setFont(f);
    painter.setPen(toQColor(p.muted));
    const QRectF box(x, kRise, room, height() - kRise);
    const QFontMetricsF metrics(f);
    // A line too long even at the smallest size breaks between words into
    // two lines when they fit the footer; only then is it cut.
    const int wrapped = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap;
    if (metrics.horizontalAdvance(text) > room && metrics.boundingRect(box, wrapped, text).height() <= box.height()) {
        painter.drawText(box, wrapped, text);
    } else {
        painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(text, Qt::ElideRight, room));
    }
    painter.fillRect(QRectF(0, kRise, width(), 0.5), toQColor(p.line));
    if (model_.cmdHeld()) paintBadges(painter, p);
}

}  // namespace morvane
