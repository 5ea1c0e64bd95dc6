// Saving a copy and adding a file through a stand-in chooser, and the list
// panel's value tasks: the suggested names, a cancelled save that asks
// nothing of the pouch, a saved copy written whole, a link at the chosen
// path refused, and the end of the confirmation's reuse once the panel is
// closed.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "PouchUI/Core/Host/HostOperations.h"
#include "tests/ui/FakePouchService.h"
#include "tests/ui/SheetFakes.h"
#include "tests/ui/TempFolder.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::FakeLog;
using testing::FakePouchService;
using testing::GatedPouch;
using Code = PouchError::Code;

// Answers a save at once with the preset path, none meaning cancelled, but holds an open request
// until the test answers it. The counters tell a newly opened dialog from one brought forward.
class FakeChooser final : public FileChooser {
public:
    std::optional<fs::path> answer;
    std::vector<std::string> asked;
    std::function<void(std::optional<fs::path>)> pendingOpen;
    std::optional<fs::path> chooseSave(const std::string& suggestedName, Language) override {
        asked.push_back(suggestedName);
        return answer;
    }
    int opened = 0;
    int raised = 0;
    void chooseOpen(Language, std::function<void(std::optional<fs::path>)> done) override {
        ++opened;
        pendingOpen = std::move(done);
    }
    void raiseOpen() override { ++raised; }
    // As the dialog does: closing answers none.
    void closeOpen() override { choose(std::nullopt); }
    // The person picks (or cancels) in the open dialog.
    void choose(std::optional<fs::path> file) {
        // The callback is taken out before it runs, so a callback that opens another dialog does
        // not have its request cleared, and a second choose does nothing. An empty pendingOpen
        // thus stands for a closed dialog.
        if (auto done = std::exchange(pendingOpen, nullptr)) done(std::move(file));
    }
};

// Without a stored name the item has no FileInfo at all, which makes the export fall back to the
// title.
ItemHead fileItem(std::string id, std::string title, std::optional<std::string> storedName) {
    ItemHead h;
    h.id = std::move(id);
    h.title = std::move(title);
    h.kind = ItemKind::file;
    if (storedName) h.file = FileInfo{*storedName, "public.data", 8};
    return h;
}

// The executor is declared first because the pouch and the host are built on it, and members are
// destroyed in reverse order, so it outlives both.
struct ExportFixture : ::testing::Test {
    ManualExecutor main;
    GatedPouch pouch{main};
    std::shared_ptr<FakeChooser> chooser = std::make_shared<FakeChooser>();
    HostOperations host{pouch, chooser, main};
    TempFolder dir;
    bool done = false;
    std::optional<bool> saved;
    std::optional<Code> error;

    void SetUp() override {
        pouch.heads = {fileItem("f1", "Report", "report.pdf"), fileItem("f2", " a/b:c ", std::nullopt)};
        ItemHead key;
        key.id = "k1";
        key.title = "Key";
        // Written into the pouch's own log, so that a test sees the activation in order with the
        // calls on the pouch.
        host.activate = [this] { pouch.log.push_back("activate"); };
    }
    // Starts the export and runs the executor until nothing is ready. A task that waits for the
    // gated pouch is still unfinished on return; the test then has to open the pouch and drain
    // again. The results are members and stay from one save to the next, so a test that saves
    // twice must reset what it checks.
    void save(const std::string& id) {
        spawn(main, host.exportCopy(id), [this](Outcome<bool> outcome) {
            done = true;
            try {
                // Throws the task's error if it failed, so a finished export sets either saved or
                // error.
                saved = outcome.value();
            } catch (const PouchError& e) {
                error = e.code;
            }
        });
        main.drain();
    }
};

TEST_F(ExportFixture, TheSuggestionIsTheStoredNameElseTheCleanedTitle) {
    chooser->answer = std::nullopt;
    save("f1");
    save("f2");
    EXPECT_EQ(chooser->asked, (std::vector<std::string>{"report.pdf", "a-b-c.txt"}));
}

// The answer is none by default. The activation is the only entry in the log, so no value was
// requested and nobody had to confirm anything for a save that was given up.
TEST_F(ExportFixture, ACancelledSaveAsksNothingOfThePouch) {
    save("f1");
    EXPECT_TRUE(done);
    EXPECT_EQ(saved, false);
    EXPECT_EQ(pouch.log, (std::vector<std::string>{"activate"}));
}

TEST_F(ExportFixture, ASavedCopyIsWrittenWholeWithOwnerOnlyAccess) {
    chooser->answer = dir.path / "report.pdf";
    save("f1");
    // The path has been chosen and the export now waits for the value; nothing is written until
    // the gate opens.
    ASSERT_EQ(pouch.log.back(), "withValue f1 save a copy of Report");
    pouch.open();
    main.drain();
    EXPECT_EQ(saved, true);
    std::ifstream in(dir.path / "report.pdf", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "ABCD1234");
    struct stat st {};
    ::stat((dir.path / "report.pdf").c_str(), &st);
    // The mask removes the file type and keeps the permission bits together with setuid, setgid
    // and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ExportFixture, ALinkAtTheChosenPathIsRefusedAndBothStayAsTheyWere) {
    std::ofstream(dir.path / "target") << "other";
    fs::create_symlink(dir.path / "target", dir.path / "link");
    chooser->answer = dir.path / "link";
    save("f1");
    pouch.open();
    main.drain();
    // The same code that writeValueFile gives for a link at its target.
    EXPECT_EQ(error, Code::invalid);
    EXPECT_TRUE(fs::is_symlink(dir.path / "link"));
    std::ifstream in(dir.path / "target");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "other");
}

TEST_F(ExportFixture, UnknownItemsAndItemsThatAreNoFilesAreRefusedWithoutADialog) {
    ItemHead key;
    key.id = "k1";
    key.title = "Key";
    key.kind = ItemKind::key;
    pouch.heads.push_back(key);
    save("nope");
    EXPECT_EQ(error, Code::notFound);
    // Cleared so that the next check cannot pass on the code left by the first save.
    error.reset();
    save("k1");
    EXPECT_EQ(error, Code::invalid);
    EXPECT_TRUE(chooser->asked.empty());
}

TEST(HostOperations, AddFileOpensTheCardOnlyWithAChosenFile) {
    ManualExecutor main;
    FakeLog log;
    FakePouchService service(log);
    auto chooser = std::make_shared<FakeChooser>();
    std::vector<fs::path> opened;
    {
        HostOperations host(service, chooser, main);
        host.openCardWithFile = [&](const fs::path& p) { opened.push_back(p); };
        host.addFile();
        // Calls the stored callback directly, not through choose, so it stays in the chooser after
        // it has run. The next addFile puts a new one in its place.
        chooser->pendingOpen(std::nullopt);
        host.addFile();
        chooser->pendingOpen(fs::path("/home/me/id_ed25519"));
        EXPECT_EQ(opened, (std::vector<fs::path>{"/home/me/id_ed25519"}));
        // Leaves a request open while the host is destroyed at the end of the block. The chooser
        // is shared and outlives it, so the callback must not touch the host any more.
        host.addFile();
    }
    chooser->pendingOpen(fs::path("/late"));  // the host is gone: nothing happens
    EXPECT_EQ(opened.size(), 1u);
}

TEST(HostOperations, OneOpenDialogSharedByItsRequestersClosesWhenTheyAllLeave) {
    ManualExecutor main;
    FakeLog log;
    FakePouchService service(log);
    auto chooser = std::make_shared<FakeChooser>();
    std::vector<fs::path> opened;
    HostOperations host(service, chooser, main);
    host.openCardWithFile = [&](const fs::path& p) { opened.push_back(p); };

    // Twenty requesters: one dialog, brought forward for each later one.
    std::vector<std::shared_ptr<Cancellation>> requesters;
    for (int i = 0; i < 20; ++i) {
        requesters.push_back(Cancellation::make(main));
        host.addFile(requesters.back());
    }
    EXPECT_EQ(chooser->opened, 1);
    EXPECT_EQ(chooser->raised, 19);
    // It stays while any of them is there, and closes as the last one goes.
    for (int i = 0; i < 19; ++i) requesters[i]->cancel();
    // The effects of cancelling may be queued on the executor, so the dialog is checked only after
    // a drain, both here and after the last requester.
    main.drain();
    EXPECT_TRUE(chooser->pendingOpen);
    requesters[19]->cancel();
    main.drain();
    EXPECT_FALSE(chooser->pendingOpen) << "the dialog outlived its requesters";
    // Closing passes none to the callback, which must not be taken for a chosen file.
    EXPECT_TRUE(opened.empty());

    // A requester already gone opens nothing; the next one gets a new dialog.
    host.addFile(requesters[0]);
    EXPECT_EQ(chooser->opened, 1);
    auto next = Cancellation::make(main);
    host.addFile(next);
    EXPECT_EQ(chooser->opened, 2);
    chooser->choose(fs::path("/home/me/a.pem"));
    EXPECT_EQ(opened, (std::vector<fs::path>{"/home/me/a.pem"}));
    // A requester that cannot go away keeps its dialog.
    host.addFile();
    // The dialog this requester asked for has already been answered. The one open now was
    // requested without a Cancellation, so this must not close it.
    next->cancel();
    main.drain();
    EXPECT_TRUE(chooser->pendingOpen);
    chooser->choose(fs::path("/home/me/b.pem"));
    EXPECT_EQ(opened.size(), 2u);
}

// The first task succeeds with the panel open and leaves the log empty. The second fails with the
// panel closed and still ends the session, so an error must not skip that step.
TEST(HostOperations, APanelValueTaskEndsTheSessionOnlyWhenThePanelIsClosed) {
    ManualExecutor main;
    FakeLog log;
    FakePouchService service(log);
    HostOperations host(service, std::make_shared<FakeChooser>(), main);
    bool panelOpen = true;
    auto succeed = []() -> Task<bool> { co_return true; };
    auto fail = []() -> Task<bool> {
        throw PouchError(Code::authFailed);
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself before there was a task to carry it.
        co_return false;
    };
    host.runPanelValueTask(succeed, [&] { return panelOpen; });
    main.drain();
    EXPECT_TRUE(log.entries.empty());
    panelOpen = false;
    host.runPanelValueTask(fail, [&] { return panelOpen; });
    main.drain();
    EXPECT_EQ(log.entries, (std::vector<std::string>{"handle sessionEnded"}));
}

}  // namespace
}  // namespace morvane
