// The coordinator's set-up in the agent: the record kept in the engine's
// sealed state, the window dispatcher answering with the coordinator, a
// preview run that never checks by itself, the busy test, one `state`
// change event and one panel state per new state, and the list panel's
// update items with the two update notices.

#include "MorvaneAgent/AgentUpdates.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "PouchCore/Engine/Pouch.h"
#include "PouchUI/Core/Notices/UpdateNotices.h"
#include "tests/agent/AgentTestSupport.h"
#include "tests/ui/AgentSignals.h"
#include "tests/ui/NoticeFakes.h"

namespace morvane {
namespace {

using testing::FakePlatform;

class BusySurfaces final : public AgentSurfaces {
public:
    void install() override {}
    void lockEvent() override {}
    Language language() override { return Language::ko; }
    void copied(const CopyReceipt&, const ItemHead&, bool) override {}
    StatusItem& status() override { return status_; }
    CaptureCard& card() override { return card_; }
    std::shared_ptr<NativeHost> host() override { return nullptr; }
    bool busy() override { return open; }
    void hookUpdates(UpdateHooks h) override { hooks = std::move(h); }
    void showUpdate(const UpdateState& state) override { panelStates.push_back(state); }
    std::shared_ptr<NoticeWindow> noticeWindow() override { return notices; }
    std::optional<PanelRect> statusFrame() override { return PanelRect{1400, 876, 24, 24}; }
    bool open = false;
    UpdateHooks hooks;
    std::vector<UpdateState> panelStates;
    std::shared_ptr<testing::FakeNoticeWindow> notices = std::make_shared<testing::FakeNoticeWindow>();

private:
    QuietStatusItem status_;
    class Card final : public CaptureCard {
    public:
        void toggle() override {}
    } card_;
};

struct SetUpBench {
    FakePlatform platform;
    Built built = platform.openBuilt();
    std::shared_ptr<BusySurfaces> surfaces = std::make_shared<BusySurfaces>();
    std::shared_ptr<WireDispatcher> dispatcher =
        std::make_shared<WireDispatcher>(built.service, std::weak_ptr<NativeHost>(), [] { return Language::en; });
    std::vector<WireEvent> events;

    std::shared_ptr<Updates> make() {
        UpdateParts parts;
        parts.queue = std::make_shared<UpdaterJobQueue>(platform.executor);
        parts.launcher = std::make_shared<UpdaterLauncher>();
        parts.launcher->agent = [] { return std::filesystem::path("/nowhere/MorvaneAgent"); };
        parts.running = "1.2.0";
        parts.broadcast = [this](const WireEvent& e) { events.push_back(e); };
        parts.openURL = [this](const std::string& link) { opened.push_back(link); };
        queue = parts.queue;
        return makeUpdates(platform.executor, built, surfaces, *dispatcher, std::move(parts));
    }
    std::shared_ptr<UpdaterJobQueue> queue;
    std::vector<std::string> opened;
};

TEST(AgentUpdates, TheRecordLivesInTheEnginesSealedStateAndTheDispatcherAnswersWithTheCoordinator) {
    SetUpBench b;
    auto updates = b.make();
    ASSERT_TRUE(b.built.pouch->sealedUpdateRecord().has_value());
    const auto stored = UpdateRecord::decode(*b.built.pouch->sealedUpdateRecord());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->lastRunVersion, "1.2.0");
    EXPECT_TRUE(stored->since.has_value());
    EXPECT_EQ(b.dispatcher->updates.lock(), updates);
    // A copy outside an installed app cannot update: no schedule.
    EXPECT_FALSE(updates->installed());
    b.platform.executor.advance(4000);
    EXPECT_TRUE(b.queue->waiting.empty());
}

TEST(AgentUpdates, APreviewRunKeepsItsRecordInMemoryAndNeverChecksByItself) {
    SetUpBench b;
    b.built.preview = true;
    b.built.pouch.reset();
    auto updates = b.make();
    EXPECT_FALSE(updates->installed());
    EXPECT_EQ(updates->record().lastRunVersion, "1.2.0");
}

TEST(AgentUpdates, BusyFollowsTheSurfacesAndEndsWithThem) {
    SetUpBench b;
    auto updates = b.make();
    EXPECT_FALSE(updates->busy());
    b.surfaces->open = true;
    EXPECT_TRUE(updates->busy());
    EXPECT_EQ(updates->language(), Language::ko);
    b.surfaces.reset();
    EXPECT_FALSE(updates->busy());
    EXPECT_EQ(updates->language(), Language::en);
}

TEST(AgentUpdates, EachNewStateIsOneStateChangeEvent) {
    SetUpBench b;
    auto updates = b.make();
    ASSERT_EQ(b.events.size(), 1u);  // the start's report
    EXPECT_EQ(b.events[0], WireDispatcher::event(PouchChange::state));
    updates->checkNow();  // no updater in this copy: checking, then failed
    b.platform.executor.drain();
    EXPECT_EQ(b.events.size(), 3u);
    EXPECT_EQ(updates->state().refusal, refusalText(UpdateRefusal::missingUpdater, std::nullopt, "1.2.0"));
}

TEST(AgentUpdates, EveryStateReachesThePanelAndRestartToUpdateWithNothingReadyShowsAndLogsWhy) {
    SetUpBench b;
    auto updates = b.make();
    std::vector<std::string> logged;
    updates->log = [&logged](const PouchLogLine& line) { logged.emplace_back(line.description()); };
    ASSERT_FALSE(b.surfaces->panelStates.empty());
    EXPECT_EQ(b.surfaces->panelStates.back(), updates->state());
    updates->checkNow();
    b.platform.executor.drain();
    EXPECT_EQ(b.surfaces->panelStates.back().phase, UpdateState::Phase::failed);
    EXPECT_EQ(b.surfaces->panelStates.size(), b.events.size() + 1);  // + the set-up's own

    ASSERT_TRUE(b.surfaces->hooks.restartToUpdate);
    b.surfaces->hooks.restartToUpdate();  // refused: the panel says why, the log keeps it
    b.surfaces->hooks.whatsNew();         // no notes in this state
    b.platform.executor.drain();
    EXPECT_EQ(b.surfaces->panelStates.back().phase, UpdateState::Phase::failed);
    EXPECT_EQ(b.surfaces->panelStates.back().refusal, refusalText(UpdateRefusal::nothingReady));
    EXPECT_EQ(logged, std::vector<std::string>{"restart to update failed: updateRefused"});
    EXPECT_FALSE(b.surfaces->notices->view.has_value()) << "no updating notice for an install that did not start";
    EXPECT_TRUE(b.opened.empty());
    // Once the coordinator is gone the hooks do nothing.
    const auto hooks = b.surfaces->hooks;
    updates.reset();
    b.dispatcher->updates.reset();
    hooks.restartToUpdate();
    hooks.whatsNew();
    hooks.opened();
}

TEST(AgentUpdates, TheUpdatedNoticeShowsOnceWhenThePanelOpensAndItsWhatsNewOpensTheNotes) {
    const std::string prefix(FeedManifest::notesPrefix());
    for (const bool withNotes : {true, false}) {
        SCOPED_TRACE(withNotes ? "with notes" : "without notes");
        SetUpBench b;
        UpdateRecord record;
        record.lastRunVersion = "1.2.0";
        record.announce = UpdateRecord::Announce{"1.2.0", std::nullopt};
        if (withNotes) record.announce->notes = UpdateRecord::Notes{prefix + "notes/1.2.0", prefix + "ko/notes/1.2.0"};
        b.built.pouch->setSealedUpdateRecord(record.encode());
        auto updates = b.make();
        EXPECT_FALSE(b.surfaces->notices->view.has_value());

        b.surfaces->hooks.opened();
        ASSERT_TRUE(b.surfaces->notices->view.has_value());
        const auto view = *b.surfaces->notices->view;
        // In the surfaces' language (Korean here).
        EXPECT_EQ(view.content, NoticeContent(UpdateNotices::updatedContent("1.2.0", Language::ko, withNotes)));
        view.onAction();
        EXPECT_EQ(b.opened, withNotes ? std::vector<std::string>{prefix + "ko/notes/1.2.0"} : std::vector<std::string>{});

        // Shown once: the next opening shows nothing, and neither does the
        // next agent.
        b.surfaces->notices->view.reset();
        b.surfaces->hooks.opened();
        EXPECT_FALSE(b.surfaces->notices->view.has_value());
        const auto stored = UpdateRecord::decode(*b.built.pouch->sealedUpdateRecord());
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->announce.has_value());
    }
}

TEST(AgentUpdates, RestartToUpdateWithAnUpdateReadyShowsTheUpdatingNoticeUnderTheTrayAndHandsOverTheInstall) {
    SetUpBench b;
    const std::string prefix(FeedManifest::notesPrefix());
    UpdateRecord record;
    record.lastRunVersion = "1.2.0";
    record.ready = UpdateRecord::Ready{"1.3.0", UpdateRecord::Notes{prefix + "notes/1.3.0", prefix + "ko/notes/1.3.0"}};
    b.built.pouch->setSealedUpdateRecord(record.encode());
    auto updates = b.make();
    ASSERT_EQ(b.surfaces->panelStates.back().phase, UpdateState::Phase::ready);
    EXPECT_EQ(b.surfaces->panelStates.back().version, "1.3.0");

    b.surfaces->hooks.whatsNew();
    EXPECT_EQ(b.opened, std::vector<std::string>{prefix + "ko/notes/1.3.0"});

    b.surfaces->hooks.restartToUpdate();
    ASSERT_TRUE(b.surfaces->notices->view.has_value());
    EXPECT_EQ(b.surfaces->notices->view->content, NoticeContent(UpdateNotices::updatingContent(Language::ko)));
    // Under the tray icon (y-up): below its frame.
    EXPECT_LT(b.surfaces->notices->to.y, 876);
    EXPECT_EQ(b.surfaces->panelStates.back().phase, UpdateState::Phase::installing);
    b.platform.executor.drain();
    EXPECT_EQ(b.queue->waiting.size(), 1u);
    // No updater takes it here: the job ends by its deadline, and with it
    // the install's hold on the coordinator.
    b.platform.executor.advance(updates->installTimeout + 1);
    b.platform.executor.drain();
    EXPECT_TRUE(b.queue->waiting.empty());
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// "What's New" starts xdg-open as the window app is started: none of the
// signals the agent blocks or ignores reach it, and the link is its one
// argument.
TEST(OpenLink, XdgOpenStartsWithDefaultSignalsAndTheLinkAlone) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("morvane-open-link-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path out = dir / "report";
    {
        std::ofstream s(dir / "xdg-open");
        // Builtins only: while the shell forks it blocks signals itself.
        s << "#!/bin/sh\n"
             "while read -r line; do case \"$line\" in Sig*) echo \"$line\";; esac; done < /proc/$$/status > \""
          << out.string() << "\"\n"
          << "echo \"argument $# $1\" >> \"" << out.string() << "\"\n"
          << "touch \"" << out.string() << ".done\"\n";
    }
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (dir.string() + ":" + path).c_str(), 1);

    {
        const testing::AgentSignals signals;
        openLink("https://example.org/notes/1.2");
    }
    ::setenv("PATH", path.c_str(), 1);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(out.string() + ".done") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(report.find("SigBlk:\t0000000000000000"), std::string::npos) << report;
    const auto ign = report.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << report;
    EXPECT_EQ(std::stoull(report.substr(ign + 8, 16), nullptr, 16) & 0x7fffffffULL, 0u) << report;
    EXPECT_NE(report.find("argument 1 https://example.org/notes/1.2\n"), std::string::npos) << report;
    fs::remove_all(dir);
}

}  // namespace
}  // namespace morvane
