#pragma once
// Owns the capture card: opens the window (empty, from a drop or with a
// file), places it on the screen under the pointer, keeps its height and
// corners in step with the model, turns keys, modifier changes, hooks and
// commands into model changes, loads captures through the proposer, runs
// the three pouch jobs (tuck in, open and tuck in, replace a value), clears
// the source clipboard after a pasted value went in, and flies the card
// into the tray icon before it closes.
//
// Guarantees:
// - Late work is guarded, never cancelled: a job remembers `generation`
//   and touches the card only while it is unchanged and the window shows;
//   otherwise it tells the pouch the session ended. `loads` guards the
//   duplicate look-up of one capture.
// - While a tuck-in, an opening or a replacement runs (the model is busy),
//   nothing closes the card but closeNow(); a failure is always shown on
//   the card it came from. A screen lock that arrives meanwhile closes the
//   card as soon as the job has ended.
// - The clipboard is cleared only while its change count is still the one
//   read with the value, and only for a value that was really pasted: text
//   an input method, a drop or autofill inserted counts as pasted only when
//   it equals what the clipboard holds.
// - Every SecretBytes the controller takes (captures, drafts, copies for
//   the pouch) is wiped on every path.
// - Every closure handed to the window, a timer or the lock watch holds the
//   controller weakly; a pouch job keeps it until the job ends.
// Main thread only. Make it with std::make_shared.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PouchCore/Ports/Pasteboard.h"
#include "PouchCore/Ports/PouchScheduler.h"
#include "PouchUI/Core/Capture/DropRead.h"
#include "PouchUI/Core/Card/CardButton.h"
#include "PouchUI/Core/Card/CardFieldRules.h"
#include "PouchUI/Core/Card/CardFlight.h"
#include "PouchUI/Core/Card/CardModel.h"
#include "PouchUI/Core/Card/CardWindow.h"
#include "PouchUI/Core/Card/Proposer.h"
#include "PouchUI/Core/Keys/CardKeys.h"
#include "PouchUI/Core/Keys/KeyInput.h"
#include "PouchUI/Core/Keys/ReturnGuard.h"
#include "PouchUI/Core/Shell/SystemFacts.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"
#include "model/PouchService.h"

namespace morvane {

// What the tuck-in toast is made from. The coordinator builds the toast
// with the one toast builder (ToastContent::tucked with the heads,
// `cleared` and `sourceApp`) and then sets its Undo and Edit offers to
// `undo` and `edit`. After a value replacement `sourceApp` is none (the
// toast never says the value is still in the app) and `undo` is false.
struct TuckedToast {
    bool cleared = false;
    std::optional<RunningApp> sourceApp;
    bool undo = true;
    bool edit = false;
    friend bool operator==(const TuckedToast&, const TuckedToast&) = default;
};

// Everything outside the card the controller asks or is told about.
struct CardPorts {
    // The timers (⌘ hold, peek, press watch, flight frames, the second
    // secure-input probe), all on the main thread.
    PouchScheduler* timers = nullptr;
    // Seconds on a clock that only moves forward (the return guard and the
    // flight read it).
    std::function<double()> uptime = nowSeconds;
    // The visible area of the screen under the pointer (y-up); none when
    // there is no screen (the card then opens as on 1440 × 900 at 0, 0).
    std::function<std::optional<CardRect>()> screenArea = [] { return std::optional<CardRect>(); };
    // The desktop asks for less motion.
    std::function<bool()> reduceMotion = [] { return false; };
    // The left mouse button is down.
    std::function<bool()> mouseIsDown = [] { return false; };
    // The program the person is in: never the agent itself, whose card has
    // the focus while it captures, but the program in front before it.
    std::function<std::optional<RunningApp>()> frontApp = [] { return std::optional<RunningApp>(); };
    // The program that holds the clipboard, when the window system can tell;
    // a paste names it before the program in front.
    std::function<std::optional<RunningApp>()> clipboardApp = [] { return std::optional<RunningApp>(); };
    // Starts watching for the screen lock; the watch lasts as long as the
    // token given back.
    std::function<std::shared_ptr<void>(std::function<void()> locked)> watchLock =
        [](std::function<void()>) { return std::shared_ptr<void>(); };
    // Turns off secure keyboard input when this process holds it (nothing
    // to do on X11).
    std::function<bool()> releaseSecureInput = [] { return SecureInput::releaseIfOurs(); };
    // The clipboard pastes are read from and cleared after a tuck-in.
    Pasteboard* pasteboard = nullptr;
};

class CardController : public std::enable_shared_from_this<CardController> {
public:
    // Builds the window on the first opening; called once.
    using WindowFactory = std::function<std::unique_ptr<CardWindow>(CardController&)>;

    static constexpr double width = 560;
    static constexpr double peekDelay = 0.3;
    static constexpr double cmdHoldSeconds = 0.5;
    static constexpr double pressWatchEvery = 0.1;
    static constexpr double secondProbeAfter = 1.0;
    // Texts pasted through a field's editor are taken up to this size.
    static constexpr std::size_t editorPasteMax = CardFieldRules::editorPasteMax;
    static constexpr std::size_t reasonLimit = 60;
    // A loss of the keyboard this soon after a press inside the card comes
    // from that press (a window manager's grab), not from another window.
    static constexpr double insideClickSeconds = 0.5;

    CardController(CardModel& model, PouchService& service, Proposer proposer, std::function<Language()> language,
                   Executor& executor, CardPorts ports, WindowFactory makeWindow);
    ~CardController();
    CardController(const CardController&) = delete;
    CardController& operator=(const CardController&) = delete;

    CardModel& model() { return model_; }
    CardWindow* window() { return window_.get(); }

    // Set by the coordinator. The tray icon's glyph (y-up), which the card
    // flies into; none: the card fades instead.
    std::function<std::optional<CardRect>()> glyphFrame = [] { return std::optional<CardRect>(); };
    // After a tuck-in or a value replacement, once the card has flown and
    // closed (at once when the card had closed meanwhile): the new or
    // changed heads, the undo token (empty for a replacement) and what the
    // toast is made from.
    std::function<void(const std::vector<ItemHead>&, const UndoToken&, const TuckedToast&)> onTucked =
        [](const std::vector<ItemHead>&, const UndoToken&, const TuckedToast&) {};
    std::function<void(const std::string&)> onShowItem = [](const std::string&) {};
    std::function<void()> onTidyUp = [] {};
    std::function<void()> onOpenMorvane = [] {};
    std::function<void()> onOpenPanel = [] {};
    std::function<void()> onAddPassword = [] {};
    // Set by the agent: clears the clipboard when its change count still
    // equals the one given and says whether it did. Unset: the controller
    // clears `CardPorts::pasteboard` itself under the same rule.
    std::function<bool(std::int64_t)> clearSource;

    // Life cycle.
    void open();
    void open(Drop drop);
    void open(const std::string& filePath);
    void toggle();
    bool visible() const;
    // Builds the window, hidden, ahead of the first opening.
    void prepare();
    // Closes unless the card is closing, flying or busy.
    void close();
    // Closes at once (the coordinator on a pouch lock, the flight's end).
    void closeNow();

    // From the window.
    void windowDidResignKey();
    // A mouse button went down inside the card.
    void pressedInside();
    // The person moved the card (by its background): it stays where they
    // put it when its height changes.
    void movedByPerson();
    bool handleKey(const KeyInput& key);
    void handleFlags(bool command, bool option, bool control, bool shift);
    void cancel();  // Escape, Ctrl+.
    void dragEntered(const DragFacts& facts);
    void dragExited();

    // Ways in.
    void capturePaste();
    bool handle(Drop drop);
    void load(const std::string& filePath, Source::How how, std::optional<RunningApp> app);
    // The secure value field's editor inserted several characters at once
    // (an input method, a drop, autofill, a primary-selection paste).
    void editorPaste(SecretBytes text);
    // The same for a text the field refused on its length alone, longer
    // than editorPasteMax: refused as too much text.
    void editorPasteTooLong();
    // A value field's character count after the user typed.
    void typed(std::int64_t count);
    // The user edited the name field.
    void nameChanged(const std::string& text);

    // The card view's hooks.
    void primary();
    void secondary();
    void setCategory(Category category);
    void setKind(ItemKind kind);
    void setChoice(int index);
    void setEnvMode(EnvMode mode);
    void tickRow(int row);
    void toggleTyping();
    // Whether the view hosts the p12 field now.
    bool p12FieldShown() const;

    // Commands and actions.
    void perform(const CardCommand& command);
    void perform(const CardAction& action);

    // State, for the window and tests.
    bool flying() const { return flying_; }
    bool closing() const { return closing_; }
    std::int64_t generation() const { return generation_; }
    std::int64_t loads() const { return loads_; }
    // The frame the card opens at (y-up): 560 wide, centred on the area,
    // its top 22 % of the area's height below the area's top.
    static CardRect placement(const CardRect& area, double height);

private:
    struct Work {
        std::int64_t generation = 0;
        bool pasted = false;
        std::optional<std::int64_t> changeCount;
        std::optional<RunningApp> sourceApp;
    };

    void present();
    void relayout();
    void applyFocus();
    void syncName();
    void emptyFields();
    void watchLock();
    void stopLockWatch();
    void startPressWatch();
    bool pressWasInside() const;
    void pressWatchTick(std::int64_t generation);
    void stopTimers();
    double currentHeight() const;
    bool current(const Work& work) const;
    Work snapshot() const;

    void loadText(SecretBytes value, const Source& source, std::optional<RunningApp> app,
                  std::optional<std::int64_t> changeCount);
    void apply(Proposed proposed, const Source& source, std::optional<RunningApp> app,
               std::optional<std::int64_t> changeCount);
    void lookUpDuplicates();
    void commitTyped();
    void refuse(Refusal refusal);
    // Who a paste came from: the clipboard's holder, else the program in front.
    std::optional<RunningApp> pasteApp() const;
    // Reads the clipboard (see PasteRead::readSoon) and hands the capture
    // to `then`, unless the card closed or another read began meanwhile.
    void readClipboard(std::function<void(CardController&, PasteCapture)> then);
    void pasted(PasteCapture capture);

    std::vector<Draft> makeDrafts() const;
    void startTuckIn(bool openFirst);
    void startReplace(const std::string& id);
    bool clearClipboard(const Work& work);
    void tucked(const std::vector<ItemHead>& heads, const UndoToken& token, const Work& work, bool replaced);
    void failed(const Work& work);
    void fly(std::function<void()> completion);
    void scheduleFlightTick();
    void flightTick();
    void finishFlight();
    void landNow();

    static Task<void> tuckInJob(std::shared_ptr<CardController> self, std::vector<Draft> drafts, Work work,
                                std::optional<FileInfo> file, bool openFirst, std::string reason);
    static Task<void> replaceJob(std::shared_ptr<CardController> self, std::string id, SecretBytes value, Work work);
    static Task<void> duplicateJob(std::shared_ptr<CardController> self, SecretBytes value, std::string name,
                                   ItemKind kind, std::int64_t loads);

    CardModel& model_;
    PouchService& service_;
    Proposer proposer_;
    std::function<Language()> language_;
    Executor& executor_;
    CardPorts ports_;
    WindowFactory makeWindow_;
    std::unique_ptr<CardWindow> window_;

    ReturnGuard returnGuard_;
    std::shared_ptr<PouchCancellable> cmdTimer_;
    std::shared_ptr<PouchCancellable> peekTimer_;
    std::shared_ptr<PouchCancellable> pressWatch_;
    std::shared_ptr<PouchCancellable> flightTimer_;
    std::shared_ptr<void> lockWatch_;
    std::size_t modelObserver_ = 0;
    std::int64_t loads_ = 0;
    std::int64_t generation_ = 0;
    std::int64_t clipboardReads_ = 0;
    bool closing_ = false;
    bool flying_ = false;
    bool droppedWhilePressed_ = false;
    bool watchedPressInside_ = false;
    std::optional<double> pressedInsideAt_;
    bool closeWhenIdle_ = false;
    bool relayoutPending_ = false;
    // Where the card was put (y-up): by the opening, a relayout or the
    // person. A relayout keeps its left and top edges; the window's own
    // report is not asked, since a window shown a moment ago may not yet
    // be where it was put (the window manager places it as it maps it, and
    // the opening's slide has not reached it).
    std::optional<CardRect> placed_;
    double flightStart_ = 0;
    CardPoint flightFrom_;
    CardPoint flightTo_;
    std::function<void()> flightDone_;
    std::int64_t flights_ = 0;
};

}  // namespace morvane
