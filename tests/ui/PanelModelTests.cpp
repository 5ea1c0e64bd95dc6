// The list panel's logic: grouping, tabs, selection, quick reopen, heights,
// search and ranking, action menus, escape, facts and the footer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/ListPanel/PanelLayout.h"
#include "PouchUI/Core/ListPanel/PanelModel.h"
#include "PouchUI/Core/ListPanel/PanelText.h"
#include "PouchUI/Core/Words/UserCharacters.h"
#include "PouchUI/Core/Words/Words.h"
#include "tests/ui/UiTestSupport.h"

namespace morvane {
namespace {

using testing::kNow;

// Supplies expected texts by key where a test cares which message appears; literals are used where
// the exact wording is checked.
const Words kEn(Language::en);
// A font in which every character takes one unit.
const LineMeasure kCharacters = [](std::string_view text) { return static_cast<double>(userCharacterCount(text)); };

// The kind label stays "API key" whatever kind is passed, so a test that depends on the label of
// another kind must set it. Search reads that label too.
ItemHead modelItem(std::string id, std::string title, Category category = Category::other,
              ItemKind kind = ItemKind::key) {
    ItemHead h;
    h.id = std::move(id);
    h.title = std::move(title);
    h.category = category;
    h.kind = kind;
    h.kindLabel = LocalizedText("API key", "API 키");
    return h;
}

// The limit of 100 is far above the largest pouch built here, 40 items, so fullness appears only
// where a test lowers it.
PouchState readyPanelPouch() {
    PouchState p;
    p.exists = true;
    p.locked = false;
    p.setup = PouchSetup::ready;
    p.limit = 100;
    return p;
}

// The clock is fixed at kNow, which is also what used() and the expiry tests count from.
PanelModel model(std::vector<ItemHead> items) { return PanelModel(std::move(items), readyPanelPouch(), Language::en, kNow); }

// Rows as short strings: "#Pinned", "a", ">home:2", "<all:3", "!title".
std::vector<std::string> shown(const std::vector<PanelRow>& rows) {
    std::vector<std::string> out;
    for (const PanelRow& r : rows) {
        switch (r.kind) {
            case PanelRow::Kind::header: out.push_back("#" + r.text); break;
            // The text of an item row is the item's id, not its title, so the expected lists below
            // name ids.
            case PanelRow::Kind::item: out.push_back(r.text); break;
            case PanelRow::Kind::showCategory:
                out.push_back(">" + std::string(toString(r.category)) + ":" + std::to_string(r.count));
                break;
            case PanelRow::Kind::showInAll: out.push_back("<all:" + std::to_string(r.count)); break;
            case PanelRow::Kind::message: out.push_back("!" + r.text); break;
        }
    }
    return out;
}

using Rows = std::vector<std::string>;

// Takes and returns the item by value so that helpers can be nested, as in used(pinned(...)). A
// larger secondsAgo means less recently used.
ItemHead used(ItemHead h, double secondsAgo) {
    h.lastUsedAt = kNow - Seconds(secondsAgo);
    return h;
}
ItemHead pinned(ItemHead h) {
    h.pinned = true;
    return h;
}

// An item is listed once, in the first group that takes it: pinned, then the five most recently
// used, then the rest by title. The header of the rest appears only when another group stands
// above it.
TEST(PanelRowsTest, AllTabGroupsPinnedRecentAndTheRest) {
    struct Case {
        const char* name;
        std::vector<ItemHead> items;
        Rows rows;
    };
    // In the seven-item case u1 to u5 were used 1 to 5 seconds ago and fill Recent in that order.
    // The remaining two fall back to title order, so u7 ("a") comes before u6 ("b") although it
    // was used earlier.
    const std::vector<Case> cases = {
        {"empty pouch", {}, {}},
        {"nothing pinned or used: no header", {modelItem("b", "beta"), modelItem("a", "Alpha")}, {"a", "b"}},
        {"only pinned: no rest header", {pinned(modelItem("b", "beta")), pinned(modelItem("a", "alpha"))},
         {"#Pinned", "a", "b"}},
        {"seven used: five recent, two by title",
         {used(modelItem("u1", "g"), 1), used(modelItem("u2", "f"), 2), used(modelItem("u3", "e"), 3), used(modelItem("u4", "d"), 4),
          used(modelItem("u5", "c"), 5), used(modelItem("u6", "b"), 6), used(modelItem("u7", "a"), 7)},
         {"#Recent", "u1", "u2", "u3", "u4", "u5", "#Everything else", "u7", "u6"}},
        {"used and pinned listed once under pinned",
         {used(pinned(modelItem("p", "zed")), 1), used(modelItem("r", "mid"), 5), modelItem("x", "abc")},
         {"#Pinned", "p", "#Recent", "r", "#Everything else", "x"}},
    };
    for (const Case& c : cases) {
        PanelModel m = model(c.items);
        EXPECT_EQ(shown(m.rows()), c.rows) << c.name;
    }
}

TEST(PanelRowsTest, CategoryTabPinnedFirstWithoutHeadersAndTabsCountCategories) {
    PanelModel m = model({modelItem("a", "aaa", Category::cloud), pinned(modelItem("z", "zzz", Category::cloud)),
                          used(modelItem("d", "dev thing", Category::dev), 1)});
    m.select("cloud");
    // The pin lifts "zzz" above "aaa", and unlike on the All tab no header marks it.
    EXPECT_EQ(shown(m.rows()), (Rows{"z", "a"}));
    const std::vector<StripItem> tabs = m.tabs();
    ASSERT_EQ(tabs.size(), 3u);
    EXPECT_EQ(tabs[0].id, "all");
    EXPECT_EQ(tabs[0].count, 3);
    EXPECT_EQ(tabs[1].id, "dev");
    // Numbers belong to the categories and not to positions in the strip: dev stands directly
    // after All and still has number 2. Categories without items get no pill and leave a gap in
    // the numbering.
    EXPECT_EQ(tabs[1].number, 2);
    EXPECT_EQ(tabs[2].id, "cloud");
    EXPECT_EQ(tabs[2].count, 2);
    EXPECT_EQ(tabs[2].symbol, "cylinder.split.1x2");

    // With no items the strip keeps its All pill, and selecting the first row leaves the selection
    // empty because there is no row to take.
    PanelModel empty = model({});
    ASSERT_EQ(empty.tabs().size(), 1u);
    EXPECT_EQ(empty.tabs()[0].count, 0);
    empty.selectFirst();
    EXPECT_FALSE(empty.selection());
}

TEST(PanelSelectionTest, MovesClampAndSkipHeaders) {
    PanelModel m = model({pinned(modelItem("p", "pin")), modelItem("a", "alpha"), modelItem("b", "beta")});
    m.move(1);  // no selection: the first selectable row
    EXPECT_EQ(m.selection(), PanelRow::item("p"));
    m.move(-1);
    EXPECT_EQ(m.selection(), PanelRow::item("p"));
    m.move(1);  // over the "Everything else" header
    EXPECT_EQ(m.selection(), PanelRow::item("a"));
    // From "a" only "b" lies below, so a step of five stops there instead of wrapping or being
    // refused.
    m.move(5);
    EXPECT_EQ(m.selection(), PanelRow::item("b"));
    // A header can be set as the selection but cannot be found among the selectable rows. The next
    // move then acts as if nothing were selected and lands on the first row, even when it goes up.
    m.setSelection(PanelRow::header("stale"));
    m.move(-1);
    EXPECT_EQ(m.selection(), PanelRow::item("p"));
}

TEST(PanelSelectionTest, TabNumbersAndStepping) {
    PanelModel m = model({modelItem("a", "alpha", Category::ai), modelItem("d", "delta", Category::documents)});
    // No tab has this number, so the call changes nothing and leaves no status, unlike the number
    // of an empty category below.
    m.selectTab(9);
    EXPECT_EQ(m.tab(), "all");
    EXPECT_FALSE(m.status());
    m.selectTab(3);  // cloud holds nothing
    EXPECT_EQ(m.tab(), "all");
    EXPECT_EQ(m.status(), "Nothing in Cloud & data yet.");
    m.selectTab(7);
    EXPECT_EQ(m.tab(), "documents");
    // A successful switch clears the message left by the failed one and also selects the first row
    // of the new tab.
    EXPECT_FALSE(m.status());
    EXPECT_EQ(m.selection(), PanelRow::item("d"));
    m.stepTab(true);  // wraps from the last pill
    EXPECT_EQ(m.tab(), "all");
    m.stepTab(false);
    EXPECT_EQ(m.tab(), "documents");

    // A search dims documents; stepping skips it but leaves a dimmed current tab.
    m.setQuery("alp");
    // The strip holds All, ai and documents, so index 2 is documents. "alp" matches alpha but not
    // delta, which dims that pill; All stays lit.
    EXPECT_TRUE(m.tabs()[2].dimmed);
    EXPECT_FALSE(m.tabs()[0].dimmed);
    m.stepTab(true);
    EXPECT_EQ(m.tab(), "all");
    m.stepTab(true);
    EXPECT_EQ(m.tab(), "ai");
    // The next pill after ai is documents, but it is dimmed, so the step passes over it and wraps
    // to All.
    m.stepTab(true);
    EXPECT_EQ(m.tab(), "all");

    // With a single pill, stepping has to end where it began rather than search for another tab.
    PanelModel lone = model({});
    lone.stepTab(true);
    EXPECT_EQ(lone.tab(), "all");
}

// Within the window the tab and the query survive a close and reopen; after it the panel starts on
// All with an empty search. The action menu is closed in both cases.
TEST(PanelLifeTest, QuickReopenKeepsTabAndSearchForThirtySeconds) {
    struct Case {
        double after;
        bool keeps;
    };
    // The limit is inclusive: 30 seconds still keeps the state and 30.1 does not. The case of -5
    // covers a clock that was set back between closing and opening, which counts as a quick
    // reopen.
    for (const Case c : {Case{20, true}, Case{29.9, true}, Case{30, true}, Case{30.1, false}, Case{31, false},
                         Case{-5, true}}) {
        PanelModel m = model({modelItem("a", "alpha", Category::dev), modelItem("b", "beta", Category::dev)});
        m.select("dev");
        m.setQuery("Be");
        m.openActions();
        m.closed(kNow);
        // Leaves a selection that the kept search does not list, since "Be" matches only beta.
        // Opening must choose again: "b" when the search is kept, "a" when the full list is back.
        m.setSelection(PanelRow::item("a"));
        m.opened(kNow + Seconds(c.after), 800);
        EXPECT_EQ(m.tab(), c.keeps ? "dev" : "all") << c.after;
        EXPECT_EQ(m.query(), c.keeps ? "Be" : "") << c.after;
        EXPECT_EQ(m.selection(), PanelRow::item(c.keeps ? "b" : "a")) << c.after;
        EXPECT_FALSE(m.actionsOpen());
        // Opening also moves the model's clock, which the expiry facts are computed from.
        EXPECT_EQ(m.now(), kNow + Seconds(c.after));
    }
    // The tab's last item went away meanwhile: back to All.
    PanelModel m = model({modelItem("a", "alpha", Category::dev), modelItem("o", "other")});
    m.select("dev");
    m.closed(kNow);
    // Removes the last dev item while the panel is closed. Five seconds is well within the window,
    // so the missing category alone sends the tab back to All.
    m.setItems({modelItem("o", "other")});
    m.opened(kNow + Seconds(5), 800);
    EXPECT_EQ(m.tab(), "all");
}

TEST(PanelLayoutTest, Heights) {
    // The list has a fixed 8 even without rows. An item row adds 32, as the twelve-item case
    // further down shows, which leaves 120 of the next total of 160 for the header, the show-all
    // row and the message.
    EXPECT_EQ(PanelLayout::listHeight({}), 8);
    EXPECT_EQ(PanelLayout::listHeight({PanelRow::header("h"), PanelRow::item("a"), PanelRow::showInAll(2),
                                       PanelRow::message("t", "b")}),
              160);

    // One paused purge is enough to show the band, which adds 128 to the height: 280 becomes 408
    // and 240 becomes 368.
    PouchState purging = readyPanelPouch();
    purging.sync.pausedPurges = PausedPurges{{"x"}, std::nullopt};
    PouchState notReady = readyPanelPouch();
    notReady.setup = PouchSetup::joining;
    std::vector<ItemHead> three = {modelItem("a", "a"), modelItem("b", "b"), modelItem("c", "c")};
    std::vector<ItemHead> many;
    // Forty rows would need 90 + 8 + 40 × 32 + 40 = 1418, far beyond the cap of 600.
    for (int i = 0; i < 40; ++i) many.push_back(modelItem("i" + std::to_string(i), "t" + std::to_string(i)));

    struct Case {
        const char* name;
        std::vector<ItemHead> items;
        PouchState pouch;
        double screenMax;
        double height;
    };
    // An empty or unfinished pouch gets a fixed 280 and ignores the screen limit, as the 100
    // shows. Three items need 90 + 8 + 96 + 40 = 234 and are raised to the minimum of 240. The
    // screen limit is applied last there: 200 wins over the minimum and 500 over the cap of 600.
    const std::vector<Case> cases = {
        {"empty", {}, readyPanelPouch(), 100, 280},
        {"not set up", three, notReady, 100, 280},
        {"empty with band", {}, purging, 100, 408},
        {"least with band", three, purging, 800, 368},
        {"least", three, readyPanelPouch(), 800, 240},
        {"small screen", three, readyPanelPouch(), 200, 200},
        {"tall pouch", many, readyPanelPouch(), 900, 600},
        {"tall pouch, short screen", many, readyPanelPouch(), 500, 500},
    };
    for (const Case& c : cases) {
        PanelModel m(c.items, c.pouch, Language::en, kNow);
        EXPECT_EQ(PanelLayout::height(m, c.screenMax), c.height) << c.name;
    }

    // Twelve items on a quiet tab: the height follows All, the tab and the
    // search stay, the first row is selected.
    std::vector<ItemHead> twelve(many.begin(), many.begin() + 12);
    twelve[0].category = Category::ai;
    PanelModel m(twelve, readyPanelPouch(), Language::en, kNow);
    m.select("ai");
    m.setQuery("zzz");
    m.setSelection(std::nullopt);
    // Comes to 522, counting all twelve rows although the ai tab holds one item and "zzz" matches
    // none. The panel therefore keeps its size while a person switches tabs or types. The checks
    // after it make sure that measuring left the model unchanged.
    EXPECT_EQ(PanelLayout::height(m, 900), 90 + 8 + 12 * 32 + 40);
    EXPECT_EQ(m.tab(), "ai");
    EXPECT_EQ(m.query(), "zzz");
    EXPECT_EQ(m.selection(), std::nullopt);  // nothing selectable under "zzz"
}

TEST(PanelLayoutTest, StripSegments) {
    // Seven units per byte of label, so "All" measures 21.
    const auto width = [](std::string_view label) { return static_cast<double>(label.size() * 7); };
    std::vector<StripItem> nine(9);
    for (int i = 0; i < 9; ++i) nine[static_cast<std::size_t>(i)].id = "p" + std::to_string(i);
    nine[0].label = "All";  // 21 wide
    // Without pills there is nothing to fit, so the widest segments come back even for a width of
    // 4.
    EXPECT_EQ(PanelLayout::strip({}, "all", 4, width), (PanelLayout::StripSegments{28, 2}));
    // 8 × 28 + 4 + 65 + 16 = 309 fits 344.
    EXPECT_EQ(PanelLayout::strip(nine, "p0", 344, width), (PanelLayout::StripSegments{28, 2}));
    EXPECT_EQ(PanelLayout::strip(nine, "p0", 309, width), (PanelLayout::StripSegments{28, 2}));
    // One unit less than the 309 needed, so the segments narrow from 28 to 24 while the gap stays
    // at 2.
    EXPECT_EQ(PanelLayout::strip(nine, "p0", 308, width), (PanelLayout::StripSegments{24, 2}));
    // Eight segments of 22, eight gaps of 1 and the 21 of the label already take 205, so even this
    // smallest size does not fit into 200. It is returned all the same, and the caller has to cope
    // with a strip wider than its room.
    EXPECT_EQ(PanelLayout::strip(nine, "p0", 200, width), (PanelLayout::StripSegments{22, 1}));
    // No match: nine unselected segments, 9 × 28 + 4 + 16 = 272.
    EXPECT_EQ(PanelLayout::strip(nine, "none", 272, width), (PanelLayout::StripSegments{28, 2}));
}

TEST(PanelSearchTest, ScoreLadder) {
    // Every searchable field holds words of its own, so that a query hits exactly one of them and
    // the score shows which.
    ItemHead full = modelItem("f", "Plain", Category::other, ItemKind::password);
    full.kindLabel = LocalizedText("Password", "비밀번호");
    full.envName = "DB_URL";
    full.account = "ann@example.com";
    full.site = "router.lan";
    full.memo = "rotate in spring";
    ItemHead withFile = modelItem("x", "Deed", Category::documents, ItemKind::file);
    withFile.file = FileInfo{"house-deed.pdf", "pdf", 10};

    struct Case {
        ItemHead head;
        const char* q;
        std::int64_t score;
    };
    // From the top: start of the title 60, start of a later word 50, elsewhere in the title 45,
    // kind label in either language 40, env name 30, account or site 20, memo or file name 10. An
    // empty query scores 1, so it matches everything. Punctuation separates words, which gives
    // "url" in "my_db.url" 50. A query that itself contains a hyphen cannot begin a single word,
    // so "aws-key" in "my aws-key" gets 45.
    const std::vector<Case> cases = {
        {modelItem("a", "Payroll token"), "", 1},
        {modelItem("a", "Payroll token"), "pay", 60},
        {modelItem("a", "Build API key"), "api", 50},
        {modelItem("a", "Build API key"), "uild", 45},
        {modelItem("a", "aws-key prod"), "aws-key", 60},
        {modelItem("a", "my aws-key"), "aws-key", 45},
        {modelItem("a", "my_db.url"), "url", 50},
        {full, "passw", 40},
        {full, "비밀", 40},
        {full, "db_u", 30},
        {full, "ann@", 20},
        {full, "router", 20},
        {full, "spring", 10},
        {withFile, "deed.pdf", 10},
        {full, "nowhere", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(PanelModel::score(c.head, c.q), c.score) << c.head.title << " / " << c.q;
}

TEST(PanelSearchTest, QueryIsTrimmedFoldedAndComposed) {
    struct Case {
        const char* query;
        const char* title;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"  \tPAY ", "payroll", true},
        {"caf\u00e9", "Cafe\u0301 wifi", true},   // composed query, decomposed title
        {"cafe\u0301", "Caf\u00e9 wifi", true},   // decomposed query, composed title
        {"cafe", "Caf\u00e9 wifi", false},        // accents are not folded
        {"\u00c9T\u00c9", "\u00e9t\u00e9 plan", true},
        {"STRASSE", "stra\u00dfe", false},        // lower-casing never expands ß
        {"\u0130", "i\u0307stanbul", true},       // full mapping: İ lower-cases to i + dot
        {"\u1100\u1161", "\uac00\ub098\ub2e4", true},  // conjoining jamo compose to 가
        {"\uac00", "\ub098\ub2e4", false},
        {"\uff21", "a key", false},               // widths are not folded
        {"\u3000key\u3000", "key", true},         // ideographic spaces trimmed
    };
    for (const Case& c : cases) {
        // The kind label "API key" is searched along with the title, so a query expected to find
        // nothing must not occur in that label either.
        PanelModel m = model({modelItem("a", c.title)});
        m.setQuery(c.query);
        EXPECT_EQ(m.matches().size(), c.matches ? 1u : 0u) << c.query << " / " << c.title;
    }
    // Only spaces and tabs are removed. The trailing tab goes, and trimming then stops at the
    // newline, which stays.
    EXPECT_EQ(PanelText::trimHorizontal(" a\n\t"), "a\n");
}

TEST(PanelSearchTest, OrderByScorePinThenNaturalTitle) {
    PanelModel m = model({modelItem("10", "item 10"), modelItem("2", "item 2"), modelItem("p", "item 9"),
                          modelItem("w", "the item"), pinned(modelItem("pz", "item zz"))});
    m.setQuery("item");
    std::vector<std::string> ids;
    for (const ItemHead* h : m.matches()) ids.push_back(h->id);
    // Four titles begin with "item" and score 60, while "the item" scores 50 and comes last. Among
    // the four the pin wins first, then the numbers compare by value: 2, 9, 10. Plain text order
    // would put 10 before 2.
    EXPECT_EQ(ids, (Rows{"pz", "2", "p", "10", "w"}));
    EXPECT_EQ(m.matchLine(), "5 matches");

    // Case-blind, digits by value, Korean in syllable order after Latin.
    PanelModel k = model({modelItem("3", "\ub2e4\ub78c\uc950"), modelItem("1", "\uac00\ubc29"), modelItem("2", "\ub098\ubb34"),
                          modelItem("b", "Beta"), modelItem("a", "alpha"), modelItem("n2", "Key 2"), modelItem("n10", "key 10")});
    EXPECT_EQ(shown(k.rows()), (Rows{"a", "b", "n2", "n10", "1", "2", "3"}));
}

TEST(PanelSearchTest, CategoryRowMessagesAndDimming) {
    std::vector<ItemHead> items = {modelItem("h", "Router", Category::home), modelItem("k", "Stripe key", Category::payments),
                                   modelItem("k2", "Second stripe", Category::payments)};
    PanelModel m = model(items);

    m.setQuery("h");  // one character: no category row
    EXPECT_EQ(shown(m.rows()), (Rows{"!No match for “h”."}));

    m.setQuery("ho");  // begins "Home", matches nothing
    EXPECT_EQ(shown(m.rows()), (Rows{">home:1"}));
    // The suggested category row does not count as a match, so the line still reports none.
    EXPECT_EQ(m.matchLine(), "none here");

    m.setQuery(" Zebra ");
    EXPECT_EQ(shown(m.rows()), (Rows{"!No match for “Zebra”."}));
    // With no match anywhere every category pill dims, but All stays lit so that there is a tab to
    // go back to.
    for (const StripItem& pill : m.tabs()) EXPECT_EQ(pill.dimmed, pill.id != "all") << pill.id;
    EXPECT_EQ(m.rows()[0].body, kEn.t(WordKey::panelSearchReads));

    m.setQuery("");
    m.select("home");
    m.setQuery("STRIPE");
    const std::vector<PanelRow> rows = m.rows();
    // Home holds only Router, so the tab has no match, while the two payments items match
    // elsewhere and are offered through the All row. The message quotes the query as typed, not in
    // its lower-cased form.
    EXPECT_EQ(shown(rows), (Rows{"!Nothing in Home matches “STRIPE”.", "<all:2"}));
    EXPECT_EQ(m.matchLine(), "none here");
    // The placeholder counts the items of the tab and not the matches, so the running search does
    // not change the 1.
    EXPECT_EQ(m.searchPlaceholder(), "Search 1 in Home");
    m.select("all");
    EXPECT_EQ(m.searchPlaceholder(), "Search 3 things");

    // A spaces-only query is no search.
    m.setQuery("   ");
    EXPECT_EQ(m.matchLine(), std::nullopt);
    // All three items are listed again, without headers, because none is pinned or used.
    EXPECT_EQ(m.rows().size(), 3u);
}

TEST(PanelActionsTest, MenusByKind) {
    ItemHead key = modelItem("k", "k");
    ItemHead envKey = modelItem("e", "e");
    envKey.envName = "DB_URL";
    ItemHead password = modelItem("p", "p", Category::accounts, ItemKind::password);
    ItemHead passwordAccount = password;
    passwordAccount.id = "pa";
    passwordAccount.account = "ann";
    // Codes offer copyNextCode in place of copy, and the account adds copyAccount as it does for a
    // password.
    ItemHead codes = modelItem("c", "c", Category::accounts, ItemKind::codes);
    codes.account = "ann";
    ItemHead note = modelItem("n", "n", Category::other, ItemKind::note);
    ItemHead file = modelItem("f", "f", Category::documents, ItemKind::file);
    ItemHead pinnedKey = pinned(modelItem("pk", "pk"));

    using A = PanelAction;
    struct Case {
        ItemHead head;
        std::vector<A> actions;
    };
    // Each menu ends with pin or unpin, show and remove. Above these, an env name adds copyEnv
    // after copy, an account adds copyAccount after reveal, and a file has saveCopy and quickLook
    // in place of reveal.
    const std::vector<Case> cases = {
        {key, {A::copy, A::reveal, A::pin, A::show, A::remove}},
        {envKey, {A::copy, A::copyEnv, A::reveal, A::pin, A::show, A::remove}},
        {password, {A::copy, A::reveal, A::pin, A::show, A::remove}},
        {passwordAccount, {A::copy, A::reveal, A::copyAccount, A::pin, A::show, A::remove}},
        {codes, {A::copyNextCode, A::reveal, A::copyAccount, A::pin, A::show, A::remove}},
        {note, {A::copy, A::reveal, A::pin, A::show, A::remove}},
        {file, {A::copy, A::saveCopy, A::quickLook, A::pin, A::show, A::remove}},
        {pinnedKey, {A::copy, A::reveal, A::unpin, A::show, A::remove}},
    };
    for (const Case& c : cases) {
        PanelModel m = model({c.head});
        // The menu is built for the selected item, so actions() depends on this call coming first.
        m.setSelection(PanelRow::item(c.head.id));
        std::vector<A> got;
        for (const ActionItem& a : m.actions()) got.push_back(a.action);
        EXPECT_EQ(got, c.actions) << c.head.id;
    }

    PanelModel m = model({envKey, file, pinnedKey});
    m.setSelection(PanelRow::item("e"));
    // The order follows the table above: index 1 is copyEnv, 3 is pin and 5 is remove.
    const std::vector<ActionItem> entries = m.actions();
    ActionItem copyEnv = entries[1];
    EXPECT_EQ(copyEnv.title.whole(), "Copy as DB_URL=…");
    ASSERT_TRUE(copyEnv.shortTitle.has_value());
    EXPECT_EQ(copyEnv.shortTitle->whole(), "Copy as DB_URL");
    // The titles were checked by their text, so both are blanked here to let the remaining fields
    // be compared in one go.
    copyEnv.title = CutText();
    copyEnv.shortTitle.reset();
    EXPECT_EQ(copyEnv, (ActionItem{A::copyEnv, CutText(), "chevron.left.forwardslash.chevron.right", "Alt+Enter",
                                   false, false, std::nullopt}));
    // In a menu too narrow for the whole line the env name gives way, in
    // Korean too, where the verb comes after it.
    EXPECT_EQ(entries[1].title.fitted(13, kCharacters), "Copy as DB…=…");
    PanelModel korean({envKey}, readyPanelPouch(), Language::ko, kNow);
    korean.setSelection(PanelRow::item("e"));
    EXPECT_EQ(korean.actions()[1].title.fitted(13, kCharacters), "DB…=… 형식으로 복사");
    EXPECT_EQ(entries[3], (ActionItem{A::pin, "Pin", "pin", "Ctrl+D", true, false, std::nullopt}));
    EXPECT_EQ(entries[5], (ActionItem{A::remove, "Delete", "trash", "Ctrl+Backspace", true, true, std::nullopt}));
    // Every key a person reads has its Linux name.
    for (const ActionItem& a : entries) {
        // An entry without a keycap is searched as empty text and passes.
        for (const char* glyph : {"\xE2\x86\xA9", "\xE2\x8C\xAB", "\xE2\x8C\x98", "\xE2\x8C\xA5"})
            EXPECT_EQ(a.keycap.value_or("").find(glyph), std::string::npos) << a.title.whole();
    }
    m.setSelection(PanelRow::item("f"));
    // In a file's menu index 1 is saveCopy, which has no shortcut, and index 2 is quickLook.
    EXPECT_EQ(m.actions()[1].keycap, std::nullopt);
    EXPECT_EQ(m.actions()[2].keycap, "Ctrl+Y");
    m.setSelection(PanelRow::item("pk"));
    // Unpinning keeps the symbol and shortcut of pinning, so one key toggles the state; only the
    // action and title differ.
    EXPECT_EQ(m.actions()[2], (ActionItem{A::unpin, "Unpin", "pin", "Ctrl+D", true, false, std::nullopt}));
}

// "Copy as NAME=…" must let a person read which line they would copy: the
// value side gives way first, then the keycap (the value side coming back
// if it then fits), and only a name too long for the entry on its own is
// cut. Widths are characters here; the keycap with its
// gap takes 10.
TEST(PanelModel, TheCopyAsEntryKeepsTheVariableNameWholeWhileItFits) {
    ItemHead docker = modelItem("d", "Docker Hub token");
    docker.envName = "DOCKERHUB_TOKEN";
    const auto entry = [&](Language language) {
        PanelModel m({docker}, readyPanelPouch(), language, kNow);
        m.setSelection(PanelRow::item("d"));
        const auto actions = m.actions();
        // The cases below are meaningless for any other entry, so this guards against a change in
        // the menu order.
        EXPECT_EQ(actions[1].action, PanelAction::copyEnv);
        return actions[1];
    };
    const ActionItem en = entry(Language::en), ko = entry(Language::ko);
    struct Case {
        double room;
        ActionLine english, korean;
    };
    // The long line takes 8 + 15 + 2 = 25 and the short one 23; with the keycap's 10 they need 35
    // and 33. At 32 neither fits beside the keycap, so it goes and the long line returns. At 22
    // even the short line is too wide: 8 for the words leaves 14, which is 13 letters and the
    // ellipsis. At 0 one letter still remains. The Korean words also take 8, so both languages
    // change at the same widths.
    const Case cases[] = {
        // Room for everything.
        {40, {"Copy as DOCKERHUB_TOKEN=…", true}, {"DOCKERHUB_TOKEN=… 형식으로 복사", true}},
        {35, {"Copy as DOCKERHUB_TOKEN=…", true}, {"DOCKERHUB_TOKEN=… 형식으로 복사", true}},
        // The value side goes; the name and the keycap stay.
        {34, {"Copy as DOCKERHUB_TOKEN", true}, {"DOCKERHUB_TOKEN 형식으로 복사", true}},
        {33, {"Copy as DOCKERHUB_TOKEN", true}, {"DOCKERHUB_TOKEN 형식으로 복사", true}},
        // Then the keycap, so the name still shows whole: with its value
        // side where that fits beside the name.
        {32, {"Copy as DOCKERHUB_TOKEN=…", false}, {"DOCKERHUB_TOKEN=… 형식으로 복사", false}},
        {25, {"Copy as DOCKERHUB_TOKEN=…", false}, {"DOCKERHUB_TOKEN=… 형식으로 복사", false}},
        {24, {"Copy as DOCKERHUB_TOKEN", false}, {"DOCKERHUB_TOKEN 형식으로 복사", false}},
        {23, {"Copy as DOCKERHUB_TOKEN", false}, {"DOCKERHUB_TOKEN 형식으로 복사", false}},
        // Only a name that cannot fit alone is cut, in all the room there is.
        {22, {"Copy as DOCKERHUB_TOK…", false}, {"DOCKERHUB_TOK… 형식으로 복사", false}},
        {12, {"Copy as DOC…", false}, {"DOC… 형식으로 복사", false}},
        {0, {"Copy as D…", false}, {"D… 형식으로 복사", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        EXPECT_EQ(fitActionLine(en, c.room, 10, kCharacters), c.english);
        EXPECT_EQ(fitActionLine(ko, c.room, 10, kCharacters), c.korean);
    }

    // Entries without a name keep their keycap; their words never give.
    const ActionItem pin{PanelAction::pin, "Pin", "pin", "Ctrl+D", true, false, std::nullopt};
    EXPECT_EQ(fitActionLine(pin, 40, 10, kCharacters), (ActionLine{"Pin", true}));
    // "Pin" takes 3 and does not fit into 2, yet neither the text nor the keycap is given up.
    EXPECT_EQ(fitActionLine(pin, 2, 10, kCharacters), (ActionLine{"Pin", true}));
    // Without a measure nothing is cut.
    EXPECT_EQ(fitActionLine(en, 5, 10, nullptr), (ActionLine{"Copy as DOCKERHUB_TOKEN=…", true}));
}

TEST(PanelActionsTest, MenuOpensOnItemsOnlyAndMovesWithoutWrap) {
    PanelModel m = model({modelItem("h", "Router", Category::home)});
    // Covers no selection, each kind of row that is not an item, and an item id that the pouch
    // does not hold.
    for (const std::optional<PanelRow>& row :
         {std::optional<PanelRow>(), std::optional<PanelRow>(PanelRow::header("x")),
          std::optional<PanelRow>(PanelRow::showCategory(Category::home, 1)),
          std::optional<PanelRow>(PanelRow::showInAll(1)), std::optional<PanelRow>(PanelRow::message("t", "b")),
          std::optional<PanelRow>(PanelRow::item("gone"))}) {
        m.setSelection(row);
        m.openActions();
        EXPECT_FALSE(m.actionsOpen());
    }
    m.setSelection(PanelRow::item("h"));
    m.openActions();
    ASSERT_TRUE(m.actionsOpen());
    // While the menu is open, move() steps through its entries instead of the list, and it stops
    // at the first one.
    m.move(-1);
    EXPECT_EQ(m.actionIndex(), 0);
    m.move(10);
    // A plain key has five actions, so a step of ten stops at index 4.
    EXPECT_EQ(m.actionIndex(), 4);
    EXPECT_EQ(m.selection(), PanelRow::item("h"));
    m.setQuery("r");  // a new query closes the menu; reopening starts at 0
    EXPECT_FALSE(m.actionsOpen());
    m.openActions();
    EXPECT_EQ(m.actionIndex(), 0);
}

// Each press undoes one layer, in the order menu, search, tab, and only a press with nothing left
// to undo asks for the panel to close. The test sets up all three layers first.
TEST(PanelActionsTest, EscapeRetreatsStepByStep) {
    using E = PanelModel::EscapeResult;
    PanelModel m = model({modelItem("h", "Router", Category::home)});
    m.select("home");
    m.setQuery("rou");
    m.openActions();
    ASSERT_TRUE(m.actionsOpen());
    EXPECT_EQ(m.escape(), E::closedActions);
    EXPECT_EQ(m.escape(), E::clearedSearch);
    EXPECT_EQ(m.query(), "");
    EXPECT_EQ(m.tab(), "home");
    EXPECT_EQ(m.escape(), E::backToAll);
    EXPECT_EQ(m.tab(), "all");
    // Going back to All also selects its first row, so the keyboard has a place to continue from.
    EXPECT_EQ(m.selection(), PanelRow::item("h"));
    EXPECT_EQ(m.escape(), E::closePanel);

    // Spaces do not search for anything, but they are still text in the field, so escape clears
    // them before it closes the panel.
    m.setQuery("  ");
    EXPECT_EQ(m.escape(), E::clearedSearch);
    EXPECT_EQ(m.escape(), E::closePanel);
}

// Sets the process's time zone for a test and puts the old one back.
class TimeZoneForTest {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not survive the change. tzset then makes the C library read the new zone. The variable
    // belongs to the whole process, so two of these must not overlap on different threads.
    explicit TimeZoneForTest(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Removes TZ if there was none before, so that later tests get the system's default zone back.
    ~TimeZoneForTest() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    // A copy would restore the zone a second time, possibly after another test had set its own.
    TimeZoneForTest(const TimeZoneForTest&) = delete;
    TimeZoneForTest& operator=(const TimeZoneForTest&) = delete;

private:
    // Empty when TZ was not set at the start.
    std::optional<std::string> old_;
};

TEST(PanelFactsTest, ExpiryThenCodesFilesAndKinds) {
    // Days may be fractional or negative: -1.0 / 1440 is one minute ago.
    const auto expiring = [](ItemHead h, double days) {
        h.expiresAt = kNow + Seconds(days * 86400);
        return h;
    };
    ItemHead codes = modelItem("c", "c", Category::accounts, ItemKind::codes);
    codes.codes = CodesInfo{10, 3};
    ItemHead ssh = modelItem("s", "s");
    // Has a length as well, to show that the SSH rule is asked before the one that counts
    // characters.
    ssh.ruleId = "ssh.ed25519";
    ssh.length = 400;
    ItemHead sized = modelItem("l", "l");
    sized.length = 40;
    ItemHead file = modelItem("f", "f", Category::documents, ItemKind::file);
    file.file = FileInfo{"a.pdf", "pdf", 2500};
    ItemHead note = modelItem("n", "n", Category::other, ItemKind::note);
    ItemHead names = note;
    names.names = std::vector<std::string>{"A", "B"};
    // Carries both an account and a site, so the category decides which one shows: the site for
    // home, the account elsewhere.
    ItemHead homePassword = modelItem("p", "p", Category::home, ItemKind::password);
    homePassword.account = "admin";
    homePassword.site = "Home-5G";
    ItemHead accountPassword = homePassword;
    accountPassword.category = Category::accounts;
    // The fact expected for it is "Password" although the helper labels it "API key", so that text
    // does not come from the item's label.
    ItemHead barePassword = modelItem("b", "b", Category::accounts, ItemKind::password);

    struct Case {
        const char* name;
        ItemHead head;
        PanelFact fact;
    };
    // An expiry less than 14 days away, or already past, comes before what the kind would show, as
    // the expiring codes prove. Days are rounded down, so 13 days and 20 hours read as 13. From 14
    // days on the expiry is silent and the kind rules apply.
    const std::vector<Case> cases = {
        {"expired a day ago", expiring(modelItem("x", "x"), -1), {"Expired", FactTone::red}},
        {"expired a minute ago", expiring(modelItem("x", "x"), -1.0 / 1440), {"Expired", FactTone::red}},
        {"expires now", expiring(modelItem("x", "x"), 0), {"Expires today", FactTone::amber}},
        {"later today", expiring(modelItem("x", "x"), 0.5), {"Expires today", FactTone::amber}},
        {"one day", expiring(modelItem("x", "x"), 1), {"1 day left", FactTone::amber}},
        {"13 days 20 hours", expiring(modelItem("x", "x"), 13 + 20.0 / 24), {"13 days left", FactTone::amber}},
        {"14 days: kind rules", expiring(modelItem("x", "x"), 14), {"API key", FactTone::neutral}},
        {"expiring codes", expiring(codes, 13), {"13 days left", FactTone::amber}},
        {"codes", codes, {"3 of 10 left", FactTone::neutral}},
        {"file", file, {"3 KB", FactTone::neutral}},
        {"ssh key with length", ssh, {"SSH key", FactTone::neutral}},
        {"key with length", sized, {"40 characters", FactTone::neutral}},
        {"bare note", note, {"1 line", FactTone::neutral}},
        {"note with names", names, {"2 names", FactTone::neutral}},
        {"home password", homePassword, {"Home-5G", FactTone::neutral}},
        {"other password", accountPassword, {"admin", FactTone::neutral}},
        {"bare password", barePassword, {"Password", FactTone::neutral}},
    };
    // An empty pouch is enough: the fact is worked out from the item passed in and the model's
    // clock.
    PanelModel m = model({});
    for (const Case& c : cases) EXPECT_EQ(m.fact(c.head), c.fact) << c.name;
}

// Whole 24-hour spans left, whatever the calendar says: an expiry two
// minutes away across midnight still "Expires today", and 25.5 hours is a
// day left. The same in every time zone.
TEST(PanelFactsTest, ExpiryCountsWholeDaysLeftAcrossMidnight) {
    struct Case {
        double secondsLeft;
        PanelFact fact;
    };
    const PanelFact today{"Expires today", FactTone::amber};
    const PanelFact oneDay{"1 day left", FactTone::amber};
    // Each limit is tested from both sides: one second under 24 hours is still today and exactly
    // 24 hours is a day; one second under 48 hours is one day and exactly 48 hours is two.
    const Case cases[] = {
        {-1, {"Expired", FactTone::red}},
        {0, today},
        {2 * 60, today},               // now 23:59, expiry 00:01 the next day
        {24 * 3600 - 1, today},
        {24 * 3600, oneDay},
        {25.5 * 3600, oneDay},
        {48 * 3600 - 1, oneDay},
        {48 * 3600, {"2 days left", FactTone::amber}},
    };
    // kNow is 08:00 UTC; 15 h 59 min later is 23:59 in UTC, 08:59 in UTC+9.
    // 6 h 59 min later is 23:59 in UTC+9.
    struct Clock {
        const char* zone;
        double afterKNow;
    };
    // In a POSIX zone string the sign counts westward, so "KST-9" means nine hours ahead of UTC.
    const Clock clocks[] = {{"UTC0", 15 * 3600 + 59 * 60}, {"KST-9", 6 * 3600 + 59 * 60}, {"KST-9", 0}};
    for (const Clock& clock : clocks) {
        // Must be in place before the model computes any fact. It is undone at the end of each
        // round, before the next zone is set.
        const TimeZoneForTest zone(clock.zone);
        const Date now = kNow + Seconds(clock.afterKNow);
        const PanelModel m(std::vector<ItemHead>{}, readyPanelPouch(), Language::en, now);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << clock.zone << " now+" << clock.afterKNow << " s, left " << c.secondsLeft);
            ItemHead h = modelItem("x", "x");
            // Counted from the shifted clock and not from kNow, so each case keeps its distance to
            // the expiry in every round.
            h.expiresAt = now + Seconds(c.secondsLeft);
            EXPECT_EQ(m.fact(h), c.fact);
        }
    }
}

TEST(PanelFactsTest, IconsFollowTheTab) {
    PanelModel m = model({modelItem("k", "k", Category::cloud), modelItem("w", "w", Category::home, ItemKind::password)});
    // A changed copy that is not in the model; icon() works from the item it is given together
    // with the current tab.
    ItemHead wifi = m.items()[1];
    wifi.site = "Home-5G";
    // On All the icon is that of the category. On the category's own tab it would be the same for
    // every row, so the kind's icon takes its place there.
    EXPECT_EQ(m.icon(m.items()[0]), "cylinder.split.1x2");
    m.select("cloud");
    EXPECT_EQ(m.icon(m.items()[0]), "key");
    m.select("home");
    // On the home tab a password with a site shows as wifi; the same item without a site falls
    // back to the password icon.
    EXPECT_EQ(m.icon(wifi), "wifi");
    EXPECT_EQ(m.icon(m.items()[1]), "ellipsis.rectangle");
}

TEST(PanelFooterTest, FirstRuleThatApplies) {
    using S = SyncState::Status;
    std::vector<ItemHead> three = {modelItem("a", "a"), modelItem("b", "b"), modelItem("c", "c")};
    // Applies one change to a ready pouch, so each case states just what differs from the normal
    // state.
    const auto pouch = [](auto change) {
        PouchState p = readyPanelPouch();
        change(p);
        return p;
    };
    const auto status = [&](S s) { return pouch([s](PouchState& p) { p.sync.status = s; }); };
    UpdateState ready{UpdateState::Phase::ready, "2.1", std::nullopt, std::nullopt, std::nullopt};

    struct Case {
        const char* name;
        PouchState pouch;
        std::int64_t limit;
        std::optional<UpdateState> update;
        FooterLine line;
        bool amber;
    };
    // Some cases meet two conditions to show which one wins: a locked pouch and a full iCloud come
    // before the pouch limit, and the limit comes before a waiting update. Amber goes with the
    // limit line alone, so it stays off when another line hides it. Above the limit the line drops
    // the "of" form, giving "3 things" for three items against a limit of 2.
    const std::vector<Case> cases = {
        {"not set up", pouch([](PouchState& p) { p.setup = PouchSetup::joining; }), 100, {}, {"", {}}, false},
        {"locked and full", pouch([](PouchState& p) { p.locked = true; }), 3, {},
         {kEn.t(WordKey::panelLocked), "lock"}, false},
        {"secure input", pouch([](PouchState& p) { p.secureInputApp = "Terminal"; }), 100, {},
         {kEn.t(WordKey::panelSecureInput, {{"app", "Terminal"}}), "keyboard"}, false},
        {"cloud full", status(S::iCloudFull), 3, {}, {kEn.t(WordKey::panelICloudFull), "exclamationmark.triangle"},
         false},
        {"other account", status(S::otherAccount), 100, {}, {kEn.t(WordKey::panelOtherAccount), "icloud.slash"},
         false},
        {"offline", status(S::offline), 100, {}, {kEn.t(WordKey::panelOffline), "icloud.slash"}, false},
        {"update ready", readyPanelPouch(), 100, ready, {"3 things · update ready", "arrow.down.circle"}, false},
        {"syncing", status(S::syncing), 100, {}, {kEn.t(WordKey::panelFooter, {{"things", "3 things"}}), {}}, false},
        {"up to date", readyPanelPouch(), 100, {}, {kEn.t(WordKey::panelFooter, {{"things", "3 things"}}), {}}, false},
        // The cloud is not named while sync does not work.
        {"no account", status(S::noAccount), 100, {}, {"3 things", {}}, false},
        {"failed", status(S::failed), 100, {}, {"3 things", {}}, false},
        {"paused", status(S::paused), 100, {}, {"3 things", {}}, false},
        {"exactly full", readyPanelPouch(), 3, ready, {"3 of 3 things · full", "circle.fill"}, true},
        {"over full", readyPanelPouch(), 2, {}, {"3 things · full", "circle.fill"}, true},
    };
    for (const Case& c : cases) {
        PouchState p = c.pouch;
        p.limit = c.limit;
        PanelModel m(three, p, Language::en, kNow);
        m.setUpdate(c.update);
        EXPECT_EQ(m.footerLine(), c.line) << c.name;
        EXPECT_EQ(m.footerAmber(), c.amber) << c.name;
    }
    PouchState full = readyPanelPouch();
    full.limit = 3;
    PanelModel m(three, full, Language::en, kNow);
    m.setStatus("Copied");
    // A status message outranks even the limit line, and the amber goes with that line.
    EXPECT_EQ(m.footerLine(), (FooterLine{"Copied", std::nullopt}));
    EXPECT_FALSE(m.footerAmber());
}

TEST(PanelFooterTest, PurgeBandAndUpdateTitles) {
    std::vector<ItemHead> items = {modelItem("a", "Alpha"), modelItem("b", "Beta"), modelItem("c", "Gamma"), modelItem("d", "Delta")};
    PouchState p = readyPanelPouch();
    // Two of the five ids are still in the pouch. The title counts all five, while the names list
    // only those found, in the order of the purge and not of the items.
    p.sync.pausedPurges = PausedPurges{{"gone1", "b", "gone2", "a", "gone3"}, "Studio"};
    PanelModel m(items, p, Language::en, kNow);
    EXPECT_EQ(m.purgeTitle()->whole(), "Studio deleted 5 things for good.");
    // The device name is the part that gives way: "St…" takes 3 and the rest of the sentence 27.
    EXPECT_EQ(m.purgeTitle()->fitted(30, kCharacters), "St… deleted 5 things for good.");
    EXPECT_EQ(m.purgeNames(), "Beta, Alpha");

    p.sync.pausedPurges = PausedPurges{{"d", "c", "b", "a"}, std::nullopt};
    m.setPouch(p);
    EXPECT_EQ(m.purgeTitle()->whole(), kEn.t(WordKey::panelPurgeAnother, {{"n", "4"}}));
    // All four ids are known, but the list stops after three names.
    EXPECT_EQ(m.purgeNames(), "Delta, Gamma, Beta");
    p.sync.pausedPurges = PausedPurges{{"zz"}, std::nullopt};
    m.setPouch(p);
    EXPECT_EQ(m.purgeTitle()->whole(), kEn.t(WordKey::panelPurgeAnotherOne));
    EXPECT_EQ(m.purgeNames(), "");
    // An empty list means that nothing is paused, even though a device is named, so neither the
    // band nor its title appears.
    p.sync.pausedPurges = PausedPurges{{}, "Studio"};
    m.setPouch(p);
    EXPECT_FALSE(m.pausedPurge());
    EXPECT_FALSE(m.purgeTitle());

    UpdateState u{UpdateState::Phase::ready, std::nullopt, "notes", std::nullopt, std::nullopt};
    m.setUpdate(u);
    // Without a version there is nothing to offer, even though the phase is ready and notes exist.
    EXPECT_TRUE(m.updateMenuTitles().empty());
    u.version = "2.1";
    // The notes are optional: without them the restart entry stands alone, and with them the entry
    // that names the version follows.
    u.notes.reset();
    m.setUpdate(u);
    EXPECT_EQ(m.updateMenuTitles(), (std::vector<std::string>{"Restart to Update"}));
    u.notes = "Faster.";
    m.setUpdate(u);
    EXPECT_EQ(m.updateMenuTitles(),
              (std::vector<std::string>{"Restart to Update", kEn.t(WordKey::menuWhatsNew, {{"v", "2.1"}})}));
}

// Setting a value equal to the current one must stay silent, items included, which are compared by
// content because the list passed in is a new one.
TEST(PanelModelTest, ChangesNotifyOnlyWhenValuesDiffer) {
    PanelModel m = model({modelItem("a", "alpha")});
    int changes = 0;
    m.setOnChange([&] { ++changes; });
    m.setTab("all");
    m.setQuery("");
    m.setItems({modelItem("a", "alpha")});
    EXPECT_EQ(changes, 0);
    m.setQuery("al");
    // The exact count is left open, since one new query may change several values; the selection,
    // for instance, moves to the first match.
    EXPECT_GT(changes, 0);
    EXPECT_EQ(m.selection(), PanelRow::item("a"));
}

}  // namespace
}  // namespace morvane
