// The coordinator's set-up in the agent: the record kept in the engine's
// sealed state, the window dispatcher answering with the coordinator, a
// preview run that never checks by itself, the busy test, and one `state`
// change event per new state.

#include "MorvaneAgent/AgentUpdates.h"

#include <gtest/gtest.h>

#include "PouchCore/Engine/Pouch.h"
#include "tests/agent/AgentTestSupport.h"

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
    bool open = false;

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
        queue = parts.queue;
        return makeUpdates(platform.executor, built, surfaces, *dispatcher, std::move(parts));
    }
    std::shared_ptr<UpdaterJobQueue> queue;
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

}  // namespace
}  // namespace morvane
