// The card's footer buttons, the rule for when a capture may go in, and the
// drafts handed to the pouch. The count on the button, the tuck-in rule and
// the drafts agree: a ticked line without a value is neither counted nor
// made, and a name is trimmed of the same white space everywhere.

#include "PouchUI/Core/Card/CardModel.h"

#include "PouchUI/Core/Card/NameRule.h"
#include "PouchUI/Core/Words/Words.h"
#include "detect/Units.h"

namespace morvane {

// A name made only of white space comes out empty, which is the case canTuckIn turns away; drafts
// stores the same trimmed text as the title.
std::string trimmedName(std::string_view name) { return detect::Units::fromString(name).trimmed().toPlainString(); }

// Ticks and row values are parallel lists matched by index, so a tick beyond the end of the values
// adds nothing: ticks {true, false, true} with two values give 1. Outside the .env table the card
// always stands for one thing.
std::int64_t CardModel::thingsToAdd() const {
    if (!isEnvThings()) return 1;
    std::int64_t n = 0;
    const std::vector<bool>& ticks = ticked();
    for (std::size_t i = 0; i < ticks.size() && i < rowValues().size(); ++i) n += ticks[i] ? 1 : 0;
    return n;
}

// The first line holds for both shapes of card: the phase must be ready, nothing may be under way
// and the pouch must be set up. After that a table needs at least one countable line, and a single
// capture needs a name that survives trimming.
bool CardModel::canTuckIn() const {
    if (phase() != Phase::ready || busy() || pouch().setup != PouchSetup::ready) return false;
    if (isEnvThings()) return thingsToAdd() > 0;
    return !trimmedName(name()).empty();
}

// The cases run from most to least specific: no button for a capsule, then a refusal, then what
// the band asks for, then the plain tuck-in.
std::optional<CardButton> CardModel::primary() const {
    using A = CardAction::Kind;
    const Words words(language());
    const auto button = [&](WordKey title, CardAction action, bool enabled) {
        return CardButton{words.t(title), CardKeycaps::primary, std::move(action), enabled};
    };
    if (isCapsule()) return std::nullopt;
    // Tested before the band's switch, so a refused capture never falls through to a button that
    // tucks it in.
    if (phase() == Phase::refused) {
        if (band() && band()->isProblem(Refusal::recoveryKeyNeedsPassword))
            return button(WordKey::addPouchPassword, CardAction::of(A::addPassword), true);
        return button(WordKey::close, CardAction::of(A::close), true);
    }
    const bool can = canTuckIn();
    if (band()) {
        using C = Band::Case;
        // Buttons that lead elsewhere (show, tidy up, open) stay enabled whatever the capture's
        // state, while those that save or retry follow canTuckIn. Band kinds without a case here
        // break out and get the ordinary button below.
        switch (band()->kind) {
        case C::duplicate: return button(WordKey::showIt, CardAction::show(band()->id), true);
        case C::rotation: return button(WordKey::tuckInAsNew, CardAction::of(A::tuckIn), can);
        case C::full: return button(WordKey::tidyUp, CardAction::of(A::tidyUp), true);
        case C::setup: return button(WordKey::openMorvane, CardAction::of(A::openMorvane), true);
        case C::newKeyFailed: return button(WordKey::tryAgain, CardAction::of(A::openAndTuckIn), can);
        case C::didntSave: return button(WordKey::tryAgain, CardAction::of(A::tuckIn), can);
        case C::newKey: return button(WordKey::tuckInTouchID, CardAction::of(A::openAndTuckIn), can);
        default: break;
        }
    }
    if (isEnvThings()) {
        return CardButton{words.t(WordKey::tuckInN, {{"n", std::to_string(thingsToAdd())}}), CardKeycaps::primary,
                          CardAction::of(A::tuckIn), can};
    }
    return button(WordKey::tuckIn, CardAction::of(A::tuckIn), can);
}

// Offers the alternative to the primary button for the same band, so the two switches must be
// changed together: for a rotation the primary adds a new item and this one replaces the value of
// the item the band names.
std::optional<CardButton> CardModel::secondary() const {
    using A = CardAction::Kind;
    if (!band()) return std::nullopt;
    const Words words(language());
    using C = Band::Case;
    switch (band()->kind) {
    case C::duplicate:
        return CardButton{words.t(WordKey::tuckInAnyway), CardKeycaps::secondary, CardAction::of(A::tuckInAnyway),
                          canTuckIn()};
    case C::rotation:
        return CardButton{words.t(WordKey::replaceValue), CardKeycaps::replace, CardAction::replaceValue(band()->id),
                          canTuckIn()};
    case C::problem:
        // Only here has the primary button become the one that adds a password, so closing moves
        // to the second place.
        if (!band()->isProblem(Refusal::recoveryKeyNeedsPassword)) return std::nullopt;
        return CardButton{words.t(WordKey::close), CardKeycaps::secondary, CardAction::of(A::close), true};
    case C::newKeyFailed:
    case C::didntSave:
        return CardButton{words.t(WordKey::openMorvane), CardKeycaps::secondary, CardAction::of(A::openMorvane), true};
    default: return std::nullopt;
    }
}

// Returns an empty list until the phase is ready and both a proposal and a value exist, so callers
// must be ready for no drafts at all.
std::vector<Draft> CardModel::drafts() const {
    if (phase() != Phase::ready || !proposal() || !value()) return {};
    const Proposal& p = *proposal();
    std::vector<Draft> out;
    if (isEnvThings()) {
        // Works on a copy of the source, so marking it as split leaves the card's own source
        // unchanged; each draft of the table then receives this same marked source.
        std::optional<Source> split = source();
        if (split) split->how = Source::How::split;
        for (std::size_t i = 0; i < p.split.size(); ++i) {
            // The row lists can be shorter than the split, so each index is checked before use; a
            // line is skipped when it is unticked or has no value.
            if (i >= ticked().size() || !ticked()[i] || i >= rowValues().size()) continue;
            const SplitRow& row = p.split[i];
            DraftHead head;
            // A non-empty title from the row list wins over the proposal's, and an empty or absent
            // one falls back to the title found in the split.
            head.title = i < rowTitles().size() && !rowTitles()[i].empty() ? rowTitles()[i] : row.title;
            head.kind = ItemKind::key;
            head.category = i < rowCategories().size() ? rowCategories()[i] : row.category;
            head.kindLabel = row.kindLabel;
            head.ruleId = row.ruleId;
            // Leaves the optional unset rather than holding an empty string, so "no variable name"
            // has one form.
            if (!row.envName.empty()) head.envName = row.envName;
            head.source = split;
            out.emplace_back(rowValues()[i], std::move(head));
        }
        return out;
    }
    DraftHead head;
    head.title = trimmedName(name());
    // A proposal that still has split rows here is a .env block being kept whole, and it is saved
    // as a note whatever kind the proposal carries.
    head.kind = p.split.empty() ? p.kind : ItemKind::note;
    head.category = category();
    head.kindLabel = p.kindLabel;
    head.ruleId = p.ruleId;
    if (p.kind == ItemKind::key) head.envName = p.envName;
    head.account = p.account;
    head.site = p.site;
    head.codes = p.codes;
    head.file = p.file;
    head.lines = p.lines;
    head.names = p.names;
    head.expiresAt = p.expiresAt;
    head.source = source();
    out.emplace_back(*value(), std::move(head));
    return out;
}

// Answers with -1 for the single capture, the split index for a table line, and nothing when no
// name clashes with its value.
std::optional<int> CardModel::clashingRow() const {
    const std::vector<Draft> made = drafts();
    if (!isEnvThings()) {
        // Drafts may be empty, for example before the card is ready, and front() on an empty
        // vector is undefined.
        if (made.empty()) return std::nullopt;
        const DraftHead& h = made.front().head;
        const bool checked = h.kind == ItemKind::key || h.kind == ItemKind::password;
        if (checked && (NameRule::clashes(h.title, made.front().value) ||
                        NameRule::clashes(h.envName.value_or(""), made.front().value)))
            return -1;
        return std::nullopt;
    }
    const Proposal& p = *proposal();
    // Walks the split with the same skips and title fallback as drafts, but reports the position
    // in the table, not among the drafts: with ticks {false, true} a clash in the second line
    // gives 1, though it is the first draft.
    for (std::size_t i = 0; i < p.split.size(); ++i) {
        if (i >= ticked().size() || !ticked()[i] || i >= rowValues().size()) continue;
        const std::string title = i < rowTitles().size() && !rowTitles()[i].empty() ? rowTitles()[i] : p.split[i].title;
        if (NameRule::clashes(title, rowValues()[i]) || NameRule::clashes(p.split[i].envName, rowValues()[i]))
            return static_cast<int>(i);
    }
    return std::nullopt;
}

}  // namespace morvane
