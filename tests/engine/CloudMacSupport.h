#pragma once
// An engine on the real cloud transport over a real cloud database (a
// SQLite file in a folder, or a PostgreSQL server): the Mac of the
// two-process tests. The synced keychain of the account is played by a
// root-key file in the test folder, which every Mac of the test reads.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "PouchCore/Ports/CloudKitTransport.h"
#include "PouchCore/Ports/CloudSyncEngine.h"
#include "PouchCore/Ports/PostgresCloudDatabase.h"
#include "PouchCore/Ports/SqliteCloudDatabase.h"
#include "tests/engine/SyncTestSupport.h"

namespace morvane::enginetest {

class CloudMac : public EngineRig {
public:
    CloudMac(const std::filesystem::path& cloudFolder, std::string name)
        : CloudMac(std::make_shared<SqliteCloudDatabase>(
                        [cloudFolder] { return std::optional<std::filesystem::path>(cloudFolder); }),
                    std::move(name)) {}
    // On a server: the URL names libpq's password file for the password.
    // With `automatic`, the sync engine also sends and fetches on its own
    // threads, as in the agent; its reports wait for the next run().
    CloudMac(const std::string& serverURL, std::string name, bool automatic = false)
        : CloudMac(std::make_shared<PostgresCloudDatabase>([serverURL] { return std::optional<std::string>(serverURL); },
                                                            PostgresCloudDatabase::PasswordSource()),
                    std::move(name), automatic) {}
    CloudMac(std::shared_ptr<CloudDatabase> db, std::string name, bool automatic = false) : name_(std::move(name)) {
        database = std::move(db);
        transport = CloudKitTransport::make(executor, database, CloudKitTransport::defaultContainer,
                                            CloudKitTransport::defaultZone, [automatic](SyncEngineConfiguration c) {
                                                c.automaticallySync = automatic;
                                                return CloudSyncEngine::make(std::move(c));
                                            });
    }
    ~CloudMac() {
        if (pouch) pouch->stop();
        pouch.reset();
        executor.drain();
    }
    void open() {
        PouchEnvironment env = environment();
        env.cloud = transport;
        env.macName = [n = name_] { return n; };
        pouch = Pouch::create(env);
        pouch->setPreferredLanguages([this] { return languages; });
        run(pouch->start());
    }
    // A sync against a server that keeps failing may wait out a connection
    // time-out or two; two minutes tells a slow one from one that never ends.
    void sync() {
        runUntilDone(executor, pouch->syncNow(), std::chrono::minutes(2));
        executor.drain();
    }
    std::vector<std::string> titles() {
        std::vector<std::string> out;
        for (const auto& h : pouch->items()) out.push_back(h.title);
        std::sort(out.begin(), out.end());
        return out;
    }

    // The account's root key, shared through a file of the test folder.
    void saveRootKey(const std::filesystem::path& file) {
        auto root = keychain->readKey(KeychainItem::root());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        root->withBytes([&](auto b) { out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size())); });
        root->wipe();
    }
    void loadRootKey(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        keychain->write(KeychainItem::root(), SecretBytes(std::span<const std::uint8_t>(bytes)));
        std::fill(bytes.begin(), bytes.end(), 0);
    }

    std::shared_ptr<CloudDatabase> database;
    std::shared_ptr<CloudKitTransport> transport;
    std::shared_ptr<Pouch> pouch;

private:
    std::string name_;
};

}  // namespace morvane::enginetest
