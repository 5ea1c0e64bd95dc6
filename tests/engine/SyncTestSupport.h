#pragma once
// Several Macs of one account for the sync tests: each has its own folder,
// keychain, device keys, scheduler and clock, and all share the synced
// keychain (the root key) and one in-memory cloud server.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Ports/MemoryCloud.h"
#include "tests/engine/ItemTestSupport.h"
#include "tests/engine/PouchTestSupport.h"

namespace morvane::enginetest {

class SyncMac : public EngineRig {
public:
    SyncMac(std::shared_ptr<MemorySyncedKeychain> sharedSynced, std::shared_ptr<MemoryCloudServer> server,
            std::string name)
        : macName_(std::move(name)) {
        synced = std::move(sharedSynced);
        keychain = std::make_shared<MemoryKeychain>(synced);
        cloud = std::make_shared<MemoryCloud>(std::move(server));
    }
    ~SyncMac() {
        if (pouch) pouch->stop();
        pouch.reset();
    }

    PouchEnvironment syncEnvironment() {
        PouchEnvironment env = environment();
        env.cloud = cloud;
        if (keyStore) env.deviceKeys = keyStore;
        env.macName = [name = macName_] { return name; };
        return env;
    }

    // Builds the engine (again, on what is saved) and starts it.
    void open() {
        if (pouch) pouch->stop();
        pouch.reset();
        pouch = Pouch::create(syncEnvironment());
        pouch->setPreferredLanguages([this] { return languages; });
        run(pouch->start());
    }
    void create() { run(pouch->createPouch()); }
    void sync() { run(pouch->syncNow()); }
    // Runs what the engine scheduled (its background rounds).
    void settle() { scheduler->advance(0); }

    LocalState& st() { return pouch->localState(); }
    ItemHead add(const std::string& title, std::string_view value) {
        return run(pouch->tuckIn(draftOf(ItemKind::key, title, value))).head;
    }
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (const auto& h : pouch->items()) out.push_back(h.title);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string valueOf(const std::string& id) {
        std::string text;
        run(pouch->withValue(id, "test", HistoryLine::What::copied, [&](const SecretBytes& v) {
            text = v.withBytes([](auto b) { return std::string(b.begin(), b.end()); });
        }));
        return text;
    }
    std::size_t historyCount(HistoryLine::What what) {
        return static_cast<std::size_t>(std::count_if(st().history.begin(), st().history.end(),
                                                      [what](const HistoryLine& l) { return l.what == what; }));
    }

    std::shared_ptr<MemoryCloud> cloud;
    std::shared_ptr<Pouch> pouch;
    // Device keys in place of the in-memory ones, when set before open().
    std::shared_ptr<DeviceKeyStore> keyStore;

private:
    std::string macName_;
};

// One account with `count` Macs; the first creates the pouch and the others
// join it.
class SyncAccount {
public:
    explicit SyncAccount(int count, std::string account = "someone@example") {
        server = std::make_shared<MemoryCloudServer>(std::move(account));
        for (int k = 0; k < count; ++k)
            macs.push_back(std::make_unique<SyncMac>(synced, server, "Mac " + std::string(1, static_cast<char>('A' + k))));
    }
    SyncMac& operator[](std::size_t k) { return *macs[k]; }

    // Opens every Mac, creates the pouch on the first and joins the others.
    void formPouch() {
        for (auto& mac : macs) mac->open();
        macs[0]->create();
        macs[0]->sync();
        for (std::size_t k = 1; k < macs.size(); ++k) {
            macs[k]->create();
            macs[k]->sync();
        }
        syncAll(2);
    }
    // Every Mac syncs, `rounds` times over.
    void syncAll(int rounds = 2) {
        for (int r = 0; r < rounds; ++r)
            for (auto& mac : macs) mac->sync();
    }

    std::shared_ptr<MemorySyncedKeychain> synced = std::make_shared<MemorySyncedKeychain>();
    std::shared_ptr<MemoryCloudServer> server;
    std::vector<std::unique_ptr<SyncMac>> macs;
};

}  // namespace morvane::enginetest
