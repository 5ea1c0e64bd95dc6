// Time to sync items from one engine to another through the cloud
// database file (the real transport and sync engine, in one process).
//
//   bench_sync [items (100)]
//
// Mac A tucks the items in and sends them; Mac B, joined to the same pouch,
// fetches and applies them. Prints the time of A's send and of B's fetch,
// and checks that B ends with every item. Build in Release for meaningful
// figures; the aim is under one second for 100 items.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Ports/CloudKitTransport.h"
#include "PouchCore/Ports/CloudSyncEngine.h"
#include "PouchCore/Ports/KeychainItem.h"
#include "PouchCore/Ports/ManualScheduler.h"
#include "PouchCore/Ports/MemoryAuthenticator.h"
#include "PouchCore/Ports/MemoryDeviceKeys.h"
#include "PouchCore/Ports/MemoryKeychain.h"
#include "PouchCore/Ports/MemoryPasteboard.h"
#include "PouchCore/Ports/SqliteCloudDatabase.h"
#include "PouchCore/Ports/TestClock.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

struct Mac {
    Mac(const fs::path& folder, const fs::path& cloud, std::shared_ptr<MemorySyncedKeychain> synced, std::string name) {
        auto database = std::make_shared<SqliteCloudDatabase>([cloud] { return std::optional<fs::path>(cloud); });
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

}  // namespace

int main(int argc, char** argv) {
    const int items = argc > 1 ? std::atoi(argv[1]) : 100;
    if (items < 1 || items > 100) {
        std::fprintf(stderr, "bench_sync: items must be 1 to 100 (the pouch's limit)\n");
        return 2;
    }
    std::string pattern = (fs::temp_directory_path() / "morvane-sync-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path root = pattern;
    fs::create_directories(root / "cloud");
    int status = 0;
    {
        auto synced = std::make_shared<MemorySyncedKeychain>();
        Mac a(root / "a", root / "cloud", synced, "Mac A");
        Mac b(root / "b", root / "cloud", synced, "Mac B");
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

        const auto sendStart = std::chrono::steady_clock::now();
        a.sync();
        const double send = secondsSince(sendStart);
        const auto fetchStart = std::chrono::steady_clock::now();
        b.sync();
        const double fetch = secondsSince(fetchStart);

        const auto got = b.pouch->items().size();
        std::printf("bench_sync: %d items: send %.3f s, fetch and apply %.3f s, total %.3f s (%zu arrived)\n", items,
                    send, fetch, send + fetch, got);
        if (got != static_cast<std::size_t>(items)) status = 1;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
