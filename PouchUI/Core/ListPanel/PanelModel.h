#pragma once
// The model behind the list panel that drops from the status item: the
// pouch's items and state as last read, the user's choices (tab, search,
// selection, hover, action menu) and the texts and rows derived from them.
// Derived members are computed afresh on every read. Lives on the main
// thread; a change of a stored property to a different value calls the
// change handler.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PouchUI/Core/Words/CutText.h"
#include "PouchUI/Core/Words/WordKey.h"
#include "model/Category.h"
#include "model/Date.h"
#include "model/ItemHead.h"
#include "model/Language.h"
#include "model/PausedPurges.h"
#include "model/PouchState.h"
#include "model/UpdateState.h"

#include "PouchUI/Core/Design/StripLayout.h"
#include "PouchUI/Core/Hotkey/HotkeyReach.h"

namespace morvane {

struct PanelRow {
    enum class Kind { header, item, showCategory, showInAll, message };
    Kind kind = Kind::header;
    std::string text;   // header title, item id, message title
    std::string body;   // message body
    Category category = Category::other;  // showCategory
    std::int64_t count = 0;               // showCategory, showInAll

    static PanelRow header(std::string title) { return {Kind::header, std::move(title), {}, Category::other, 0}; }
    static PanelRow item(std::string id) { return {Kind::item, std::move(id), {}, Category::other, 0}; }
    static PanelRow showCategory(Category c, std::int64_t n) { return {Kind::showCategory, {}, {}, c, n}; }
    static PanelRow showInAll(std::int64_t n) { return {Kind::showInAll, {}, {}, Category::other, n}; }
    static PanelRow message(std::string title, std::string body) {
        return {Kind::message, std::move(title), std::move(body), Category::other, 0};
    }

    bool selectable() const { return kind == Kind::item || kind == Kind::showCategory || kind == Kind::showInAll; }
    friend bool operator==(const PanelRow&, const PanelRow&) = default;
};

enum class PanelAction { copy, copyEnv, reveal, copyAccount, copyNextCode, pin, unpin, show, saveCopy, quickLook, remove };

struct ActionItem {
    PanelAction action = PanelAction::copy;
    CutText title;  // an env name in it gives way to fit the menu
    std::string symbol;
    std::optional<std::string> keycap;
    bool separated = false;
    bool destructive = false;
    // The title without its value side ("Copy as NAME" for "Copy as
    // NAME=…"), tried before the name is cut; none for the other entries.
    std::optional<CutText> shortTitle;
    friend bool operator==(const ActionItem&, const ActionItem&) = default;
};

// One action menu entry as it is drawn: its title and whether its key
// shows beside it.
struct ActionLine {
    std::string title;
    bool keycap = true;
    friend bool operator==(const ActionLine&, const ActionLine&) = default;
};

// Fits an entry into `room` (from the title's start to the entry's inner
// edge), where its keycap with the gap before it takes `keycapRoom` (0
// without one). An entry that names a variable keeps the name whole as long
// as it can: the whole title beside the keycap; else the title without its
// value side beside it; else, the keycap left out (its key still works),
// the whole title alone, or the title without its value side alone. Only a
// name that does not fit even then is cut, ending in "…". Other entries
// keep their keycap and give way as their title does.
ActionLine fitActionLine(const ActionItem& item, double room, double keycapRoom, const LineMeasure& measure);

enum class FactTone { neutral, amber, red };

struct PanelFact {
    std::string text;
    FactTone tone = FactTone::neutral;
    friend bool operator==(const PanelFact&, const PanelFact&) = default;
};

struct FooterLine {
    std::string text;
    std::optional<std::string> symbol;
    friend bool operator==(const FooterLine&, const FooterLine&) = default;
};

// "ai" ... "other" give their category; anything else, "all" among it, none.
std::optional<Category> categoryFromRawValue(std::string_view raw);

class PanelModel {
public:
    enum class EscapeResult { closedActions, clearedSearch, backToAll, closePanel };

    PanelModel(std::vector<ItemHead> items, PouchState pouch, Language language, Date now);

    // Called after any stored property changed to a different value.
    void setOnChange(std::function<void()> handler) { onChange_ = std::move(handler); }

    // Stored state.
    const std::vector<ItemHead>& items() const { return items_; }
    const PouchState& pouch() const { return pouch_; }
    Language language() const { return language_; }
    Date now() const { return now_; }
    const std::optional<UpdateState>& update() const { return update_; }
    // What the hot key does on this session, for the empty panel's hint.
    const HotkeyTexts& hotkey() const { return hotkey_; }
    // The empty panel's line under its title, in the panel's language.
    std::string emptyBody() const;
    const std::string& tab() const { return tab_; }
    const std::string& query() const { return query_; }
    const std::optional<PanelRow>& selection() const { return selection_; }
    const std::optional<std::string>& hovered() const { return hovered_; }
    bool actionsOpen() const { return actionsOpen_; }
    std::int64_t actionIndex() const { return actionIndex_; }
    bool cmdHeld() const { return cmdHeld_; }
    const std::optional<std::string>& status() const { return status_; }
    double height() const { return height_; }
    const std::optional<Date>& closedAt() const { return closedAt_; }

    void setItems(std::vector<ItemHead> items) { assign(items_, std::move(items)); }
    // Sets the items; when a selected item went (a delete), the selection
    // stays where it was: on the row that took its place in its own section
    // (the same header above it, pinned alike), or on none. It never moves
    // to another section, so a second delete cannot reach a pinned item.
    void setItemsKeepingPlace(std::vector<ItemHead> items);
    void setPouch(PouchState pouch) { assign(pouch_, std::move(pouch)); }
    void setLanguage(Language language) { assign(language_, language); }
    void setNow(Date now) { assign(now_, now); }
    void setUpdate(std::optional<UpdateState> update) { assign(update_, std::move(update)); }
    void setHotkey(HotkeyTexts hotkey) { assign(hotkey_, std::move(hotkey)); }
    void setTab(std::string tab) { assign(tab_, std::move(tab)); }
    // A different text closes the action menu and selects the first row.
    void setQuery(std::string query);
    void setSelection(std::optional<PanelRow> row) { assign(selection_, std::move(row)); }
    void setHovered(std::optional<std::string> id) { assign(hovered_, std::move(id)); }
    void setCmdHeld(bool held) { assign(cmdHeld_, held); }
    void setStatus(std::optional<std::string> text) { assign(status_, std::move(text)); }
    void setHeight(double height) { assign(height_, height); }

    // Tabs and rows.
    std::vector<StripItem> tabs() const;
    std::vector<PanelRow> rows() const;
    // The rows of the All tab with an empty search, whatever tab and query are.
    std::vector<PanelRow> browseRows(std::optional<Category> category) const;
    std::vector<std::pair<Category, std::int64_t>> counts() const;
    std::int64_t count(Category category) const;
    std::optional<Category> tabCategory() const { return categoryFromRawValue(tab_); }
    const ItemHead* head(const std::string& id) const;
    const ItemHead* selectedHead() const;

    // Selection and tabs.
    void selectFirst();
    void move(std::int64_t delta);
    void select(std::string tab);
    void selectTab(std::int64_t number);
    void stepTab(bool forward);

    // Life cycle.
    void opened(Date at, double screenMax);
    void closed(Date at);

    // Search and ranking. `q` is always a search text (PanelText::searchText).
    static std::int64_t score(const ItemHead& head, const std::string& q);
    std::string searchText() const;
    std::vector<const ItemHead*> matches() const;
    std::int64_t allMatchCount() const;
    std::optional<Category> categoryWord() const;
    std::string searchPlaceholder() const;
    std::optional<std::string> matchLine() const;

    // Action menu and escape.
    std::vector<ActionItem> actions() const;
    void openActions();
    void closeActions() { assign(actionsOpen_, false); }
    EscapeResult escape();

    // Facts, icons, footer, bands.
    PanelFact fact(const ItemHead& head) const;
    std::string icon(const ItemHead& head) const;
    FooterLine footerLine() const;
    bool footerAmber() const;
    std::optional<PausedPurges> pausedPurge() const;
    // The computer's name in it gives way to fit the band.
    std::optional<CutText> purgeTitle() const;
    std::optional<std::string> purgeNames() const;
    bool updateReady() const;
    std::vector<std::string> updateMenuTitles() const;

private:
    template <typename T, typename U>
    void assign(T& field, U&& value) {
        if (field == value) return;
        field = std::forward<U>(value);
        if (onChange_) onChange_();
    }
    std::vector<PanelRow> searchRows(const std::string& q) const;
    std::vector<const ItemHead*> matchesFor(const std::string& q) const;
    std::string text(WordKey key, std::initializer_list<std::pair<std::string_view, std::string>> args = {}) const;
    void closeMenuAndSelectFirst();

    std::vector<ItemHead> items_;
    PouchState pouch_;
    Language language_;
    Date now_;
    std::optional<UpdateState> update_;
    HotkeyTexts hotkey_ = [] {
        HotkeyTexts texts;
        texts.facts.held = HotkeyBackend::x11;
        texts.spec = HotkeySpec::standard();
        return texts;
    }();
    std::string tab_ = "all";
    std::string query_;
    std::optional<PanelRow> selection_;
    std::optional<std::string> hovered_;
    bool actionsOpen_ = false;
    std::int64_t actionIndex_ = 0;
    bool cmdHeld_ = false;
    std::optional<std::string> status_;
    double height_ = 240;
    std::optional<Date> closedAt_;
    std::function<void()> onChange_;
};

}  // namespace morvane
