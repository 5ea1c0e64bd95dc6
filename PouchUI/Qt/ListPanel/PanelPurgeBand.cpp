// The purge band; see PanelPurgeBand.h. The seal and the surface are the
// shared notice look in the needs tone.

#include "PouchUI/Qt/ListPanel/PanelPurgeBand.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "PouchUI/Core/ListPanel/PanelLayout.h"
#include "PouchUI/Core/Words/Words.h"
#include "PouchUI/Qt/Design/Buttons.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/Notices/NoticeLook.h"

namespace morvane {
namespace {

constexpr double kBandPad = 10;
constexpr double kTextX = kBandPad + PanelLayout::purgeSeal + 10;
constexpr double kBandWidth = 344;
constexpr double kBandHeight = 120;

// The title's font: 12.5 semibold, shrunk down to 0.85 of that to fit.
QFont titleFont(const QString& text, double width) {
    for (double scale = 1.0; scale >= 0.85 - 1e-9; scale -= 0.01) {
        const QFont f = themeFont(12.5 * scale, FontWeight::semibold);
        if (QFontMetricsF(f).horizontalAdvance(text) <= width) return f;
    }
    return themeFont(12.5 * 0.85, FontWeight::semibold);
}

struct PurgeBandLines {
    QString title, names, body;
    QFont titleFont;
    double titleH, namesH, bodyH;
};

PurgeBandLines lines(const PanelModel& model, double width) {
    const Words words(model.language());
    PurgeBandLines l;
    // The title shrinks to its smallest size first; what still does not
    // fit is taken from the computer's name, never from the words after it.
    const CutText title = model.purgeTitle().value_or(CutText());
    l.titleFont = titleFont(QString::fromStdString(title.whole()), width);
    l.title = QString::fromStdString(title.fitted(width, lineMeasure(l.titleFont)));
    l.names = QString::fromStdString(model.purgeNames().value_or(""));
    l.body = QString::fromStdString(words.t(WordKey::panelPurgeBody));
    l.titleH = QFontMetricsF(l.titleFont).height();
    l.namesH = l.names.isEmpty() ? 0 : QFontMetricsF(themeFont(11.5)).height();
    const QFontMetricsF bm(themeFont(11.5));
    const double full = bm.boundingRect(QRectF(0, 0, width, 1000), Qt::TextWordWrap, l.body).height();
    l.bodyH = std::min(full, 2 * bm.lineSpacing());
    return l;
}

}  // namespace

PanelPurgeBand::PanelPurgeBand(const PanelModel& model, QWidget* parent)
    : QWidget(parent), model_(model), language_(model.language()) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(static_cast<int>(kBandWidth), static_cast<int>(PanelLayout::purgeBand));
    sync();
}

double PanelPurgeBand::textBottom() const {
    const PurgeBandLines l = lines(model_, kBandWidth - kTextX - kBandPad);
    return kBandPad + l.titleH + (l.namesH > 0 ? 3 + l.namesH : 0) + 3 + l.bodyH;
}

void PanelPurgeBand::sync() {
    const Words words(model_.language());
    const Palette palette = ThemeScope::of(this).palette;
    if (!keep_ || language_ != model_.language() || dark_ != palette.isDark) {
        dark_ = palette.isDark;
        delete keep_;
        delete delete_;
        language_ = model_.language();
        keep_ = new SecondaryButton(QString::fromStdString(words.t(WordKey::panelPurgeKeep)), std::nullopt, std::nullopt,
                                    [this] { hooks_.purges(false); }, this);
        delete_ = new SecondaryButton(QString::fromStdString(words.t(WordKey::panelPurgeDelete)), std::nullopt,
                                      palette.red, [this] { hooks_.purges(true); }, this);
        keep_->show();
        delete_->show();
    }
    const double top = textBottom() + 3 + 4;
    keep_->resize(keep_->sizeHint());
    delete_->resize(delete_->sizeHint());
    keep_->move(static_cast<int>(kTextX), static_cast<int>(std::round(top)));
    delete_->move(static_cast<int>(kTextX) + keep_->width() + 8, static_cast<int>(std::round(top)));
    setAccessibleName(QString::fromStdString(model_.purgeTitle().value_or(CutText()).whole()));
    update();
}

void PanelPurgeBand::setIncreasedContrast(bool on) {
    if (increasedContrast_ == on) return;
    increasedContrast_ = on;
    update();
}

void PanelPurgeBand::paintEvent(QPaintEvent*) {
    const ThemeEnvironment env = ThemeScope::of(this);
    const Palette& p = env.palette;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    const NoticeAccess access{increasedContrast_, false};
    // The seal's centre: (21, 22), one below the padding.
    const QPointF centre(kBandPad + PanelLayout::purgeSeal / 2, kBandPad + 1 + PanelLayout::purgeSeal / 2);
    paintNoticeSurface(painter, QRectF(0, 0, kBandWidth, kBandHeight),
                       noticeSurfacePlan(NoticeTone::needs, p, env.surfaceMode, access, 10, centre.x(), centre.y(),
                                         p.surface, kBandWidth, kBandHeight));
    paintNoticeSeal(painter, centre, "exclamationmark.icloud",
                    noticeSealPlan(NoticeTone::needs, p, access, PanelLayout::purgeSeal, 12));

    const double width = kBandWidth - kTextX - kBandPad;
    const PurgeBandLines l = lines(model_, width);
    double y = kBandPad;
    const QFont tf = l.titleFont;
    painter.setFont(tf);
    painter.setPen(toQColor(p.ink));
    painter.drawText(QRectF(kTextX, y, width, l.titleH), Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(tf).elidedText(l.title, Qt::ElideRight, width));
    y += l.titleH;
    if (!l.names.isEmpty()) {
        y += 3;
        painter.setFont(themeFont(11.5));
        painter.setPen(toQColor(p.ink2));
        painter.drawText(QRectF(kTextX, y, width, l.namesH), Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(themeFont(11.5)).elidedText(l.names, Qt::ElideRight, width));
        y += l.namesH;
    }
    y += 3;
    painter.setFont(themeFont(11.5));
    painter.setPen(toQColor(p.muted));
    painter.drawText(QRectF(kTextX, y, width, l.bodyH), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, l.body);
}

}  // namespace morvane
