/*
 * Turns a planned shot into PNG bytes by looking up its state, building a scene widget and
 * rendering that. Every family but the single glyph goes through png, which puts the theme on a
 * root widget, calls the shot's maker under it, pads the result and renders the root; the glyph
 * family encodes a ready preview image instead. Card and panel scenes own their model beside the
 * view that reads it, while sheets and notices are built without a parent, then parented and sized
 * by placed. An unknown state or an empty image ends as nullopt.
 */
#include "PouchUI/Qt/Snapshots/SnapshotScenes.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <memory>

#include "PouchUI/Core/Snapshots/CardStates.h"
#include "PouchUI/Core/Snapshots/PanelStates.h"
#include "PouchUI/Core/Snapshots/SheetStates.h"
#include "PouchUI/Qt/Card/CardView.h"
#include "PouchUI/Qt/Design/FloatingSurface.h"
#include "PouchUI/Qt/Design/MenuBarStrip.h"
#include "PouchUI/Qt/Design/Snapshot.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/ListPanel/PanelView.h"
#include "PouchUI/Qt/Notices/NoticeViews.h"
#include "PouchUI/Qt/Sheets/SheetViews.h"
#include "PouchUI/Qt/Status/MenuGlyph.h"

namespace morvane::Snapshots {
namespace {

// The order is top, leading, bottom, trailing: a 300 by 80 view padded with floating sits at (40,
// 36) in a root of 380 by 168.
constexpr Insets floating{36, 40, 52, 40};
constexpr Insets panelPad{0, 0, 56, 0};
constexpr Insets sheetPad{20, 20, 20, 20};
constexpr double panelFrame = 520;

// The small allowance keeps floating-point noise from adding a pixel: 14.0000000001 gives 14,
// while 14.2 still gives 15.
int ceilInt(double v) { return static_cast<int>(std::ceil(v - 1e-9)); }

// A view keeps its own size only if both sides are positive and it was explicitly resized;
// otherwise the size hint is used, since a widget nobody has sized still reports Qt's default
// dimensions.
QSize viewSize(QWidget* view) {
    QSize size = view->size();
    const QSize hint = view->sizeHint();
    if (size.width() <= 0 || size.height() <= 0 || view->testAttribute(Qt::WA_Resized) == false) size = hint;
    return size;
}

// The panel under the tray strip, as the tray shows it: the strip with the
// resting glyph, highlighted as opened, and the panel hanging from it, 6
// below and 64 in from the right, all in a 520-point frame.
class PanelScene : public QWidget {
public:
    PanelScene(std::unique_ptr<PanelModel> model, QWidget* parent) : QWidget(parent), model_(std::move(model)) {
        const GlyphState glyph = PanelStates::restingGlyph(*model_);
        strip_ = new MenuBarStrip(glyph == GlyphState::attention(), true, this);
        // The state is captured by value because the painter runs later, at paint time, when the
        // constructor's local is gone.
        strip_->setGlyphPainter([glyph](QPainter& painter, const QRectF& box, const QColor& ink) {
            // The glyph is made at the target's own pixel density, rounded to a whole scale of at
            // least 1, so at 1x and 2x it is drawn without resampling.
            const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 2.0;
            const QImage image = menuGlyphImage(glyph, static_cast<int>(std::lround(std::max(1.0, dpr))), ink);
            painter.drawImage(box.topLeft(), image);
        });
        panel_ = new PanelView(*model_, this);
        panel_->setHooks(PanelHooks{});
        panel_->sync();
        const QSize s = strip_->sizeHint();
        const QSize p = viewSize(panel_);
        // The strip ends at right and the panel 64 short of it, and their joint width is centred
        // in the frame. With a 200-wide strip and a 360-wide panel, content is 424, width 520 and
        // right 472, so the strip starts at 272 and the panel at 48.
        const int content = std::max(s.width(), p.width() + 64);
        const int width = std::max(static_cast<int>(panelFrame), content);
        const int right = width - (width - content) / 2;
        strip_->setGeometry(right - s.width(), 0, s.width(), s.height());
        panel_->setGeometry(right - 64 - p.width(), s.height() + 6, p.width(), p.height());
        resize(width, s.height() + 6 + p.height());
    }
    // The view goes before the model it reads.
    ~PanelScene() override { delete panel_; }

private:
    // C++ destroys members before the QWidget base deletes its children, so without the explicit
    // delete in the destructor the panel would outlive the model it refers to.
    std::unique_ptr<PanelModel> model_;
    MenuBarStrip* strip_;
    PanelView* panel_;
};

// A card view that keeps its model alive.
class CardScene : public QWidget {
public:
    CardScene(std::unique_ptr<CardModel> model, QWidget* parent) : QWidget(parent), model_(std::move(model)) {
        view_ = new CardView(*model_, CardHooks{}, this);
        view_->rebuild();
        // Measured only after rebuild, so the size is that of the filled card. The scene then
        // resizes itself to match, which is the size viewSize reports to png.
        const QSize size = viewSize(view_);
        view_->setGeometry(0, 0, size.width(), size.height());
        resize(size);
    }
    // The view stops observing the model before the model goes.
    ~CardScene() override { delete view_; }

private:
    std::unique_ptr<CardModel> model_;
    CardView* view_;
};

// Picks the view from the stem: a password model wins, then the recovery key, then a sample, where
// the reveal- prefix selects the reveal card and any other sample becomes an edit sheet. A stem
// that matches nothing gives null, which png turns into no image.
QWidget* sheetView(const std::string& stem, Language language) {
    if (auto model = SheetStates::passwordModel(stem)) {
        PasswordSheet sheet;
        sheet.model = model;
        return makePasswordView(sheet, language, SheetPlaceholders{model->typed(), std::nullopt});
    }
    if (stem == "recoverykey") {
        RecoveryKeySheet sheet;
        sheet.key = SheetStates::recoveryKey();
        sheet.shown = sheet.key;
        return makeRecoveryKeyView(sheet, language);
    }
    auto sample = SheetStates::sample(stem);
    if (!sample) return nullptr;
    if (stem.starts_with("reveal-")) {
        RevealSheet sheet;
        sheet.title = sample->head.title;
        sheet.content = std::make_shared<RevealContent>(RevealContent::from(sample->value, sample->head));
        sheet.model = std::make_shared<RevealModel>(sample->secondsLeft);
        sheet.total = 10;
        QWidget* view = makeRevealView(sheet, language);
        sample->value.wipe();
        return view;
    }
    EditSheet sheet;
    sheet.head = sample->head;
    SheetPlaceholders placeholders;
    placeholders.typed = {sample->typed};
    if (sample->noteText) placeholders.noteText = sample->value;
    QWidget* view = makeEditView(sheet, language, placeholders);
    if (!sample->noteText) sample->value.wipe();
    return view;
}

// The HUD or the toast of a stem, with buttons that do nothing.
QWidget* noticeView(const std::string& stem) {
    if (const auto hud = SheetStates::hud(stem))
        return new HUDView(HUDContent{hud->title, hud->seconds, hud->total, hud->markUsed});
    if (const auto toast = SheetStates::toast(stem))
        return new ToastView(
            ToastContent::tucked(toast->heads, toast->cleared, toast->sourceApp, Words(toast->language)));
    return nullptr;
}

// A sheet or notice view in the scene, sized to its text in the scene's environment.
QWidget* placed(QWidget* view, QWidget* parent) {
    if (!view) return nullptr;
    view->setParent(parent);
    // The explicit resize marks the view as sized, so viewSize later keeps these dimensions
    // instead of falling back to the hint.
    view->resize(sheetViewSize(view));
    return view;
}

}  // namespace

std::optional<std::string> png(const MakeView& make, const Options& options, Insets pad, bool desk) {
    std::unique_ptr<QWidget> root(desk ? new DeskBackdrop() : new QWidget());
    ThemeEnvironment environment;
    environment.language = options.language;
    environment.surfaceMode = options.surface;
    environment.isSnapshot = true;
    ThemeScope::set(root.get(), environment.withScheme(options.dark ? ColorScheme::dark : ColorScheme::light));
    QWidget* view = make(root.get());
    if (!view) return std::nullopt;
    view->setParent(root.get());
    const QSize size = viewSize(view);
    view->setGeometry(ceilInt(pad.leading), ceilInt(pad.top), size.width(), size.height());
    root->resize(ceilInt(pad.leading + size.width() + pad.trailing), ceilInt(pad.top + size.height() + pad.bottom));
    const QImage image = Snapshot::render(*root);
    if (image.isNull()) return std::nullopt;
    const QByteArray bytes = Snapshot::png(image);
    if (bytes.isEmpty()) return std::nullopt;
    // The length is passed explicitly because PNG data contains zero bytes, at which a plain C
    // string would end.
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::optional<std::string> renderShot(const Planned& shot) {
    switch (shot.family) {
    case Family::card: {
        const CardStates::Builder* build = CardStates::find(shot.state);
        if (!build) return std::nullopt;
        const Language language = shot.options.language;
        return png([&](QWidget* parent) -> QWidget* { return new CardScene((*build)(language), parent); },
                   shot.options, floating, true);
    }
    case Family::panel: {
        const PanelStates::Builder* build = PanelStates::find(shot.state);
        if (!build) return std::nullopt;
        const Language language = shot.options.language;
        return png([&](QWidget* parent) -> QWidget* { return new PanelScene((*build)(language), parent); },
                   shot.options, panelPad, true);
    }
    case Family::notice:
        return png([&](QWidget* parent) { return placed(noticeView(shot.state), parent); }, shot.options, floating,
                   true);
    case Family::sheet:
        return png([&](QWidget* parent) { return placed(sheetView(shot.state, shot.options.language), parent); },
                   shot.options, floating, true);
    case Family::glyph: {
        for (const NamedGlyph& g : glyphStates()) {
            if (g.name != shot.state) continue;
            const QImage image = menuGlyphPixelPreview(g.state, shot.options.dark);
            if (image.isNull()) return std::nullopt;
            const QByteArray bytes = Snapshot::png(image);
            if (bytes.isEmpty()) return std::nullopt;
            return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        }
        return std::nullopt;
    }
    case Family::glyphSheet:
        return png([](QWidget* parent) { return new GlyphSheet(parent); }, shot.options, sheetPad, true);
    }
    return std::nullopt;
}

// The glyph sheet's measures.
namespace {
constexpr double sheetInset = 14;
constexpr double cellGap = 10;
constexpr double tileW = 64, tileH = 40;
constexpr double labelGap = 8;
constexpr FontSpec labelFont{10, FontWeight::regular};

QColor inkFor(bool dark) { return dark ? QColor(244, 238, 241) : QColor(29, 26, 28); }
QColor barFor(bool dark) { return dark ? QColor(42, 37, 40) : QColor(236, 230, 223); }

struct Cell {
    NamedGlyph glyph;
    double width;
};

// Each cell is as wide as its name needs but no narrower than a tile: a 71.3-wide name gives 72, a
// 30-wide one 64. Both sizeHint and paintEvent use this list, so the measured and painted layouts
// agree.
std::vector<Cell> cells() {
    const QFontMetricsF metrics(themeFont(labelFont));
    std::vector<Cell> out;
    for (const NamedGlyph& g : glyphSheetFrames())
        out.push_back({g, std::max(tileW, std::ceil(metrics.horizontalAdvance(QString::fromStdString(g.name))))});
    return out;
}

double labelHeight() { return std::ceil(QFontMetricsF(themeFont(labelFont)).height()); }
}  // namespace

GlyphSheet::GlyphSheet(QWidget* parent) : QWidget(parent) { resize(sizeHint()); }

QSize GlyphSheet::sizeHint() const {
    double width = 0;
    const auto all = cells();
    for (const Cell& c : all) width += c.width;
    // A row of n cells has n - 1 gaps. The empty case is separate because size() is unsigned and 0
    // - 1 would wrap to a huge number. Three 64-wide cells give 192 + 20 + 28 = 240.
    width += cellGap * static_cast<double>(all.empty() ? 0 : all.size() - 1);
    return {ceilInt(width + 2 * sheetInset), ceilInt(tileH + labelGap + labelHeight() + 2 * sheetInset)};
}

void GlyphSheet::paintEvent(QPaintEvent*) {
    const Palette palette = ThemeScope::of(this).palette;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath ground;
    ground.addRoundedRect(QRectF(rect()), 12, 12);
    painter.fillPath(ground, toQColor(palette.float_));
    // menuGlyphImage takes a whole scale, so a fractional ratio is rounded: 1.25 gives 1 and 1.5
    // gives 2.
    const int dpr = static_cast<int>(std::lround(std::max(1.0, devicePixelRatioF())));
    const QFont font = themeFont(labelFont);
    const double label = labelHeight();
    double x = sheetInset;
    const double top = sheetInset;
    for (const Cell& c : cells()) {
        // A long name widens the cell, not the tile, which stays centred: in a 72-wide cell it
        // starts 4 in.
        const QRectF tile(x + (c.width - tileW) / 2, top, tileW, tileH);
        QPainterPath bar;
        bar.addRoundedRect(tile, 8, 8);
        painter.fillPath(bar, barFor(palette.isDark));
        const QRectF glyph(tile.center().x() - 10, tile.center().y() - 8, 20, 16);
        painter.drawImage(glyph.topLeft(), menuGlyphImage(c.glyph.state, dpr, inkFor(palette.isDark)));
        // The glyph image has a single ink, so the orange dot is added on top. Within the 20 by 16
        // glyph it spans 14.7 to 19.7 across and 0.7 to 5.7 down.
        if (c.glyph.state == GlyphState::attention()) {
            QPainterPath dot;
            dot.addEllipse(QRectF(glyph.right() - 5 - 0.3, glyph.top() + 0.7, 5, 5));
            painter.fillPath(dot, attentionOrange());
        }
        painter.setFont(font);
        painter.setPen(toQColor(palette.ink2));
        painter.drawText(QRectF(x, top + tileH + labelGap, c.width, label), Qt::AlignHCenter | Qt::AlignTop,
                         QString::fromStdString(c.glyph.name));
        x += c.width + cellGap;
    }
}

}  // namespace morvane::Snapshots
