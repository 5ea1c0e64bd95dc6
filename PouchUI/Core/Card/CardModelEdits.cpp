// The card's rows and focus order, and the user's edits: moving the focus,
// stepping the focused zone, picking a reading, switching the kind, the
// category, how a .env block is kept, the table selection, ticks and the
// name.

#include "PouchUI/Core/Card/CardModel.h"

#include <algorithm>

#include "PouchUI/Core/Card/NameRule.h"
#include "PouchUI/Core/Words/Words.h"

namespace morvane {
namespace {

// The mathematical remainder: never negative for a positive modulus.
int wrap(int x, int n) { return ((x % n) + n) % n; }

}  // namespace

// No value means a capsule, which has no full-card rows; an empty list means a full card with
// nothing to show yet.
std::optional<std::vector<CardRow>> CardModel::rows() const {
    using K = CardRow::Kind;
    if (isCapsule()) return std::nullopt;
    std::vector<CardRow> out;
    if (phase() == Phase::refused) {
        if (band()) out.push_back(CardRow::of(K::band));
        return out;
    }
    if (!proposal()) return out;
    const Proposal& p = *proposal();
    if (isEnvThings()) {
        out.push_back(CardRow::of(K::tableHeader));
        for (std::size_t i = 0; i < p.split.size(); ++i) out.push_back(CardRow::tableRowAt(static_cast<int>(i)));
    } else if (!p.split.empty()) {
        // A .env block kept as one note: the individual lines give way to a single line of names.
        out.insert(out.end(), {CardRow::of(K::kind), CardRow::of(K::envNamesLine), CardRow::of(K::strip)});
    } else if (isFile()) {
        out.push_back(CardRow::of(K::file));
        if (!p.choices.empty()) out.push_back(CardRow::of(K::choices));
        if (isP12()) out.push_back(CardRow::of(K::p12Password));
        out.push_back(CardRow::of(K::strip));
    } else {
        out.push_back(CardRow::of(K::kind));
        if (p.account || p.site) out.push_back(CardRow::of(K::account));
        out.push_back(CardRow::of(K::strip));
        // The kind is read from the card and not from the proposal, and the row goes away for
        // anything but a key or when the variable name is empty.
        if (p.envName && !p.envName->empty() && kind() == ItemKind::key) out.push_back(CardRow::of(K::envName));
    }
    if (band()) out.push_back(CardRow::of(K::band));
    return out;
}

// The order is never empty. Outside the ready phase and in the .env table there is a single stop,
// so moving the focus stays there.
std::vector<CardFocus> CardModel::focusOrder() const {
    if (phase() != Phase::ready) return {CardFocus::value};
    if (isEnvThings()) return {CardFocus::table};
    std::vector<CardFocus> order{CardFocus::name};
    const bool hasChoices = proposal() && !proposal()->choices.empty();
    // An unrecognised capture has no readings to pick from, yet it gets the choices stop because
    // step then switches the kind there.
    const bool unrecognised = proposal() && !proposal()->known && kind() != ItemKind::file;
    if (hasChoices || unrecognised) order.push_back(CardFocus::choices);
    // The bundle's password field sits between the readings and the strip;
    // the keyboard reaches it as it reaches the name.
    if (isP12()) order.push_back(CardFocus::p12);
    order.push_back(CardFocus::strip);
    return order;
}

void CardModel::moveFocus(bool forward) {
    const std::vector<CardFocus> order = focusOrder();
    if (order.empty()) return;
    const int n = static_cast<int>(order.size());
    int at = -1;
    for (int i = 0; i < n; ++i) {
        if (order[static_cast<std::size_t>(i)] == focus()) at = i;
    }
    // The focused zone may have left the order after a change of kind or mode; the focus then
    // enters at the end the user is coming from.
    if (at < 0) {
        focus.set(forward ? order.front() : order.back());
        return;
    }
    // With name, choices and strip, forward from the strip gives wrap(3, 3) = 0, the name, and
    // backward from the name gives wrap(-1, 3) = 2, the strip.
    focus.set(order[static_cast<std::size_t>(wrap(at + (forward ? 1 : -1), n))]);
}

// Measured against the row categories because step and setCategory index that list with the
// selection.
bool CardModel::validSelection() const {
    return tableSelection() >= 0 && static_cast<std::size_t>(tableSelection()) < rowCategories().size();
}

void CardModel::step(int d) {
    switch (focus()) {
    case CardFocus::choices: {
        const int c = proposal() ? static_cast<int>(proposal()->choices.size()) : 0;
        if (c > 0) {
            setChoice(wrap(choice() + d, c));
            return;
        }
        // These positions index switchableKinds, so they depend on its order; a kind that is
        // neither note nor password counts as position 0.
        const int position = kind() == ItemKind::note ? 2 : kind() == ItemKind::password ? 1 : 0;
        setKind(switchableKinds[wrap(position + d, 3)]);
        return;
    }
    case CardFocus::strip: {
        const Category current = isEnvThings() && validSelection()
                                     ? rowCategories()[static_cast<std::size_t>(tableSelection())]
                                     : category();
        const int number = static_cast<int>(categoryNumber(current));
        // Category numbers start at 1 and wrap works from 0, hence the shift down and back up:
        // from 8 a step of 1 gives wrap(8, 8) + 1 = 1, and from 1 a step of -1 gives wrap(-1, 8) +
        // 1 = 8. The dereference relies on a category existing for each number from 1 to 8.
        setCategory(*categoryForNumber(wrap(number - 1 + d, 8) + 1));
        return;
    }
    default: return;
    }
}

// In the table the change goes to the selected line alone; without a valid selection it falls to
// the category of the whole card.
void CardModel::setCategory(Category c) {
    if (isEnvThings() && validSelection()) {
        std::vector<Category> categories = rowCategories();
        categories[static_cast<std::size_t>(tableSelection())] = c;
        rowCategories.set(std::move(categories));
    } else {
        category.set(c);
    }
}

void CardModel::setCategory(int number) {
    if (const auto c = categoryForNumber(number)) setCategory(*c);
}

// An index outside the choices changes nothing. Otherwise the new reading replaces the whole
// proposal through apply, which also updates the name, category and kind.
void CardModel::setChoice(int i) {
    if (!proposal() || i < 0 || static_cast<std::size_t>(i) >= proposal()->choices.size()) return;
    choice.set(i);
    const Proposal current = *proposal();
    apply(proposer.choose(current.choices[static_cast<std::size_t>(i)], current, language()));
}

void CardModel::setKind(ItemKind k) {
    if (!proposal() || proposal()->kind == k) return;
    apply(proposer.recast(*proposal(), k, language()));
}

// The one path by which a new reading or kind reaches the card. The name is mended against the
// values first, so the title copied below is the mended one.
void CardModel::apply(Proposal next) {
    NameRule::mend(next, value() ? &*value() : nullptr, rowValues(), language());
    // Must be worked out before the proposal is replaced: a name equal to the old title is one the
    // user has not changed, and only such a name may follow the new title.
    const bool untouched = proposal() ? name() == proposal()->title : name().empty();
    // Copied out because next is moved from before these are used.
    const Category c = next.category;
    const ItemKind k = next.kind;
    const std::string title = next.title;
    proposal.set(std::move(next));
    if (untouched && !title.empty()) {
        name.set(title);
        nameSelected.set(true);
    }
    category.set(c);
    kind.set(k);
}

void CardModel::setEnvMode(EnvMode m) {
    envMode.set(m);
    if (m == EnvMode::note) {
        // Only an empty name or the stock block label is replaced, so a name the user typed
        // survives the switch to a note.
        if (name().empty() || name() == Words(language()).t(WordKey::cardEnvBlock))
            name.set(proposal() ? proposal()->title : ".env block");
        nameSelected.set(true);
        category.set(proposal() ? proposal()->category : Category::dev);
        kind.set(ItemKind::note);
        focus.set(CardFocus::name);
    } else {
        focus.set(CardFocus::table);
    }
    if (phase() == Phase::ready) refreshBand();
}

// The selection stops at the ends instead of wrapping: with three rows, a step of 1 from row 2
// stays at 2, and a step of -1 from row 0 stays at 0.
void CardModel::moveRow(int d) {
    if (!isEnvThings() || !proposal() || proposal()->split.empty()) return;
    const long last = static_cast<long>(proposal()->split.size()) - 1;
    const long next = std::clamp(static_cast<long>(tableSelection()) + d, 0L, last);
    tableSelection.set(static_cast<int>(next));
}

// The band is worked out again after the ticks are stored, since a tick changes which lines would
// be saved.
void CardModel::tick() {
    if (tableSelection() < 0 || static_cast<std::size_t>(tableSelection()) >= ticked().size()) return;
    std::vector<bool> ticks = ticked();
    ticks[static_cast<std::size_t>(tableSelection())] = !ticks[static_cast<std::size_t>(tableSelection())];
    ticked.set(std::move(ticks));
    if (phase() == Phase::ready) refreshBand();
}

// Clears the ticks only when every line is ticked: {true, false, true} becomes all ticked, and a
// second call clears them all.
void CardModel::tickAll() {
    std::vector<bool> ticks = ticked();
    const bool all = std::all_of(ticks.begin(), ticks.end(), [](bool t) { return t; });
    std::fill(ticks.begin(), ticks.end(), !all);
    ticked.set(std::move(ticks));
    if (phase() == Phase::ready) refreshBand();
}

void CardModel::typedName(const std::string& s) {
    name.set(s);
    nameSelected.set(false);
    // Typing answers a refused name, so that band is dropped at once; other bands stay, as they do
    // not hang on this refusal.
    if (band() && band()->is(Band::Case::nameRefused)) {
        band.set(std::nullopt);
        if (phase() == Phase::ready) refreshBand();
    }
}

}  // namespace morvane
