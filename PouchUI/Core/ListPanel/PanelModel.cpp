/*
 * Holds the panel's state (items, tab, query, selection, action menu) and derives from it what the
 * view shows. Rows are not stored: rows() builds them anew on each call, from the ranked search
 * when there is search text and from the browse groups otherwise. Whatever changes the tab or the
 * query must therefore pick a selection again afterwards, which selectFirst() does. Item pointers
 * handed out here point into items_ and last only until the items are replaced.
 */
#include "PouchUI/Core/ListPanel/PanelModel.h"

#include <algorithm>
#include <cmath>

#include "PouchUI/Core/Design/Icons.h"
#include "PouchUI/Core/ListPanel/PanelLayout.h"
#include "PouchUI/Core/ListPanel/PanelText.h"
#include "PouchUI/Core/Words/Words.h"
#include "model/EnumText.h"

namespace morvane {
namespace {

// The order here is the order of the strip's pills and decides which category categoryWord() tries
// first. The arrays of eight in counts() and tabs() are indexed by the enum's value, so a new
// category needs a place here and a larger size there.
constexpr Category kCategories[] = {Category::ai,       Category::dev,  Category::cloud,     Category::payments,
                                    Category::accounts, Category::home, Category::documents, Category::other};

// Reopening within this many seconds of closing keeps the tab and the search.
constexpr double kQuickReopenSeconds = 30;

// Sorts by title, ties kept in the service's order; each title's key is made once.
void sortByTitle(std::vector<const ItemHead*>& heads) {
    // Keys are paired with the heads so that the sort compares ready strings instead of folding
    // titles again at each comparison.
    std::vector<std::pair<std::string, const ItemHead*>> keyed;
    keyed.reserve(heads.size());
    for (const ItemHead* h : heads) keyed.emplace_back(PanelText::titleKey(h->title), h);
    // Only the key is compared. Comparing whole pairs would order equal titles by address and lose
    // the incoming order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) heads[i] = keyed[i].second;
}

// A field the item lacks counts as no match.
bool contains(const std::optional<std::string>& field, const std::string& q) {
    return field && PanelText::foldedContains(*field, q);
}

// Both texts must already be folded, as the comparison is exact. Words end at a space, hyphen,
// underscore or dot, so "prod" finds the second word of "aws-prod key", while a query holding a
// separator, such as "prod key", matches no word.
bool aWordStartsWith(const std::string& title, const std::string& q) {
    std::size_t start = 0;
    // A title ending in a separator brings start to exactly title.size(). That is still a valid
    // substr position and yields an empty word, which is skipped.
    while (start <= title.size()) {
        const std::size_t end = title.find_first_of(" -_.", start);
        const std::string_view word =
            std::string_view(title).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!word.empty() && word.starts_with(q)) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

}  // namespace

// The text must match toString() exactly. tabs() makes its pill ids with the same function, so an
// id turns back into its category here.
std::optional<Category> categoryFromRawValue(std::string_view raw) {
    for (const Category c : kCategories)
        if (raw == toString(c)) return c;
    return std::nullopt;
}

PanelModel::PanelModel(std::vector<ItemHead> items, PouchState pouch, Language language, Date now)
    : items_(std::move(items)), pouch_(std::move(pouch)), language_(language), now_(now) {}

std::string PanelModel::text(WordKey key, std::initializer_list<std::pair<std::string_view, std::string>> args) const {
    std::vector<WordArg> list;
    list.reserve(args.size());
    for (const auto& [name, value] : args) list.push_back({name, value});
    return Words(language_).t(key, std::span<const WordArg>(list));
}

// Setting the same text again returns early and leaves the selection and an open menu as they are.
void PanelModel::setQuery(std::string query) {
    if (query == query_) return;
    query_ = std::move(query);
    // The listener runs here with the new query in place but before the menu is closed and the
    // selection moved.
    if (onChange_) onChange_();
    assign(actionsOpen_, false);
    selectFirst();
}

// ---- tabs and rows ----

std::vector<std::pair<Category, std::int64_t>> PanelModel::counts() const {
    // Counted by enum value in one pass, then read out in strip order; empty categories are
    // dropped and so get no pill.
    std::int64_t tally[8] = {};
    for (const ItemHead& h : items_) ++tally[static_cast<int>(h.category)];
    std::vector<std::pair<Category, std::int64_t>> out;
    for (const Category c : kCategories)
        if (tally[static_cast<int>(c)] > 0) out.emplace_back(c, tally[static_cast<int>(c)]);
    return out;
}

std::int64_t PanelModel::count(Category category) const {
    return std::count_if(items_.begin(), items_.end(), [&](const ItemHead& h) { return h.category == category; });
}

std::vector<StripItem> PanelModel::tabs() const {
    std::vector<StripItem> out;
    StripItem all;
    all.id = "all";
    all.symbol = std::string(Icons::all);
    all.label = text(WordKey::panelAll);
    // Zero is also the number selectTab() takes for the All tab.
    all.number = 0;
    all.count = static_cast<std::int64_t>(items_.size());
    out.push_back(std::move(all));
    const std::string q = searchText();
    // While searching, a category's pill is lit when any of its items scores.
    bool lit[8] = {};
    if (!q.empty()) {
        for (const ItemHead& h : items_) {
            bool& on = lit[static_cast<int>(h.category)];
            // Once a category is lit its remaining items need no scoring.
            if (!on && score(h, q) > 0) on = true;
        }
    }
    for (const auto& [category, n] : counts()) {
        StripItem pill;
        pill.id = std::string(toString(category));
        pill.symbol = std::string(categorySymbol(category));
        pill.label = categoryName(category).text(language_);
        pill.number = categoryNumber(category);
        pill.count = n;
        // stepTab() passes over dimmed pills, except the current one.
        pill.dimmed = !q.empty() && !lit[static_cast<int>(category)];
        out.push_back(std::move(pill));
    }
    return out;
}

// A category lists its pinned items and then the others, both by title and without headers. The
// All view has up to three headed groups, and an item appears in just one of them.
std::vector<PanelRow> PanelModel::browseRows(std::optional<Category> category) const {
    std::vector<PanelRow> out;
    if (category) {
        std::vector<const ItemHead*> pinned, rest;
        for (const ItemHead& h : items_)
            if (h.category == *category) (h.pinned ? pinned : rest).push_back(&h);
        sortByTitle(pinned);
        sortByTitle(rest);
        for (const ItemHead* h : pinned) out.push_back(PanelRow::item(h->id));
        for (const ItemHead* h : rest) out.push_back(PanelRow::item(h->id));
        return out;
    }
    std::vector<const ItemHead*> pinned, used, rest;
    for (const ItemHead& h : items_) {
        // Pinning is tested before use, so a pinned item that was used a moment ago stays under
        // the pinned header and takes no recent place.
        if (h.pinned)
            pinned.push_back(&h);
        else if (h.lastUsedAt)
            used.push_back(&h);
        else
            rest.push_back(&h);
    }
    sortByTitle(pinned);
    // Latest use first. The dereference holds because only items with a last use were put in this
    // group.
    std::stable_sort(used.begin(), used.end(),
                     [](const ItemHead* a, const ItemHead* b) { return *a->lastUsedAt > *b->lastUsedAt; });
    constexpr std::size_t kRecentMost = 5;
    if (used.size() > kRecentMost) {
        // With seven used items the two oldest move to the rest. They must be copied before the
        // resize drops them, and before the rest is sorted so that they fall in by title.
        rest.insert(rest.end(), used.begin() + kRecentMost, used.end());
        used.resize(kRecentMost);
    }
    sortByTitle(rest);
    if (!pinned.empty()) {
        out.push_back(PanelRow::header(text(WordKey::panelPinned)));
        for (const ItemHead* h : pinned) out.push_back(PanelRow::item(h->id));
    }
    if (!used.empty()) {
        out.push_back(PanelRow::header(text(WordKey::panelRecent)));
        for (const ItemHead* h : used) out.push_back(PanelRow::item(h->id));
    }
    if (!rest.empty()) {
        // With nothing pinned or used, the list is one plain run of items and needs no header.
        if (!out.empty()) out.push_back(PanelRow::header(text(WordKey::panelEverythingElse)));
        for (const ItemHead* h : rest) out.push_back(PanelRow::item(h->id));
    }
    return out;
}

// The choice rests on the reduced search text, not on the raw query, so a query that reduces to
// nothing still browses.
std::vector<PanelRow> PanelModel::rows() const {
    const std::string q = searchText();
    if (!q.empty()) return searchRows(q);
    return browseRows(tabCategory());
}

// A linear search; an unknown id gives null. The pointer goes stale when the items are replaced.
const ItemHead* PanelModel::head(const std::string& id) const {
    const auto it = std::find_if(items_.begin(), items_.end(), [&](const ItemHead& h) { return h.id == id; });
    return it == items_.end() ? nullptr : &*it;
}

// Null as well when the selected row is not an item, or when its item has left the list.
const ItemHead* PanelModel::selectedHead() const {
    if (!selection_ || selection_->kind != PanelRow::Kind::item) return nullptr;
    return head(selection_->text);
}

namespace {

// The header above a row (none above the first header, or in a search).
std::optional<std::string> headerAbove(const std::vector<PanelRow>& rows, std::size_t index) {
    // The test runs before the decrement, so the search starts at the row just above index and
    // ends cleanly at row 0.
    for (std::size_t k = index; k-- > 0;)
        if (rows[k].kind == PanelRow::Kind::header) return rows[k].text;
    return std::nullopt;
}

}  // namespace

// Replaces the items without throwing the selection back to the top. A row that still exists stays
// selected. If it has gone, the row that slid into its position is taken, provided it is an item
// of the same group; otherwise nothing is selected.
void PanelModel::setItemsKeepingPlace(std::vector<ItemHead> items) {
    const std::optional<PanelRow> selected = selection_;
    // The old rows and the pinned flag have to be read before setItems(), because afterwards they
    // can't be rebuilt and the old head pointer is stale.
    const std::vector<PanelRow> before = selected ? rows() : std::vector<PanelRow>();
    const ItemHead* selectedHeadBefore = selectedHead();
    const bool wasPinned = selectedHeadBefore && selectedHeadBefore->pinned;
    setItems(std::move(items));
    if (!selected) return;
    const std::vector<PanelRow> after = rows();
    if (std::find(after.begin(), after.end(), *selected) != after.end()) return;
    const auto at = std::find(before.begin(), before.end(), *selected);
    // Rows such as the offer to show a category have no neighbour worth keeping, so these cases
    // start again at the top.
    if (selected->kind != PanelRow::Kind::item || at == before.end()) {
        selectFirst();
        return;
    }
    const auto index = static_cast<std::size_t>(at - before.begin());
    std::optional<PanelRow> next;
    // With rows header, A, B, C and B removed, index 2 now holds C, which is selected. Had B been
    // last in its group, index 2 would be the next header or past the end, and nothing would be
    // chosen.
    if (index < after.size() && after[index].kind == PanelRow::Kind::item &&
        headerAbove(after, index) == headerAbove(before, index)) {
        const ItemHead* h = head(after[index].text);
        // Category tabs have no headers to compare, so the pinned flag is what separates their two
        // groups.
        if (h && h->pinned == wasPinned) next = after[index];
    }
    setSelection(std::move(next));
}

// ---- selection and tabs ----

void PanelModel::selectFirst() {
    // Headers and other unselectable rows are skipped; a list without a selectable row clears the
    // selection.
    const std::vector<PanelRow> all = rows();
    const auto it = std::find_if(all.begin(), all.end(), [](const PanelRow& r) { return r.selectable(); });
    setSelection(it == all.end() ? std::nullopt : std::optional<PanelRow>(*it));
}

// Steps through the action menu while it is open and through the selectable rows otherwise. Both
// stop at their ends instead of wrapping round.
void PanelModel::move(std::int64_t delta) {
    if (actionsOpen_) {
        const auto entries = static_cast<std::int64_t>(actions().size());
        if (entries == 0) return;
        assign(actionIndex_, std::clamp<std::int64_t>(actionIndex_ + delta, 0, entries - 1));
        return;
    }
    std::vector<PanelRow> selectable;
    for (PanelRow& r : rows())
        if (r.selectable()) selectable.push_back(std::move(r));
    if (selectable.empty()) return;
    // Minus one stands for no current row: a step of 1 then lands on the first row, and a step of
    // -1 is clamped to the first as well.
    std::int64_t current = -1;
    if (selection_) {
        const auto it = std::find(selectable.begin(), selectable.end(), *selection_);
        if (it != selectable.end()) current = it - selectable.begin();
    }
    const auto last = static_cast<std::int64_t>(selectable.size()) - 1;
    setSelection(selectable[static_cast<std::size_t>(std::clamp<std::int64_t>(current + delta, 0, last))]);
}

// Call this after the tab has changed, since the first row is looked up in the rows of the tab
// then set.
void PanelModel::closeMenuAndSelectFirst() {
    assign(actionsOpen_, false);
    setStatus(std::nullopt);
    selectFirst();
}

// The query is left alone, so changing tabs during a search shows the same search within the new
// tab.
void PanelModel::select(std::string tab) {
    setTab(std::move(tab));
    closeMenuAndSelectFirst();
}

// A number without a category is ignored. An empty category has no pill, so the tab stays put and
// the footer says there is nothing in it.
void PanelModel::selectTab(std::int64_t number) {
    if (number == 0) {
        select("all");
        return;
    }
    const std::optional<Category> category = categoryForNumber(number);
    if (!category) return;
    if (count(*category) == 0) {
        setStatus(text(WordKey::panelNothingIn, {{"category", categoryName(*category).text(language_)}}));
        return;
    }
    select(std::string(toString(*category)));
}

void PanelModel::stepTab(bool forward) {
    std::vector<std::string> candidates;
    // The current tab is kept even when dimmed, because its place in the list is where the step
    // starts from.
    for (const StripItem& pill : tabs())
        if (!pill.dimmed || pill.id == tab_) candidates.push_back(pill.id);
    const auto it = std::find(candidates.begin(), candidates.end(), tab_);
    // Covers a current tab whose pill has gone with its last item, and a strip with nowhere else
    // to go.
    if (it == candidates.end() || candidates.size() < 2) return;
    const auto n = static_cast<std::ptrdiff_t>(candidates.size());
    const std::ptrdiff_t at = it - candidates.begin();
    // Wraps at both ends. Adding n keeps the remainder from going negative: from 0 backwards among
    // 3 tabs, (0 - 1 + 3) % 3 is 2.
    const std::ptrdiff_t next = forward ? (at + 1) % n : (at - 1 + n) % n;
    select(candidates[static_cast<std::size_t>(next)]);
}

// ---- life cycle ----

void PanelModel::opened(Date at, double screenMax) {
    setNow(at);
    bool keep = false;
    // Exactly 30 seconds still counts as quick, and so does a negative span after the clock was
    // set back.
    if (closedAt_ && (at - *closedAt_).count() <= kQuickReopenSeconds) {
        const std::vector<StripItem> pills = tabs();
        // A category emptied in the meantime has no pill any more, so the panel falls back to All
        // instead of opening on a tab the strip lacks.
        keep = std::any_of(pills.begin(), pills.end(), [&](const StripItem& p) { return p.id == tab_; });
    }
    if (keep) {
        selectFirst();
    } else {
        setTab("all");
        setQuery("");
        // Needed although setQuery() selects too, because it returns early when the query was
        // already empty.
        selectFirst();
    }
    assign(actionsOpen_, false);
    setStatus(std::nullopt);
    // The height call selects the first row of the current tab and query, so both must be settled
    // by now.
    setHeight(PanelLayout::height(*this, screenMax));
}

// The tab and the query stay as they are; opened() decides from the recorded time whether to keep
// them.
void PanelModel::closed(Date at) {
    assign(closedAt_, std::optional<Date>(at));
    assign(actionsOpen_, false);
    setHovered(std::nullopt);
    setCmdHeld(false);
}

// ---- search and ranking ----

std::string PanelModel::searchText() const { return PanelText::searchText(query_); }

// The first field that matches sets the score, and nothing adds up. For "git", the title "GitHub"
// gets 60, "My GitHub" 50 because a word starts with it, and "Digits" 45. Zero means no match, and
// the callers rely on that.
std::int64_t PanelModel::score(const ItemHead& head, const std::string& q) {
    // An empty search matches everything alike, which leaves the order to pinning and title.
    if (q.empty()) return 1;
    if (PanelText::foldedStartsWith(head.title, q)) return 60;
    if (PanelText::foldedContains(head.title, q)) {
        if (aWordStartsWith(PanelText::fold(head.title), q)) return 50;
        return 45;
    }
    if (PanelText::foldedContains(head.kindLabel.en, q)) return 40;
    // Kind labels are searched in both languages, whichever one the panel is shown in.
    if (PanelText::foldedContains(head.kindLabel.ko, q)) return 40;
    if (contains(head.envName, q)) return 30;
    if (contains(head.account, q)) return 20;
    if (contains(head.site, q)) return 20;
    if (contains(head.memo, q)) return 10;
    if (head.file && PanelText::foldedContains(head.file->name, q)) return 10;
    return 0;
}

// Searches the current tab alone, or all items when the tab is not a category.
std::vector<const ItemHead*> PanelModel::matchesFor(const std::string& q) const {
    const std::optional<Category> category = tabCategory();
    struct Scored {
        std::int64_t score;
        const ItemHead* head;
        std::string key;
    };
    std::vector<Scored> scored;
    for (const ItemHead& h : items_) {
        if (category && h.category != *category) continue;
        const std::int64_t s = score(h, q);
        if (s > 0) scored.push_back({s, &h, PanelText::titleKey(h.title)});
    }
    // Pinning only breaks ties in score: an unpinned item at 60 stands above a pinned one at 50.
    // Equal titles keep their order in items_.
    std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.head->pinned != b.head->pinned) return a.head->pinned;
        return a.key < b.key;
    });
    std::vector<const ItemHead*> out;
    out.reserve(scored.size());
    for (const Scored& entry : scored) out.push_back(entry.head);
    return out;
}

std::vector<const ItemHead*> PanelModel::matches() const { return matchesFor(searchText()); }

// Ignores the tab but scores the same way as matchesFor(), so it gives the number of hits the All
// tab would list.
std::int64_t PanelModel::allMatchCount() const {
    const std::string q = searchText();
    return std::count_if(items_.begin(), items_.end(), [&](const ItemHead& h) { return score(h, q) > 0; });
}

// Finds the category whose name the search text begins, in English or Korean, so that the search
// can offer its tab. Empty categories are passed over, and the first fit in strip order wins.
std::optional<Category> PanelModel::categoryWord() const {
    const std::string q = searchText();
    if (tab_ != "all") return std::nullopt;
    // At least two characters, not two bytes.
    std::size_t characters = 0;
    // UTF-8 continuation bytes have 10 as their top two bits and are not counted, so a Hangul
    // syllable of three bytes counts as one character.
    for (const char c : q)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    if (characters < 2) return std::nullopt;
    for (const Category c : kCategories) {
        if (count(c) == 0) continue;
        const LocalizedText name = categoryName(c);
        if (PanelText::fold(name.en).starts_with(q) || PanelText::fold(name.ko).starts_with(q)) return c;
    }
    return std::nullopt;
}

// Lists the category offer first, then the hits. Without hits, a category tab whose search matches
// elsewhere gets a message and a row leading to All.
std::vector<PanelRow> PanelModel::searchRows(const std::string& q) const {
    std::vector<PanelRow> out;
    if (const std::optional<Category> word = categoryWord()) out.push_back(PanelRow::showCategory(*word, count(*word)));
    const std::vector<const ItemHead*> found = matchesFor(q);
    if (!found.empty()) {
        for (const ItemHead* h : found) out.push_back(PanelRow::item(h->id));
        return out;
    }
    // The message quotes the query as typed, trimmed but not in the reduced form used for
    // matching.
    const std::string typed = PanelText::trimHorizontal(query_);
    const std::optional<Category> category = tabCategory();
    const std::int64_t everywhere = category ? allMatchCount() : 0;
    if (category && everywhere > 0) {
        out.push_back(PanelRow::message(
            text(WordKey::panelNoMatchIn, {{"category", categoryName(*category).text(language_)}, {"q", typed}}),
            text(WordKey::panelSearchReads)));
        out.push_back(PanelRow::showInAll(everywhere));
    } else if (out.empty()) {
        out.push_back(PanelRow::message(text(WordKey::panelNoMatch, {{"q", typed}}), text(WordKey::panelSearchReads)));
    }
    return out;
}

std::string PanelModel::emptyBody() const {
    // Works on a copy, so the language set here does not change the stored hotkey texts.
    HotkeyTexts texts = hotkey_;
    texts.language = language_;
    return texts.emptyPanelBody();
}

std::string PanelModel::searchPlaceholder() const {
    const std::optional<Category> category = tabCategory();
    if (!category) {
        if (items_.size() == 1) return text(WordKey::panelSearchOne);
        return text(WordKey::panelSearch, {{"n", std::to_string(items_.size())}});
    }
    return text(WordKey::panelSearchIn,
                {{"n", std::to_string(count(*category))}, {"category", categoryName(*category).text(language_)}});
}

// Nothing to say without a search. The count covers the current tab and leaves out the category
// offer, which is not an item.
std::optional<std::string> PanelModel::matchLine() const {
    const std::string q = searchText();
    if (q.empty()) return std::nullopt;
    const std::size_t n = matchesFor(q).size();
    if (n == 0) return text(WordKey::panelNoneHere);
    return Words(language_).matches(static_cast<std::int64_t>(n));
}

// ---- action menu and escape ----

std::vector<ActionItem> PanelModel::actions() const {
    const ItemHead* h = selectedHead();
    if (h == nullptr) return {};
    std::vector<ActionItem> out;
    const auto add = [&](PanelAction action, CutText title, std::string_view symbol,
                         std::optional<std::string> keycap, bool separated = false, bool destructive = false) {
        out.push_back(
            {action, std::move(title), std::string(symbol), std::move(keycap), separated, destructive, std::nullopt});
    };
    if (h->kind == ItemKind::codes)
        add(PanelAction::copyNextCode, text(WordKey::actCopyNextCode), Icons::copy, "Enter");
    else
        add(PanelAction::copy, text(WordKey::actCopy), Icons::copy, "Enter");
    if (h->kind == ItemKind::key && h->envName) {
        const Words words(language_);
        add(PanelAction::copyEnv, words.cut(WordKey::actCopyAs, {{"env", *h->envName}}, {"env"}), Icons::code,
            "Alt+Enter");
        // Attaches to the entry just added, so it must directly follow that add(). fitActionLine()
        // tries this shorter title when the full one is too wide.
        out.back().shortTitle = words.cut(WordKey::actCopyAsName, {{"env", *h->envName}}, {"env"});
    }
    if (h->kind == ItemKind::file) {
        add(PanelAction::saveCopy, text(WordKey::actSaveCopy), Icons::save, std::nullopt);
        add(PanelAction::quickLook, text(WordKey::actQuickLook), Icons::quickLook, "Ctrl+Y");
    } else {
        add(PanelAction::reveal, text(WordKey::actReveal), Icons::eye, "Ctrl+Enter");
    }
    if ((h->kind == ItemKind::password || h->kind == ItemKind::codes) && h->account)
        add(PanelAction::copyAccount, text(WordKey::actCopyAccount), Icons::person, "Shift+Enter");
    if (h->pinned)
        add(PanelAction::unpin, text(WordKey::actUnpin), Icons::pin, "Ctrl+D", true);
    else
        add(PanelAction::pin, text(WordKey::actPin), Icons::pin, "Ctrl+D", true);
    add(PanelAction::show, text(WordKey::actShowInMorvane), Icons::window, "Ctrl+O");
    add(PanelAction::remove, text(WordKey::actDelete), Icons::trash, "Ctrl+Backspace", true, true);
    return out;
}

// Gives up the full title before the keycap, and the keycap before cutting text. With room 200 and
// 60 for the keycap, a title of 180 and a short one of 130 give the short title with its keycap.
// If the short one needs 150, the full title is shown without the keycap.
ActionLine fitActionLine(const ActionItem& item, double room, double keycapRoom, const LineMeasure& measure) {
    const bool hasKeycap = item.keycap.has_value();
    const double besideKeycap = std::max(0.0, room - (hasKeycap ? keycapRoom : 0.0));
    // Without a shorter wording or a way to measure there is nothing to choose between, so the
    // title is fitted beside the keycap and the keycap stays.
    if (!item.shortTitle || !measure) return {item.title.fitted(besideKeycap, measure), hasKeycap};
    const auto fits = [&](const CutText& text, double width) { return measure(text.whole()) <= width; };
    if (fits(item.title, besideKeycap)) return {item.title.whole(), hasKeycap};
    if (fits(*item.shortTitle, besideKeycap)) return {item.shortTitle->whole(), hasKeycap};
    const double alone = std::max(0.0, room);
    if (fits(item.title, alone)) return {item.title.whole(), false};
    return {item.shortTitle->fitted(alone, measure), false};
}

// Opens for a selected item alone, and starts at the first entry whatever was chosen last time.
void PanelModel::openActions() {
    if (selectedHead() == nullptr) return;
    assign(actionsOpen_, true);
    assign(actionIndex_, std::int64_t{0});
}

// Undoes one layer per call: the menu, then the search, then the tab. When none is left it changes
// nothing and tells the caller to close the panel.
PanelModel::EscapeResult PanelModel::escape() {
    if (actionsOpen_) {
        assign(actionsOpen_, false);
        return EscapeResult::closedActions;
    }
    // Tests the raw query, so text that reduces to an empty search is still cleared before the tab
    // is touched.
    if (!query_.empty()) {
        setQuery("");
        return EscapeResult::clearedSearch;
    }
    if (tab_ == "all") return EscapeResult::closePanel;
    setTab("all");
    closeMenuAndSelectFirst();
    return EscapeResult::backToAll;
}

// ---- facts, icons, footer, bands ----

PanelFact PanelModel::fact(const ItemHead& h) const {
    const Words words(language_);
    // An expiry comes before the other facts once it has passed or is close. One that is 36 hours
    // off gives 1 day; one exactly 14 days off gives 14 and falls through to the facts below.
    if (h.expiresAt) {
        const double seconds = (*h.expiresAt - now_).count();
        // Whole 24-hour spans left: under one reads "Expires today" whatever
        // the calendar says, so an expiry minutes away is never called a
        // day away.
        const auto days = static_cast<std::int64_t>(std::floor(seconds / 86400.0));
        if (*h.expiresAt < now_) return {text(WordKey::factExpired), FactTone::red};
        if (days <= 13) return {words.daysLeft(days), FactTone::amber};
    }
    if (h.codes)
        return {text(WordKey::factCodesLeft,
                     {{"left", std::to_string(h.codes->left)}, {"total", std::to_string(h.codes->total)}}),
                FactTone::neutral};
    // Tested before the kind, so any item carrying a file record shows its size.
    if (h.file) return {words.size(h.file->size), FactTone::neutral};
    const std::string& label = h.kindLabel.text(language_);
    switch (h.kind) {
        case ItemKind::key:
            // An SSH key is named as such even when its length is known.
            if (h.ruleId && h.ruleId->starts_with("ssh.")) return {text(WordKey::factSSHKey), FactTone::neutral};
            if (h.length) return {words.characters(*h.length), FactTone::neutral};
            return {label, FactTone::neutral};
        case ItemKind::note:
            if (h.names && !h.names->empty())
                return {words.names(static_cast<std::int64_t>(h.names->size())), FactTone::neutral};
            return {words.lines(h.lines.value_or(1)), FactTone::neutral};
        case ItemKind::password:
            // For passwords in the home category the site comes before the account; elsewhere the
            // account comes first.
            if (h.category == Category::home && h.site) return {*h.site, FactTone::neutral};
            if (h.account) return {*h.account, FactTone::neutral};
            if (h.site) return {*h.site, FactTone::neutral};
            return {text(WordKey::factPassword), FactTone::neutral};
        // These kinds get here only without their codes or file record, and then show the kind
        // label.
        case ItemKind::codes:
        case ItemKind::file: break;
    }
    return {label, FactTone::neutral};
}

// Within one category the category symbol would repeat on every row, so the item's own icon is
// used there.
std::string PanelModel::icon(const ItemHead& h) const {
    if (tabCategory()) return std::string(Icons::head(h));
    return std::string(categorySymbol(h.category));
}

// The first condition that holds takes the line: a status message, then setup, lock, secure input
// and sync trouble, and last the item count. footerAmber() tests the same conditions, so a change
// here has to be made there too.
FooterLine PanelModel::footerLine() const {
    if (status_) return {*status_, std::nullopt};
    if (pouch_.setup != PouchSetup::ready) return {"", std::nullopt};
    if (pouch_.locked) return {text(WordKey::panelLocked), std::string(Icons::lock)};
    if (pouch_.secureInputApp)
        return {text(WordKey::panelSecureInput, {{"app", *pouch_.secureInputApp}}), std::string(Icons::keyboard)};
    using S = SyncState::Status;
    switch (pouch_.sync.status) {
        case S::iCloudFull: return {text(WordKey::panelICloudFull), std::string(Icons::warning)};
        case S::otherAccount: return {text(WordKey::panelOtherAccount), std::string(Icons::cloudOff)};
        case S::offline: return {text(WordKey::panelOffline), std::string(Icons::cloudOff)};
        default: break;
    }
    const Words words(language_);
    const auto n = static_cast<std::int64_t>(items_.size());
    const std::string things = words.things(n);
    // With a limit of 100, 99 items give the plain count, 100 the full text and 101 the over text.
    // An update is announced only below the limit.
    if (n < pouch_.limit) {
        if (updateReady()) return {text(WordKey::panelUpdateReady, {{"things", things}}), "arrow.down.circle"};
        // The cloud is named only while sync works; without an account, paused
        // or failed the count stands alone.
        const bool syncing = pouch_.sync.status == S::upToDate || pouch_.sync.status == S::syncing;
        if (syncing) return {text(WordKey::panelFooter, {{"things", things}}), std::nullopt};
        return {things, std::nullopt};
    }
    if (n == pouch_.limit)
        return {text(WordKey::panelFooterFull, {{"n", std::to_string(n)}, {"limit", std::to_string(pouch_.limit)}}),
                "circle.fill"};
    return {text(WordKey::panelFooterOver, {{"things", things}}), "circle.fill"};
}

// True exactly when footerLine() has come down to its full or over text.
bool PanelModel::footerAmber() const {
    if (status_ || pouch_.setup != PouchSetup::ready || pouch_.locked || pouch_.secureInputApp) return false;
    using S = SyncState::Status;
    const S s = pouch_.sync.status;
    if (s == S::iCloudFull || s == S::otherAccount || s == S::offline) return false;
    return static_cast<std::int64_t>(items_.size()) >= pouch_.limit;
}

// An empty id list counts as no pause, so callers may rely on at least one id.
// PanelLayout::height() makes room for the band on the same answer.
std::optional<PausedPurges> PanelModel::pausedPurge() const {
    if (pouch_.setup != PouchSetup::ready) return std::nullopt;
    const std::optional<PausedPurges>& p = pouch_.sync.pausedPurges;
    if (!p || p->ids.empty()) return std::nullopt;
    return p;
}

// Singular and plural are separate texts, and the singular ones take no number. The wording
// without a device name serves when none was recorded.
std::optional<CutText> PanelModel::purgeTitle() const {
    const std::optional<PausedPurges> p = pausedPurge();
    if (!p) return std::nullopt;
    const std::string n = std::to_string(p->ids.size());
    const bool one = p->ids.size() == 1;
    const Words words(language_);
    if (p->mac) return one ? words.cut(WordKey::panelPurgeFromOne, {{"mac", *p->mac}}, {"mac"})
                           : words.cut(WordKey::panelPurgeFrom, {{"mac", *p->mac}, {"n", n}}, {"mac"});
    return one ? text(WordKey::panelPurgeAnotherOne) : text(WordKey::panelPurgeAnother, {{"n", n}});
}

// Names at most three items. Ids without an item in the list are skipped and use up no place: of
// five ids with the second unknown, the first, third and fourth are named. If none is known the
// result is an empty string, not nullopt.
std::optional<std::string> PanelModel::purgeNames() const {
    const std::optional<PausedPurges> p = pausedPurge();
    if (!p) return std::nullopt;
    std::string out;
    int named = 0;
    for (const std::string& id : p->ids) {
        if (named == 3) break;
        const ItemHead* h = head(id);
        if (h == nullptr) continue;
        if (named > 0) out += ", ";
        out += h->title;
        ++named;
    }
    return out;
}

// Asking for the version here is what lets updateMenuTitles() read it without a test of its own.
bool PanelModel::updateReady() const {
    return update_ && update_->phase == UpdateState::Phase::ready && update_->version.has_value();
}

// The restart entry comes first, and the notes entry follows only when the update has notes.
std::vector<std::string> PanelModel::updateMenuTitles() const {
    if (!updateReady()) return {};
    std::vector<std::string> out{text(WordKey::menuRestartUpdate)};
    if (update_->notes) out.push_back(text(WordKey::menuWhatsNew, {{"v", *update_->version}}));
    return out;
}

}  // namespace morvane
