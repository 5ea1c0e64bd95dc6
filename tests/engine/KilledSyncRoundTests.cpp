// Two engines on one cloud file, in a child process killed at random points
// of rounds: Mac A renames each of its items and gives a few a new value,
// sends them, and Mac B fetches them. The child reports each step the engine
// acknowledged (a new value returned; B's round done); after the kill,
// another child opens both folders again and checks that every
// acknowledged value is there and opens, and that both Macs then converge.
//
// MORVANE_KILLED_ROUNDS sets how many kills and MORVANE_KILLED_ITEMS how
// many items (a few kills of 25-item rounds by default, to keep the run
// short; a long run asks for more, e.g. 30 and 100).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "model/Async/WorkerPool.h"
#include "tests/TestSeed.h"
#include "tests/engine/CloudMacSupport.h"

namespace morvane::enginetest {
namespace {

namespace fs = std::filesystem;

// The items each round changes: MORVANE_KILLED_ITEMS (up to 100), else 25,
// enough for the store to flush a round's records together.
int itemCount() {
    if (const char* text = std::getenv("MORVANE_KILLED_ITEMS")) {
        const int n = std::atoi(text);
        if (n > 0 && n <= 100) return n;
    }
    return 25;
}

const int kItems = itemCount();

// What a child tells the parent through the pipe, in one write.
struct Event {
    enum Kind : int { titleSet, valueSet, sendStarts, fetchStarts, fetched, failed };
    int kind = 0;
    int item = 0;
    int round = 0;
};

// The ports that make a Mac itself across processes: its folder and the
// keychain and device keys a forked child inherits.
struct MacParts {
    std::string name;
    fs::path folder;
    std::shared_ptr<MemorySyncedKeychain> synced;
    std::shared_ptr<MemoryKeychain> keychain;
    std::shared_ptr<MemoryDeviceKeys> deviceKeys;
};

std::unique_ptr<CloudMac> macOn(const fs::path& cloud, const MacParts& parts) {
    auto mac = std::make_unique<CloudMac>(cloud, parts.name);
    std::error_code ec;
    fs::remove_all(mac->root, ec);  // its own scratch folder is not used
    mac->root = parts.folder.parent_path();
    mac->folder = parts.folder;
    mac->synced = parts.synced;
    mac->keychain = parts.keychain;
    mac->deviceKeys = parts.deviceKeys;
    return mac;
}

MacParts partsOf(CloudMac& mac, std::string name, fs::path folder) {
    return MacParts{std::move(name), std::move(folder), mac.synced, mac.keychain, mac.deviceKeys};
}

// Each round renames every item and gives a few of them a new value.
bool changesValue(int round, int item) { return item % 25 == round % 25; }

std::string titleFor(int round, int item) { return "Item " + std::to_string(item) + " r" + std::to_string(round); }

// The round a title was set in; 0 for the first title.
int roundOfTitle(const std::string& title) {
    const auto r = title.rfind(" r");
    return r == std::string::npos ? 0 : std::atoi(title.substr(r + 2).c_str());
}

std::string valueFor(int round, int item) {
    return "zq-" + std::to_string(round) + "-" + std::to_string(item) + "-value-xw";
}

// The round a value was set in; -1 for a value of no round.
int roundOf(const std::string& value) {
    if (!value.starts_with("zq-")) return -1;
    const auto dash = value.find('-', 3);
    if (dash == std::string::npos) return -1;
    return std::atoi(value.substr(3, dash - 3).c_str());
}

// 100 items take longer than run()'s usual limit on a loaded machine.
template <class T>
T runLong(CloudMac& mac, Task<T> task) {
    return runUntilDone(mac.executor, std::move(task), std::chrono::milliseconds(120'000));
}

// As CloudMac::open, with the long limit.
void openOf(CloudMac& mac, const std::string& name) {
    PouchEnvironment env = mac.environment();
    env.cloud = mac.transport;
    env.macName = [name] { return name; };
    mac.pouch = Pouch::create(env);
    runLong(mac, mac.pouch->start());
}

void syncOf(CloudMac& mac) {
    runLong(mac, mac.pouch->syncNow());
    mac.executor.drain();
}

// The item's value, or none when it does not open.
std::optional<std::string> valueOf(CloudMac& mac, const std::string& id) {
    std::string text;
    try {
        runLong(mac, mac.pouch->withValue(id, "test", HistoryLine::What::copied, [&](const SecretBytes& v) {
            text = v.withBytes([](auto b) { return std::string(b.begin(), b.end()); });
        }));
    } catch (...) {
        return std::nullopt;
    }
    return text;
}

void send(int fd, Event e) {
    if (::write(fd, &e, sizeof e) != static_cast<ssize_t>(sizeof e)) ::_exit(4);
}

// A fork copies only the calling thread: the parent forks once the
// transports' helper threads are gone, and the worker pools' ended threads
// are joined (their count joins them), so the child holds none it would
// join. (Forked children leave with _exit, without the parent's destructors
// or tests.)
void waitUntilSingleThreaded() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const bool poolsEmpty = WorkerPool::shared().threads() == 0 && WorkerPool::waits().threads() == 0;
        std::size_t threads = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
            (void)entry;
            ++threads;
        }
        if (poolsEmpty && threads == 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "helper threads still run; a fork would copy their locks";
}

// What the working children reported done: per item, the last round of its
// title and of its value on A, and the last round B fetched whole.
struct Acknowledged {
    std::map<int, int> titleOnA;
    std::map<int, int> valueOnA;
    int onB = 0;
};

// The child that works until it is killed: rounds from `firstRound` on.
[[noreturn]] void workRounds(int fd, const fs::path& cloud, const MacParts& pa, const MacParts& pb,
                             const std::vector<std::string>& ids, int firstRound) {
    try {
        auto a = macOn(cloud, pa);
        auto b = macOn(cloud, pb);
        openOf(*a, pa.name);
        openOf(*b, pb.name);
        for (int round = firstRound;; ++round) {
            for (int k = 0; k < kItems; ++k) {
                const std::string& id = ids[static_cast<std::size_t>(k)];
                if (changesValue(round, k)) {
                    runLong(*a, a->pouch->replaceValue(id, SecretBytes(std::string_view(valueFor(round, k)))));
                    send(fd, {Event::valueSet, k, round});
                }
                ItemPatch patch;
                patch.title = titleFor(round, k);
                runLong(*a, a->pouch->update(id, patch));
                send(fd, {Event::titleSet, k, round});
            }
            send(fd, {Event::sendStarts, 0, round});
            syncOf(*a);
            const bool sent = a->pouch->localState().outboxSaves.empty();
            send(fd, {Event::fetchStarts, 0, round});
            syncOf(*b);
            if (sent && b->pouch->syncStatus() == SyncState::Status::upToDate)
                send(fd, {Event::fetched, 0, round});
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the working child stopped: %s\n", e.what());
        send(fd, {Event::failed, 0, 0});
    } catch (...) {
        send(fd, {Event::failed, 0, 0});
    }
    ::_exit(3);
}

// The child that opens both folders after a kill, checks them against what
// was acknowledged, syncs both and checks that they agree. Writes one line
// per fault to `fd`.
[[noreturn]] void checkAfterKill(int fd, const fs::path& cloud, const MacParts& pa, const MacParts& pb,
                                 const std::vector<std::string>& ids, const Acknowledged& acked) {
    const auto say = [fd](const std::string& line) {
        const std::string text = line + "\n";
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(4);
    };
    const auto titles = [&](CloudMac& mac) {
        std::map<std::string, std::string> out;
        for (const auto& h : mac.pouch->items()) out[h.id] = h.title;
        return out;
    };
    // The values opened: those A changed, and a few it never changed.
    std::vector<int> opened{0, 1, 2, 3};
    for (const auto& [k, round] : acked.valueOnA) opened.push_back(k);
    try {
        auto a = macOn(cloud, pa);
        auto b = macOn(cloud, pb);
        openOf(*a, pa.name);
        openOf(*b, pb.name);
        for (auto* mac : {a.get(), b.get()}) {
            const bool isA = mac == a.get();
            const std::string who = isA ? "A" : "B";
            const auto held = titles(*mac);
            for (int k = 0; k < kItems; ++k) {
                const std::string item = who + ": item " + std::to_string(k);
                const auto title = held.find(ids[static_cast<std::size_t>(k)]);
                if (title == held.end()) {
                    say(item + " is gone");
                    continue;
                }
                const auto titleAcked = acked.titleOnA.find(k);
                const int wanted = isA ? (titleAcked == acked.titleOnA.end() ? 0 : titleAcked->second) : acked.onB;
                if (roundOfTitle(title->second) < wanted)
                    say(item + "'s title went back from round " + std::to_string(wanted) + " to " +
                        std::to_string(roundOfTitle(title->second)));
            }
            for (int k : opened) {
                const std::string item = who + ": item " + std::to_string(k);
                const auto value = valueOf(*mac, ids[static_cast<std::size_t>(k)]);
                if (!value) {
                    say(item + " does not open");
                    continue;
                }
                const auto valueAcked = acked.valueOnA.find(k);
                if (isA && valueAcked != acked.valueOnA.end() && roundOf(*value) < valueAcked->second)
                    say(item + "'s value went back from round " + std::to_string(valueAcked->second) + " to " +
                        std::to_string(roundOf(*value)));
            }
        }
        syncOf(*a);
        syncOf(*b);
        if (titles(*a) != titles(*b)) say("the Macs hold other titles after a sync");
        for (int k : opened) {
            const auto onA = valueOf(*a, ids[static_cast<std::size_t>(k)]);
            const auto onB = valueOf(*b, ids[static_cast<std::size_t>(k)]);
            if (!onA || !onB || *onA != *onB) say("item " + std::to_string(k) + "'s value differs after a sync");
        }
    } catch (const std::exception& e) {
        say(std::string("the check stopped: ") + e.what());
    } catch (...) {
        say("the check stopped");
    }
    ::_exit(0);
}

int killedRounds() {
    if (const char* text = std::getenv("MORVANE_KILLED_ROUNDS")) {
        const int n = std::atoi(text);
        if (n > 0) return n;
    }
    return 4;
}

TEST(KilledSyncRound, AKillAtAnyPointOfARoundLosesNothingAcknowledged) {
    EngineRig scratch;
    const fs::path cloud = scratch.root / "cloud";
    fs::create_directories(cloud);
    std::vector<std::string> ids;
    MacParts pa, pb;
    {
        CloudMac a(cloud, "Mac A");
        CloudMac b(cloud, "Mac B");
        b.synced = a.synced;  // one account: the root key travels
        b.keychain = std::make_shared<MemoryKeychain>(b.synced);
        pa = partsOf(a, "Mac A", scratch.root / "A" / "Pouch");
        pb = partsOf(b, "Mac B", scratch.root / "B" / "Pouch");
        a.folder = pa.folder;
        b.folder = pb.folder;
        openOf(a, pa.name);
        runLong(a, a.pouch->createPouch());
        std::vector<Draft> drafts;
        for (int k = 0; k < kItems; ++k)
            drafts.push_back(draftOf(ItemKind::key, "Item " + std::to_string(k), valueFor(0, k)));
        for (const auto& h : runLong(a, a.pouch->tuckIn(std::move(drafts))).heads) ids.push_back(h.id);
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(kItems));
        syncOf(a);
        openOf(b, pb.name);
        runLong(b, b.pouch->createPouch());  // joins
        syncOf(b);
        syncOf(a);
        syncOf(b);
        ASSERT_EQ(b.pouch->items().size(), static_cast<std::size_t>(kItems));
        a.pouch->stop();
        b.pouch->stop();
    }
    waitUntilSingleThreaded();
    if (HasFatalFailure()) return;

    Acknowledged acked;
    int nextRound = 1;
    const unsigned seed = morvane::testsupport::testSeed("KilledSyncRound");
    SCOPED_TRACE(morvane::testsupport::seedTrace(seed));
    std::mt19937 rng(seed);
    // Where the kill lands: among A's new values, in A's send, in B's fetch.
    enum class Aim { values, send, fetch };
    std::map<Aim, double> phaseSeconds{{Aim::values, 0.5}, {Aim::send, 0.3}, {Aim::fetch, 0.3}};
    const int kills = killedRounds();
    for (int i = 0; i < kills; ++i) {
        const Aim aim = static_cast<Aim>(i % 3);
        SCOPED_TRACE("kill " + std::to_string(i) + " aimed at " +
                     (aim == Aim::values ? "the new values" : aim == Aim::send ? "A's send" : "B's fetch"));
        int pipeFds[2];
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        const int firstRound = nextRound;
        const pid_t worker = ::fork();
        ASSERT_GE(worker, 0);
        if (worker == 0) {
            ::close(pipeFds[0]);
            workRounds(pipeFds[1], cloud, pa, pb, ids, firstRound);
        }
        ::close(pipeFds[1]);

        // Reads the child's reports until the kill's moment.
        using Clock = std::chrono::steady_clock;
        std::optional<Clock::time_point> killAt;
        std::map<int, Clock::time_point> started;  // event kind -> when last seen
        bool failed = false;
        const auto give = Clock::now() + std::chrono::seconds(600);
        const auto take = [&](const Event& e) {
            const auto now = Clock::now();
            switch (e.kind) {
                case Event::valueSet: acked.valueOnA[e.item] = e.round; break;
                case Event::titleSet:
                    acked.titleOnA[e.item] = e.round;
                    if (e.item == 0) started[Event::titleSet] = now;
                    break;
                case Event::sendStarts:
                    phaseSeconds[Aim::values] =
                        std::chrono::duration<double>(now - started[Event::titleSet]).count();
                    started[Event::sendStarts] = now;
                    break;
                case Event::fetchStarts:
                    phaseSeconds[Aim::send] = std::chrono::duration<double>(now - started[Event::sendStarts]).count();
                    started[Event::fetchStarts] = now;
                    break;
                case Event::fetched:
                    phaseSeconds[Aim::fetch] = std::chrono::duration<double>(now - started[Event::fetchStarts]).count();
                    acked.onB = e.round;
                    break;
                case Event::failed: failed = true; break;
            }
            nextRound = std::max(nextRound, e.round + 1);
            if (killAt) return;
            // Aim in the second round the child works, once the first gave the phases' lengths.
            if (e.round <= firstRound) return;
            const int aimedKind = aim == Aim::values ? Event::titleSet
                                  : aim == Aim::send ? Event::sendStarts
                                                     : Event::fetchStarts;
            if (e.kind != aimedKind || (aim == Aim::values && e.item != 0)) return;
            std::uniform_real_distribution<double> within(0, phaseSeconds[aim]);
            killAt = now + std::chrono::microseconds(static_cast<std::int64_t>(within(rng) * 1e6));
        };
        while (!failed && Clock::now() < give) {
            const auto now = Clock::now();
            if (killAt && now >= *killAt) break;
            int waitMs = 100;
            if (killAt) waitMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*killAt - now).count());
            pollfd p{pipeFds[0], POLLIN, 0};
            if (::poll(&p, 1, std::max(waitMs, 0)) <= 0) continue;
            Event e;
            const ssize_t n = ::read(pipeFds[0], &e, sizeof e);
            if (n != static_cast<ssize_t>(sizeof e)) {
                failed = true;
                break;
            }
            take(e);
        }
        ::kill(worker, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(worker, &status, 0), worker);
        // Reports written before the kill are acknowledged too.
        for (Event e; ::read(pipeFds[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e);) take(e);
        ::close(pipeFds[0]);
        ASSERT_FALSE(failed) << "the working child failed before the kill";
        ASSERT_TRUE(killAt) << "the working child never reached its second round";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the working child stopped by itself, status " << status;

        int checkFds[2];
        ASSERT_EQ(::pipe2(checkFds, O_CLOEXEC), 0);
        const pid_t checker = ::fork();
        ASSERT_GE(checker, 0);
        if (checker == 0) {
            ::close(checkFds[0]);
            checkAfterKill(checkFds[1], cloud, pa, pb, ids, acked);
        }
        ::close(checkFds[1]);
        std::string faults;
        char buffer[4096];
        for (ssize_t n; (n = ::read(checkFds[0], buffer, sizeof buffer)) > 0;) faults.append(buffer, buffer + n);
        ::close(checkFds[0]);
        ASSERT_EQ(::waitpid(checker, &status, 0), checker);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the checking child ended with " << status;
        EXPECT_EQ(faults, "");
        if (!faults.empty()) break;
    }
    RecordProperty("kills", kills);
    RecordProperty("rounds", nextRound - 1);
}

}  // namespace
}  // namespace morvane::enginetest
