// The card model's state: creation, loading a capture, refusing one, what
// the pouch already holds, the band and its words, and the derived facts.
// Every path that lets a secret buffer go wipes it first.

#include "PouchUI/Core/Card/CardModel.h"

#include <unicode/timezone.h>

#include <memory>

#include "PouchUI/Core/Words/Words.h"
#include "detect/Units.h"

namespace morvane {
namespace {

// The system zone's ICU identifier, or UTC when ICU gives an empty one, so callers get a non-empty
// name.
std::string systemTimeZone() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    zone->getID(id);
    std::string out;
    id.toUTF8String(out);
    return out.empty() ? "UTC" : out;
}

}  // namespace

CardModel::CardModel(PouchState state, Language lang)
    : pouch(*this, CardProperty::pouch, std::move(state)),
      language(*this, CardProperty::language, lang) {}

CardModel::~CardModel() { clearValues(); }

// Wipes each secret before its property is emptied, because afterwards the model has no handle
// left to wipe it through. The peek text and the counted length are derived from the value, so
// they go with it.
void CardModel::clearValues() {
    if (value()) {
        SecretBytes held = *value();
        held.wipe();
        value.set(std::nullopt);
    }
    if (peekCache_) peekCache_->wipe();
    peekCache_.reset();
    lengthCache_.reset();
    std::vector<SecretBytes> rows = rowValues();
    for (SecretBytes& v : rows) v.wipe();
    rowValues.set({});
    if (p12Password()) {
        SecretBytes held = *p12Password();
        held.wipe();
        p12Password.set(std::nullopt);
    }
}

// Only a ready card follows the pouch here: a refused card keeps the problem in its band, which
// refreshBand() would replace.
void CardModel::update(const PouchState& state) {
    pouch.set(state);
    if (phase() == Phase::ready) refreshBand();
}

// Fits the proposal's refusal to the pouch as it is now. A recovery key is refused while the
// password is off, even if the proposal did not refuse it, and that same refusal is lifted once
// the password is on. Other refusals stand.
std::optional<Refusal> CardModel::cardRefusal(const Proposal& p) const {
    if (p.ruleId == CardRules::appleAccountRecoveryKey && !pouch().passwordOn) return Refusal::recoveryKeyNeedsPassword;
    if (p.refusal == Refusal::recoveryKeyNeedsPassword && pouch().passwordOn) return std::nullopt;
    return p.refusal;
}

// Replaces the whole capture, then ends in one of two phases: ready, with a band from
// refreshBand(), or refused, with a problem band. A capture with neither value nor refusal is
// turned away as binary before anything is loaded.
void CardModel::load(Proposed proposed, const Source& src, std::optional<RunningApp> app,
                     std::optional<std::int64_t> changeCount, std::optional<std::string> givenName) {
    Proposal p = std::move(proposed.proposal);
    const bool hasValue = proposed.value.has_value();
    if (!hasValue && !p.refusal) {
        // The split values never reach rowValues on this path, so clearValues() inside refuse()
        // would miss them.
        for (SecretBytes& v : proposed.splitValues) v.wipe();
        std::optional<std::string> fileName;
        std::optional<std::int64_t> fileSize;
        if (p.file) {
            fileName = p.file->name;
            fileSize = p.file->size;
        }
        refuse(CardProblem::of(Refusal::binary, fileName, fileSize), fileName, fileSize);
        return;
    }
    // Must come before the new value is stored: it wipes the old secrets and also empties
    // lengthCache_, which is filled again just below.
    clearValues();
    SecretBytes held = hasValue ? std::move(*proposed.value) : SecretBytes();
    // Counted before the move, while `held` still has the characters, and only when the proposal
    // brings no length of its own.
    if (!p.length) lengthCache_ = static_cast<std::int64_t>(held.characterCount());
    value.set(std::move(held));
    proposal.set(p);
    source.set(src);
    sourceApp.set(std::move(app));
    pasteChangeCount.set(changeCount);
    rowValues.set(std::move(proposed.splitValues));
    drag.set(std::nullopt);
    typedCount.set(0);
    showTyping.set(false);
    kind.set(p.kind);
    category.set(p.category);
    // A given name wins even when it is empty; the name is then left unselected, as there is no
    // text to select.
    const std::string title = givenName ? *givenName : p.title;
    name.set(title);
    nameSelected.set(!title.empty());
    // The first choice that shares the proposal's rule is preselected. Without a rule or a match,
    // the first in the list stays chosen.
    int chosen = 0;
    if (p.ruleId) {
        for (std::size_t i = 0; i < p.choices.size(); ++i) {
            if (p.choices[i].ruleId == p.ruleId) {
                chosen = static_cast<int>(i);
                break;
            }
        }
    }
    choice.set(chosen);
    envMode.set(p.splitByDefault ? EnvMode::things : EnvMode::note);
    std::vector<std::string> titles;
    std::vector<Category> categories;
    std::vector<bool> ticks;
    // Titles, categories and ticks are parallel lists in the order of the split, so one index
    // means the same row in each. Rows marked secret start ticked.
    for (const SplitRow& row : p.split) {
        titles.push_back(row.title);
        categories.push_back(row.category);
        ticks.push_back(row.secret);
    }
    rowTitles.set(std::move(titles));
    rowCategories.set(std::move(categories));
    ticked.set(std::move(ticks));
    tableSelection.set(0);
    // Emptied before refreshBand() runs, which would otherwise keep a duplicate or rotation notice
    // from the previous capture.
    band.set(std::nullopt);
    busy.set(false);

    std::optional<Refusal> r = cardRefusal(p);
    // Without a value there is nothing to tuck in: a refusal the pouch state
    // would lift stays.
    if (!r && !hasValue) r = p.refusal;
    if (!r) {
        phase.set(Phase::ready);
        focus.set(isEnvThings() ? CardFocus::table : CardFocus::name);
        refreshBand();
        return;
    }
    // Unlike refuse(), this path leaves the value and the other loaded properties in place.
    phase.set(Phase::refused);
    std::optional<std::string> fileName;
    std::optional<std::int64_t> fileSize;
    if (p.file) {
        fileName = p.file->name;
        fileSize = p.file->size;
        problemHeader.set(ProblemHeader{p.file->name, p.file->size});
    } else if (!p.title.empty()) {
        // A capture that is no file is headed by its title alone, without a size.
        problemHeader.set(ProblemHeader{p.title, std::nullopt});
    } else {
        problemHeader.set(std::nullopt);
    }
    band.set(Band::ofProblem(CardProblem::of(*r, fileName, fileSize)));
    focus.set(CardFocus::value);
}

// Drops the secrets and shows the problem. A size passed without a name is not shown, since the
// header needs a name.
void CardModel::refuse(const CardProblem& problem, std::optional<std::string> problemName,
                       std::optional<std::int64_t> size) {
    clearValues();
    phase.set(Phase::refused);
    if (problemName) {
        problemHeader.set(ProblemHeader{*problemName, size});
    } else {
        problemHeader.set(std::nullopt);
    }
    band.set(Band::ofProblem(problem));
    focus.set(CardFocus::value);
}

// Takes in the result of looking the capture up in the pouch. A full pouch or unfinished set-up
// outranks it, and a duplicate outranks an item of the same name. When neither is found, the band
// stays as it is.
void CardModel::found(const std::optional<ItemHead>& duplicate, const std::optional<ItemHead>& sameName) {
    if (phase() != Phase::ready) return;
    if (band() && (band()->is(Band::Case::full) || band()->is(Band::Case::setup))) return;
    if (duplicate) {
        band.set(Band::duplicate(duplicate->title, duplicate->createdAt, duplicate->id));
    } else if (sameName) {
        band.set(Band::rotation(sameName->title, sameName->id));
    }
}

// Picks the band by rank: set-up, full, a notice about this capture, locked, then the fill level.
// Set-up and full are not among the kept notices below, so they disappear once the pouch state no
// longer calls for them.
void CardModel::refreshBand() {
    const PouchState& state = pouch();
    if (state.setup != PouchSetup::ready) {
        band.set(Band::setup(state.setup));
        return;
    }
    // Counts the pouch as it would be after the tuck-in: 88 items and 2 to add give 90, which
    // already warns. Reaching the limit exactly still fits; only going past it is full, and that
    // band tells the present count, not n.
    const std::int64_t n = state.count + thingsToAdd();
    if (n > state.limit) {
        band.set(Band::full(state.count));
        return;
    }
    if (band()) {
        using C = Band::Case;
        const C c = band()->kind;
        // These tell of this capture or of a failed attempt, which a change in the pouch's state
        // does not settle, so they stay.
        if (c == C::duplicate || c == C::rotation || c == C::newKeyFailed || c == C::didntSave || c == C::newKey ||
            c == C::nameRefused)
            return;
    }
    if (state.locked) {
        band.set(Band::locked());
    } else if (n >= amberFrom) {
        band.set(Band::gettingFull(n));
    } else if (n >= roomyFrom) {
        band.set(Band::roomy(n));
    } else {
        band.set(std::nullopt);
    }
}

// Returns to the empty capsule. With the proposal gone, isEnvThings() is false whatever envMode
// holds.
void CardModel::reset() {
    clearValues();
    phase.set(Phase::empty);
    drag.set(std::nullopt);
    typedCount.set(0);
    showTyping.set(false);
    proposal.set(std::nullopt);
    source.set(std::nullopt);
    sourceApp.set(std::nullopt);
    pasteChangeCount.set(std::nullopt);
    problemHeader.set(std::nullopt);
    name.set("");
    nameSelected.set(false);
    category.set(Category::other);
    kind.set(ItemKind::key);
    choice.set(0);
    envMode.set(EnvMode::things);
    rowTitles.set({});
    rowCategories.set({});
    ticked.set({});
    band.set(std::nullopt);
    focus.set(CardFocus::value);
    busy.set(false);
    peeking.set(false);
}

void CardModel::endPeek() {
    // Goes false before the wipe, because peekText() would fill the cache again if read while
    // peeking is still true.
    peeking.set(false);
    if (peekCache_) peekCache_->wipe();
    peekCache_.reset();
}

// Most errors only change the band, so the value stays for another try. A missing password goes
// through refuse(), which wipes it. An invalid draft without a clashing row or a message falls
// through to the general bands at the end.
void CardModel::showTuckInError(const PouchError& error, bool afterOpening, bool pasted, PouchSetup serviceSetup,
                                const std::optional<FileInfo>& file) {
    using Code = PouchError::Code;
    switch (error.code) {
    case Code::full: band.set(Band::full(pouch().count)); return;
    case Code::tooBig: {
        std::optional<std::string> fileName;
        std::optional<std::int64_t> fileSize;
        if (file) {
            fileName = file->name;
            fileSize = file->size;
        }
        band.set(Band::ofProblem(CardProblem::of(Refusal::tooBig, fileName, fileSize)));
        return;
    }
    case Code::passwordNeeded: refuse(CardProblem::of(Refusal::recoveryKeyNeedsPassword)); return;
    case Code::invalid:
        // The pouch refused a name: say its own words and point at the row.
        if (const auto row = clashingRow(); row && error.message) {
            band.set(Band::nameRefused(*error.message, *row));
            // A row of -1 means the name field, so the table selection moves only for a real row
            // index.
            if (*row >= 0) tableSelection.set(*row);
            focus.set(*row >= 0 ? CardFocus::table : CardFocus::name);
            return;
        }
        break;
    default: break;
    }
    // Checked before the locked case, so a tuck-in that fails after opening is not answered with
    // the new-key band again.
    if (afterOpening) {
        band.set(Band::newKeyFailed(pasted));
    } else if (error.code == Code::locked && serviceSetup == PouchSetup::ready &&
               error.message != keysLockedMessage()) {
        // Locked because the pouch has a new key that opening here takes
        // in. Keys locked away (a keyring locked while the agent runs) are
        // no new key, and opening would not help: that is a failed save.
        band.set(Band::newKey());
    } else {
        band.set(Band::didntSave());
    }
}

std::string CardModel::shownTimeZone() const { return timeZone.empty() ? systemTimeZone() : timeZone; }

// Words for a band in the card's current language. Problem bands leave the first switch and are
// worded by their link kind or refusal in the second.
std::string CardModel::bandText(const Band& b) const {
    const Words words(language());
    using C = Band::Case;
    switch (b.kind) {
    case C::duplicate: return words.t(WordKey::bandDuplicate, {{"name", b.title}, {"date", words.shortDate(b.since, shownTimeZone())}});
    case C::rotation: return words.t(WordKey::bandRotation, {{"name", b.title}});
    case C::gettingFull: return words.t(WordKey::bandGettingFull, {{"n", std::to_string(b.n)}});
    case C::roomy: return words.t(WordKey::bandRoomy, {{"n", std::to_string(b.n)}});
    case C::full: return words.t(WordKey::bandFull, {{"n", std::to_string(b.n)}});
    case C::setup: return words.setup(b.stage).value_or("");
    case C::newKeyFailed: return words.t(b.pasted ? WordKey::bandNewKeyFailedClip : WordKey::bandNewKeyFailed);
    case C::locked: return words.t(WordKey::bandLocked);
    case C::didntSave: return words.t(WordKey::bandDidntSave);
    case C::newKey: return words.t(WordKey::bandNewKey);
    case C::nameRefused: return b.said.text(language());
    case C::problem: break;
    }
    const CardProblem& p = b.problem;
    if (p.kind == CardProblem::Kind::link) return words.t(WordKey::bandLink);
    switch (p.refusal) {
    case Refusal::empty: return words.t(WordKey::bandEmpty);
    case Refusal::folder: return words.t(WordKey::bandFolder);
    case Refusal::tooBig:
        // A refusal raised without a file still gets a sentence, with an empty name and a size of
        // 0.
        return words.t(WordKey::bandTooBig, {{"file", p.file.value_or("")}, {"size", words.size(p.size.value_or(0))}});
    case Refusal::tooMuchText: return words.t(WordKey::bandTooMuchText);
    case Refusal::binary: return words.t(WordKey::bandBinary);
    case Refusal::recoveryKeyNeedsPassword: return words.t(WordKey::bandRecoveryKey);
    // Reads the pouch's count at the time of the call, while the full band above shows the count
    // stored when it was made.
    case Refusal::full: return words.t(WordKey::bandFull, {{"n", std::to_string(pouch().count)}});
    }
    return {};
}

// Typing is counted both here and in hasContent(): the card is still a capsule but already holds
// something.
bool CardModel::isCapsule() const {
    const Phase p = phase();
    return p == Phase::empty || p == Phase::dragging || p == Phase::typing;
}

bool CardModel::hasContent() const {
    const Phase p = phase();
    return p == Phase::typing || p == Phase::ready || p == Phase::refused;
}

// A file that was split into rows does not count as one here; it is treated as a block of values.
bool CardModel::isFile() const { return proposal() && proposal()->file && proposal()->split.empty(); }

bool CardModel::isEnvThings() const {
    return proposal() && !proposal()->split.empty() && envMode() == EnvMode::things;
}

std::string CardModel::blockTitle() const {
    if (const auto& p = proposal()) {
        // The detector labels an environment file's block ".env block"; the
        // card says more of it than the label does.
        const std::string& label = p->kindLabel.text(language());
        // Compared in English, so the test holds whichever language the card shows.
        if (!label.empty() && p->kindLabel.en != ".env block") return label;
    }
    return Words(language()).t(WordKey::cardEnvBlock);
}

bool CardModel::unknown() const { return proposal() && !proposal()->known; }

bool CardModel::isP12() const { return proposal() && proposal()->ruleId == CardRules::pkcs12; }

std::vector<Choice> CardModel::choices() const { return proposal() ? proposal()->choices : std::vector<Choice>{}; }

// The proposal's own length comes first. Otherwise load() has already counted the characters, so
// reading this does not go through the secret again.
std::optional<std::int64_t> CardModel::length() const {
    if (proposal() && proposal()->length) return proposal()->length;
    if (value()) return lengthCache_;
    return std::nullopt;
}

// Where the capture came from, preferring the running app's name to the one in the source. Typed
// text and chosen files are answered before the app is needed; with no app known, other captures
// give an empty string.
std::string CardModel::provenance() const {
    const Words words(language());
    std::optional<std::string> who;
    if (sourceApp() && sourceApp()->name) {
        who = sourceApp()->name;
    } else if (source() && source()->app) {
        who = source()->app;
    }
    const Source::How how = source() ? source()->how : Source::How::paste;
    if (source() && how == Source::How::typed) return words.t(WordKey::cardTyped);
    if (source() && how == Source::How::file) return words.t(WordKey::cardChosenFile);
    if (!who) return "";
    if (source() && how == Source::How::drop) return words.t(WordKey::cardDroppedFrom, {{"app", *who}});
    return words.t(WordKey::cardCopiedFrom, {{"app", *who}});
}

// Also cleans up: any read while the value may not be shown wipes the cached text, even if
// endPeek() was not called.
std::optional<SecretBytes> CardModel::peekText() const {
    if (!peeking() || phase() != Phase::ready || isFile() || isEnvThings() || !value()) {
        if (peekCache_) peekCache_->wipe();
        peekCache_.reset();
        return std::nullopt;
    }
    if (peekCache_) return peekCache_;
    std::optional<detect::Units> units = detect::Units::fromSecret(*value());
    if (!units) return std::nullopt;
    // The decoded units serve only to prove that the value is valid text, so they are wiped at
    // once.
    units->wipe();
    // The cache needs a buffer of its own, because endPeek() wipes it while the card still holds
    // the value.
    peekCache_ = value()->copy();
    return peekCache_;
}

double CardModel::height() const {
    const std::optional<std::vector<CardRow>> r = rows();
    if (!band()) return CardLayout::height(r, std::nullopt, measurer);
    // Kept in a local because the layout gets only a view of it, which must stay valid until the
    // call returns.
    const std::string text = bandText(*band());
    return CardLayout::height(r, std::string_view(text), measurer);
}

}  // namespace morvane
