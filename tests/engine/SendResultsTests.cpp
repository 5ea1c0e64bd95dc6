#include <gtest/gtest.h>

#include <algorithm>

#include "PouchCore/Crypto/KEnvelope.h"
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

    // Meanwhile Mac B pins the item, and this computer writes a memo.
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

// A value record as another member seals it, with the version given.
Bytes sealedValue(SyncMac& mac, const std::string& name, std::int64_t rev, const std::string& hlc) {
    auto writer = mac.pouch->recordWriter();
    EXPECT_TRUE(writer.has_value());
    KSealHeader header;
    header.type = "Item";
    header.rn = name;
    header.tier = "dev";
    header.rev = rev;
    header.hlc = hlc;
    header.author = mac.pouch->deviceId();
    header.created = mac.pouch->nowMs();
    const std::vector<std::uint8_t> body{1, 2, 3, 4};
    return sealEnvelope(header, std::span<const std::uint8_t>(body), writer->wrapTargets(), *writer->signer,
                        *writer->random, kRecordMinimumBucket);
}

bool queued(SyncMac& mac, const std::string& name) {
    const auto& v = mac.st().outboxSaves;
    return std::find(v.begin(), v.end(), name) != v.end();
}

CloudSendResult conflictWith(const std::string& name, Bytes payload) {
    CloudSendResult result;
    result.conflicts.push_back({name, CloudRecord{name, "Item", std::move(payload), 2, CloudBytes{'s'}}});
    return result;
}

TEST(SendResults, AConflictOnAValueRecordIsSettledByRevisionThenClock) {
    SyncAccount account(2);
    account.formPouch();
    auto& a = account[0];
    auto& b = account[1];
    const ItemHead head = a.add("Deploy token", "q9z8-x7w6-v5u4-t3s2");
    account.syncAll();
    const std::string body = *a.st().heads.at(head.id).body;
    const std::string early = a.pouch->nextHLC();
    const std::string late = a.pouch->nextHLC();

    struct Case {
        const char* name;
        RecordMark local;
        RecordMark server;
        bool staysQueued;
        bool takesServer;
    };
    const Case cases[] = {
        {"server revision higher", {4, late}, {5, early}, false, true},
        {"local revision higher", {5, early}, {4, late}, true, false},
        {"same revision and clock", {5, early}, {5, early}, false, false},
        {"same revision, server clock later", {5, early}, {5, late}, false, true},
        {"same revision, server clock earlier", {5, late}, {5, early}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes local = *a.pouch->store().read(body);
        a.st().marks.insert_or_assign(body, c.local);
        a.pouch->queueSave(body);
        const Bytes server = sealedValue(b, body, c.server.rev, c.server.hlc);
        a.pouch->cloudSent(conflictWith(body, server));
        EXPECT_EQ(queued(a, body), c.staysQueued);
        EXPECT_EQ(a.st().marks.at(body), c.takesServer ? c.server : c.local);
        EXPECT_EQ(*a.pouch->store().read(body), c.takesServer ? server : local);
        EXPECT_EQ(a.st().systemFields.at(body), CloudBytes{'s'});
    }

    // A server copy that cannot be read changes nothing: the next send
    // overwrites it.
    a.st().marks.insert_or_assign(body, RecordMark{7, early});
    a.pouch->queueSave(body);
    a.pouch->cloudSent(conflictWith(body, Bytes{1, 2, 3}));
    EXPECT_TRUE(queued(a, body));
    EXPECT_EQ(a.st().marks.at(body), (RecordMark{7, early}));
}

TEST(SendResults, AConflictOnThisComputersDeviceRecordKeepsTheNewerVersion) {
    SyncAccount account(1);
    account.formPouch();
    auto& a = account[0];
    const std::string name = "d-" + a.pouch->deviceId();
    const Bytes first = *a.pouch->store().read(name);
    a.pouch->writeDeviceRecord();
    const RecordMark second = a.st().marks.at(name);
    const Bytes secondBytes = *a.pouch->store().read(name);

    // The server holds an older copy: this computer's stays queued.
    a.pouch->cloudSent(conflictWith(name, first));
    EXPECT_TRUE(queued(a, name));
    EXPECT_EQ(a.st().marks.at(name), second);

    // The server holds a newer copy (written by this computer before its state
    // was last saved): it is taken and nothing is sent.
    a.pouch->writeDeviceRecord();
    const RecordMark third = a.st().marks.at(name);
    const Bytes thirdBytes = *a.pouch->store().read(name);
    LocalStore(a.folder).write(name, secondBytes);
    a.st().marks.insert_or_assign(name, second);
    a.pouch->cloudSent(conflictWith(name, thirdBytes));
    EXPECT_FALSE(queued(a, name));
    EXPECT_EQ(a.st().marks.at(name), third);
    EXPECT_EQ(*a.pouch->store().read(name), thirdBytes);
}

TEST(SendResults, ADeletionInTheCloudIsSettledByWhoseItIsAndWhoWantsIt) {
    SyncAccount account(2);
    account.formPouch();
    auto& a = account[0];
    auto& b = account[1];
    const ItemHead head = a.add("Deploy token", "q9z8-x7w6-v5u4-t3s2");
    account.syncAll();
    const std::string headName = b.st().headRecords.at(head.id);
    const std::string body = *b.st().heads.at(head.id).body;

    // This computer's own delete: off the list, system fields dropped, nothing else.
    const std::string own = "b-" + std::string(26, 'o');
    b.pouch->queueDelete(own);
    b.st().systemFields[own] = CloudBytes{'t'};
    b.pouch->applyCloudDeletion(own);
    EXPECT_TRUE(b.st().outboxDeletes.empty());
    EXPECT_FALSE(b.st().systemFields.count(own));

    // A record this computer still wants, by a member: sent again.
    b.pouch->applyCloudDeletion(headName);
    EXPECT_TRUE(queued(b, headName));
    EXPECT_TRUE(b.pouch->store().read(headName));
    b.st().outboxSaves.clear();

    // A value whose newer head waits in "held" for a key this computer lacks stays
    // as it is: the held head decides.
    MemoryAuthContext context;
    a.pouch->rotateKeyring(&context, PouchKDF::Mode::nopw, nullptr, std::nullopt, std::nullopt,
                           Pouch::RecoveryChange::keep(), rootKeyIn(*a.keychain));
    ItemPatch rename;
    rename.title = "Renamed";
    a.run(a.pouch->update(head.id, rename));
    LocalStore(b.folder).writeHeld(headName, *a.pouch->store().read(headName));
    b.pouch->applyCloudDeletion(body);
    EXPECT_FALSE(queued(b, body));
    EXPECT_TRUE(b.pouch->store().read(body));
    // Without the held head it goes back up.
    LocalStore(b.folder).removeHeld(headName);
    b.pouch->applyCloudDeletion(body);
    EXPECT_TRUE(queued(b, body));

    // A record no head wants any more: its file and version entries go.
    const std::string stray = "b-" + std::string(26, 's');
    LocalStore(b.folder).write(stray, Bytes{1});
    b.st().marks[stray] = RecordMark{1, "x"};
    b.st().baseMarks[stray] = RecordMark{1, "x"};
    b.st().authors[stray] = a.pouch->deviceId();
    b.pouch->applyCloudDeletion(stray);
    EXPECT_FALSE(b.pouch->store().read(stray));
    EXPECT_FALSE(b.st().marks.count(stray) || b.st().baseMarks.count(stray) || b.st().authors.count(stray));

    // A record this computer wants, written by a computer since removed: kept here and
    // not sent.
    const std::string gone = "0f0e0d0c-0b0a-4908-8706-050403020100";
    b.pouch->rotateKeyring(&context, PouchKDF::Mode::nopw, nullptr, std::nullopt, gone,
                           Pouch::RecoveryChange::keep(), rootKeyIn(*b.keychain));
    b.st().outboxSaves.clear();
    b.st().authors[headName] = gone;
    b.pouch->applyCloudDeletion(headName);
    EXPECT_FALSE(queued(b, headName));
    EXPECT_TRUE(b.pouch->store().read(headName));
}

}  // namespace
}  // namespace morvane::enginetest
