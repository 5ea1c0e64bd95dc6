/*
 * A test hands a pouch service to start(), which fills the coordinator's parts with fakes, makes
 * the coordinator and installs it. The window factories run when the coordinator asks for a window
 * and leave a pointer to each one in the fixture, where the test reads what was recorded. Queued
 * work and timers wait on the manual executor and scheduler until the test drains or advances
 * them. On the way out the coordinator goes first, then the queued work, then the temporary
 * folder.
 */
#pragma once
// The surfaces coordinator with every window a recording twin, on a manual
// main queue and scheduler, over whatever pouch service a test gives it:
// the status item, list panel, notices, file chooser and preview record
// what they are asked to do; a notice keeps its buttons' actions, so a
// test clicks them as a person would.

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PouchCore/Ports/ManualScheduler.h"
#include "PouchCore/Ports/MemoryPasteboard.h"
#include "PouchUI/Core/Surfaces/Surfaces.h"
#include "model/Async/Executor.h"
#include "tests/ui/CardControllerFakes.h"
#include "tests/ui/SheetFakes.h"

namespace morvane::testing {

// The log gets one line per call in call order, so a test can compare its last line or the whole
// list.
class RecordingStatus final : public StatusSurface {
public:
    void install() override { log.push_back("install"); }
    void remove() override { log.push_back("remove"); }
    void update(const PouchState& state, const std::vector<ItemHead>& items) override {
        // Two items in a locked pouch give "update 2 locked", in an open one "update 2".
        log.push_back("update " + std::to_string(items.size()) + (state.locked ? " locked" : ""));
    }
    // The cast drops the fraction: 30.0 and 30.9 both log "countdown 30".
    void copied(double seconds) override { log.push_back("countdown " + std::to_string(int(seconds))); }
    void playTucked() override { log.push_back("tucked"); }
    void showWarning(const std::string& title, const std::string&) override { log.push_back("warning " + title); }
    std::optional<PanelRect> frame() const override { return PanelRect{1300, 880, 20, 20}; }
    std::vector<std::string> log;
};

class RecordingPanelWindow final : public PanelWindow {
public:
    bool visible() const override { return shown; }
    // The second rectangle stops at 875, 25 below the screen's top. RecordingNotice reports the
    // same screen, so the frames of panel and notice can be compared.
    std::vector<PanelScreen> screens() const override { return {{{0, 0, 1440, 900}, {0, 0, 1440, 875}, true}}; }
    void place(const PanelRect&) override {}
    void present() override { shown = true; }
    // Counts without touching `shown`, so a window built ahead can be told from one presented.
    void prepare() override { ++prepared; }
    void dismiss() override { shown = false; }
    std::string fieldText() const override { return text; }
    void setFieldText(const std::string& t) override { text = t; }
    void setPlaceholder(const std::string&) override {}
    void selectFieldText() override {}
    std::optional<FieldSelection> fieldSelection() const override { return std::nullopt; }
    void popUpMoreMenu(const std::vector<MoreMenuEntry>&) override {}
    bool shown = false;
    int prepared = 0;
    std::string text;
};

class RecordingNotice final : public NoticeWindow {
public:
    // Each call replaces the content and both button actions. The hover handler is not kept: it
    // can run only inside this call, before the size is returned.
    std::optional<NoticeSize> setContent(const NoticeView& view, double, std::function<void(bool)> hover) override {
        content = view.content;
        shownContents.push_back(view.content);
        onUndo = view.onUndo;
        onEdit = view.onEdit;
        // A content built under the resting pointer says so at once.
        if (pointerRests && hover) hover(true);
        // The size is the same whatever the content, so a notice's place does not depend on its
        // text.
        return NoticeSize{300, 60};
    }
    std::vector<PanelScreen> screens() const override { return {{{0, 0, 1440, 900}, {0, 0, 1440, 875}, true}}; }
    std::optional<std::size_t> screenUnderPointer() const override { return 0; }
    bool reduceMotion() const override { return false; }
    void appear(const PanelRect&, const PanelRect&, double) override { shown = true; }
    void moveTo(const PanelRect&) override {}
    // `shown` turns false as the fade starts, even when `done` is held back for finishFades().
    void fadeOut(double, std::function<void()> done) override {
        shown = false;
        if (holdFades) {
            fades.push_back(std::move(done));
            return;
        }
        if (done) done();
    }
    // Ends the fades held so far.
    void finishFades() {
        // The list is moved out before the callbacks run, so a callback that starts another held
        // fade adds to the emptied `fades` and not to the vector being walked; that fade waits for
        // the next call.
        auto pending = std::move(fades);
        fades.clear();
        for (auto& done : pending)
            if (done) done();
    }
    void orderOut() override { shown = false; }
    bool shown = false;
    std::optional<NoticeContent> content;
    // Every content set, oldest first.
    std::vector<NoticeContent> shownContents;
    // The buttons of the content set last (they stay clickable while it fades).
    std::function<void()> onUndo, onEdit;
    // Set by the test: the pointer rests where a content is built; fades
    // end only when finishFades says so.
    bool pointerRests = false;
    bool holdFades = false;
    std::vector<std::function<void()>> fades;
};

// A save gets no path at once. An open request waits: its callback stays in `chosen` until the
// test calls it with a path or with none, and a second request replaces the first.
class NoChooser final : public FileChooser {
public:
    std::optional<std::filesystem::path> chooseSave(const std::string&, Language) override { return std::nullopt; }
    void chooseOpen(Language, std::function<void(std::optional<std::filesystem::path>)> done) override {
        chosen = std::move(done);
    }
    void raiseOpen() override {}
    void closeOpen() override {}
    std::function<void(std::optional<std::filesystem::path>)> chosen;
};

class RecordingPreview final : public PreviewWindow {
public:
    // The assignment is also the result, so a preview is reported as shown each time.
    bool present(const std::filesystem::path&, const ItemHead&, Language) override { return shown = true; }
    bool visible() const override { return shown; }
    void close() override { shown = false; }
    bool shown = false;
};

// The coordinator over a given service, every window a recording twin.
struct SurfacesFixture {
    // The two members are not yet constructed when they are passed here; the other constructor
    // only binds references to them.
    SurfacesFixture() : SurfacesFixture(ownExecutor, ownScheduler) {}
    // On the given main queue and scheduler (those of an engine under test).
    SurfacesFixture(ManualExecutor& e, ManualScheduler& s) : executor(e), scheduler(s) {}
    // The lambdas in start() capture `this`, and the references may point at the fixture's own
    // members, so a copy would still work on the first object.
    SurfacesFixture(const SurfacesFixture&) = delete;
    SurfacesFixture& operator=(const SurfacesFixture&) = delete;

    // Builds the coordinator over `s` and installs it.
    void start(std::shared_ptr<PouchService> s) {
        service = std::move(s);
        char tmpl[] = "/tmp/mvsurf-XXXXXX";
        // mkdtemp writes the unique suffix into its argument, which therefore has to be a writable
        // array; `base` takes its own copy of the path.
        base = ::mkdtemp(tmpl);
        SurfacesParts parts;
        parts.main = &executor;
        parts.scheduler = &scheduler;
        // Looked up at each call, so a test may set wallClock after start(). Without one the date
        // stands still even when pass() moves the other clocks.
        parts.now = [this] { return wallClock ? wallClock() : dateFromSeconds(1'800'000'000); };
        parts.monotonic = [this] { return executor.now(); };
        parts.preferredLanguages = [this] { return preferred; };
        auto st = std::make_unique<RecordingStatus>();
        // Taken before the move, since `st` is empty afterwards.
        status = st.get();
        parts.status = std::move(st);
        parts.proposer = Proposer::preview();
        parts.cardPorts.timers = &scheduler;
        parts.cardPorts.uptime = [this] { return executor.now(); };
        parts.cardPorts.screenArea = [] { return std::optional<CardRect>(CardRect{0, 0, 1440, 875}); };
        parts.cardPorts.releaseSecureInput = [] { return false; };
        parts.cardPorts.pasteboard = &clip;
        // `card` stays null until the first build, and a further build would point it at the newer
        // window and raise the counter.
        parts.cardWindow = [this](CardController&) {
            ++cardWindowsMade;
            auto w = std::make_unique<FakeCardWindow>();
            card = w.get();
            return w;
        };
        parts.panelWindow = [this](PanelController&) {
            ++panelWindowsMade;
            auto w = std::make_unique<RecordingPanelWindow>();
            panel = w.get();
            return w;
        };
        // Windows are kept in the order they are asked for, and the accessors below index by that
        // order.
        parts.sheetWindow = [this] {
            auto w = std::make_shared<FakeSheetWindow>();
            sheets.push_back(w);
            return w;
        };
        parts.noticeWindow = [this] {
            auto w = std::make_shared<RecordingNotice>();
            notices.push_back(w);
            return w;
        };
        parts.chooser = chooser;
        parts.previewWindow = preview;
        parts.previewBase = base;
        surfaces = Surfaces::make(service, std::move(parts));
        // A missing part becomes "-": no id with pane "general" is recorded as "- general", id
        // "a1" without a pane as "a1 -".
        surfaces->openWindow = [this](std::optional<std::string> id, std::optional<std::string> pane) {
            opened.push_back(id.value_or("-") + " " + pane.value_or("-"));
        };
        surfaces->install();
    }
    ~SurfacesFixture() {
        // Work still queued runs with the coordinator gone and the folder still there. The error
        // code keeps a failed removal from throwing out of the destructor.
        surfaces.reset();
        executor.drain();
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }

    // Usable only after start(), as the list is empty before it.
    FakeSheetWindow& reveal() { return *sheets[0]; }
    FakeSheetWindow& passwordSheet() { return *sheets[1]; }
    FakeSheetWindow& edit() { return *sheets[2]; }
    FakeSheetWindow& recovery() { return *sheets[3]; }
    RecordingNotice& hud() { return *notices[0]; }
    RecordingNotice& toast() { return *notices[1]; }
    // Timers run on the scheduler while uptime is read from the executor, so both move by the same
    // amount; advancing one alone would let them drift apart.
    void pass(double seconds) {
        scheduler.advance(seconds);
        executor.advance(seconds);
    }

    // Members are destroyed in reverse order, so the queue, the scheduler and the pasteboard
    // outlive the coordinator that was given pointers to them.
    ManualExecutor ownExecutor;
    ManualScheduler ownScheduler;
    ManualExecutor& executor;
    ManualScheduler& scheduler;
    MemoryPasteboard clip{"test"};
    std::vector<std::string> preferred;
    std::function<Date()> wallClock;  // none: a fixed date
    std::shared_ptr<PouchService> service;
    std::filesystem::path base;
    // These three do not own their windows and must not be followed once `surfaces` is reset.
    RecordingStatus* status = nullptr;
    FakeCardWindow* card = nullptr;
    RecordingPanelWindow* panel = nullptr;
    int cardWindowsMade = 0;
    int panelWindowsMade = 0;
    std::vector<std::shared_ptr<FakeSheetWindow>> sheets;
    std::vector<std::shared_ptr<RecordingNotice>> notices;
    std::shared_ptr<NoChooser> chooser = std::make_shared<NoChooser>();
    std::shared_ptr<RecordingPreview> preview = std::make_shared<RecordingPreview>();
    std::vector<std::string> opened;
    std::shared_ptr<Surfaces> surfaces;
};

}  // namespace morvane::testing
