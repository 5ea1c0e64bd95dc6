// Two engines on one PostgreSQL database (a temporary cluster) while the
// server goes away in the middle of their work: nothing they saved is lost,
// and syncing carries on once the server is back. The fault loops run a
// few rounds here; MORVANE_SYNC_FAULT_ROUNDS=1500 runs the long version.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model/PouchError.h"
#include "tests/PostgresCluster.h"
#include "tests/PostgresProxy.h"
#include "tests/TestSeed.h"
#include "tests/engine/CloudMacSupport.h"

namespace morvane::enginetest {
namespace {

TEST(PostgresSyncFaults, TheServerStoppedMidSyncLosesNothingAndSyncResumes) {
    auto& cluster = testsupport::PostgresCluster::shared();
    const auto url = cluster.urlWithPassFile(cluster.freshDatabase());
    EngineRig scratch;
    const auto keyFile = scratch.root / "root-key";

    CloudMac a(url, "Mac A");
    a.open();
    a.run(a.pouch->createPouch());
    for (int i = 0; i < 5; ++i) a.run(a.pouch->tuckIn(draftOf(ItemKind::key, "early " + std::to_string(i), "v-early-" + std::to_string(i) + "-aaaa")));
    a.sync();
    a.saveRootKey(keyFile);
    CloudMac b(url, "Mac B");
    b.loadRootKey(keyFile);
    b.open();
    b.run(b.pouch->createPouch());
    b.sync();
    ASSERT_EQ(b.titles().size(), 5u);

    // Both change things; the server stops before either has sent.
    for (int i = 0; i < 5; ++i) a.run(a.pouch->tuckIn(draftOf(ItemKind::key, "late " + std::to_string(i), "v-late-" + std::to_string(i) + "-bbbb")));
    b.run(b.pouch->tuckIn(draftOf(ItemKind::key, "from b", "v-from-b-cccc")));
    cluster.stop(true);
    // The engine keeps its changes for later (a sync may report "offline").
    for (auto* mac : {&a, &b}) {
        try {
            mac->sync();
        } catch (const PouchError& e) {
            EXPECT_EQ(e.code, PouchError::Code::offline);
        }
    }
    cluster.start();

    a.sync();
    b.sync();
    a.sync();
    const auto titles = a.titles();
    EXPECT_EQ(titles.size(), 11u);
    EXPECT_EQ(b.titles(), titles);
}

// The connection is cut at the exact moment a save or a deletion has sent
// its COMMIT and waits for the answer (the commit reached the server, or
// not): the engine cannot tell whether the change was stored. Whatever it
// does next (change the item again, also within the same millisecond or
// back to what it was, delete it, or nothing), both sides end with the last
// change it acknowledged: the stored earlier version, met again, is this
// Mac's own and never wins over its later one.
TEST(PostgresSyncFaults, AChangeWhoseCommitAnswerIsLostIsNeitherLostNorUndone) {
    auto& cluster = testsupport::PostgresCluster::shared();
    struct Case {
        const char* name;
        const char* cut;   // the statement whose transaction is cut at its COMMIT
        bool committed;    // the COMMIT reached the server
        const char* then;  // "rename", "rename back", "delete" or "" after the cut
        bool sameMillisecond = false;  // the change after the cut keeps the clock where it was
    };
    const Case cases[] = {
        {"renamed, cut, renamed again", "store_record", true, "rename"},
        {"renamed, cut, renamed again in the same millisecond", "store_record", true, "rename", true},
        {"renamed, cut, renamed back", "store_record", true, "rename back"},
        {"renamed, cut, deleted", "store_record", true, "delete"},
        {"renamed, cut, left alone", "store_record", true, ""},
        {"renamed, cut before the server, renamed again", "store_record", false, "rename"},
        {"deleted, cut, left alone", "store_record", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto database = cluster.freshDatabase();
        testsupport::PostgresProxy proxy(cluster.port());
        const auto open = [&](int port) {
            const std::string url = "postgresql://morvane@127.0.0.1:" + std::to_string(port) + "/" + database;
            return std::make_shared<PostgresCloudDatabase>(
                [url] { return std::optional<std::string>(url); },
                [&cluster](const PostgresTarget&) { return std::optional<SecretBytes>(cluster.password()); });
        };
        EngineRig scratch;
        const auto keyFile = scratch.root / "root-key";
        CloudMac a(open(proxy.port()), "Mac A");
        a.open();
        a.run(a.pouch->createPouch());
        const auto id = a.run(a.pouch->tuckIn(draftOf(ItemKind::key, "original", "v-9a8b-aaaa-bbbb-1234"))).head.id;
        a.sync();
        a.saveRootKey(keyFile);
        CloudMac b(open(cluster.port()), "Mac B");
        b.loadRootKey(keyFile);
        b.open();
        b.run(b.pouch->createPouch());
        b.sync();
        ASSERT_EQ(b.titles(), std::vector<std::string>{"original"});

        std::optional<std::string> expected;
        a.clock->advance(1);
        if (std::string_view(c.name).starts_with("deleted")) {
            a.run(a.pouch->delete_(id));
        } else {
            ItemPatch rename;
            rename.title = "first";
            a.run(a.pouch->update(id, rename));
            expected = "first";
        }
        proxy.cutAfter({c.cut, "COMMIT"}, c.committed);
        a.sync();  // ends with the change kept for later
        EXPECT_EQ(proxy.cuts(), 1);

        if (!c.sameMillisecond) a.clock->advance(1);
        if (std::string_view(c.then).starts_with("rename")) {
            ItemPatch rename;
            rename.title = std::string_view(c.then) == "rename back" ? "original" : "second";
            a.run(a.pouch->update(id, rename));
            expected = rename.title;
        } else if (std::string_view(c.then) == "delete") {
            a.run(a.pouch->delete_(id));
            expected.reset();
        }
        for (int k = 0; k < 2; ++k) {
            a.sync();
            b.sync();
        }
        for (auto* mac : {&a, &b}) {
            const auto titles = mac->titles();
            EXPECT_EQ(titles, expected ? std::vector<std::string>{*expected} : std::vector<std::string>{})
                << (mac == &a ? "on A" : "on B");
        }
    }
}


// ---- the fault loop ----------------------------------------------------------

// Breaks the server every 0.1–0.5 s until dropped: an immediate stop and
// start again, or the end of every connection to the test's database. The
// server runs again when it is dropped.
class ServerFaults {
public:
    ServerFaults(testsupport::PostgresCluster& cluster, std::string database, unsigned seed)
        : cluster_(cluster), database_(std::move(database)), random_(seed) {
        thread_ = std::thread([this] { run(); });
    }
    ~ServerFaults() {
        {
            std::lock_guard g(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        cluster_.start();
        std::printf("%d restarts, %d ends of all connections\n", restarts_.load(), terminations_.load());
    }

private:
    void run() {
        std::uniform_int_distribution<int> pause(100, 500);
        std::bernoulli_distribution restart(0.5);
        std::unique_lock lock(mutex_);
        while (!cv_.wait_for(lock, std::chrono::milliseconds(pause(random_)), [this] { return stop_; })) {
            lock.unlock();
            try {
                if (restart(random_)) {
                    cluster_.stop(true);
                    cluster_.start();
                    ++restarts_;
                } else {
                    cluster_.admin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                                   database_ + "' AND pid <> pg_backend_pid()");
                    ++terminations_;
                }
            } catch (const std::exception&) {
                // The server was on its way back: the next fault comes all the same.
            }
            lock.lock();
        }
    }

    testsupport::PostgresCluster& cluster_;
    const std::string database_;
    std::mt19937 random_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::atomic<int> restarts_{0};
    std::atomic<int> terminations_{0};
    std::thread thread_;
};

// A cloud database whose calls fail as over a connection that is lost:
// before the call reached the server, or after the server did it (the
// answer lost on the way back), each with the given chance while on.
class FlakyDatabase final : public CloudDatabase {
    bool chance(int percent) {
        std::lock_guard g(mutex_);
        return *on_ && std::uniform_int_distribution<int>(0, 99)(random_) < percent;
    }
    template <class Fn>
    auto around(Fn&& fn) {
        if (chance(10)) throw CloudDatabaseError(CloudErrorCode::networkFailure, "lost before the server");
        auto result = fn();
        if (chance(10)) {
            ++lostAnswers_;
            throw CloudDatabaseError(CloudErrorCode::networkFailure, "the answer was lost");
        }
        return result;
    }

public:
    FlakyDatabase(std::shared_ptr<CloudDatabase> inner, unsigned seed, std::shared_ptr<std::atomic<bool>> on)
        : inner_(std::move(inner)), random_(seed), on_(std::move(on)) {}

    CloudAccount accountStatus() override { return inner_->accountStatus(); }
    std::string accountIdentity() override {
        return around([&] { return inner_->accountIdentity(); });
    }
    void saveZone(const std::string& zone) override {
        around([&] {
            inner_->saveZone(zone);
            return 0;
        });
    }
    void deleteZone(const std::string& zone) override {
        around([&] {
            inner_->deleteZone(zone);
            return 0;
        });
    }
    CloudModifyResult modifyRecords(const std::string& zone, const std::vector<CloudRecord>& saves,
                                    const std::vector<std::string>& deletes) override {
        return around([&] { return inner_->modifyRecords(zone, saves, deletes); });
    }
    CloudDatabaseChanges databaseChanges(const std::optional<CloudChangeToken>& since) override {
        return around([&] { return inner_->databaseChanges(since); });
    }
    CloudZoneChanges zoneChanges(const std::string& zone, const std::optional<CloudChangeToken>& since,
                                 std::size_t maxRecords) override {
        return around([&] { return inner_->zoneChanges(zone, since, maxRecords); });
    }
    int lostAnswers() const { return lostAnswers_; }

private:
    std::shared_ptr<CloudDatabase> inner_;
    std::mutex mutex_;
    std::mt19937 random_;
    std::shared_ptr<std::atomic<bool>> on_;
    std::atomic<int> lostAnswers_{0};
};

// How a run's engines reach their database and what goes wrong meanwhile.
struct FaultRig {
    // Each engine's own database object over the one shared database.
    std::function<std::shared_ptr<CloudDatabase>()> database;
    // Faults happen while its answer is held.
    std::function<std::shared_ptr<void>()> faults;
};

// Two engines, each changing only its own items (renames, deletions, new
// items) and syncing after every change, while the database keeps failing.
// Every change an engine acknowledged must be on both sides at the end.
int lostChangesUnderFaults(int rounds, unsigned seed, bool automatic, const FaultRig& rig) {
    EngineRig scratch;
    const auto keyFile = scratch.root / "root-key";

    CloudMac a(rig.database(), "Mac A", automatic);
    a.open();
    a.run(a.pouch->createPouch());
    a.sync();
    a.saveRootKey(keyFile);
    CloudMac b(rig.database(), "Mac B", automatic);
    b.loadRootKey(keyFile);
    b.open();
    b.run(b.pouch->createPouch());
    b.sync();
    EXPECT_EQ(b.pouch->setup(), PouchSetup::ready);

    struct Own {
        CloudMac* mac;
        std::string prefix;
        std::map<std::string, std::optional<std::string>> expected;  // id → title, none once deleted
    };
    std::vector<Own> sides{{&a, "a", {}}, {&b, "b", {}}};
    int made = 0;
    const auto tuckIn = [&](Own& side) {
        const std::string title = side.prefix + "-item-" + std::to_string(made);
        const std::string value = "v-" + side.prefix + "-" + std::to_string(made) + "-aaaa-bbbb";
        ++made;
        const auto head = side.mac->run(side.mac->pouch->tuckIn(draftOf(ItemKind::key, title, value))).head;
        side.expected[head.id] = title;
    };
    for (auto& side : sides)
        for (int k = 0; k < 4; ++k) tuckIn(side);
    std::chrono::steady_clock::duration longestSync{};
    const auto syncQuietly = [&longestSync](CloudMac& mac) {
        const auto started = std::chrono::steady_clock::now();
        bool clean = true;
        try {
            mac.sync();
        } catch (const PouchError&) {
            clean = false;  // offline or failed: the changes stay queued
        }
        longestSync = std::max(longestSync, std::chrono::steady_clock::now() - started);
        return clean;
    };
    for (int k = 0; k < 2; ++k)
        for (auto& side : sides) syncQuietly(*side.mac);

    std::mt19937 random(seed);
    {
        const auto faults = rig.faults();
        const auto loopStart = std::chrono::steady_clock::now();
        for (int round = 0; round < rounds; ++round) {
            for (auto& side : sides) {
                side.mac->clock->advance(1);
                std::vector<std::string> live;
                for (const auto& [id, title] : side.expected)
                    if (title) live.push_back(id);
                const int pick = std::uniform_int_distribution<int>(0, 99)(random);
                if (live.size() < 3 || pick < 10) {
                    tuckIn(side);
                } else {
                    const auto& id = live[std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(random)];
                    if (pick < 25) {
                        side.mac->run(side.mac->pouch->delete_(id));
                        side.expected[id] = std::nullopt;
                    } else {
                        ItemPatch rename;
                        rename.title = side.prefix + "-renamed-" + std::to_string(round);
                        side.mac->run(side.mac->pouch->update(id, rename));
                        side.expected[id] = rename.title;
                    }
                }
                syncQuietly(*side.mac);
            }
            if ((round + 1) % 250 == 0)
                std::printf("%d rounds in %.0f s, the longest sync %.1f s\n", round + 1,
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - loopStart).count(),
                            std::chrono::duration<double>(longestSync).count());
            std::fflush(stdout);
        }
    }

    // The server stays up now: both settle.
    for (int k = 0; k < 6; ++k) {
        bool clean = true;
        for (auto& side : sides) clean = syncQuietly(*side.mac) && clean;
        if (clean && k >= 2) break;
    }

    int lost = 0;
    for (const auto& owner : sides) {
        for (const auto& viewer : sides) {
            std::map<std::string, std::string> shown;
            for (const auto& head : viewer.mac->pouch->items()) shown[head.id] = head.title;
            for (const auto& [id, title] : owner.expected) {
                const auto it = shown.find(id);
                const std::optional<std::string> seen =
                    it == shown.end() ? std::nullopt : std::optional<std::string>(it->second);
                if (seen == title) continue;
                ++lost;
                ADD_FAILURE() << viewer.prefix << " shows " << owner.prefix << "'s item " << id << " as "
                              << seen.value_or("(gone)") << ", expected " << title.value_or("(gone)");
            }
        }
    }
    return lost;
}

// The rounds of each run; MORVANE_SYNC_FAULT_ROUNDS=1500 for the long run.
int faultRounds() {
    if (const char* text = std::getenv("MORVANE_SYNC_FAULT_ROUNDS")) return std::max(1, std::atoi(text));
    return 20;
}

FaultRig serverFaults(unsigned seed) {
    auto& cluster = testsupport::PostgresCluster::shared();
    const auto database = cluster.freshDatabase();
    const auto url = cluster.urlWithPassFile(database);
    return FaultRig{[url] {
                        return std::make_shared<PostgresCloudDatabase>(
                            [url] { return std::optional<std::string>(url); }, PostgresCloudDatabase::PasswordSource());
                    },
                    [&cluster, database, seed] {
                        return std::shared_ptr<void>(std::make_shared<ServerFaults>(cluster, database, seed));
                    }};
}

// Lost connections on a cloud folder: no server to restart; each failing
// call was done or not done at random.
FaultRig lostAnswers(const std::filesystem::path& folder, unsigned seed) {
    auto on = std::make_shared<std::atomic<bool>>(false);
    auto counter = std::make_shared<std::atomic<unsigned>>(seed);
    return FaultRig{[folder, on, counter] {
                        auto inner = std::make_shared<SqliteCloudDatabase>(
                            [folder] { return std::optional<std::filesystem::path>(folder); });
                        return std::make_shared<FlakyDatabase>(inner, (*counter)++, on);
                    },
                    [on] {
                        *on = true;
                        return std::shared_ptr<void>(on.get(), [on](void*) { *on = false; });
                    }};
}

TEST(PostgresSyncFaults, NoAcknowledgedChangeIsLostWhileTheServerKeepsFailing) {
    const unsigned seed = morvane::testsupport::testSeed("NoAcknowledgedChangeIsLostWhileTheServerKeepsFailing");
    SCOPED_TRACE(morvane::testsupport::seedTrace(seed));
    EXPECT_EQ(lostChangesUnderFaults(faultRounds(), seed, false, serverFaults(seed)), 0);
}

// The same with the sync engines also sending and fetching on their own,
// as the agent's do.
TEST(PostgresSyncFaults, NoAcknowledgedChangeIsLostWithTheEnginesSyncingOnTheirOwn) {
    const unsigned seed = morvane::testsupport::testSeed("NoAcknowledgedChangeIsLostWithTheEnginesSyncingOnTheirOwn");
    SCOPED_TRACE(morvane::testsupport::seedTrace(seed));
    EXPECT_EQ(lostChangesUnderFaults(faultRounds(), seed, true, serverFaults(seed)), 0);
}

// Calls whose answers are lost after the database did them, and calls lost
// before it: a save that was stored though it was reported lost must not
// undo a later change.
TEST(PostgresSyncFaults, NoAcknowledgedChangeIsLostWhenAnswersAreLost) {
    EngineRig scratch;
    const unsigned seed = morvane::testsupport::testSeed("NoAcknowledgedChangeIsLostWhenAnswersAreLost");
    SCOPED_TRACE(morvane::testsupport::seedTrace(seed));
    for (const bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "engines syncing on their own" : "syncs asked for");
        const auto folder = scratch.root / (automatic ? "auto" : "asked");
        std::filesystem::create_directories(folder);
        EXPECT_EQ(lostChangesUnderFaults(faultRounds(), seed, automatic, lostAnswers(folder, seed)), 0);
    }
}

}  // namespace
}  // namespace morvane::enginetest
