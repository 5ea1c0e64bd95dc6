// The keychain against a real Secret Service (run inside with-keyring.sh).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <iostream>
#include <thread>

#include "PouchCore/Ports/PouchEntitlements.h"
#include "PouchCore/Ports/PouchLog.h"
#include "PouchCore/Ports/SystemKeychain.h"
#include "model/CoreError.h"
#include "tests/BusMonitor.h"
#include "tests/StandInSecretService.h"
#include "tests/ThreadAsleep.h"

namespace morvane {
namespace {

SecretBytes bytes(std::string_view text) { return SecretBytes(text); }

std::string text(const std::optional<SecretBytes>& data) {
    if (!data) return "<none>";
    return data->withBytes([](auto s) { return std::string(s.begin(), s.end()); });
}

// Whether a thread of this process with this name is asleep (waiting for
// a lock, a condition or an answer).
bool threadNamedAsleep(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string named;
        std::getline(comm, named);
        if (named == name) return testing::threadAsleep(static_cast<pid_t>(std::stol(task.path().filename())));
    }
    return false;
}

// Whether `done` holds within about ten seconds, asked every 10 ms.
bool soon(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A read, a write, an add and a removal of the item, each by name.
std::vector<std::pair<const char*, std::function<void()>>> everyCall(SystemKeychain& keychain,
                                                                     const KeychainItem& item) {
    return {
        {"read", [&keychain, &item] { keychain.read(item); }},
        {"write", [&keychain, &item] { keychain.write(item, bytes("x")); }},
        {"add", [&keychain, &item] { keychain.add(item, bytes("x")); }},
        {"remove", [&keychain, &item] { keychain.remove(item); }},
    };
}

// Starts this test program again on the tests `filter` names, with
// `variable` (NAME=value) added to its environment. Its report goes to
// /dev/null; its failures still reach stderr (or the file `errorsTo`
// names).
// `callUnderWay`: the program ends with a keychain call still waiting for
// a keyring that does not answer; what that call holds is left to the
// exit, so the leak check is off for it.
pid_t startAgain(const std::string& filter, const std::string& variable, bool callUnderWay = false,
                 const std::string& errorsTo = {}) {
    std::vector<std::string> environment{variable};
    if (callUnderWay) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        environment.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                              "detect_leaks=0");
    }
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string filterOption = "--gtest_filter=" + filter;
    const pid_t child = ::fork();
    if (child == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        if (quiet >= 0) ::dup2(quiet, 1);
        if (!errorsTo.empty()) {
            const int errors = ::open(errorsTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (errors >= 0) ::dup2(errors, 2);
        }
        ::execle("/proc/self/exe", "ports_live_tests", filterOption.c_str(), nullptr, envp.data());
        ::_exit(127);
    }
    return child;
}

// A keychain of the folder whose first reads take `early`'s answers.
std::unique_ptr<SystemKeychain> starting(const std::string& folder, std::shared_ptr<EarlyKeychainReads> early) {
    return std::make_unique<SystemKeychain>(PouchKeychain::group, [] { return Language::en; }, folder,
                                            &PouchLog::system, std::move(early));
}

// A keychain of the stand-in service's folder whose first reads are the
// start's, as the agent's start asks for them: this machine's key and its
// device id, each made ("made key", "made id") when the service holds
// none, and the state counter between them. `log` hears both.
std::unique_ptr<SystemKeychain> startingOnTheStartsReads(PouchLogSink log = &PouchLog::system) {
    const std::string folder = "/tmp/morvane-test/stand-in";
    auto early = SystemKeychain::readEarly(PouchKeychain::group, folder,
                                           {{KeychainItem::thisMacKey(), [] { return bytes("made key"); }},
                                            {KeychainItem::stateCounter()},
                                            {KeychainItem::deviceId(), [] { return bytes("made id"); }}},
                                           log);
    return std::make_unique<SystemKeychain>(PouchKeychain::group, [] { return Language::en; }, folder, std::move(log),
                                            std::move(early));
}

// The lock every agent of this user takes around its adds, taken on a
// descriptor of its own (as another agent would) while this lives.
class AddLockHeld {
public:
    AddLockHeld() {
        fd_ = ::open(path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~AddLockHeld() {
        if (fd_ >= 0) ::close(fd_);
    }
    AddLockHeld(const AddLockHeld&) = delete;
    AddLockHeld& operator=(const AddLockHeld&) = delete;
    // Whether it was free to take.
    bool held() const { return held_; }

    static std::string path() {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        return std::string(runtime ? runtime : "/nonexistent") + "/dev.morvane.app.keychain.lock";
    }

private:
    int fd_ = -1;
    bool held_ = false;
};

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

// The start's first reads are made early on the connecting thread: the
// keychain handed them takes each answer without a call of its own, once;
// a write or a removal it makes before the read ends the answers, so the
// read sees the change. A keychain of another folder never takes them.
TEST_F(SystemKeychainTest, ItemsReadEarlyAreTakenOnceAndNeverOutliveAChange) {
    const auto& id = KeychainItem::deviceId();
    a.write(id, bytes("id-1"));
    a.write(local, bytes("local-1"));
    const std::string folder = "/tmp/morvane-test/folder-a/";  // named as the folder's keychain names it
    {
        auto early = SystemKeychain::readEarly(PouchKeychain::group, folder, {id, local, KeychainItem::root()});
        auto k = starting(folder, early);
        EXPECT_EQ(text(k->read(id)), "id-1");  // waits for the early reads
        EXPECT_TRUE(early->ready());
        testing::BusMonitor bus;
        EXPECT_EQ(text(k->read(local)), "local-1");
        EXPECT_EQ(text(k->read(KeychainItem::root())), "<none>");
        EXPECT_EQ(bus.secretServiceClientCalls({testing::BusMonitor::secretServiceOwner()}).size(), 0u);
        EXPECT_EQ(text(k->read(local)), "local-1");  // taken once: this one asks the service
        EXPECT_EQ(bus.count("GetSecret"), 1);
    }
    struct Change {
        const char* name;
        std::function<void(SystemKeychain&)> make;
        std::string id;     // what the changed item reads after
        std::string local;  // and the other item, whose early answer ended too
    };
    const std::vector<Change> changes = {
        {"written", [&](SystemKeychain& k) { k.write(id, bytes("id-2")); }, "id-2", "local-2"},
        {"removed", [&](SystemKeychain& k) { k.remove(id); }, "<none>", "local-2"},
        {"written behind", [&](SystemKeychain& k) { k.writeBehind(id, bytes("id-3")); }, "id-3", "local-2"},
        {"another item read", [&](SystemKeychain& k) { k.read(KeychainItem::root()); }, "id-3", "local-2"},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        a.write(local, bytes("local-1"));
        auto early = SystemKeychain::readEarly(PouchKeychain::group, folder, {id, local});
        auto k = starting(folder, early);
        change.make(*k);  // at once: the early reads may still be on their way
        ASSERT_TRUE(soon([&] { return early->ready(); }));
        a.write(local, bytes("local-2"));  // another writer, after the early reads
        EXPECT_EQ(text(k->read(id)), change.id);
        EXPECT_EQ(text(k->read(local)), change.local);
    }
    // Another folder's items are never answered from this folder's reads.
    a.write(id, bytes("id-a"));
    b.write(id, bytes("id-b"));
    auto early = SystemKeychain::readEarly(PouchKeychain::group, folder, {id});
    EXPECT_EQ(text(starting("/tmp/morvane-test/folder-b", early)->read(id)), "id-b");
    EXPECT_EQ(text(starting(folder, early)->read(id)), "id-a");
    b.remove(id);
}

// A first start finds the items it would make already made early: each
// missing item with a maker is added once (an existing one is read, never
// replaced) and its reader takes what was stored.
TEST_F(SystemKeychainTest, ItemsMissingAtTheStartAreMadeEarlyOnceAndStored) {
    const auto& id = KeychainItem::deviceId();
    const std::string folder = "/tmp/morvane-test/folder-a/";
    std::atomic<int> made{0};
    const auto make = [&made] { return bytes("made-" + std::to_string(++made)); };
    a.write(local, bytes("local-1"));
    auto k = starting(folder, SystemKeychain::readEarly(PouchKeychain::group, folder,
                                                        {{id, make}, {local, make}, {KeychainItem::root()}}));
    EXPECT_EQ(text(k->read(id)), "made-1");
    {
        testing::BusMonitor bus;
        EXPECT_EQ(text(k->read(local)), "local-1");
        EXPECT_EQ(text(k->read(KeychainItem::root())), "<none>");  // no maker: not made
        EXPECT_EQ(bus.secretServiceClientCalls({testing::BusMonitor::secretServiceOwner()}).size(), 0u);
    }
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(text(a.read(id)), "made-1");  // asks the service: stored
    EXPECT_EQ(text(b.read(id)), "<none>");  // this folder's, not another's

    // The next start reads what the first one made.
    k = starting(folder, SystemKeychain::readEarly(PouchKeychain::group, folder, {{id, make}}));
    EXPECT_EQ(text(k->read(id)), "made-1");
    EXPECT_EQ(made.load(), 1);
}

// What a first start makes is answered before the service stores it: the
// service rewrites its whole file for every item it adds, which takes the
// longer the larger the keyring. Here the service stops answering from the
// moment the item is found missing, and the answer still comes. Every other
// call of this process on the service waits until the item is stored.
TEST_F(SystemKeychainTest, ItemsMadeEarlyAreAnsweredBeforeTheServiceStoresThem) {
    const auto& id = KeychainItem::deviceId();
    const std::string folder = "/tmp/morvane-test/folder-a/";
    std::optional<testing::StoppedKeyring> stopped;
    auto early = SystemKeychain::readEarly(PouchKeychain::group, folder, {{id, [&stopped] {
                                                                              stopped.emplace();
                                                                              return bytes("made early");
                                                                          }}});
    auto k = starting(folder, early);
    ASSERT_TRUE(soon([&] { return early->ready(); })) << "the answer waited for the stopped service";
    EXPECT_EQ(text(k->read(id)), "made early");

    std::atomic<pid_t> reader{0};
    auto reading = std::async(std::launch::async, [&] {
        reader = ::gettid();
        return text(a.read(id));
    });
    EXPECT_TRUE(soon([&] { return reader != 0 && testing::threadAsleep(reader); }));
    stopped.reset();  // the service answers again
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(reading.get(), "made early");
    EXPECT_EQ(text(b.read(id)), "<none>");
}

// Nor does the service rewrite its file while the start goes on: what was
// made is added once a call of this process needs the service (here a read
// of another keychain), not before. The thread that adds it otherwise (a few
// seconds on) is seen waiting for its time, having asked nothing.
TEST_F(SystemKeychainTest, ItemsMadeEarlyAreAddedWhenTheProcessNextNeedsTheService) {
    const auto& id = KeychainItem::deviceId();
    const std::string folder = "/tmp/morvane-test/folder-a/";
    auto early = SystemKeychain::readEarly(PouchKeychain::group, folder, {{id, [] { return bytes("made early"); }}});
    auto k = starting(folder, early);
    EXPECT_EQ(text(k->read(id)), "made early");
    testing::BusMonitor bus;  // from the answer on: the early thread asked all it asks before it
    ASSERT_TRUE(soon([] { return threadNamedAsleep("mv-keyring"); }));
    EXPECT_EQ(bus.secretServiceClientCalls({testing::BusMonitor::secretServiceOwner()}).size(), 0u)
        << "the service was asked while nothing needed it";
    EXPECT_EQ(text(a.read(id)), "made early");
    EXPECT_EQ(bus.count("CreateItem"), 1);
}

// The agents' add lock is held around the adds alone: not while the start's
// items wait for their time (another agent's start never waits for this
// one's), nor after a change of the one item a start made took it out of
// the waiting (the next add of the process would wait on its own lock for
// ever). And a lock another holder keeps is waited for one call's limit at
// most: the add then goes on without it.
TEST_F(SystemKeychainTest, TheAddLockIsHeldAroundTheAddsAloneAndWaitedForBriefly) {
    ASSERT_NE(std::getenv("XDG_RUNTIME_DIR"), nullptr);
    const auto& id = KeychainItem::deviceId();
    const std::string folder = "/tmp/morvane-test/folder-a/";
    auto k = starting(folder, SystemKeychain::readEarly(PouchKeychain::group, folder,
                                                        {{id, [] { return bytes("made early"); }}}));
    EXPECT_EQ(text(k->read(id)), "made early");
    EXPECT_TRUE(AddLockHeld().held()) << "the lock is held while the made item waits";

    // The one item made is changed before its first try.
    k->write(id, bytes("changed"));
    EXPECT_TRUE(AddLockHeld().held()) << "the lock outlived the item it was taken for";
    auto adding = std::async(std::launch::async, [&] { a.add(KeychainItem::root(), bytes("root")); });
    ASSERT_EQ(adding.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the add waits for its own lock";
    adding.get();
    EXPECT_EQ(text(a.read(id)), "changed");

    // Another holder keeps the lock: the start's items and an add go in
    // after a wait of one call's limit at most.
    k = starting(folder, SystemKeychain::readEarly(PouchKeychain::group, folder,
                                                   {{local, [] { return bytes("made local"); }}}));
    EXPECT_EQ(text(k->read(local)), "made local");
    {
        AddLockHeld other;
        ASSERT_TRUE(other.held());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NO_THROW(k->requireStored());
        EXPECT_NO_THROW(b.add(local, bytes("added")));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    }
    EXPECT_EQ(text(a.read(local)), "made local");
    EXPECT_EQ(text(b.read(local)), "added");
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
        {
            // The service answers nothing while the burst comes, as a busy
            // one may not: one write can be under way, and of the rest only
            // the last waiting is stored (a writer that kept up with a slow
            // burst would store some of those in between).
            testing::StoppedKeyring stopped;
            for (int i = 21; i <= 40; ++i) a.writeBehind(id, bytes("v" + std::to_string(i)));
        }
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

// A write behind queued just as the writer thread ends (it has found
// nothing more to store and is on its way out) is stored all the same, by
// a writer of its own: the next call, which waits for the writes behind,
// finds it stored at once. The second write is queued from at once to as
// long after the first as a write and a read take, in small steps, so that
// some are queued as the first one is stored and its writer ends.
TEST_F(SystemKeychainTest, AWriteBehindQueuedAsTheWriterEndsIsStored) {
    const auto& id = KeychainItem::stateCounter();
    using Clock = std::chrono::steady_clock;
    // How long a write behind takes here, from queued to stored (and read
    // back: a read waits for the writes behind, within its bound).
    std::vector<Clock::duration> took;
    for (int i = 0; i < 15; ++i) {
        const auto start = Clock::now();
        a.writeBehind(id, bytes("measure " + std::to_string(i)));
        ASSERT_NO_THROW(a.read(id));
        took.push_back(Clock::now() - start);
    }
    std::sort(took.begin(), took.end());
    const auto typical = took[took.size() / 2];
    constexpr int steps = 800;
    for (int i = 0; i < steps; ++i) {
        const std::string second = "second " + std::to_string(i);
        a.writeBehind(id, bytes("first " + std::to_string(i)));
        std::this_thread::sleep_for(typical * i / steps);
        a.writeBehind(id, bytes(second));
        const auto asked = Clock::now();
        std::optional<SecretBytes> read;
        try {
            read = a.read(id);
        } catch (const CoreError& e) {
            FAIL() << "step " << i << ": the read after the second write failed: " << e.what();
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
        ASSERT_EQ(text(read), second) << "step " << i;
        ASSERT_LT(waited.count(), 2000) << "step " << i << ": the read waited for a write nobody stores";
    }
    a.remove(id);
}

// A reader waiting for the early answers while a change ends them (here
// another reader asks for an item that was not read early) asks the
// service itself once the early thread is done: it never takes the answer
// made before the change, and never waits for one that will not come.
TEST_F(SystemKeychainTest, AReaderWaitingForTheEarlyReadsWhenTheyEndAsksTheService) {
    const auto& id = KeychainItem::deviceId();
    a.write(local, bytes("local-1"));
    std::promise<void> making;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto early = SystemKeychain::readEarly(PouchKeychain::group, "/tmp/morvane-test/folder-a",
                                           {{id, [&making, released] {
                                                 making.set_value();
                                                 released.wait();  // a slow early read
                                                 return bytes("made early");
                                             }},
                                            {local}});
    auto k = starting("/tmp/morvane-test/folder-a", early);
    making.get_future().wait();

    std::atomic<pid_t> waiter{0};
    auto waiting = std::async(std::launch::async, [&] {
        waiter = ::gettid();
        return text(k->read(local));
    });
    ASSERT_TRUE(soon([&] { return waiter != 0 && testing::threadAsleep(waiter); }));
    EXPECT_EQ(text(k->read(KeychainItem::root())), "<none>");  // not read early: the answers end
    {
        testing::BusMonitor bus;
        release.set_value();
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "the reader waiting for the early reads was never answered";
        EXPECT_EQ(waiting.get(), "local-1");
        EXPECT_TRUE(early->ready());
        // The early thread fetched the item, and so did its reader.
        EXPECT_EQ(bus.count("GetSecret"), 2);
    }
    // The early thread went on and stored its item; the keychain asks the service.
    EXPECT_EQ(text(k->read(id)), "made early");
}

// The search and the fetch of a read are two calls: an item that another
// writer removes between them reads as absent, never as an error.
TEST_F(SystemKeychainTest, AnItemRemovedWhileItIsReadReadsAsAbsent) {
    const auto& id = KeychainItem::deviceId();
    SystemKeychain other{PouchKeychain::group, [] { return Language::en; }, "/tmp/morvane-test/folder-a"};
    std::atomic<bool> done{false};
    std::thread remover([&] {
        for (int round = 0; round < 150; ++round) {
            other.write(id, bytes("there"));
            other.remove(id);
        }
        done = true;
    });
    int reads = 0, errors = 0, odd = 0;
    std::string firstError;
    while (!done) {
        try {
            const std::string got = text(a.read(id));
            odd += got != "there" && got != "<none>";
        } catch (const CoreError& e) {
            if (errors++ == 0) firstError = e.code() + ": " + e.message();
        }
        ++reads;
    }
    remover.join();
    EXPECT_EQ(errors, 0) << "of " << reads << " reads; the first: " << firstError;
    EXPECT_EQ(odd, 0);
}

// A write behind that fails is the counter alone failing, after its state
// file was saved: the line in the keychain's log says so.
TEST_F(SystemKeychainTest, AWriteBehindThatFailsLogsThatTheCounterWasNotStored) {
    CapturingLog log;
    SystemKeychain odd{PouchKeychain::group, [] { return Language::en; }, "/tmp/morvane-test/\xff-folder", log.sink()};
    odd.writeBehind(KeychainItem::stateCounter(), bytes("7"));
    SystemKeychain::settle();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"local state counter not stored (the state file is saved): keychain-error"});
    log.clear();
    a.writeBehind(KeychainItem::stateCounter(), bytes("8"));  // the default log: the system's
    SystemKeychain::settle();
    EXPECT_EQ(text(a.read(KeychainItem::stateCounter())), "8");
    EXPECT_TRUE(log.lines().empty());
    a.remove(KeychainItem::stateCounter());
}

// A keyring daemon that is stopped keeps its name on the bus and never
// answers. The early reads fail after one call's short limit, and each
// reader meets that failure at once instead of asking again; an exit gives
// up a write behind after a moment instead of waiting for the bus's own
// 25-second limit.
TEST_F(SystemKeychainTest, AKeyringThatDoesNotAnswerFailsSoonAndOnlyOnce) {
    const auto& id = KeychainItem::deviceId();
    a.write(id, bytes("kept"));  // the connection is made
    {
        testing::StoppedKeyring stopped;
        testing::BusMonitor bus;
        const auto start = std::chrono::steady_clock::now();
        auto k = starting("/tmp/morvane-test/folder-a",
                          SystemKeychain::readEarly(PouchKeychain::group, "/tmp/morvane-test/folder-a",
                                                    {{id}, {local}, {KeychainItem::root()}}));
        for (const KeychainItem* item : {&id, static_cast<const KeychainItem*>(&local), &KeychainItem::root()}) {
            const CoreError e = coreErrorOf([&] { k->read(*item); });
            EXPECT_EQ(e.code(), "unavailable");
            EXPECT_EQ(e.message(),
                      "Secret Service: read item: the Secret Service is not running or does not answer (-25291)");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_EQ(bus.count("SearchItems"), 1);  // the early read's only

        // A program that ends now gives its write behind up after a moment,
        // saying so, instead of waiting for the call under way to end.
        const pid_t child = startAgain("WritesBehindAtExit.EndingWithAHungKeyring", "MORVANE_TEST_HUNG_EXIT=1", true);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(text(a.read(id)), "kept");  // answers again once the daemon goes on
    a.writeBehind(KeychainItem::stateCounter(), bytes("2"));  // and writes behind again
    SystemKeychain::settle();
    EXPECT_EQ(text(a.read(KeychainItem::stateCounter())), "2");
    a.remove(KeychainItem::stateCounter());
}

// The program the test above starts, while the keyring does not answer:
// its write behind is under way (the thread storing it waits for the
// session's opening) when it ends. The exit gives it up with a line
// before that call ends, and nothing of it uses the crypto library after.
TEST(WritesBehindAtExit, EndingWithAHungKeyring) {
    if (!std::getenv("MORVANE_TEST_HUNG_EXIT")) GTEST_SKIP() << "started by AKeyringThatDoesNotAnswerFailsSoonAndOnlyOnce";
    CapturingLog log;
    SystemKeychain keychain{PouchKeychain::group, [] { return Language::en; }, "/tmp/morvane-test/exit", log.sink()};
    keychain.writeBehind(KeychainItem::stateCounter(), bytes("1"));
    ASSERT_TRUE(soon([] { return threadNamedAsleep("mv-keyring"); }));
    const auto exiting = std::chrono::steady_clock::now();
    SystemKeychain::finish();
    EXPECT_LT(std::chrono::steady_clock::now() - exiting, std::chrono::seconds(15));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"local state counter not stored: the process is ending"});
    // After the exit nothing reaches the service, and nothing is lost unsaid.
    keychain.writeBehind(KeychainItem::stateCounter(), bytes("2"));
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(coreErrorOf([&] { keychain.read(KeychainItem::deviceId()); }).code(), "unavailable");
}

// Whether no thread of this process has one of these names.
bool noThreadNamed(std::initializer_list<std::string> names) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string named;
        std::getline(comm, named);
        if (std::find(names.begin(), names.end(), named) != names.end()) return false;
    }
    return true;
}

// Programs that end while calls of their other threads wait for a keyring
// daemon that is stopped (SIGSTOP: it keeps its name and never answers),
// each a program of its own (KeyringExitLive.EndingWhileCallsWait), on a
// connection made before the daemon stopped:
// - "worker": a worker's read is under way as the program begins to end,
//   and the exit stores the last save's counter itself. The exit's call
//   waits for the worker's on the same connection within the exit's
//   moment, not inside the bus library until the worker's call gives up
//   (3 s): the exit is over within a second, saying the counter was not
//   stored, and the worker's read fails with it.
// - "threads": the thread that writes behind and an early read's thread
//   are each inside a call, or waiting for its turn, as the program ends.
//   The cut of the connections wakes them, and they have ended when the
//   exit returns, not afterwards while the libraries are cleaned up.
TEST(KeyringExitLive, AnExitWhileCallsWaitForAStoppedKeyringEndsInTimeAndLeavesNoThread) {
    for (const std::string kind : {"worker", "threads"}) {
        SCOPED_TRACE(kind);
        const pid_t daemon = testing::BusMonitor::keyringDaemonPid();
        ASSERT_GT(daemon, 0) << "no keyring daemon";
        const pid_t child = startAgain("KeyringExitLive.EndingWhileCallsWait", "MORVANE_TEST_EXIT_WHILE=" + kind, true);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The program resumes the daemon itself; one that died before
        // leaves it stopped for every later test.
        ::kill(daemon, SIGCONT);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    SystemKeychain k{PouchKeychain::group, [] { return Language::en; }, "/tmp/morvane-test/exit-while"};
    k.remove(KeychainItem::stateCounter());
}

TEST(KeyringExitLive, EndingWhileCallsWait) {
    const char* kindSet = std::getenv("MORVANE_TEST_EXIT_WHILE");
    if (!kindSet) GTEST_SKIP() << "started by AnExitWhileCallsWaitForAStoppedKeyringEndsInTimeAndLeavesNoThread";
    ::alarm(90);  // a wait with no bound ends the program, failing the test that started it
    const std::string kind = kindSet;
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    const std::string folder = "/tmp/morvane-test/exit-while";
    CapturingLog log;
    SystemKeychain k{PouchKeychain::group, [] { return Language::en; }, folder, log.sink()};
    k.read(KeychainItem::deviceId());  // the connection is made
    testing::StoppedKeyring stopped;
    testing::BusMonitor bus;
    const std::string notStored = "local state counter not stored: the process is ending";

    if (kind == "worker") {
        std::atomic<pid_t> thread{0};
        std::string code;
        Clock::time_point workerEnded{};
        std::thread worker([&] {
            thread = ::gettid();
            code = coreErrorOf([&] { k.read(KeychainItem::root()); }).code();
            workerEnded = Clock::now();
        });
        ASSERT_TRUE(soon([&] { return bus.count("SearchItems") == 1 && thread != 0 && testing::threadAsleep(thread); }));
        const auto exiting = Clock::now();
        SystemKeychain::exitBegins();
        k.writeBehind(KeychainItem::stateCounter(), bytes("1"));  // the last save's counter
        SystemKeychain::finish();
        const auto took = Clock::now() - exiting;
        worker.join();
        std::cerr << "the exit took " << ms(took) << " ms; the worker's read ended " << ms(workerEnded - exiting)
                  << " ms after it began\n";
        EXPECT_LT(took, std::chrono::milliseconds(1000));
        EXPECT_EQ(code, "unavailable");
        EXPECT_LT(workerEnded - exiting, std::chrono::milliseconds(1000));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.lines()[0].starts_with("local state counter not stored")) << log.lines()[0];
        return;
    }

    k.writeBehind(KeychainItem::stateCounter(), bytes("1"));
    auto early = SystemKeychain::readEarly(PouchKeychain::group, folder, {{KeychainItem::deviceId()}});
    ASSERT_TRUE(soon([&] {
        return bus.count("SearchItems") >= 1 && threadNamedAsleep("mv-keyring") && threadNamedAsleep("mv-keyring-read");
    }));
    const auto exiting = Clock::now();
    SystemKeychain::finish();
    const bool noneLeft = noThreadNamed({"mv-keyring", "mv-keyring-read"});
    const auto took = Clock::now() - exiting;
    std::cerr << "the exit took " << ms(took) << " ms\n";
    EXPECT_TRUE(noneLeft) << "a thread the exit gave up still runs after it";
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_EQ(log.lines(), std::vector<std::string>{notStored});
}

// A program that writes behind and ends at once (its main returns) still
// stores what it wrote: its exit waits for the thread that stores it, and
// the crypto library that thread uses is cleaned up only after that. Two
// programs: one whose writer is still starting when it ends, and one whose
// writer has stored a first write and is storing more when it ends.
// The exit waits a bounded time (a keyring that does not answer must not
// hold it up): on a busy machine a writer still starting can be slower
// than that, and its exit then gives the write up, saying so (the thread
// left inside its call keeps what it holds: no leak check can pass then).
// Such a try is made again; an exit that never waits gives up every time.
TEST(WritesBehindAtExit, AreStoredBeforeTheProgramEnds) {
    SystemKeychain keychain{PouchKeychain::group, [] { return Language::en; }, "/tmp/morvane-test/exit"};
    const std::string errors =
        std::filesystem::temp_directory_path() / ("morvane-exit-writer-" + std::to_string(::getpid()));
    const std::string gaveUp = "local state counter not stored: the process is ending";
    int run = 0;
    for (const char* writer : {"WritesBehindAtExit.Writer", "WritesBehindAtExit.WriterWithOneStored"}) {
        for (int round = 0; round < 4; ++round, ++run) {
            SCOPED_TRACE(std::string(writer) + " " + std::to_string(round));
            std::string said;
            int status = 0;
            for (int attempt = 0; attempt < 5; ++attempt) {
                keychain.remove(KeychainItem::stateCounter());
                const pid_t child =
                    startAgain(writer, "MORVANE_TEST_EXITING_WRITER=" + std::to_string(run), false, errors);
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                std::ifstream in(errors);
                said.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                if (said.find(gaveUp) == std::string::npos) break;
                std::cout << writer << " " << round << ": the exit gave its write up (a busy machine); again\n";
            }
            ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << said;
            EXPECT_EQ(WEXITSTATUS(status), 0) << said;
            EXPECT_EQ(text(keychain.read(KeychainItem::stateCounter())), "count " + std::to_string(run) + "-20")
                << said;
        }
    }
    keychain.remove(KeychainItem::stateCounter());
    std::filesystem::remove(errors);
}

// The programs the test above starts: each writes behind and returns. What
// the keychain logs goes to standard error.
void sayOnStandardError(const PouchLogLine& line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.description().size()), line.description().data());
}

void writeTwentyBehind(SystemKeychain& keychain, const char* run) {
    for (int i = 1; i <= 20; ++i)
        keychain.writeBehind(KeychainItem::stateCounter(), bytes("count " + std::string(run) + "-" + std::to_string(i)));
}

TEST(WritesBehindAtExit, Writer) {
    const char* run = std::getenv("MORVANE_TEST_EXITING_WRITER");
    if (!run) GTEST_SKIP() << "started by AreStoredBeforeTheProgramEnds";
    SystemKeychain keychain{PouchKeychain::group, [] { return Language::en; }, "/tmp/morvane-test/exit",
                            &sayOnStandardError};
    writeTwentyBehind(keychain, run);
}

// Its first write is stored before the rest are queued: the writer thread
// has made the transfer session and uses the crypto library for each
// write it still stores as the program ends.
TEST(WritesBehindAtExit, WriterWithOneStored) {
    const char* run = std::getenv("MORVANE_TEST_EXITING_WRITER");
    if (!run) GTEST_SKIP() << "started by AreStoredBeforeTheProgramEnds";
    SystemKeychain keychain{PouchKeychain::group, [] { return Language::en; }, "/tmp/morvane-test/exit",
                            &sayOnStandardError};
    keychain.writeBehind(KeychainItem::stateCounter(), bytes("first"));
    SystemKeychain::settle();
    writeTwentyBehind(keychain, run);
}

// Where nothing owns the Secret Service, no call asks the bus to start it,
// though the bus could: a keyring started during an outage may come up
// locked. Each call answers "unavailable".
TEST(StandInSecretsLive, TheServiceIsNeverStartedByTheBus) {
    const char* started = std::getenv("MORVANE_STAND_IN_STARTED");
    ASSERT_NE(started, nullptr) << "run inside with-stand-in-secrets.sh";
    SystemKeychain keychain{PouchKeychain::group, [] { return Language::en; }, "/tmp/morvane-test/stand-in"};
    const auto& id = KeychainItem::deviceId();
    for (const auto& [name, call] : everyCall(keychain, id)) {
        SCOPED_TRACE(name);
        EXPECT_EQ(coreErrorOf(call).code(), "unavailable");
    }
    auto k = starting("/tmp/morvane-test/stand-in",
                      SystemKeychain::readEarly(PouchKeychain::group, "/tmp/morvane-test/stand-in", {{id}}));
    EXPECT_EQ(coreErrorOf([&] { k->read(id); }).code(), "unavailable");
    EXPECT_FALSE(std::filesystem::exists(started)) << "the bus started the Secret Service";
}

// A program that ends as soon as its early reads are answered: the early
// thread's crypto state is freed before the exit cleans the crypto library
// up, not lost (or freed after it) as the thread's storage goes. Under the
// leak checker a lost state fails the program; the thread's end and the
// exit race, so the program runs several times.
TEST(StandInSecretsLive, AProgramEndingAtTheEarlyAnswerLeavesNoCryptoState) {
    ASSERT_NE(std::getenv("MORVANE_STAND_IN_STARTED"), nullptr) << "run inside with-stand-in-secrets.sh";
    for (int run = 0; run < 24; ++run) {
        SCOPED_TRACE(run);
        const pid_t child = startAgain("StandInSecretsLive.EndingAtTheEarlyAnswer", "MORVANE_TEST_ENDING_AT_ANSWER=1");
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        ASSERT_EQ(WEXITSTATUS(status), 0);
    }
}

// The program the test above starts.
TEST(StandInSecretsLive, EndingAtTheEarlyAnswer) {
    if (!std::getenv("MORVANE_TEST_ENDING_AT_ANSWER"))
        GTEST_SKIP() << "started by AProgramEndingAtTheEarlyAnswerLeavesNoCryptoState";
    const auto& id = KeychainItem::deviceId();
    auto k = starting("/tmp/morvane-test/stand-in",
                      SystemKeychain::readEarly(PouchKeychain::group, "/tmp/morvane-test/stand-in", {{id}}));
    EXPECT_EQ(coreErrorOf([&] { k->read(id); }).code(), "unavailable");
}

// The tests' own Secret Service (tests/ports/stand-in), started with the
// options given and ended when this goes, having ended well.
class StandInService : public testing::StandInSecretService {
public:
    using StandInSecretService::StandInSecretService;
    ~StandInService() {
        if (!started()) return;
        const int status = end();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stand-in service failed";
    }
};

// Runs this program again on one test, which reads `variable` (NAME=value);
// whether it ended well.
void runChild(const std::string& test, const std::string& variable) {
    const pid_t child = startAgain(test, variable);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A first start's made items (this machine's key and its device id, as the
// agent's start makes them) against a service that refuses the first N
// item creations: each start goes on at once with what it made; nothing
// that needs the items stored (requireStored, a change) succeeds while the
// service has refused them, and each such failure is the keychain's error;
// each later need tries them again, and once they are stored the keychain
// holds exactly what the start used. Each start is a program of its own
// (StandInSecretsLive.MadeItemsAgainstRefusals) on a service of its own.
TEST(StandInSecretsLive, ItemsMadeAtTheStartAreStoredBeforeAnythingNeedsThem) {
    ASSERT_NE(std::getenv("MORVANE_STAND_IN_STARTED"), nullptr) << "run inside with-stand-in-secrets.sh";
    for (const char* refusals : {"0", "1", "4", "always"}) {
        SCOPED_TRACE(std::string("refusals: ") + refusals);
        StandInService service({"--refuse-creates", refusals});
        runChild("StandInSecretsLive.MadeItemsAgainstRefusals", std::string("MORVANE_TEST_REFUSALS=") + refusals);
    }
}

TEST(StandInSecretsLive, MadeItemsAgainstRefusals) {
    const char* refusals = std::getenv("MORVANE_TEST_REFUSALS");
    if (!refusals) GTEST_SKIP() << "started by ItemsMadeAtTheStartAreStoredBeforeAnythingNeedsThem";
    const bool always = std::string(refusals) == "always";
    const int refused = always ? 1000 : std::atoi(refusals);
    const auto& key = KeychainItem::thisMacKey();
    const auto& id = KeychainItem::deviceId();
    CapturingLog log;
    const auto k = startingOnTheStartsReads(log.sink());
    EXPECT_EQ(text(k->read(key)), "made key");
    EXPECT_EQ(text(k->read(KeychainItem::stateCounter())), "<none>");
    EXPECT_EQ(text(k->read(id)), "made id");

    // Each try stops at the first refusal: the key is refused `refused`
    // times, then both go in.
    for (int attempt = 0; attempt < std::min(refused, 6); ++attempt) {
        SCOPED_TRACE(attempt);
        const CoreError e = coreErrorOf([&] { k->requireStored(); });
        EXPECT_EQ(e.code(), "keychain-error");
        EXPECT_EQ(e.message(), "Secret Service: create item: the Secret Service failed (-26276)");
    }
    if (always) {
        // A change fails as well; a read of another item goes on; a read of
        // an item the service does not hold fails.
        EXPECT_EQ(coreErrorOf([&] { k->write(KeychainItem::root(), bytes("root")); }).code(), "keychain-error");
        EXPECT_EQ(text(k->read(KeychainItem::root())), "<none>");
        EXPECT_EQ(coreErrorOf([&] { k->read(key); }).code(), "keychain-error");
        // The exit tries once more and gives them up, saying so.
        SystemKeychain::finish();
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"an item made at the start not stored yet: keychain-error",
                                                         "an item made at the start not stored: the process is ending",
                                                         "an item made at the start not stored: the process is ending"}));
        return;
    }
    EXPECT_NO_THROW(k->requireStored());
    EXPECT_EQ(text(k->read(key)), "made key");  // asks the service
    EXPECT_EQ(text(k->read(id)), "made id");
    if (refused > 0)
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"an item made at the start not stored yet: keychain-error",
                                                         "the items made at the start stored"}));
    else
        EXPECT_TRUE(log.lines().empty());
    k->remove(key);
    k->remove(id);
    k->remove(KeychainItem::root());
}

// A program that ends as soon as its start's reads are answered, while the
// service refuses the items it made: its exit starts no thread (the adds
// are tried on the exiting thread, within its second) and ends cleanly.
TEST(StandInSecretsLive, AProgramEndingAfterARefusedAddExitsCleanly) {
    ASSERT_NE(std::getenv("MORVANE_STAND_IN_STARTED"), nullptr) << "run inside with-stand-in-secrets.sh";
    StandInService service({"--refuse-creates", "always"});
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE(run);
        runChild("StandInSecretsLive.EndingAfterTheAnswers", "MORVANE_TEST_ENDING_AFTER_ANSWERS=1");
    }
}

TEST(StandInSecretsLive, EndingAfterTheAnswers) {
    if (!std::getenv("MORVANE_TEST_ENDING_AFTER_ANSWERS"))
        GTEST_SKIP() << "started by AProgramEndingAfterARefusedAddExitsCleanly";
    const std::string folder = "/tmp/morvane-test/stand-in";
    auto early = SystemKeychain::readEarly(PouchKeychain::group, folder,
                                           {{KeychainItem::thisMacKey(), [] { return bytes("made key"); }},
                                            {KeychainItem::deviceId(), [] { return bytes("made id"); }}});
    EXPECT_EQ(text(starting(folder, early)->read(KeychainItem::deviceId())), "made id");
}

// A program that ends while its start's items wait to be added, their add
// hung in a service that never answers an item's creation (the items were
// answered; nothing stored names them yet). From the moment it begins to
// end, the last save's need of them fails soon as a keyring that does not
// answer, instead of waiting for the try under way and then making one of
// its own, and the exit is over within the exit's moment, giving the items
// up with a line. Before the end, a need of them from another thread
// (the try under way) is waited for within its operation's bound.
TEST(StandInSecretsLive, AnExitWhileTheStartsAddHangsEndsInTime) {
    ASSERT_NE(std::getenv("MORVANE_STAND_IN_STARTED"), nullptr) << "run inside with-stand-in-secrets.sh";
    StandInService service({"--hang-creates", "yes"});
    const pid_t child = startAgain("StandInSecretsLive.ExitingWhileTheAddHangs", "MORVANE_TEST_HUNG_ADD=1", true);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StandInSecretsLive, ExitingWhileTheAddHangs) {
    if (!std::getenv("MORVANE_TEST_HUNG_ADD")) GTEST_SKIP() << "started by AnExitWhileTheStartsAddHangsEndsInTime";
    const auto& key = KeychainItem::thisMacKey();
    const auto& id = KeychainItem::deviceId();
    CapturingLog log;
    const auto k = startingOnTheStartsReads(log.sink());
    EXPECT_EQ(text(k->read(key)), "made key");
    EXPECT_EQ(text(k->read(id)), "made id");

    // A try under way on another thread, hung in the add.
    testing::BusMonitor bus;
    std::thread first([&] { EXPECT_EQ(coreErrorOf([&] { k->requireStored(); }).code(), "unavailable"); });
    ASSERT_TRUE(soon([&] { return bus.count("CreateItem") == 1; }));

    const auto exiting = std::chrono::steady_clock::now();
    SystemKeychain::exitBegins();
    const CoreError saved = coreErrorOf([&] { k->requireStored(); });
    const auto failed = std::chrono::steady_clock::now() - exiting;
    SystemKeychain::finish();
    const auto took = std::chrono::steady_clock::now() - exiting;
    std::cerr << "the save's need failed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(failed).count() << " ms; the exit took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_EQ(saved.code(), "unavailable");
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    // The try under way is cut off with the exit's end, not left to its
    // bound, and its failure then adds nothing to what the exit said.
    first.join();
    const auto firstEnded = std::chrono::steady_clock::now() - exiting;
    std::cerr << "the try under way ended "
              << std::chrono::duration_cast<std::chrono::milliseconds>(firstEnded).count()
              << " ms after the exit began\n";
    EXPECT_LT(firstEnded, std::chrono::milliseconds(1500));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"an item made at the start not stored: the process is ending"});
}

// A save's need of the keyring (requireStored) while the counter written
// behind after the last save hangs in a service that never answers an
// item's creation: the save goes on at once (only the start's items, none
// waiting here, are what it needs), and the exit gives the counter up with
// its line.
TEST(StandInSecretsLive, ASaveDoesNotWaitForTheCounterOnItsWay) {
    ASSERT_NE(std::getenv("MORVANE_STAND_IN_STARTED"), nullptr) << "run inside with-stand-in-secrets.sh";
    StandInService service({"--hang-creates", "yes"});
    const pid_t child = startAgain("StandInSecretsLive.SavingWhileTheCounterHangs", "MORVANE_TEST_HUNG_COUNTER=1", true);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StandInSecretsLive, SavingWhileTheCounterHangs) {
    if (!std::getenv("MORVANE_TEST_HUNG_COUNTER")) GTEST_SKIP() << "started by ASaveDoesNotWaitForTheCounterOnItsWay";
    CapturingLog log;
    SystemKeychain k{PouchKeychain::group, [] { return Language::en; }, "/tmp/morvane-test/stand-in", log.sink()};
    testing::BusMonitor bus;
    k.writeBehind(KeychainItem::stateCounter(), bytes("1"));
    ASSERT_TRUE(soon([&] { return bus.count("CreateItem") == 1; }));

    const auto saving = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(k.requireStored());
    const auto saved = std::chrono::steady_clock::now() - saving;
    std::cerr << "the save's need went on after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(saved).count() << " ms\n";
    // A call's limit (3 s) is what waiting for the counter would take.
    EXPECT_LT(saved, std::chrono::milliseconds(1000));
    EXPECT_EQ(bus.count("CreateItem"), 1) << "the counter's write ended meanwhile";
    SystemKeychain::finish();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"local state counter not stored: the process is ending"});
}

// A link to the keyring that cannot be made, in two ways: the service's
// name is owned but the session's opening is never answered ("service"),
// or the bus itself never answers ("bus"). While one thread builds the
// link, two more need the service; each ends "does not answer" by its own
// deadline: its operation's bound, the build's failure reaching it first
// ("operation"), or the exit's moment once the program begins to end
// ("exit"), when the exit too ends within its moment. The build itself
// ends within one call's limit. Each case is a program of its own: the
// link is the process's.
TEST(StandInSecretsLive, ThreadsNeedingALinkBeingBuiltEndByTheirDeadlines) {
    ASSERT_NE(std::getenv("MORVANE_STAND_IN_STARTED"), nullptr) << "run inside with-stand-in-secrets.sh";
    for (const std::string hung : {"service", "bus"})
        for (const std::string ending : {"operation", "exit"}) {
            SCOPED_TRACE(hung + ", " + ending);
            std::optional<StandInService> service;
            if (hung == "service") service.emplace(std::vector<std::string>{"--open-session", "hang"});
            runChild("StandInSecretsLive.NeedingALinkBeingBuilt", "MORVANE_TEST_HUNG_LINK=" + hung + " " + ending);
        }
}

// A listening socket that takes connections and never says a word: a bus
// that does not answer.
class SilentBus {
public:
    SilentBus() : path_(std::filesystem::temp_directory_path() / ("morvane-silent-bus-" + std::to_string(::getpid()))) {
        std::filesystem::remove(path_);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        const bool listening = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                               ::listen(fd_, 16) == 0;
        EXPECT_TRUE(listening) << "no socket at " << path_;
    }
    ~SilentBus() {
        if (fd_ >= 0) ::close(fd_);
        std::filesystem::remove(path_);
    }
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;
    std::string address() const { return "unix:path=" + path_; }

private:
    std::string path_;
    int fd_ = -1;
};

TEST(StandInSecretsLive, NeedingALinkBeingBuilt) {
    const char* hung = std::getenv("MORVANE_TEST_HUNG_LINK");
    if (!hung) GTEST_SKIP() << "started by ThreadsNeedingALinkBeingBuiltEndByTheirDeadlines";
    ::alarm(90);  // a wait with no bound ends the program, failing the test that started it
    const std::string which = hung;
    const bool busHung = which.starts_with("bus");
    const bool atExit = which.ends_with("exit");
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };

    std::optional<testing::BusMonitor> bus;
    std::optional<SilentBus> silent;
    if (busHung) {
        silent.emplace();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", silent->address().c_str(), 1);
    } else {
        bus.emplace();
    }
    SystemKeychain k{PouchKeychain::group, [] { return Language::en; }, "/tmp/morvane-test/stand-in"};
    const auto& id = KeychainItem::deviceId();
    struct Need {
        Need(const char* named, std::function<void()> calling) : name(named), call(std::move(calling)) {}
        const char* name;
        std::function<void()> call;
        std::atomic<pid_t> thread{0};
        Clock::time_point start{}, end{};
        std::string code;
    };
    Need builder{"the builder's read", [&] { k.read(id); }};
    Need reader{"a read", [&] { k.read(KeychainItem::root()); }};
    Need writer{"a write", [&] { k.write(KeychainItem::stateCounter(), bytes("1")); }};
    const auto begin = [](Need& need) {
        return std::thread([&need] {
            need.start = Clock::now();
            need.thread = ::gettid();
            need.code = coreErrorOf(need.call).code();
            need.end = Clock::now();
        });
    };
    const auto waiting = [](const Need& need) { return need.thread != 0 && testing::threadAsleep(need.thread); };

    std::thread building = begin(builder);
    ASSERT_TRUE(soon([&] { return waiting(builder) && (busHung || bus->count("OpenSession") == 1); }));
    std::thread reading = begin(reader);
    std::thread writing = begin(writer);
    ASSERT_TRUE(soon([&] { return waiting(reader) && waiting(writer); }));

    const auto exiting = Clock::now();
    if (atExit) SystemKeychain::exitBegins();
    reading.join();
    writing.join();
    SystemKeychain::finish();
    const auto exited = Clock::now();
    building.join();

    for (const Need* need : {&builder, &reader, &writer}) {
        SCOPED_TRACE(need->name);
        EXPECT_EQ(need->code, "unavailable");
        std::cerr << which << ": " << need->name << " ended after " << ms(need->end - need->start) << " ms\n";
        // One operation's bound (6 s); the bus's own limit is 25 s, and a
        // bus that never authenticates the connection is waited for forever.
        EXPECT_LT(need->end - need->start, std::chrono::milliseconds(7500));
    }
    // The build's one call waits 3 s for its answer at most.
    EXPECT_LT(builder.end - builder.start, std::chrono::milliseconds(5000));
    if (atExit) {
        // The exit's moment is 600 ms; the build's call under way (begun
        // before the exit, with its 3 s limit) ends with it: its connection
        // is cut as the exit's moment ends.
        for (const Need* need : {&reader, &writer, &builder}) {
            std::cerr << which << ": " << need->name << " ended " << ms(need->end - exiting)
                      << " ms after the exit began\n";
            EXPECT_LT(need->end - exiting, std::chrono::milliseconds(1500)) << need->name;
        }
        EXPECT_LT(exited - exiting, std::chrono::milliseconds(1500));
    }
    // Those that waited met the build's failure: nobody asked again.
    if (bus) {
        EXPECT_EQ(bus->count("OpenSession"), 1);
    }
}

// A service that answers each call just inside its limit: the start's
// reads end within their bound as a whole (a couple of calls), answering
// "does not answer", and so does an operation.
TEST(StandInSecretsLive, AServiceAnsweringLateFailsTheStartAndAnOperationSoon) {
    ASSERT_NE(std::getenv("MORVANE_STAND_IN_STARTED"), nullptr) << "run inside with-stand-in-secrets.sh";
    StandInService service({"--delay-ms", "2900"});
    const auto& id = KeychainItem::deviceId();
    testing::BusMonitor bus;
    auto k = startingOnTheStartsReads();
    for (const KeychainItem* item : {&KeychainItem::thisMacKey(), &KeychainItem::stateCounter(), &id}) {
        const CoreError e = coreErrorOf([&] { k->read(*item); });
        EXPECT_EQ(e.code(), "unavailable");
        EXPECT_TRUE(e.message().starts_with("Secret Service: ")) << e.message();
    }
    // The session's opening and one search at most: 7 calls without the bound.
    const std::string owner = testing::BusMonitor::secretServiceOwner();
    const auto toService = [&owner](testing::BusMonitor& monitor) {
        const auto calls = monitor.calls();
        return std::count_if(calls.begin(), calls.end(), [&](const testing::BusMonitor::Call& c) {
            return c.destination == owner || c.destination == "org.freedesktop.secrets";
        });
    };
    EXPECT_LE(toService(bus), 2);

    testing::BusMonitor operation;
    EXPECT_EQ(coreErrorOf([&] { k->write(id, bytes("x")); }).code(), "unavailable");
    EXPECT_LE(toService(operation), 3);
}

// A service that answers each call late, but within the call's limit: a
// task of many operations bound as one (creating the pouch) fails within
// one operation's time as a whole, not one operation's time each.
TEST(StandInSecretsLive, OperationsBoundAsOneEndWithinOneOperationsTime) {
    ASSERT_NE(std::getenv("MORVANE_STAND_IN_STARTED"), nullptr) << "run inside with-stand-in-secrets.sh";
    StandInService service({"--delay-ms", "700"});
    SystemKeychain k{PouchKeychain::group, [] { return Language::en; }, "/tmp/morvane-test/stand-in"};
    const auto start = std::chrono::steady_clock::now();
    int stored = 0;
    const CoreError e = coreErrorOf([&] {
        const auto bound = k.boundAsOneOperation();
        // Each write is two or three calls: 20 of them take 30 s unbound.
        for (; stored < 20; ++stored)
            k.write(KeychainItem{"dev.morvane.app.pouch", "bound-" + std::to_string(stored), false, std::nullopt},
                    bytes("x"));
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e.code(), "unavailable");
    EXPECT_GT(stored, 0);
    // One operation's 6 s and the call under way when they ended.
    EXPECT_LT(took, std::chrono::seconds(9));
    std::cerr << stored << " writes stored before the bound ended them after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    // Without the bound, each operation has its own time again.
    EXPECT_NO_THROW(k.write(KeychainItem{"dev.morvane.app.pouch", "bound-after", false, std::nullopt}, bytes("x")));
}

// A service that answers the session's opening wrongly (a public value that
// is no key, a reply of other types) failed: the keychain says so, never
// that it does not answer, on the start's reads and on any later call.
TEST(StandInSecretsLive, ASessionOpenedWronglyIsTheServiceFailingNotItsAbsence) {
    ASSERT_NE(std::getenv("MORVANE_STAND_IN_STARTED"), nullptr) << "run inside with-stand-in-secrets.sh";
    for (const char* answer : {"bad-key", "wrong-types"}) {
        SCOPED_TRACE(answer);
        StandInService service({"--open-session", answer});
        const std::string folder = "/tmp/morvane-test/stand-in";
        auto early = SystemKeychain::readEarly(PouchKeychain::group, folder,
                                               {{KeychainItem::thisMacKey(), [] { return bytes("made key"); }},
                                                {KeychainItem::deviceId()}});
        auto k = starting(folder, early);
        for (const KeychainItem* item : {&KeychainItem::thisMacKey(), &KeychainItem::deviceId()}) {
            const CoreError e = coreErrorOf([&] { k->read(*item); });
            EXPECT_EQ(e.code(), "keychain-error");
            EXPECT_TRUE(e.message().ends_with("the Secret Service failed (-26276)")) << e.message();
        }
        const CoreError later = coreErrorOf([&] { k->read(KeychainItem::root()); });
        EXPECT_EQ(later.code(), "keychain-error");
        EXPECT_EQ(later.message(), "Secret Service: open session: the Secret Service failed (-26276)");
    }
}

TEST_F(SystemKeychainTest, SecondAddIsExistsAndKeepsTheFirstData) {
    const auto& item = KeychainItem::deviceId();
    a.add(item, bytes("one"));
    CoreError e = coreErrorOf([&] { a.add(item, bytes("two")); });
    EXPECT_EQ(e.code(), "exists");
    EXPECT_TRUE(e.message().starts_with("Secret Service: create item: ")) << e.message();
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
    for (const auto& [name, call] : everyCall(odd, id)) {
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
