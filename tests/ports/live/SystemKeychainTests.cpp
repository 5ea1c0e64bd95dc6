// The keychain against a real Secret Service (run inside with-keyring.sh).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "PouchCore/Ports/PouchEntitlements.h"
#include "PouchCore/Ports/SystemKeychain.h"
#include "model/CoreError.h"
#include "tests/BusMonitor.h"

namespace morvane {
namespace {

SecretBytes bytes(std::string_view text) { return SecretBytes(text); }

std::string text(const std::optional<SecretBytes>& data) {
    if (!data) return "<none>";
    return data->withBytes([](auto s) { return std::string(s.begin(), s.end()); });
}

template <class Fn>
CoreError coreErrorOf(Fn&& fn) {
    try {
        fn();
    } catch (const CoreError& e) {
        return e;
    }
    ADD_FAILURE() << "no CoreError thrown";
    return CoreError("", "");
}

class SystemKeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts from no items of either folder.
        for (auto* k : {&a, &b})
            for (const auto& item : {KeychainItem::root(), local, KeychainItem::deviceId()}) k->remove(item);
    }

    KeychainItem local{"dev.morvane.app.pouch", "root-v1", false, std::nullopt};  // root's twin, local
    SystemKeychain a{PouchKeychain::group, [] { return Language::en; }, "/tmp/morvane-test/folder-a"};
    SystemKeychain b{PouchKeychain::group, [] { return Language::ko; }, "/tmp/morvane-test/folder-b/"};
};

TEST_F(SystemKeychainTest, StoreReadUpdateDelete) {
    const auto& item = KeychainItem::deviceId();
    EXPECT_FALSE(a.read(item));
    EXPECT_NO_THROW(a.remove(item));  // missing is success

    a.write(item, bytes("first"));
    EXPECT_EQ(text(a.read(item)), "first");
    a.write(item, bytes("second, longer"));
    EXPECT_EQ(text(a.read(item)), "second, longer");
    EXPECT_EQ(text(a.readKey(item)), "second, longer");

    a.remove(item);
    EXPECT_FALSE(a.read(item));
}

// Storing the bytes an item already holds writes nothing to the keyring;
// other bytes are written as before.
TEST_F(SystemKeychainTest, WritingTheStoredBytesAgainWritesNothing) {
    const auto& item = KeychainItem::deviceId();
    a.write(item, bytes("same"));
    testing::BusMonitor bus;
    a.write(item, bytes("same"));
    a.write(item, bytes("same"));
    EXPECT_EQ(bus.count("SetSecret"), 0);
    a.write(item, bytes("other"));
    EXPECT_EQ(bus.count("SetSecret"), 1);
    EXPECT_EQ(text(a.read(item)), "other");
    a.write(item, bytes("othe"));  // a prefix is different data
    EXPECT_EQ(bus.count("SetSecret"), 2);
    EXPECT_EQ(text(a.read(item)), "othe");
}

// One connection and one transfer session serve every call while the
// service lives: a read is a search and a fetch, a write of changed bytes
// one more; when the daemon restarts, the next call opens a new session
// with its successor and goes through.
TEST_F(SystemKeychainTest, OneSessionForEveryCallAndANewOneWhenTheDaemonRestarts) {
    const auto& item = KeychainItem::deviceId();
    a.write(item, bytes("before"));
    {
        testing::BusMonitor bus;
        EXPECT_EQ(text(a.read(item)), "before");
        EXPECT_EQ(text(b.read(KeychainItem::root())), "<none>");
        a.write(item, bytes("changed"));
        std::vector<std::string> members;
        for (const auto& call : bus.secretServiceClientCalls({testing::BusMonitor::secretServiceOwner()}))
            members.push_back(call.member);
        EXPECT_EQ(members, (std::vector<std::string>{"SearchItems", "GetSecret", "SearchItems", "SearchItems",
                                                     "GetSecret", "SetSecret"}));
    }

    testing::BusMonitor::restartKeyringDaemon();
    if (HasFatalFailure()) return;
    testing::BusMonitor bus;
    EXPECT_EQ(text(a.read(item)), "changed");  // kept on disk by the daemon that went
    a.write(item, bytes("after"));
    EXPECT_EQ(text(b.read(KeychainItem::root())), "<none>");
    EXPECT_EQ(text(a.read(item)), "after");
    EXPECT_EQ(bus.count("OpenSession"), 1);
}

// The start's first reads are made ahead on the connecting thread: each
// read then takes its answer without a call of its own, once; a write or a
// removal made before the read drops the answers, so the read sees the change.
TEST_F(SystemKeychainTest, ItemsReadAheadAreTakenOnceAndNeverOutliveAChange) {
    const auto& id = KeychainItem::deviceId();
    a.write(id, bytes("id-1"));
    a.write(local, bytes("local-1"));
    const std::string folder = "/tmp/morvane-test/folder-a/";  // named as the folder's keychain names it
    SystemKeychain::connectAhead(PouchKeychain::group, folder, {id, local, KeychainItem::root()});
    EXPECT_EQ(text(a.read(id)), "id-1");  // waits for the reads ahead
    {
        testing::BusMonitor bus;
        EXPECT_EQ(text(a.read(local)), "local-1");
        EXPECT_EQ(text(a.read(KeychainItem::root())), "<none>");
        EXPECT_EQ(bus.secretServiceClientCalls({testing::BusMonitor::secretServiceOwner()}).size(), 0u);
        EXPECT_EQ(text(a.read(local)), "local-1");  // taken once: this one asks the service
        EXPECT_EQ(bus.count("GetSecret"), 1);
    }
    struct Change {
        const char* name;
        std::function<void()> make;
        std::string expected;
    };
    const std::vector<Change> changes = {
        {"written", [&] { a.write(id, bytes("id-2")); }, "id-2"},
        {"removed", [&] { a.remove(id); }, "<none>"},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        SystemKeychain::connectAhead(PouchKeychain::group, folder, {id});
        change.make();  // at once: the reads ahead may still be on their way
        EXPECT_EQ(text(a.read(id)), change.expected);
    }
    // Another folder's items are never answered from this folder's reads.
    a.write(id, bytes("id-a"));
    b.write(id, bytes("id-b"));
    SystemKeychain::connectAhead(PouchKeychain::group, folder, {id});
    EXPECT_EQ(text(b.read(id)), "id-b");
    EXPECT_EQ(text(a.read(id)), "id-a");
    b.remove(id);
}

// A first start finds the items it would make already made ahead: each
// missing item with a maker is added once (an existing one is read, never
// replaced) and its reader takes what was stored.
TEST_F(SystemKeychainTest, ItemsMissingAtTheStartAreMadeAheadOnceAndStored) {
    const auto& id = KeychainItem::deviceId();
    const std::string folder = "/tmp/morvane-test/folder-a/";
    std::atomic<int> made{0};
    const auto make = [&made] { return bytes("made-" + std::to_string(++made)); };
    a.write(local, bytes("local-1"));
    SystemKeychain::connectAhead(PouchKeychain::group, folder, {{id, make}, {local, make}, {KeychainItem::root()}});
    EXPECT_EQ(text(a.read(id)), "made-1");
    {
        testing::BusMonitor bus;
        EXPECT_EQ(text(a.read(local)), "local-1");
        EXPECT_EQ(text(a.read(KeychainItem::root())), "<none>");  // no maker: not made
        EXPECT_EQ(bus.secretServiceClientCalls({testing::BusMonitor::secretServiceOwner()}).size(), 0u);
    }
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(text(a.read(id)), "made-1");  // asks the service: stored
    EXPECT_EQ(text(b.read(id)), "<none>");  // this folder's, not another's

    // The next start reads what the first one made.
    SystemKeychain::connectAhead(PouchKeychain::group, folder, {{id, make}});
    EXPECT_EQ(text(a.read(id)), "made-1");
    EXPECT_EQ(made.load(), 1);
}

// The state counter is written behind its writer: the write returns at
// once, every later call sees it, a burst stores only the last still
// waiting, and a removal after it is not undone by it.
TEST_F(SystemKeychainTest, WritesBehindAreStoredInOrderBeforeAnyLaterCall) {
    const auto& id = KeychainItem::deviceId();
    for (int i = 1; i <= 20; ++i) a.writeBehind(id, bytes("v" + std::to_string(i)));
    EXPECT_EQ(text(a.read(id)), "v20");
    {
        testing::BusMonitor bus;
        for (int i = 21; i <= 40; ++i) a.writeBehind(id, bytes("v" + std::to_string(i)));
        SystemKeychain::settle();
        EXPECT_LE(bus.count("SetSecret"), 2);  // the one under way, then the last
        EXPECT_EQ(text(a.read(id)), "v40");
    }
    a.writeBehind(id, bytes("then removed"));
    a.remove(id);
    SystemKeychain::settle();
    EXPECT_EQ(text(a.read(id)), "<none>");
    CoreError e = coreErrorOf([&] { a.writeBehind(id, SecretBytes()); });
    EXPECT_EQ(e.code(), "bad-input");
    EXPECT_EQ(text(a.read(id)), "<none>");
}

TEST_F(SystemKeychainTest, SecondAddIsExistsAndKeepsTheFirstData) {
    const auto& item = KeychainItem::deviceId();
    a.add(item, bytes("one"));
    CoreError e = coreErrorOf([&] { a.add(item, bytes("two")); });
    EXPECT_EQ(e.code(), "exists");
    EXPECT_TRUE(e.message().starts_with("SecItemAdd: ")) << e.message();
    EXPECT_TRUE(e.message().ends_with("(-25299)")) << e.message();
    EXPECT_EQ(text(a.read(item)), "one");
}

TEST_F(SystemKeychainTest, TwoAgentsAddingTheRootAtOnceGiveOneWinner) {
    // Two agents on two folders add the shared root together, round after
    // round: one add succeeds, the other answers "exists", and the root
    // read afterwards is the winner's.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        a.remove(KeychainItem::root());
        std::barrier start(2);
        std::string outcome[2];
        auto agent = [&](SystemKeychain& keychain, int which) {
            start.arrive_and_wait();
            try {
                keychain.add(KeychainItem::root(), bytes(which == 0 ? "root of a" : "root of b"));
                outcome[which] = "added";
            } catch (const CoreError& e) {
                outcome[which] = e.code();
            }
        };
        std::thread first(agent, std::ref(a), 0);
        std::thread second(agent, std::ref(b), 1);
        first.join();
        second.join();
        ASSERT_EQ(std::count(std::begin(outcome), std::end(outcome), "added"), 1) << outcome[0] << ", " << outcome[1];
        ASSERT_EQ(std::count(std::begin(outcome), std::end(outcome), "exists"), 1) << outcome[0] << ", " << outcome[1];
        const std::string winner = outcome[0] == "added" ? "root of a" : "root of b";
        EXPECT_EQ(text(a.read(KeychainItem::root())), winner);
        EXPECT_EQ(text(b.read(KeychainItem::root())), winner);
    }
}

TEST_F(SystemKeychainTest, EmptyDataIsRefusedAndCreatesNothing) {
    for (bool useAdd : {false, true}) {
        CoreError e = coreErrorOf([&] {
            if (useAdd)
                a.add(KeychainItem::deviceId(), SecretBytes());
            else
                a.write(KeychainItem::deviceId(), SecretBytes());
        });
        EXPECT_EQ(e.code(), "bad-input");
        EXPECT_EQ(e.message(), "a Keychain item needs data");
        EXPECT_FALSE(a.read(KeychainItem::deviceId()));
    }
}

// A folder whose name is not UTF-8 cannot name an item on the bus: every
// call on it is a keychain error, nothing is sent, and the next call on
// another folder goes on as before.
TEST_F(SystemKeychainTest, AFolderNameThatIsNotUtf8IsAnErrorNotACrash) {
    SystemKeychain odd{PouchKeychain::group, [] { return Language::en; }, "/tmp/morvane-test/\xff\xfe-folder"};
    const auto& id = KeychainItem::deviceId();
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"read", [&] { odd.read(id); }},
        {"write", [&] { odd.write(id, bytes("x")); }},
        {"add", [&] { odd.add(id, bytes("x")); }},
        {"remove", [&] { odd.remove(id); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        const CoreError e = coreErrorOf(call);
        EXPECT_NE(e.message().find("the Secret Service failed"), std::string::npos) << e.message();
    }
    a.write(id, bytes("fine"));
    EXPECT_EQ(text(a.read(id)), "fine");
}

TEST_F(SystemKeychainTest, SyncedAndLocalWithOneNameAreTwoItems) {
    a.write(KeychainItem::root(), bytes("synced"));
    a.write(local, bytes("local"));
    EXPECT_EQ(text(a.read(KeychainItem::root())), "synced");
    EXPECT_EQ(text(a.read(local)), "local");
    a.remove(local);
    EXPECT_EQ(text(a.read(KeychainItem::root())), "synced");
}

TEST_F(SystemKeychainTest, TwoFoldersShareSyncedItemsButNotLocalOnes) {
    a.write(KeychainItem::root(), bytes("root"));
    EXPECT_EQ(text(b.read(KeychainItem::root())), "root");

    a.write(KeychainItem::deviceId(), bytes("device-a"));
    EXPECT_FALSE(b.read(KeychainItem::deviceId()));
    b.add(KeychainItem::deviceId(), bytes("device-b"));  // no clash with a's
    EXPECT_EQ(text(a.read(KeychainItem::deviceId())), "device-a");
    EXPECT_EQ(text(b.read(KeychainItem::deviceId())), "device-b");

    b.remove(KeychainItem::deviceId());
    EXPECT_EQ(text(a.read(KeychainItem::deviceId())), "device-a");
    // A trailing slash names the same folder.
    SystemKeychain b2{PouchKeychain::group, [] { return Language::en; }, "/tmp/morvane-test/folder-b"};
    b.write(KeychainItem::deviceId(), bytes("device-b"));
    EXPECT_EQ(text(b2.read(KeychainItem::deviceId())), "device-b");
}

TEST_F(SystemKeychainTest, BinaryDataRoundTrips) {
    std::vector<std::uint8_t> raw(256);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
    a.write(KeychainItem::thisMacKey(), SecretBytes(std::span<const std::uint8_t>(raw)));
    auto back = a.readKey(KeychainItem::thisMacKey());
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->equalBytes(SecretBytes(std::span<const std::uint8_t>(raw))));
    a.remove(KeychainItem::thisMacKey());
}

TEST_F(SystemKeychainTest, WithoutTheGroupEntitlementNothingIsTouched) {
    a.write(KeychainItem::deviceId(), bytes("kept"));
    {
        PouchEntitlements::Override none(EntitlementTable{});
        for (int op = 0; op < 4; ++op) {
            CoreError e = coreErrorOf([&] {
                switch (op) {
                    case 0: a.read(KeychainItem::deviceId()); break;
                    case 1: a.write(KeychainItem::deviceId(), bytes("x")); break;
                    case 2: a.add(KeychainItem::stateCounter(), bytes("x")); break;
                    default: a.remove(KeychainItem::deviceId()); break;
                }
            });
            EXPECT_EQ(e.code(), "not-entitled");
            EXPECT_EQ(e.message(),
                      "this process isn't entitled to the Keychain group KX7WQ2PJ4N.dev.morvane.app.agent");
        }
    }
    EXPECT_EQ(text(a.read(KeychainItem::deviceId())), "kept");
}

}  // namespace
}  // namespace morvane
