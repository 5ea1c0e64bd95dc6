// The list panel's view; see PanelView.h.

#include "PouchUI/Qt/ListPanel/PanelView.h"

#include <QFontMetricsF>

#include <cmath>

#include "PouchUI/Core/ListPanel/PanelLayout.h"
#include "PouchUI/Core/Words/Words.h"
#include "PouchUI/Qt/Design/Segmented.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/ListPanel/PanelActionMenu.h"
#include "PouchUI/Qt/ListPanel/PanelFooter.h"
#include "PouchUI/Qt/ListPanel/PanelListView.h"
#include "PouchUI/Qt/ListPanel/PanelPurgeBand.h"
#include "PouchUI/Qt/ListPanel/PanelSearchBar.h"
#include "PouchUI/Qt/ListPanel/PanelStates.h"

namespace morvane {
namespace {

constexpr int kStripRoom = 4;  // the strip keeps this around its track

QRect rectOf(double x, double y, double w, double h) {
    return QRect(static_cast<int>(std::round(x)), static_cast<int>(std::round(y)), static_cast<int>(std::round(w)),
                 static_cast<int>(std::round(h)));
}

}  // namespace

// The pieces are siblings inside content_, and later siblings lie on top, so menu_ is made last.
// The strip waits for the body because rebuildStrip stacks it under the menu.
PanelView::PanelView(const PanelModel& model, QWidget* parent)
    : FloatingSurface(PanelLayout::radius, parent),
      model_(model),
      content_(new QWidget(this)),
      search_(new PanelSearchBar(model, content_)),
      strip_(nullptr),
      band_(new PanelPurgeBand(model, content_)),
      list_(new PanelListView(model, content_)),
      state_(new PanelStateView(content_)),
      footer_(new PanelFooter(model, content_)),
      menu_(new PanelActionMenu(model, content_)) {
    content_->setAttribute(Qt::WA_TranslucentBackground);
    list_->setOnScroll([this] {
        // The menu follows its row as the list scrolls. isVisibleTo asks about the list's own
        // state, so this also works while the panel itself is not yet on the screen.
        if (list_->isVisibleTo(this)) menu_->sync(list_->scrollOffset());
    });
    // Has to come before sync, which uses strip_ without checking for null.
    rebuildStrip(model_.tabs());
    sync();
}

// The strip takes its pills when it is made: new pills make a new strip.
void PanelView::rebuildStrip(const std::vector<StripItem>& items) {
    // Kept so that layoutPieces can tell when the model's pills differ from the ones the strip was
    // made with.
    stripItems_ = items;
    delete strip_;
    strip_ = new CategoryStrip(items, model_.tab(), content_);
    // A new child goes on top of its siblings, so without this a rebuilt strip would cover the
    // action menu.
    strip_->stackUnder(menu_);
    strip_->setFill(true);
    strip_->setFocused(false);
    // Reads hooks_ at the click, which is why setHooks has nothing to hand to the strip.
    strip_->setOnSelect([this](const StripItem& item) { hooks_.tab(item.id); });
    strip_->setTexts(
        [this](const StripItem& item) {
            const Words words(model_.language());
            // The eighth pill's tip names Ctrl+8; from the ninth on the key is left empty.
            const std::string key = item.number <= 8 ? "Ctrl+" + std::to_string(item.number) : std::string();
            return QString::fromStdString(words.t(WordKey::panelTabTip, {{"category", item.label}, {"key", key}}));
        },
        nullptr);
    strip_->show();
}

void PanelView::setHooks(PanelHooks hooks) {
    hooks_ = hooks;
    band_->setHooks(hooks);
    list_->setHooks(hooks);
    footer_->setHooks(hooks);
    menu_->setHooks(hooks);
    sync();
}

void PanelView::setSearchField(QWidget* field) {
    search_->setField(field);
    sync();
}

void PanelView::setIncreasedContrast(bool on) {
    list_->setIncreasedContrast(on);
    strip_->setIncreasedContrast(on);
    band_->setIncreasedContrast(on);
}

QSize PanelView::sizeHint() const {
    const QMargins room = shadowRoom();
    // The window is larger than the panel by the shadow's room: with 20 on each side, a panel 360
    // by 500 asks for 400 by 540.
    return QSize(static_cast<int>(PanelLayout::width) + room.left() + room.right(),
                 static_cast<int>(std::round(model_.height())) + room.top() + room.bottom());
}

void PanelView::resizeEvent(QResizeEvent*) { layoutPieces(); }

void PanelView::sync() {
    refreshRoom();
    if (size() != sizeHint()) resize(sizeHint());
    // Called even after a resize: the size often stays the same while the model changed, and Qt
    // holds back a hidden widget's resize event until it is shown.
    layoutPieces();
}

void PanelView::layoutPieces() {
    const QRectF shape = shapeRect();
    // From here on coordinates start at the panel's own corner, without the shadow's room.
    content_->setGeometry(shape.toRect());
    const double h = model_.height();
    const double footerTop = h - PanelLayout::footer;
    const Words words(model_.language());
    const std::optional<std::string> setup = words.setup(model_.pouch().setup);
    const bool purge = model_.pausedPurge().has_value();
    const bool items = !model_.items().empty();

    // The footer starts higher by rise and is taller by the same amount, so its bottom still meets
    // the panel's.
    footer_->setGeometry(rectOf(0, footerTop - PanelFooter::rise, PanelLayout::width, PanelLayout::footer + PanelFooter::rise));
    footer_->sync();

    // Set-up wins over everything, then items, then the empty state. The state view serves both
    // cases without a list, while the purge band can stand above the list or the empty state.
    const bool list = !setup && items;
    search_->setVisible(list);
    strip_->setVisible(list);
    list_->setVisible(list);
    band_->setVisible(!setup && purge);
    state_->setVisible(!list);

    if (setup) {
        const PouchSetup stage = model_.pouch().setup;
        PanelStateView::Content c;
        c.pouchSize = 44;
        c.lift = (stage == PouchSetup::waitingForICloud || stage == PouchSetup::joining) ? 1 : 0;
        c.body = *setup;
        c.bodySize = 12.5;
        c.button = words.t(WordKey::openMorvane);
        c.spacing = 12;
        c.sidePadding = 36;
        c.buttonGap = 2;
        state_->setContent(c, [this] { hooks_.showWindow(); });
        state_->setGeometry(rectOf(0, 0, PanelLayout::width, footerTop));
    } else if (items) {
        // Moved out and enlarged by the ring's room, so the bar itself, not its ring, lines up
        // with the padding.
        search_->setGeometry(rectOf(PanelLayout::pad - PanelSearchBar::ringRoom, PanelLayout::pad - PanelSearchBar::ringRoom,
                                    PanelLayout::stripRoom + 2 * PanelSearchBar::ringRoom,
                                    PanelLayout::search + 2 * PanelSearchBar::ringRoom));
        search_->sync();
        const std::vector<StripItem> tabs = model_.tabs();
        const QFont label = themeFont(FontSpec{Strip::labelSize, FontWeight::semibold});
        // The layout gets its text widths through this callback, measured in the strip's semibold
        // label font and rounded up to whole points.
        const auto segments = PanelLayout::strip(tabs, model_.tab(), PanelLayout::stripRoom, [&](std::string_view text) {
            return std::ceil(QFontMetricsF(label).horizontalAdvance(QString::fromUtf8(text.data(), static_cast<int>(text.size()))));
        });
        // Has to precede the setters below, which would otherwise go to a strip about to be
        // deleted.
        if (tabs != stripItems_) rebuildStrip(tabs);
        strip_->setSegment(segments.segment);
        strip_->setGap(segments.gap);
        strip_->setSelected(model_.tab());
        strip_->setShowNumbers(model_.cmdHeld());
        const double stripTop = PanelLayout::pad + PanelLayout::search + PanelLayout::gap;
        strip_->setGeometry(rectOf(PanelLayout::pad - kStripRoom, stripTop - kStripRoom, PanelLayout::stripRoom + 2 * kStripRoom,
                                   PanelLayout::stripTrack + 2 * kStripRoom));
        double top = PanelLayout::top;
        if (purge) {
            band_->setGeometry(rectOf(PanelLayout::pad, top, 344, PanelLayout::purgeBand));
            band_->sync();
            top += PanelLayout::purgeBand;
        }
        // The list takes what is left between the band, or the strip, and the footer; a very low
        // panel gives it 0 and not a negative height.
        list_->setGeometry(rectOf(0, top, PanelLayout::width, std::max(0.0, footerTop - top)));
        list_->modelChanged();
    } else {
        double top = 0;
        if (purge) {
            // With no search bar or strip above it, the band sits 8 points from the top, and the
            // empty state centres itself in the space beneath.
            band_->setGeometry(rectOf(PanelLayout::pad, 8, 344, PanelLayout::purgeBand));
            band_->sync();
            top = 8 + PanelLayout::purgeBand;
        }
        PanelStateView::Content c;
        c.pouchSize = 48;
        c.lift = 1;
        c.title = words.t(WordKey::panelEmpty);
        c.body = model_.emptyBody();
        c.bodySize = 12;
        c.button = words.t(WordKey::panelTuckSomething);
        c.spacing = 10;
        c.sidePadding = 32;
        c.buttonGap = 4;
        state_->setContent(c, [this] { hooks_.tuckIn(); });
        state_->setGeometry(rectOf(0, top, PanelLayout::width, std::max(0.0, footerTop - top)));
    }
    // Comes last because the list's offset may change with its new size and rows. Without a list
    // there is nothing scrolled, so the offset is 0.
    menu_->sync(list ? list_->scrollOffset() : 0);
    update();
}

}  // namespace morvane
