#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine/SyncTestSupport.h"

namespace morvane::enginetest {
namespace {

// Stands between the transport and the engine: runs a hook when a send
// result arrives, before the engine sees it.
class Interceptor final : public CloudTransportDelegate {
public:
    explicit Interceptor(std::shared_ptr<Pouch> pouch) : pouch_(std::move(pouch)) {}
    void cloudFetched(const std::vector<CloudRecord>& r, const std::vector<std::string>& d) override {
        if (beforeFetched) std::exchange(beforeFetched, nullptr)();
        pouch_->cloudFetched(r, d);
    }
    void cloudSent(const CloudSendResult& result) override {
        if (holdNextSent) {
            holdNextSent = false;
            held.push_back(result);
            return;
        }
        if (beforeSent) std::exchange(beforeSent, nullptr)();
        pouch_->cloudSent(result);
    }
    // Hands the held send results to the engine, oldest first.
    void releaseHeld() {
        for (const auto& result : std::exchange(held, {})) pouch_->cloudSent(result);
    }
    void cloudZoneDeleted() override { pouch_->cloudZoneDeleted(); }
    void cloudAccountChanged(CloudAccount a) override { pouch_->cloudAccountChanged(a); }
    void cloudSignedIn() override { pouch_->cloudSignedIn(); }
    void cloudStateChanged(const CloudBytes& s) override { pouch_->cloudStateChanged(s); }
    std::function<void()> beforeSent;
    std::function<void()> beforeFetched;
    // The next send result is kept back until releaseHeld(), as a transport
    // that sends on a thread of its own may report late.
    bool holdNextSent = false;
    std::vector<CloudSendResult> held;

private:
    std::shared_ptr<Pouch> pouch_;
};

TEST(SendResults, ASaveConfirmsOnlyTheVersionThatWasSent) {
    SyncAccount account(2);
    account.formPouch();
    auto& a = account[0];
    const ItemHead head = a.add("Deploy token", "q9z8-x7w6-v5u4-t3s2");
    const std::string name = a.st().headRecords.at(head.id);
    const RecordMark sent = a.st().marks.at(name);

    auto interceptor = std::make_shared<Interceptor>(a.pouch);
    a.cloud->setDelegate(interceptor);
    ItemPatch rename;
    rename.title = "Deploy token (prod)";
    // The edit lands while the first version is on its way.
    interceptor->beforeSent = [&] { a.run(a.pouch->update(head.id, rename)); };
    a.run(a.pouch->syncNow());
    a.cloud->setDelegate(a.pouch);

    // The first send confirmed the first version only; the rename went out
    // with the round's second send.
    EXPECT_TRUE(a.st().outboxSaves.empty());
    EXPECT_EQ(a.st().bases.at(head.id).title, "Deploy token (prod)");
    EXPECT_NE(a.st().baseMarks.at(name), sent);
    account[1].sync();
    EXPECT_EQ(account[1].titles(), std::vector<std::string>{"Deploy token (prod)"});
}

TEST(SendResults, ALateReportIsJudgedAgainstTheVersionItIsAbout) {
    SyncAccount account(2);
    account.formPouch();
    auto& a = account[0];
    auto& b = account[1];
    const ItemHead head = a.add("Deploy token", "q9z8-x7w6-v5u4-t3s2");
    account.syncAll();
    const std::string name = a.st().headRecords.at(head.id);

    auto interceptor = std::make_shared<Interceptor>(a.pouch);
    a.cloud->setDelegate(interceptor);
    // Round one sends the rename; its report comes late.
    ItemPatch rename;
    rename.title = "Deploy token (prod)";
    a.run(a.pouch->update(head.id, rename));
    interceptor->holdNextSent = true;
    a.sync();
    ASSERT_EQ(interceptor->held.size(), 1u);
    const RecordMark renamed = a.st().marks.at(name);

    // Meanwhile Mac B pins the item, and this Mac writes a memo.
    b.sync();
    ItemPatch pin;
    pin.pinned = true;
    b.run(b.pouch->update(head.id, pin));
    b.sync();
    ItemPatch memo;
    memo.memo = Patch<std::string>::set("rotate monthly");
    a.run(a.pouch->update(head.id, memo));

    // The late report lands inside round two, before its fetch: it speaks for
    // the rename, not for the memo written since.
    interceptor->beforeFetched = [&] {
        interceptor->releaseHeld();
        EXPECT_EQ(a.st().baseMarks.at(name), renamed);
        EXPECT_EQ(a.st().bases.at(head.id).memo, std::nullopt);
        EXPECT_NE(std::find(a.st().outboxSaves.begin(), a.st().outboxSaves.end(), name), a.st().outboxSaves.end());
    };
    a.sync();
    EXPECT_FALSE(interceptor->beforeFetched) << "round two fetched";
    a.cloud->setDelegate(a.pouch);
    account.syncAll();

    for (auto* mac : {&a, &b}) {
        const HeadDoc& merged = mac->st().heads.at(head.id);
        EXPECT_EQ(merged.title, "Deploy token (prod)");
        EXPECT_TRUE(merged.pinned);
        EXPECT_EQ(merged.memo, std::optional<std::string>("rotate monthly"));
    }
    EXPECT_TRUE(a.st().outboxSaves.empty());
}

TEST(SendResults, QuotaAndLostZoneAreReportedAndHealed) {
    SyncAccount account(2);
    account.formPouch();
    account[0].add("Key one", "k1-aaaa-bbbb-cccc");
    account.server->setFull(true);
    account[0].sync();
    EXPECT_EQ(account[0].pouch->state().sync.status, SyncState::Status::iCloudFull);
    EXPECT_FALSE(account[0].st().outboxSaves.empty()) << "nothing is lost";
    account.server->setFull(false);
    account.syncAll();
    EXPECT_EQ(account[0].pouch->state().sync.status, SyncState::Status::upToDate);
    EXPECT_EQ(account[1].titles(), std::vector<std::string>{"Key one"});

    // The zone goes away: every wanted record goes back up.
    const auto before = account.server->recordNames();
    account.server->deleteZone();
    account[0].sync();
    EXPECT_EQ(account.server->recordNames().size(), before.size() - 1) << "all but Mac B's own record";
    account[1].sync();
    EXPECT_EQ(account.server->recordNames(), before);
    EXPECT_EQ(account[1].pouch->state().sync.status, SyncState::Status::upToDate);
    EXPECT_EQ(account[1].titles(), std::vector<std::string>{"Key one"});
}

TEST(SendResults, AFailureThatIsNotRetriedHoldsTheRecordBackForTheRound) {
    SyncAccount account(1);
    account.formPouch();
    auto& a = account[0];
    a.add("Key one", "k1-aaaa-bbbb-cccc");
    const std::string name = a.st().outboxSaves.front();
    CloudSendResult result;
    result.failed.push_back({name, "serverRejectedRequest", false});
    result.failed.push_back({name, "networkFailure", true});
    a.pouch->cloudSent(result);
    EXPECT_EQ(a.pouch->syncStatus(), SyncState::Status::failed);
    const auto lines = a.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "2 record(s) not sent"), lines.end());
    // The next round sends it.
    a.sync();
    EXPECT_TRUE(a.st().outboxSaves.empty());
    EXPECT_EQ(a.pouch->syncStatus(), SyncState::Status::upToDate);
}

TEST(SendResults, ReportsAreIgnoredWhileTheAccountIsNotConfirmed) {
    SyncAccount account(1);
    account.formPouch();
    auto& a = account[0];
    const auto state = a.st().cloudState;
    a.pouch->cloudAccountChanged(CloudAccount::noAccount);
    EXPECT_EQ(a.pouch->state().sync.status, SyncState::Status::noAccount);
    a.pouch->cloudStateChanged(CloudBytes{'x'});
    EXPECT_EQ(a.st().cloudState, state);
    a.pouch->cloudFetched({CloudRecord{"b-" + std::string(26, 'a'), "Item", {1, 2, 3}, 2, CloudBytes{'t'}}}, {});
    EXPECT_FALSE(a.st().systemFields.count("b-" + std::string(26, 'a')));
}

}  // namespace
}  // namespace morvane::enginetest
