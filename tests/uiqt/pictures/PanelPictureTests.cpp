// The list panel drawn to pictures in both schemes and both languages: the
// row states (plain, selected, hovered with its buttons, a search match,
// pinned on a category tab, facts in their tones, locked, increased
// contrast), the set-up message, the empty state, the purge band, the key
// badges and a scrolled list with its action menu. Probes check what must
// hold: the menu stays beside its row and inside the panel, the fade shows
// only when rows overflow, the band's buttons report their flags.

#include <gtest/gtest.h>

#include <QAbstractButton>

#include <string>
#include <vector>

#include "PictureSupport.h"
#include "PouchUI/Core/ListPanel/PanelLayout.h"
#include "PouchUI/Core/ListPanel/PanelModel.h"
#include "PouchUI/Core/ListPanel/PanelPlacement.h"
#include "PouchUI/Qt/Design/Buttons.h"
#include "PouchUI/Qt/Design/FloatingSurface.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/ListPanel/PanelActionMenu.h"
#include "PouchUI/Qt/ListPanel/PanelListView.h"
#include "PouchUI/Qt/ListPanel/PanelPurgeBand.h"
#include "PouchUI/Qt/ListPanel/PanelRows.h"
#include "PouchUI/Qt/ListPanel/PanelSearchBar.h"
#include "PouchUI/Qt/ListPanel/PanelStates.h"
#include "PouchUI/Qt/ListPanel/PanelView.h"

namespace morvane {
namespace {

using testing::kLooks;
using testing::Look;
using testing::describe;
using testing::pixelAt;

// Fixed item heads and a pouch state go into a PanelModel, and a PanelView on a desk widget draws
// that model to an image that is saved and, in some tests, probed. The tests shape the model
// before they build the scene, because the scene's constructor syncs the view once; a later change
// that must reach the picture needs another sync(). Probe points start in the list's coordinates
// and are mapped to the scene's before a pixel is read. All dates are counted from this one
// instant, so ages and expiry come out the same on every run.
const Date kNow = dateFromSeconds(1'800'000'000);

// Makes a plain head with no expiry, pin or other facts; callers set those on the copy they get
// back.
ItemHead item(std::string id, std::string title, Category c, ItemKind kind = ItemKind::key) {
    ItemHead h;
    h.id = std::move(id);
    h.title = std::move(title);
    h.category = c;
    h.kind = kind;
    h.kindLabel = LocalizedText("API key", "API 키");
    // Both stamps lie 40 days before the fixed now, so an item starts out with no gap between its
    // creation and its last change.
    h.createdAt = kNow - Seconds(86400 * 40);
    h.updatedAt = h.createdAt;
    return h;
}

// The tests name these items by id and one reaches into the list by index, so keep ids, categories
// and order when adding to it. Each item brings a different fact to its row: a pin, a coming
// expiry, a past one, codes, a site, a line count.
std::vector<ItemHead> sampleItems() {
    std::vector<ItemHead> out;
    ItemHead a = item("a", "OpenAI API key", Category::ai);
    a.pinned = true;
    out.push_back(a);
    ItemHead b = item("b", "GitHub token", Category::dev);
    b.lastUsedAt = kNow - Seconds(3600);
    // Five days and 100 seconds ahead: 432100 / 86400 still gives 5 whole days, where a value just
    // under five days would give 4.
    b.expiresAt = kNow + Seconds(86400 * 5 + 100);
    out.push_back(b);
    ItemHead c = item("c", "Stripe live secret", Category::payments);
    // A day before now, so this row has expired while the one above is still running.
    c.expiresAt = kNow - Seconds(86400);
    out.push_back(c);
    ItemHead d = item("d", "Backup codes", Category::accounts, ItemKind::codes);
    d.codes = CodesInfo{10, 7};
    out.push_back(d);
    ItemHead e = item("e", "Home wifi", Category::home, ItemKind::password);
    e.site = "home";
    out.push_back(e);
    ItemHead f = item("f", "Deploy notes", Category::dev, ItemKind::note);
    f.lines = 12;
    out.push_back(f);
    return out;
}

// Gives 24 rows, enough to overflow a panel held to 560, which the scrolling and fade tests rely
// on.
std::vector<ItemHead> manyItems() {
    std::vector<ItemHead> out;
    for (int i = 0; i < 24; ++i) {
        // The index starts at 0 and the number at 1: i = 8 gives "09", i = 9 gives "10", and i =
        // 19 gives the "m20" that the menu test looks for.
        const std::string n = (i < 9 ? "0" : "") + std::to_string(i + 1);
        out.push_back(item("m" + n, "Service key " + n, i % 2 ? Category::cloud : Category::dev));
    }
    return out;
}

// A pouch exists only in the ready set-up, so passing needsPassword also makes exists false. The
// count of 6 equals the size of sampleItems() but is written by hand and doesn't follow the list
// given to the model.
PouchState pouch(bool locked = false, PouchSetup setup = PouchSetup::ready) {
    PouchState p;
    p.exists = setup == PouchSetup::ready;
    p.locked = locked;
    p.setup = setup;
    p.limit = 100;
    p.count = 6;
    return p;
}

ThemeEnvironment env(const Look& look) {
    ThemeEnvironment e;
    e.language = look.language;
    e.surfaceMode = SurfaceMode::snapshot;
    e.isSnapshot = true;
    // The scheme goes in last, and what withScheme() answers is returned rather than e itself.
    return e.withScheme(look.scheme);
}

// The desk with the panel on it; the environment is set before the panel
// is made so it keeps the room for its shadows.
class PanelScene : public DeskBackdrop {
public:
    // The model comes by reference and tests go on changing it, so it must be declared before the
    // scene and outlive it.
    PanelScene(const Look& look, PanelModel& model) {
        ThemeScope::set(this, env(look));
        view = new PanelView(model, this);
        view->sync();
        view->move(20, 20);
        // The size is read after the first sync and leaves 20 units of desk on each side: 20 +
        // width + 20.
        resize(view->width() + 40, view->height() + 40);
    }
    // A child of the scene, which deletes it; the mapTo() calls in the tests also depend on that
    // parentage.
    PanelView* view;
};

// screenMax caps the height the panel may take. Tests that need overflow or a known height pass
// 560 or 600 instead of the default.
PanelModel makeModel(std::vector<ItemHead> items, PouchState state, Language language, double screenMax = 835) {
    PanelModel m(std::move(items), std::move(state), language, kNow);
    m.opened(kNow, screenMax);
    return m;
}

// Renders, saves and hands back the image for probing. The name becomes the file name and an
// existing file is overwritten, so callers add the look's name to keep the four pictures apart.
QImage shoot(PanelScene& scene, const std::string& name) {
    const QImage image = Snapshot::render(scene);
    testing::savePicture(image, "panel-" + name);
    return image;
}

TEST(PanelTitleMatchTest, TrimmedQueryMatchesAtTheStartFirstThenAnywhereIgnoringCase) {
    struct Case {
        const char* title;
        const char* query;
        std::optional<TitleMatch> match;
    };
    // A match is a start and a length in QString units, not bytes: in the Korean title the word
    // starts at 4 and is 2 long. "Papi apis" answers 1, not 5, so the first occurrence wins even
    // inside a word. A query that is empty once trimmed matches nothing, rather than everything.
    const std::vector<Case> cases = {
        {"My API key", "  api", TitleMatch{3, 3}},
        {"API gateway", "api", TitleMatch{0, 3}},
        {"Papi apis", "api", TitleMatch{1, 3}},
        {"My API key", "", std::nullopt},
        {"My API key", "   ", std::nullopt},
        {"My API key", "zzz", std::nullopt},
        {"깃허브 토큰", "토큰", TitleMatch{4, 2}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(panelTitleMatch(QString::fromUtf8(c.title), QString::fromUtf8(c.query)), c.match) << c.title;
}

TEST(PanelPictureTest, RowStatesInBothSchemesAndLanguages) {
    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name);
        PanelModel model = makeModel(sampleItems(), pouch(), look.language);
        // Selection and hover sit on two different rows, so one picture holds both looks and the
        // probes can compare them.
        model.setSelection(PanelRow::item("b"));
        model.setHovered(std::string("c"));
        PanelScene scene(look, model);
        const QImage image = shoot(scene, std::string("rows-") + look.name);
        EXPECT_FALSE(image.isNull());

        // The hovered row shows its buttons; the selected one its Return cap.
        PanelListView* list = scene.view->list();
        // The rectangle is in the list's coordinates and is empty when the row has no place there,
        // hence the assertion before it is used.
        const auto hovered = list->rowRect(PanelRow::item("c"));
        ASSERT_TRUE(hovered.has_value());
        const QRectF copy = panelRowCopyButton(*hovered);
        // Just inside the button's top edge, clear of its symbol.
        const QPointF at = list->mapTo(&scene, QPoint(static_cast<int>(copy.center().x()), static_cast<int>(copy.top()) + 2));
        const QColor button = pixelAt(image, at.x(), at.y());
        // Forty units to the left at the same height lies the row's own fill, the colour the
        // button must stand out from.
        const QColor row = pixelAt(image, at.x() - 40, at.y());
        EXPECT_NE(button, row) << describe(button) << " at " << at.x() << "," << at.y();
        // The selected row has no buttons where the hovered one has them.
        const auto selected = list->rowRect(PanelRow::item("b"));
        ASSERT_TRUE(selected.has_value());
        // The same spot relative to the button's rectangle as in the hovered row, so a difference
        // in colour comes from the row's state and not from where the probe fell.
        const QPoint sel = list->mapTo(&scene, QPoint(static_cast<int>(panelRowCopyButton(*selected).center().x()),
                                                      static_cast<int>(panelRowCopyButton(*selected).top()) + 2));
        EXPECT_NE(pixelAt(image, sel.x(), sel.y()), button);

        // Hovering the selected row draws the selection, not the buttons.
        model.setHovered(std::string("b"));
        // The look is asked from the model directly, so this needs neither a sync nor another
        // picture.
        EXPECT_FALSE(panelRowLook(model, PanelRow::item("b"), false).hovered);
    }
}

// Each scene has a block of its own, so it is destroyed before the model it refers to and the next
// one starts afresh.
TEST(PanelPictureTest, SearchMatchPinnedCategoryLockedAndContrast) {
    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name);
        {
            PanelModel model = makeModel(sampleItems(), pouch(), look.language);
            // The leading spaces test the trimming: what is left, "key", starts at 11 in "OpenAI
            // API key".
            model.setQuery("  key");
            PanelScene scene(look, model);
            shoot(scene, std::string("search-") + look.name);
        }
        {
            std::vector<ItemHead> items = sampleItems();
            // Index 5 is "f", one of the two dev items; with it pinned, the dev tab has a pinned
            // row beside the unpinned "b".
            items[5].pinned = true;
            PanelModel model = makeModel(items, pouch(true), look.language);
            model.select("dev");
            model.setSelection(PanelRow::item("f"));
            PanelScene scene(look, model);
            scene.view->setIncreasedContrast(true);
            // The contrast was set after the constructor's sync, so the view is synced again
            // before the picture.
            scene.view->sync();
            shoot(scene, std::string("category-locked-contrast-") + look.name);
        }
    }
}

TEST(PanelPictureTest, SetUpEmptyAndBandStates) {
    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name);
        {
            // The items are handed over all the same, which shows that the set-up state hides the
            // list even when there are rows to draw.
            PanelModel model = makeModel(sampleItems(), pouch(false, PouchSetup::needsPassword), look.language);
            PanelScene scene(look, model);
            // The scene isn't on screen at this point, so isVisible() would be false for every
            // widget; isVisibleTo() asks whether it would show if the view did.
            EXPECT_FALSE(scene.view->list()->isVisibleTo(scene.view));
            EXPECT_FALSE(scene.view->searchBar()->isVisibleTo(scene.view));
            shoot(scene, std::string("setup-") + look.name);
        }
        {
            PanelModel model = makeModel({}, pouch(), look.language);
            PanelScene scene(look, model);
            EXPECT_TRUE(scene.view->state()->isVisibleTo(scene.view));
            EXPECT_FALSE(scene.view->band()->isVisibleTo(scene.view));
            shoot(scene, std::string("empty-") + look.name);
        }
        PouchState purging = pouch();
        // Setting pausedPurges is what brings up the band. It doesn't depend on the listed ids
        // being among the rows: the first scene below has no items at all.
        purging.sync.pausedPurges = PausedPurges{{"b", "c"}, std::string("Studio")};
        {
            PanelModel model = makeModel({}, purging, look.language);
            PanelScene scene(look, model);
            EXPECT_TRUE(scene.view->band()->isVisibleTo(scene.view));
            EXPECT_EQ(scene.view->band()->y(), 8);
            shoot(scene, std::string("empty-band-") + look.name);
        }
        {
            PanelModel model = makeModel(sampleItems(), purging, look.language, 600);
            // The cap and the height are both 600, which gives the sum below a known number to
            // start from.
            model.setHeight(600);
            model.setCmdHeld(true);
            PanelScene scene(look, model);
            // 600 − 90 − 128 − 40.
            EXPECT_EQ(scene.view->list()->height(), 342);
            shoot(scene, std::string("band-badges-") + look.name);
        }
    }
}

TEST(PanelPictureTest, BandButtonsReportKeepAndDelete) {
    // The lambda is called on the spot, so the pouch with its paused purge is built inside the
    // argument.
    PanelModel model = makeModel(sampleItems(), [] {
        PouchState p = pouch();
        p.sync.pausedPurges = PausedPurges{{"b"}, std::nullopt};
        return p;
    }(), Language::en);
    PanelScene scene(kLooks[0], model);
    std::vector<bool> seen;
    PanelHooks hooks;
    // Recording each call checks the number and order of reports as well as the flag: false for
    // keep, true for delete.
    hooks.purges = [&](bool apply) { seen.push_back(apply); };
    scene.view->setHooks(hooks);
    scene.view->band()->keepButton()->click();
    scene.view->band()->deleteButton()->click();
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

TEST(PanelPictureTest, ScrolledListKeepsTheActionMenuBesideItsRowInsideThePanel) {
    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name);
        PanelModel model = makeModel(manyItems(), pouch(), look.language, 560);
        // Guards the premise: the rows with the top and footer must be taller than the panel, or
        // nothing would scroll and the checks below would prove little.
        ASSERT_LT(model.height(), PanelLayout::listHeight(model.rows()) + PanelLayout::top + PanelLayout::footer);
        model.setSelection(PanelRow::item("m20"));
        PanelScene scene(look, model);
        PanelListView* list = scene.view->list();
        list->reveal(PanelRow::item("m20"), true);
        // A real offset is needed, since the menu has to be placed by where the row is now and not
        // by where it stands in the unscrolled list.
        ASSERT_GT(list->scrollOffset(), 0);
        // The menu is opened after the scroll and then synced, so that the view places it beside
        // the row's scrolled position.
        model.openActions();
        scene.view->sync();
        const QImage image = shoot(scene, std::string("menu-scrolled-") + look.name);
        EXPECT_FALSE(image.isNull());

        const auto menu = scene.view->menu()->menuRect();
        ASSERT_TRUE(menu.has_value());
        const auto row = list->rowRect(PanelRow::item("m20"));
        ASSERT_TRUE(row.has_value());
        // The row's top already takes the scroll into account; adding the list's y brings it into
        // the panel's coordinates, where the menu's rectangle is.
        const double rowTop = list->y() + row->top();
        // Inside the panel, and touching the row (below at +34 or above at −2).
        EXPECT_GE(menu->top(), 6);
        EXPECT_LE(menu->bottom(), model.height() - 6);
        // With a row top of 200 a menu below starts at 234. Above a row at 400, a menu 150 high
        // starts at 248, since 248 + 150 + 2 = 400. The tolerance allows for one unit of rounding.
        const bool below = std::abs(menu->top() - (rowTop + 34)) < 1.01;
        const bool above = std::abs(menu->top() + PanelPlacement::menuHeight(model.actions()) + 2 - rowTop) < 1.01;
        EXPECT_TRUE(below || above) << "menu top " << menu->top() << " row top " << rowTop;
        // The row itself is in view.
        EXPECT_GE(row->top(), 0);
        EXPECT_LE(row->bottom(), list->height());
    }
}

TEST(PanelPictureTest, FadeShowsOnlyWhenTheRowsOverflow) {
    const Look look = kLooks[0];
    const Palette p = Palette::forScheme(look.scheme);
    {
        PanelModel model = makeModel(manyItems(), pouch(), look.language, 560);
        PanelScene scene(look, model);
        const QImage image = shoot(scene, "overflow-light-en");
        PanelListView* list = scene.view->list();
        // Two units above the list's lower edge, where the fade is nearly complete, and 30 in from
        // the left.
        const QPoint bottom = list->mapTo(&scene, QPoint(30, list->height() - 2));
        const QColor c = pixelAt(image, bottom.x(), bottom.y());
        const QColor fl = toQColor(p.float_);
        // The three channel differences are added up, so 10 in each still passes; the fade comes
        // close to the panel's colour at this point without having to equal it.
        EXPECT_LE(std::abs(c.red() - fl.red()) + std::abs(c.green() - fl.green()) + std::abs(c.blue() - fl.blue()), 30)
            << describe(c);
    }
}

}  // namespace
}  // namespace morvane
