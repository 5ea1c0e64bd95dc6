#pragma once
// The observable state of the capture card: what was captured, what the card
// proposes to do with it, what the user changed, and what the band says. It
// draws nothing and owns no window; the card controller loads captures into
// it and performs its buttons, and the view redraws on every notification.
//
// Every secret buffer the model holds (the value, the row values, the
// certificate bundle's password and the peek text) is wiped before it is
// let go: on a new load, a refusal, a reset and when the model goes away.
// Without a value the card is never ready, so nothing empty is tucked in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Card/Band.h"
#include "PouchUI/Core/Card/CardButton.h"
#include "PouchUI/Core/Card/CardFocus.h"
#include "PouchUI/Core/Card/CardLayout.h"
#include "PouchUI/Core/Card/CardRow.h"
#include "PouchUI/Core/Card/DragFacts.h"
#include "PouchUI/Core/Card/Observed.h"
#include "PouchUI/Core/Card/Proposer.h"
#include "PouchUI/Core/Shell/SystemFacts.h"
#include "model/Category.h"
#include "model/Draft.h"
#include "model/ItemHead.h"
#include "model/ItemKind.h"
#include "model/Language.h"
#include "model/PouchError.h"
#include "model/PouchState.h"
#include "model/Proposal.h"
#include "model/SecretBytes.h"
#include "model/Source.h"

namespace morvane {

// The name and byte size shown above a refusal.
struct ProblemHeader {
    std::string name;
    std::optional<std::int64_t> size;
    friend bool operator==(const ProblemHeader&, const ProblemHeader&) = default;
};

class CardModel : public CardObservers {
public:
    // The capsule phases (empty, dragging, typing) and the full card's
    // (ready, refused).
    enum class Phase { empty, dragging, typing, ready, refused };

    // Items from which the band warns that the pouch is getting full.
    static constexpr std::int64_t amberFrom = 90;
    // Items from which the band tells how full the pouch is.
    static constexpr std::int64_t roomyFrom = 50;
    // The kinds an unrecognised value may be switched between.
    static constexpr ItemKind switchableKinds[3] = {ItemKind::key, ItemKind::password, ItemKind::note};

    CardModel(PouchState pouch, Language language);
    ~CardModel();
    CardModel(const CardModel&) = delete;
    CardModel& operator=(const CardModel&) = delete;

    // Stored, observed properties.
    Observed<Phase> phase{*this, CardProperty::phase, Phase::empty};
    Observed<std::optional<DragFacts>> drag{*this, CardProperty::drag, std::nullopt};
    Observed<std::int64_t> typedCount{*this, CardProperty::typedCount, 0};
    Observed<bool> showTyping{*this, CardProperty::showTyping, false};
    Observed<std::optional<Proposal>> proposal{*this, CardProperty::proposal, std::nullopt};
    Observed<std::optional<SecretBytes>, true> value{*this, CardProperty::value, std::nullopt};
    Observed<std::vector<SecretBytes>, true> rowValues{*this, CardProperty::rowValues, {}};
    Observed<std::optional<Source>> source{*this, CardProperty::source, std::nullopt};
    Observed<std::optional<RunningApp>> sourceApp{*this, CardProperty::sourceApp, std::nullopt};
    Observed<std::optional<std::int64_t>> pasteChangeCount{*this, CardProperty::pasteChangeCount, std::nullopt};
    Observed<std::optional<ProblemHeader>> problemHeader{*this, CardProperty::problemHeader, std::nullopt};
    Observed<std::string> name{*this, CardProperty::name, ""};
    Observed<bool> nameSelected{*this, CardProperty::nameSelected, false};
    Observed<Category> category{*this, CardProperty::category, Category::other};
    Observed<ItemKind> kind{*this, CardProperty::kind, ItemKind::key};
    Observed<int> choice{*this, CardProperty::choice, 0};
    Observed<EnvMode> envMode{*this, CardProperty::envMode, EnvMode::things};
    Observed<std::vector<std::string>> rowTitles{*this, CardProperty::rowTitles, {}};
    Observed<std::vector<Category>> rowCategories{*this, CardProperty::rowCategories, {}};
    Observed<std::vector<bool>> ticked{*this, CardProperty::ticked, {}};
    Observed<int> tableSelection{*this, CardProperty::tableSelection, 0};
    Observed<std::optional<Band>> band{*this, CardProperty::band, std::nullopt};
    Observed<CardFocus> focus{*this, CardProperty::focus, CardFocus::value};
    Observed<bool> cmdHeld{*this, CardProperty::cmdHeld, false};
    Observed<bool> peeking{*this, CardProperty::peeking, false};
    Observed<bool> busy{*this, CardProperty::busy, false};
    Observed<bool> disc{*this, CardProperty::disc, false};
    Observed<std::optional<SecretBytes>, true> p12Password{*this, CardProperty::p12Password, std::nullopt};
    Observed<PouchState> pouch;
    Observed<Language> language;

    // Not observed: turns captures into proposals; the preview proposer
    // until the controller gives its own.
    Proposer proposer = Proposer::preview();
    // Not observed: measures band text for `height`; an estimate until the
    // surface layer gives its font-backed one.
    TextMeasurer measurer;
    // Not observed: the time zone (IANA name) in which dates are shown; when
    // empty, the system's, looked up each time a date is shown (not while
    // the agent starts).
    std::string timeZone;

    // Loading and refusing.
    void update(const PouchState& state);
    void load(Proposed proposed, const Source& source, std::optional<RunningApp> app,
              std::optional<std::int64_t> changeCount, std::optional<std::string> givenName = std::nullopt);
    void refuse(const CardProblem& problem, std::optional<std::string> problemName = std::nullopt,
                std::optional<std::int64_t> size = std::nullopt);
    void found(const std::optional<ItemHead>& duplicate, const std::optional<ItemHead>& sameName);
    void refreshBand();
    void reset();
    void endPeek();
    // What the card shows after the pouch refused a tuck-in: `afterOpening`
    // when the pouch was opened for it first, `serviceSetup` the set-up
    // stage the service reports now, `pasted` whether the value came from
    // the clipboard, `file` the file the capture came from.
    void showTuckInError(const PouchError& error, bool afterOpening, bool pasted, PouchSetup serviceSetup,
                         const std::optional<FileInfo>& file);

    std::string bandText(const Band& band) const;
    // timeZone, or the system's when it is empty.
    std::string shownTimeZone() const;
    // The draft whose name the pouch's name rule refuses: the table row's
    // index when the card adds several things, -1 for the name field; none
    // when every name passes.
    std::optional<int> clashingRow() const;

    // Derived facts, computed on every read.
    bool isCapsule() const;
    bool hasContent() const;
    bool isFile() const;
    bool isEnvThings() const;
    // What names a capture of several values: "An .env block" for an
    // environment file, else the kind of block the detector found
    // ("JSON block", "credentials file").
    std::string blockTitle() const;
    bool unknown() const;
    bool isP12() const;
    std::vector<Choice> choices() const;
    std::optional<std::int64_t> length() const;
    std::string provenance() const;
    // The value as UTF-8 text while peeking (validated, kept in a secret
    // buffer, never an ordinary string); none otherwise.
    std::optional<SecretBytes> peekText() const;
    double height() const;

    // Rows, focus and edits.
    std::optional<std::vector<CardRow>> rows() const;
    std::vector<CardFocus> focusOrder() const;
    void moveFocus(bool forward);
    void step(int d);
    void setCategory(Category c);
    void setCategory(int number);
    void setChoice(int i);
    void setKind(ItemKind k);
    void setEnvMode(EnvMode m);
    void moveRow(int d);
    void tick();
    void tickAll();
    void typedName(const std::string& s);

    // Buttons, the tuck-in rule and drafts.
    std::int64_t thingsToAdd() const;
    bool canTuckIn() const;
    std::optional<CardButton> primary() const;
    std::optional<CardButton> secondary() const;
    // Share their buffers with the card; the controller copies them before
    // handing them on.
    std::vector<Draft> drafts() const;

private:
    void clearValues();
    std::optional<Refusal> cardRefusal(const Proposal& p) const;
    void apply(Proposal next);
    bool validSelection() const;

    mutable std::optional<SecretBytes> peekCache_;
    mutable std::optional<std::int64_t> lengthCache_;
};

// Trims white space and newlines at both ends; the name rule of the card.
std::string trimmedName(std::string_view name);

}  // namespace morvane
