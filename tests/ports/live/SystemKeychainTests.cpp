// The keychain against a real Secret Service (run inside with-keyring.sh).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "PouchCore/Ports/PouchEntitlements.h"
#include "PouchCore/Ports/SystemKeychain.h"
#include "model/CoreError.h"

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

// Watches the private session bus with dbus-monitor and counts the method
// calls named `member` made between start and count. A marker call that
// the monitor also sees tells when it is listening and when it has caught up.
class BusCalls {
public:
    explicit BusCalls(std::string member) : member_(std::move(member)) {
        char name[] = "/tmp/morvane-buscalls.XXXXXX";
        const int fd = ::mkstemp(name);
        path_ = name;
        const std::string watched = "type='method_call',member='" + member_ + "'";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fd, 1);
            ::execlp("dbus-monitor", "dbus-monitor", "--session", watched.c_str(),
                     "type='method_call',member='GetId'", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fd);
        catchUp();
    }
    ~BusCalls() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::remove(path_.c_str());
    }
    BusCalls(const BusCalls&) = delete;
    BusCalls& operator=(const BusCalls&) = delete;

    int count() {
        catchUp();
        return occurrences("member=" + member_);
    }

private:
    int occurrences(const std::string& needle) const {
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        const std::string text = all.str();
        int n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    // Makes marker calls until the monitor shows one more than before: then
    // every call made earlier is in the file too.
    void catchUp() {
        const int before = occurrences("member=GetId");
        for (int tries = 0; tries < 250; ++tries) {
            std::system("dbus-send --session --dest=org.freedesktop.DBus --print-reply "
                        "/org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null");
            for (int wait = 0; wait < 10; ++wait) {
                if (occurrences("member=GetId") > before) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        ADD_FAILURE() << "dbus-monitor never showed the marker call";
    }

    std::string member_;
    std::string path_;
    pid_t pid_ = -1;
};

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
    BusCalls writes("SetSecret");
    a.write(item, bytes("same"));
    a.write(item, bytes("same"));
    EXPECT_EQ(writes.count(), 0);
    a.write(item, bytes("other"));
    EXPECT_EQ(writes.count(), 1);
    EXPECT_EQ(text(a.read(item)), "other");
    a.write(item, bytes("othe"));  // a prefix is different data
    EXPECT_EQ(writes.count(), 2);
    EXPECT_EQ(text(a.read(item)), "othe");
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
