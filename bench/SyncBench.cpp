// Time to sync items from one engine to another through the cloud
// database (the real transport and sync engine, in one process), on each
// kind of cloud database: the SQLite file of a cloud folder, and a
// PostgreSQL server (a temporary cluster on a loopback port, made and
// removed by the benchmark; needs the postgresql package).
//
//   bench_sync [items (100)] [sqlite | postgresql | both (both)]
//
// Mac A tucks the items in and sends them; Mac B, joined to the same pouch,
// fetches and applies them. Prints the time of A's send and of B's fetch,
// the device flushes the two pouch folders asked for meanwhile (the cloud
// database's own are not counted), and checks that B ends with every item. Build in Release for meaningful
// figures; the aim is under one second for 100 items on each.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "PouchCore/Engine/LocalStore.h"
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Ports/CloudKitTransport.h"
#include "PouchCore/Ports/CloudSyncEngine.h"
#include "PouchCore/Ports/KeychainItem.h"
#include "PouchCore/Ports/ManualScheduler.h"
#include "PouchCore/Ports/MemoryAuthenticator.h"
#include "PouchCore/Ports/MemoryDeviceKeys.h"
#include "PouchCore/Ports/MemoryKeychain.h"
#include "PouchCore/Ports/MemoryPasteboard.h"
#include "PouchCore/Ports/PostgresCloudDatabase.h"
#include "PouchCore/Ports/SqliteCloudDatabase.h"
#include "PouchCore/Ports/TestClock.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"
#include "tests/PostgresCluster.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

struct Mac {
    Mac(const fs::path& folder, std::shared_ptr<CloudDatabase> database, std::shared_ptr<MemorySyncedKeychain> synced,
        std::string name) {
        transport = CloudKitTransport::make(executor, database, CloudKitTransport::defaultContainer,
                                            CloudKitTransport::defaultZone, [](SyncEngineConfiguration c) {
                                                c.automaticallySync = false;
                                                return CloudSyncEngine::make(std::move(c));
                                            });
        PouchEnvironment env;
        env.directory = folder;
        env.keychain = std::make_shared<MemoryKeychain>(std::move(synced));
        env.deviceKeys = std::make_shared<MemoryDeviceKeys>();
        env.authenticator = std::make_shared<MemoryAuthenticator>();
        env.cloud = transport;
        env.pasteboard = std::make_shared<MemoryPasteboard>();
        env.scheduler = scheduler;
        env.clock = TestClock::function(clock);
        env.macName = [name] { return name; };
        env.macModel = [] { return std::optional<std::string>(); };
        env.passwordParams = Argon2Params::testing;
        env.minimumPasswordParams = Argon2Params::testing;
        pouch = Pouch::create(env);
        run(pouch->start());
    }
    ~Mac() {
        pouch->stop();
        executor.drain();
    }
    template <class T>
    T run(Task<T> task) {
        return runUntilDone(executor, std::move(task), std::chrono::milliseconds(120'000));
    }
    void sync() { run(pouch->syncNow()); }

    ManualExecutor executor;
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(dateFromSeconds(1772357400));
    std::shared_ptr<CloudKitTransport> transport;
    std::shared_ptr<Pouch> pouch;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One run over the databases `open` makes; false when items went missing.
bool runOnce(const char* backend, int items, const fs::path& root,
             const std::function<std::shared_ptr<CloudDatabase>()>& open) {
    auto synced = std::make_shared<MemorySyncedKeychain>();
    Mac a(root / "a", open(), synced, "Mac A");
    Mac b(root / "b", open(), synced, "Mac B");
    a.run(a.pouch->createPouch());
    a.sync();
    b.run(b.pouch->createPouch());
    b.sync();
    a.sync();

    std::vector<Draft> drafts;
    for (int k = 0; k < items; ++k) {
        DraftHead head;
        head.title = "Item " + std::to_string(k);
        head.kind = ItemKind::key;
        head.category = Category::dev;
        head.kindLabel = LocalizedText("API key", "API 키");
        const std::string value = "zq" + std::to_string(100000 + k) + "-value-xw";
        drafts.emplace_back(SecretBytes(std::string_view(value)), head);
    }
    a.run(a.pouch->tuckIn(std::move(drafts)));

    const std::uint64_t flushesBefore = LocalStore::deviceFlushCount();
    const auto sendStart = std::chrono::steady_clock::now();
    a.sync();
    const double send = secondsSince(sendStart);
    const std::uint64_t flushesSent = LocalStore::deviceFlushCount();
    const auto fetchStart = std::chrono::steady_clock::now();
    b.sync();
    const double fetch = secondsSince(fetchStart);
    const std::uint64_t flushesFetched = LocalStore::deviceFlushCount();

    const auto got = b.pouch->items().size();
    std::printf(
        "bench_sync %s: %d items: send %.3f s, fetch and apply %.3f s, total %.3f s (%zu arrived); "
        "device flushes: send %llu, fetch %llu\n",
        backend, items, send, fetch, send + fetch, got,
        static_cast<unsigned long long>(flushesSent - flushesBefore),
        static_cast<unsigned long long>(flushesFetched - flushesSent));
    return got == static_cast<std::size_t>(items);
}

}  // namespace

int main(int argc, char** argv) {
    const int items = argc > 1 ? std::atoi(argv[1]) : 100;
    if (items < 1 || items > 100) {
        std::fprintf(stderr, "bench_sync: items must be 1 to 100 (the pouch's limit)\n");
        return 2;
    }
    const std::string which = argc > 2 ? argv[2] : "both";
    if (which != "sqlite" && which != "postgresql" && which != "both") {
        std::fprintf(stderr, "bench_sync: the database is sqlite, postgresql or both\n");
        return 2;
    }
    std::string pattern = (fs::temp_directory_path() / "morvane-sync-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path root = pattern;
    int status = 0;
    try {
        if (which != "postgresql") {
            const auto cloud = root / "sqlite" / "cloud";
            fs::create_directories(cloud);
            if (!runOnce("sqlite", items, root / "sqlite", [cloud] {
                    return std::make_shared<SqliteCloudDatabase>([cloud] { return std::optional<fs::path>(cloud); });
                }))
                status = 1;
        }
        if (which != "sqlite") {
            auto& cluster = testsupport::PostgresCluster::shared();
            const auto url = cluster.url(cluster.freshDatabase());
            if (!runOnce("postgresql", items, root / "postgresql", [&cluster, url] {
                    return std::make_shared<PostgresCloudDatabase>(
                        [url] { return std::optional<std::string>(url); },
                        [&cluster](const PostgresTarget&) { return std::optional<SecretBytes>(cluster.password()); });
                }))
                status = 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_sync: %s\n", e.what());
        status = 1;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
