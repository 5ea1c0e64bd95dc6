#include "PouchUI/Core/Socket/SocketServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <exception>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "PouchUI/Core/PeerCheck/HashingTurns.h"
#include "PouchUI/Core/Socket/RefusalLog.h"
#include "PouchUI/Core/Shell/AgentEnvironment.h"
#include "model/PouchError.h"
#include "model/ThreadName.h"
#include "model/UpdaterLink.h"

namespace morvane {

namespace {

constexpr std::uint64_t kListenId = 0;
constexpr std::uint64_t kWakeId = 1;
constexpr int kFirstBackoffMs = 50;
constexpr int kMaxBackoffMs = 1000;
// A peer waiting for its check holds a descriptor: accepting waits while
// this many wait (fewer when the descriptor limit is low: a quarter of it).
constexpr std::size_t kMaxWaiting = 1024;
constexpr std::size_t kMinWaiting = 32;
// Refused peers being drained hold a descriptor too; past this many a
// refused peer's connection is closed at once.
constexpr std::size_t kMaxDraining = 64;
// How long, and how much, a refused peer's unread input is read and dropped
// after its refusal line, so that it gets the line and the end of the stream
// rather than a reset.
constexpr auto kDrainTime = std::chrono::milliseconds(500);
constexpr std::size_t kDrainBytes = 1u << 20;
// Checks that fail for want of descriptors are tried again this often.
constexpr int kCheckTries = 8;
// This many programs are read at once, the one with the fewest bytes left
// first (HashingTurns); as many checks run at once whatever their order.
constexpr std::size_t kHashingTurns = 3;
// How many programs admitted lately are remembered.
constexpr std::size_t kKnownPrograms = 16;
// When no checker thread could be made and none is left, making one is
// tried again this often.
constexpr auto kCheckerRetry = std::chrono::milliseconds(50);

static_assert(kHashingTurns <= WireServer::maxStrangerCheckers &&
              WireServer::maxStrangerCheckers < WireServer::maxCheckers);

sockaddr_un addressOf(const std::string& path, socklen_t& length) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return addr;
}

// Whether a server answers at the path: a connection succeeds, or the
// listener is there but its queue is full.
bool probe(const std::string& path) {
    if (path.size() > WireServer::maxPathBytes) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    socklen_t length = 0;
    const sockaddr_un addr = addressOf(path, length);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length);
    const bool serving = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return serving;
}

// The socket's folder: made (0700) with its missing parents when it is not
// there; an existing one must be a folder of this user that neither group
// nor others can write. Only folders made here get their mode set.
void prepareFolder(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw WireServer::StartError::folder(folder, ENOTDIR);
        if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            throw WireServer::StartError::unsafeFolder(folder);
        return;
    }
    if (errno != ENOENT) throw WireServer::StartError::folder(folder, errno);
    for (std::size_t i = 1; i <= folder.size(); ++i) {
        if (i != folder.size() && folder[i] != '/') continue;
        const std::string prefix = folder.substr(0, i);
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            if (::chmod(prefix.c_str(), 0700) != 0) throw WireServer::StartError::folder(prefix, errno);
        } else if (errno != EEXIST) {
            throw WireServer::StartError::folder(prefix, errno);
        }
    }
}

}  // namespace

// MARK: StartError

WireServer::StartError WireServer::StartError::pathTooLong(std::size_t length) {
    StartError e(Kind::pathTooLong, "the socket path has " + std::to_string(length) + " bytes; at most " +
                                         std::to_string(maxPathBytes) + " fit");
    e.length = length;
    return e;
}
WireServer::StartError WireServer::StartError::notASocket(std::string path) {
    StartError e(Kind::notASocket, "something that is not a socket is at " + path);
    e.path = std::move(path);
    return e;
}
WireServer::StartError WireServer::StartError::alreadyServing(std::string path) {
    StartError e(Kind::alreadyServing, "another server answers at " + path);
    e.path = std::move(path);
    return e;
}
WireServer::StartError WireServer::StartError::system(std::string call, int error) {
    StartError e(Kind::system, call + " failed: " + std::strerror(error));
    e.call = std::move(call);
    e.error = error;
    return e;
}
WireServer::StartError WireServer::StartError::folder(std::string path, int error) {
    StartError e(Kind::folder, "the socket's folder " + path + " can't be made: " + std::strerror(error));
    e.path = std::move(path);
    e.error = error;
    return e;
}
WireServer::StartError WireServer::StartError::unsafeFolder(std::string path) {
    StartError e(Kind::unsafeFolder,
                 "the socket's folder " + path + " is not this user's own or others can write to it");
    e.path = std::move(path);
    return e;
}

// MARK: Core

struct WireServer::Core : std::enable_shared_from_this<WireServer::Core> {
    struct Connection {
        std::uint64_t id = 0;
        int fd = -1;
        PeerChannel channel = PeerChannel::window;
        // The verified process: only bytes it sent are served, and only
        // while it still runs the program it was checked with.
        std::int32_t pid = 0;
        std::optional<ProgramFile> program;
        // Its program was verified (not admitted by the development
        // allowance): each request also comes only while the process runs
        // no code but its program and system libraries, as at its check.
        bool verified = false;
        PeerCheck::MappingMemo mappings;
        // A look at its mappings is under way on a checker thread: nothing
        // more is read or handed on until its verdict is back. Offsets
        // count the bytes the connection ever received: `consumed` were
        // taken off the front of the inbox, and lines that end at or before
        // `coveredUpTo` came before the last look that passed began.
        bool walking = false;
        std::uint64_t consumed = 0;
        std::uint64_t coveredUpTo = 0;
        std::uint64_t walkFrom = 0;
        // Bytes at the front of the inbox that were sent before the check
        // looked at the program: the same process may have run other code
        // then. They may hold the channel's greeting and nothing more.
        std::size_t unverified = 0;
        std::string inbox;
        // Bytes of the inbox already known to hold no line feed.
        std::size_t scanned = 0;
        std::string outbox;
        std::size_t outHead = 0;
        // Lines handed to the main executor and not yet answered.
        std::size_t inFlight = 0;
        // Cancelled when the connection closes.
        std::shared_ptr<Cancellation> gone;
        std::uint32_t interest = 0;
        bool closed = false;
        // Refused: the refusal line was written and writing shut down; what
        // the peer still sends is read and dropped until `drainUntil`.
        bool draining = false;
        std::size_t drained = 0;
        std::chrono::steady_clock::time_point drainUntil;
    };
    using Task = std::function<void(Core&)>;

    Core(PeerPolicy policy, PeerRequirements requirements, CodeIdentity identity, std::shared_ptr<WireLines> lines,
         Executor& main)
        : policy(std::move(policy)),
          requirements(std::move(requirements)),
          identity(std::move(identity)),
          lines(std::move(lines)),
          main(main) {}

    ~Core() {
        if (epfd >= 0) ::close(epfd);
        if (wakefd >= 0) ::close(wakefd);
        if (listenfd >= 0) ::close(listenfd);
    }

    const PeerPolicy policy;
    const PeerRequirements requirements;
    const CodeIdentity identity;
    const std::shared_ptr<WireLines> lines;
    Executor& main;

    int epfd = -1;
    int wakefd = -1;
    int listenfd = -1;

    // Work handed to the I/O thread from other threads.
    std::mutex postMutex;
    std::vector<Task> posted;
    bool stopRequested = false;  // under postMutex
    std::atomic<bool> stopped{false};

    // Peer checks, and the looks at a verified peer's mappings before its
    // requests, run on checker threads, so that hashing a large program or
    // walking a long map never holds up the socket. Jobs wait in order:
    // looks first, then checks of programs admitted lately, then the others
    // by the bytes their program has to be read, then by when they came.
    struct JobKey {
        int tier = 0;  // kLook, kAdmitted or kStranger
        std::uint64_t bytes = 0;
        std::uint64_t order = 0;
        friend auto operator<=>(const JobKey&, const JobKey&) = default;
    };
    static constexpr int kLook = 0;
    static constexpr int kAdmitted = 1;
    static constexpr int kStranger = 2;
    struct Job {
        std::uint64_t id = 0;  // the connection's
        // A check: the peer's socket (the I/O thread owns it).
        int fd = -1;
        // A look: the verified process, its program and what earlier looks
        // found (handed back with the verdict).
        std::int32_t pid = 0;
        ProgramFile program;
        PeerCheck::MappingMemo memo;
    };
    struct Checker {
        std::thread thread;
        bool done = false;  // under checkMutex: its function has returned, or is about to
    };
    std::mutex checkMutex;
    std::condition_variable checkWake;
    // Under checkMutex.
    std::map<JobKey, Job> jobs;
    std::multiset<JobKey> running;
    std::size_t runningStrangers = 0;
    std::list<Checker> checkers;
    std::size_t liveCheckers = 0;
    std::size_t idleCheckers = 0;
    // Made and not yet looking for a job: it takes the first that may start.
    std::size_t startingCheckers = 0;
    std::deque<ProgramFile> admittedPrograms;
    bool checkStop = false;
    std::uint64_t nextOrder = 0;
    // No checker could be made and none is left: the I/O thread tries again.
    std::atomic<bool> checkerStalled{false};
    HashingTurns hashing{kHashingTurns};
    WireServer::CodeWalk walk = [](std::int32_t pid, const ProgramFile& program, PeerCheck::MappingMemo& memo) {
        return PeerCheck::foreignCodeOf(pid, program, memo);
    };
    WireServer::Clock clock = [] { return std::chrono::steady_clock::now(); };
    WireServer::CheckGate gate;
    // Why clients were turned away (checker threads).
    std::unique_ptr<RefusalLog> refusals = std::make_unique<RefusalLog>(&PouchLog::agent);

    // I/O thread only.
    std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;
    std::unordered_map<std::uint64_t, int> checking;
    std::size_t drainingCount = 0;
    // Peers that may wait for a check at once (set at start).
    std::size_t maxWaiting = kMaxWaiting;
    std::uint64_t nextId = 2;
    bool acceptPaused = false;
    bool acceptFull = false;
    int backoffMs = 0;
    std::chrono::steady_clock::time_point resumeAt;
    std::vector<char> readBuffer = std::vector<char>(readChunk);
    // Lines served since memory was last handed back to the system.
    std::size_t linesSinceTrim = 0;

    std::atomic<std::size_t> live{0};
    std::atomic<std::size_t> liveUpdaters{0};
    std::atomic<std::size_t> backoffs{0};
    std::atomic<std::size_t> waitingChecks{0};
    std::atomic<std::size_t> checkerThreads{0};

    // Any thread: runs `task` on the I/O thread; dropped once stopped.
    void post(Task task) {
        bool wake = false;
        {
            std::lock_guard lock(postMutex);
            if (stopRequested) return;
            wake = posted.empty();
            posted.push_back(std::move(task));
        }
        if (wake) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(wakefd, &one, sizeof one);
        }
    }

    void requestStop() {
        {
            std::lock_guard lock(postMutex);
            stopRequested = true;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wakefd, &one, sizeof one);
    }

    // Ends the checker threads and joins them; no job starts after.
    void stopChecker() {
        std::list<Checker> threads;
        {
            std::lock_guard lock(checkMutex);
            checkStop = true;
            // No thread is made once stopping.
            threads.swap(checkers);
        }
        checkWake.notify_all();
        hashing.stop();
        for (auto& checker : threads) {
            if (checker.thread.joinable()) checker.thread.join();
        }
    }

    // Under checkMutex: whether the first job waiting may start now. As
    // many checks as programs are read at once run whatever their order;
    // one more starts only when it goes ahead of one running (a look, an
    // admitted program, or a program with fewer bytes to read), and of the
    // threads some are kept from programs not admitted before.
    bool mayStart() const {
        if (jobs.empty()) return false;
        const JobKey& first = jobs.begin()->first;
        if (first.tier == kStranger && runningStrangers >= WireServer::maxStrangerCheckers) return false;
        if (running.size() < kHashingTurns) return true;
        return running.size() < WireServer::maxCheckers && first < *running.rbegin();
    }

    // Under checkMutex, with a job just queued or one just ended: wakes an
    // idle thread for it, or makes one.
    void startJobs() {
        if (checkStop || !mayStart()) return;
        // A thread that is there takes it (and, having taken it, looks
        // whether another may start too).
        if (idleCheckers > 0 || startingCheckers > 0) {
            checkWake.notify_one();
            return;
        }
        // A thread per job that may start now, at most one per job running.
        if (liveCheckers >= WireServer::maxCheckers) return;
        try {
            checkers.emplace_back();
            const auto self = std::prev(checkers.end());
            try {
                self->thread = std::thread([this, self] {
                    nameThisThread("mv-peer-check");
                    runChecker(self);
                });
            } catch (...) {
                checkers.erase(self);
                throw;
            }
            ++liveCheckers;
            ++startingCheckers;
            checkerThreads.store(liveCheckers);
            checkerStalled.store(false);
        } catch (const std::exception&) {
            // No thread, or no room to keep one: the threads there are do,
            // and with none the I/O thread tries again shortly.
            if (liveCheckers == 0) checkerStalled.store(true);
        }
    }

    // Any thread: queues a job and starts it when it may.
    void queueJob(JobKey key, Job job) {
        {
            std::lock_guard lock(checkMutex);
            if (checkStop) return;
            key.order = nextOrder++;
            jobs.emplace(key, std::move(job));
            startJobs();
        }
    }

    // I/O thread: joins the checker threads that have ended; once none is
    // left the memory the checks took goes back to the system.
    void reapCheckers() {
        std::list<Checker> ended;
        bool none = false;
        {
            std::lock_guard lock(checkMutex);
            for (auto it = checkers.begin(); it != checkers.end();) {
                const auto next = std::next(it);
                if (it->done) ended.splice(ended.end(), checkers, it);
                it = next;
            }
            none = liveCheckers == 0 && jobs.empty();
        }
        for (auto& checker : ended) {
            if (checker.thread.joinable()) checker.thread.join();
        }
        if (!ended.empty() && none) ::malloc_trim(0);
    }

    // Whether the peer of `fd` runs a program admitted lately; under checkMutex.
    bool admittedLately(const ProgramFile& program) const {
        return std::find(admittedPrograms.begin(), admittedPrograms.end(), program) != admittedPrograms.end();
    }

    void rememberAdmitted(const ProgramFile& program) {
        std::lock_guard lock(checkMutex);
        const auto known = std::find(admittedPrograms.begin(), admittedPrograms.end(), program);
        if (known != admittedPrograms.end()) admittedPrograms.erase(known);
        if (admittedPrograms.size() >= kKnownPrograms) admittedPrograms.pop_front();
        admittedPrograms.push_back(program);
    }

    // MARK: checker threads

    void runChecker(std::list<Checker>::iterator self) {
        bool starting = true;
        for (;;) {
            JobKey key;
            Job job;
            {
                std::unique_lock lock(checkMutex);
                if (starting) {
                    --startingCheckers;
                    starting = false;
                }
                ++idleCheckers;
                const bool woken =
                    checkWake.wait_for(lock, WireServer::checkerIdleTime, [&] { return checkStop || mayStart(); });
                --idleCheckers;
                if (checkStop || !woken) {
                    // Idle long enough, or stopping: the thread ends and
                    // the I/O thread joins it.
                    self->done = true;
                    --liveCheckers;
                    checkerThreads.store(liveCheckers);
                    if (!checkStop) {
                        lock.unlock();
                        post([](Core& core) { core.reapCheckers(); });
                    }
                    return;
                }
                auto first = jobs.begin();
                key = first->first;
                job = std::move(first->second);
                jobs.erase(first);
                running.insert(key);
                if (key.tier == kStranger) ++runningStrangers;
                // Another may start as well.
                startJobs();
            }
            if (key.tier == kLook) {
                look(std::move(job));
            } else {
                check(job);
            }
            {
                // A job that waited for this one to end may start: this
                // thread takes it as it goes round.
                std::lock_guard lock(checkMutex);
                running.erase(running.find(key));
                if (key.tier == kStranger) --runningStrangers;
            }
        }
    }

    // Looks at a verified peer's mappings; the verdict goes back to its
    // connection. Out of descriptors or memory is no verdict: it waits as a
    // check does and looks again, and closes the connection only once every
    // try ran out.
    void look(Job job) {
        std::optional<std::string> foreign;
        int delayMs = 0;
        for (int attempt = 0; attempt < kCheckTries; ++attempt) {
            try {
                foreign = walk(job.pid, job.program, job.memo);
            } catch (const std::bad_alloc&) {
                foreign = std::string(PeerCheck::noResources);
            } catch (const std::exception&) {
                foreign = std::string("the peer's code can't be looked up");
            }
            if (foreign != PeerCheck::noResources) break;
            backoffs.fetch_add(1);
            delayMs = delayMs == 0 ? kFirstBackoffMs : std::min(delayMs * 2, kMaxBackoffMs);
            std::unique_lock lock(checkMutex);
            // Stopping: the connection goes with the server.
            if (checkWake.wait_for(lock, std::chrono::milliseconds(delayMs), [&] { return checkStop; })) return;
        }
        if (foreign) refusals->noteProcess(RefusalLog::What::closed, *foreign, job.pid, job.program);
        post([id = job.id, foreign = std::move(foreign), memo = std::move(job.memo)](Core& core) mutable {
            core.walked(id, foreign, std::move(memo));
        });
    }

    void check(const Job& job) {
        if (gate) {
            ucred cred{};
            socklen_t length = sizeof cred;
            const bool known = ::getsockopt(job.fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0;
            gate(known ? static_cast<std::int32_t>(cred.pid) : 0);
        }
        PeerFacts facts;
        int delayMs = 0;
        for (int attempt = 0; attempt < kCheckTries; ++attempt) {
            HashingTurns::Reader reader(hashing);
            facts = PeerCheck::facts(job.fd, requirements, identity,
                                     [&reader](std::uint64_t left) { reader.before(left); });
            if (!facts.outOfResources) break;
            // Not a verdict on the peer: wait as accepting does, then
            // look again.
            backoffs.fetch_add(1);
            delayMs = delayMs == 0 ? kFirstBackoffMs : std::min(delayMs * 2, kMaxBackoffMs);
            std::unique_lock lock(checkMutex);
            if (checkWake.wait_for(lock, std::chrono::milliseconds(delayMs), [&] { return checkStop; })) return;
        }
        {
            // Stopping cut its reading short: no verdict to give.
            std::lock_guard lock(checkMutex);
            if (checkStop) return;
        }
        std::optional<PeerDecision> decision;
        std::size_t sentBefore = 0;
        if (!facts.outOfResources) {
            decision = policy.decide(facts);
            sentBefore = sentBeforeNow(job.fd);
            if (decision->kind() == PeerDecision::Kind::allow && facts.program) rememberAdmitted(*facts.program);
            if (decision->kind() == PeerDecision::Kind::deny)
                refusals->noteProcess(RefusalLog::What::refused, decision->reason(), facts.pid, facts.program);
        } else {
            // Closed without a verdict.
            refusals->noteProcess(RefusalLog::What::refused, PeerCheck::noResources, facts.pid, facts.program);
        }
        post([id = job.id, facts = std::move(facts), decision, sentBefore](Core& core) {
            core.checked(id, facts, decision, sentBefore);
        });
    }

    // What the peer has sent and the server not yet read. Measured after
    // the check looked at the program, it holds every byte the process sent
    // while it ran anything else (a program it replaced by the checked one
    // keeps the pid and the socket). Unknown counts as all of it.
    static std::size_t sentBeforeNow(int fd) {
        int queued = 0;
        if (::ioctl(fd, SIOCINQ, &queued) != 0 || queued < 0) return SIZE_MAX;
        return static_cast<std::size_t>(queued);
    }

    // MARK: the I/O thread

    void run() {
        std::vector<epoll_event> events(64);
        for (;;) {
            int timeout = -1;
            const auto now = clock();
            auto until = [&](std::chrono::steady_clock::time_point at) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1;
                const int ms = static_cast<int>(std::max<std::int64_t>(0, left));
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            };
            if (acceptPaused) until(resumeAt);
            if (checkerStalled.load()) {
                timeout = timeout < 0 ? static_cast<int>(kCheckerRetry.count())
                                      : std::min(timeout, static_cast<int>(kCheckerRetry.count()));
            }
            if (drainingCount > 0) {
                for (auto& [id, conn] : connections) {
                    if (conn->draining) until(conn->drainUntil);
                }
            }
            const int n = ::epoll_wait(epfd, events.data(), static_cast<int>(events.size()), timeout);
            if (n < 0 && errno != EINTR) break;
            for (int i = 0; i < n; ++i) {
                const std::uint64_t id = events[i].data.u64;
                const std::uint32_t what = events[i].events;
                if (id == kWakeId) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] const auto r = ::read(wakefd, &count, sizeof count);
                } else if (id == kListenId) {
                    acceptAll();
                } else {
                    const auto it = connections.find(id);
                    if (it == connections.end()) continue;
                    const auto conn = it->second;
                    if (conn->draining) {
                        drain(*conn);
                        continue;
                    }
                    // A peer that hung up while its connection was not being
                    // read is gone: nothing more can reach it.
                    if ((what & (EPOLLHUP | EPOLLERR)) != 0 && paused(*conn)) {
                        close(*conn);
                        continue;
                    }
                    if ((what & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) readable(*conn);
                    if (!conn->closed && (what & EPOLLOUT) != 0) flush(*conn);
                }
            }
            if (drainingCount > 0) endDrains();
            if (checkerStalled.load()) {
                std::lock_guard lock(checkMutex);
                startJobs();
            }
            if (acceptPaused && clock() >= resumeAt) {
                acceptPaused = false;
                listen(true);
                acceptAll();
            }
            std::vector<Task> work;
            bool stopping = false;
            {
                std::lock_guard lock(postMutex);
                work.swap(posted);
                stopping = stopRequested;
            }
            for (auto& task : work) task(*this);
            if (stopping) break;
            trimWhenIdle();
        }
        // Closing everything, on this thread.
        std::vector<std::shared_ptr<Connection>> all;
        all.reserve(connections.size());
        for (auto& [id, conn] : connections) all.push_back(conn);
        for (auto& conn : all) close(*conn);
        connections.clear();
        for (auto& [id, fd] : checking) ::close(fd);
        checking.clear();
        if (listenfd >= 0) {
            ::epoll_ctl(epfd, EPOLL_CTL_DEL, listenfd, nullptr);
            ::close(listenfd);
            listenfd = -1;
        }
        stopped = true;
    }

    // After a burst, once nothing is waiting for an answer, the memory it
    // took goes back to the system.
    void trimWhenIdle() {
        if (linesSinceTrim < 1000) return;
        for (auto& [id, conn] : connections) {
            if (conn->inFlight > 0) return;
        }
        linesSinceTrim = 0;
        ::malloc_trim(0);
    }

    void listen(bool on) {
        epoll_event ev{};
        ev.events = on ? EPOLLIN : 0u;
        ev.data.u64 = kListenId;
        ::epoll_ctl(epfd, EPOLL_CTL_MOD, listenfd, &ev);
    }

    void pauseAccepting() {
        backoffs.fetch_add(1);
        backoffMs = backoffMs == 0 ? kFirstBackoffMs : std::min(backoffMs * 2, kMaxBackoffMs);
        acceptPaused = true;
        resumeAt = clock() + std::chrono::milliseconds(backoffMs);
        listen(false);
    }

    // Accepting waits while too many peers wait for their check.
    void updateAcceptFull() {
        waitingChecks.store(checking.size());
        const bool full = checking.size() >= maxWaiting;
        if (full == acceptFull) return;
        acceptFull = full;
        if (!acceptPaused) listen(!full);
        if (!full && !acceptPaused) acceptAll();
    }

    void acceptAll() {
        while (!acceptPaused && !acceptFull) {
            const int fd = ::accept4(listenfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                // Out of descriptors or memory (or anything unexpected): the
                // pending connection stays queued, so wait before trying again
                // rather than spin on a listener that stays readable.
                pauseAccepting();
                return;
            }
            backoffMs = 0;
            // Every read names the process that sent its bytes (already so
            // from the listener; asked again in case it was not taken over).
            const int on = 1;
            if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
                ::close(fd);
                continue;
            }
            const std::uint64_t id = nextId++;
            checking.emplace(id, fd);
            Job job;
            job.id = id;
            job.fd = fd;
            queueJob(orderOf(fd), std::move(job));
            updateAcceptFull();
        }
    }

    // Where a peer's check goes in line, from facts that cost no reading:
    // a program admitted lately first (its digest is known), then the
    // others by their program's size (none read for a program too large
    // to check, or one that can't be looked up).
    JobKey orderOf(int fd) {
        JobKey key;
        key.tier = kStranger;
        ucred cred{};
        socklen_t length = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid < 1) return key;
        char procExe[64];
        std::snprintf(procExe, sizeof procExe, "/proc/%d/exe", static_cast<int>(cred.pid));
        struct stat st {};
        if (::stat(procExe, &st) != 0) return key;
        const ProgramFile program{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        {
            std::lock_guard lock(checkMutex);
            if (admittedLately(program)) {
                key.tier = kAdmitted;
                return key;
            }
        }
        const auto size = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
        key.bytes = size > CodeIdentity::maxProgramBytes ? 0 : size;
        return key;
    }

    // A peer's check ended; `decision` is none when it could not be made.
    void checked(std::uint64_t id, const PeerFacts& facts, const std::optional<PeerDecision>& decision,
                 std::size_t sentBefore) {
        const auto it = checking.find(id);
        if (it == checking.end()) return;
        const int fd = it->second;
        checking.erase(it);
        if (!decision) {
            // Still out of descriptors: no verdict to give.
            ::close(fd);
        } else if (decision->kind() == PeerDecision::Kind::deny) {
            refuse(id, fd);
        } else {
            // The development allowance admits any program of the user: no
            // program was verified, so nothing sent earlier is held back.
            const bool verified = decision->kind() == PeerDecision::Kind::allow;
            admit(id, fd, *decision->channel(), facts, verified, verified ? sentBefore : 0);
        }
        updateAcceptFull();
    }

    void refuse(std::uint64_t id, int fd) {
        const std::string line = refusalLine() + "\n";
        [[maybe_unused]] const auto n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // Closing with unread input would reset the connection and could
        // cost the peer the refusal line: end the stream, then read and
        // drop what the peer still sends for a little while.
        ::shutdown(fd, SHUT_WR);
        if (drainingCount >= kMaxDraining) {
            ::close(fd);
            return;
        }
        auto conn = std::make_shared<Connection>();
        conn->id = id;
        conn->fd = fd;
        conn->draining = true;
        conn->drainUntil = clock() + kDrainTime;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = id;
        if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            return;
        }
        conn->interest = EPOLLIN;
        connections.emplace(id, conn);
        ++drainingCount;
        drain(*conn);
    }

    void drain(Connection& conn) {
        for (;;) {
            const ssize_t n = ::recv(conn.fd, readBuffer.data(), readBuffer.size(), MSG_DONTWAIT);
            if (n > 0) {
                conn.drained += static_cast<std::size_t>(n);
                if (conn.drained < kDrainBytes) continue;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            close(conn);
            return;
        }
    }

    void endDrains() {
        const auto now = clock();
        std::vector<std::shared_ptr<Connection>> over;
        for (auto& [id, conn] : connections) {
            if (conn->draining && now >= conn->drainUntil) over.push_back(conn);
        }
        for (auto& conn : over) close(*conn);
    }

    void admit(std::uint64_t id, int fd, PeerChannel channel, const PeerFacts& facts, bool verified,
               std::size_t unverified) {
        auto conn = std::make_shared<Connection>();
        conn->id = id;
        conn->fd = fd;
        conn->channel = channel;
        conn->pid = facts.pid;
        conn->program = facts.program;
        conn->verified = verified && facts.program.has_value();
        conn->unverified = unverified;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = conn->id;
        if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            return;
        }
        conn->interest = EPOLLIN;
        connections.emplace(conn->id, conn);
        (conn->channel == PeerChannel::updater ? liveUpdaters : live).fetch_add(1);
        // Bytes sent before the check ended are waiting.
        readable(*conn);
    }

    std::size_t unwritten(const Connection& conn) const { return conn.outbox.size() - conn.outHead; }

    // Reading stops while the connection has enough in flight or unwritten.
    bool saturated(const Connection& conn) const {
        return conn.inFlight >= maxInFlight || unwritten(conn) >= outboxHighWater;
    }
    // ... or while its mappings are being looked at.
    bool paused(const Connection& conn) const { return conn.walking || saturated(conn); }

    void readable(Connection& conn) {
        if (conn.closed || paused(conn)) return;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{readBuffer.data(), readBuffer.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(conn.fd, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            close(conn);
            return;
        }
        if (n == 0) {
            close(conn);
            return;
        }
        // The kernel never joins bytes of different senders in one read:
        // bytes from any process but the verified one end the connection
        // (a child that kept the socket, or a program it started).
        const ucred* sender = nullptr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred)))
                sender = reinterpret_cast<const ucred*>(CMSG_DATA(c));
        }
        if (sender == nullptr || sender->pid != conn.pid || (msg.msg_flags & MSG_CTRUNC) != 0) {
            close(conn);
            return;
        }
        conn.inbox.append(readBuffer.data(), static_cast<std::size_t>(n));
        pump(conn);
    }

    // Hands on the complete lines of the inbox while the connection may
    // take more, and watches for what it can do next.
    void pump(Connection& conn) {
        std::size_t start = 0;
        while (!conn.closed && !paused(conn)) {
            const auto nl = conn.inbox.find('\n', std::max(start, conn.scanned));
            if (nl == std::string::npos) {
                conn.scanned = conn.inbox.size();
                if (conn.inbox.size() - start > Wire::maxLine) {
                    close(conn);
                    return;
                }
                break;
            }
            const std::size_t length = nl - start;
            if (length > Wire::maxLine) {
                close(conn);
                return;
            }
            if (length > 0) {
                // Begun before the check: served only when it is the
                // greeting, which asks for nothing, and all that came
                // before the check but empty lines; the peer asks once it
                // has the answer.
                if (start < conn.unverified) {
                    std::size_t after = nl + 1;
                    while (after < conn.unverified && after < conn.inbox.size() && conn.inbox[after] == '\n') ++after;
                    if (after < conn.unverified ||
                        !WireServer::isGreeting(conn.channel, std::string_view(conn.inbox).substr(start, length))) {
                        close(conn);
                        return;
                    }
                }
                // Each request comes from the program that was checked,
                // still running nothing else: its mappings are looked at
                // on a checker thread after the request came, and the
                // request waits for the verdict (one look covers every
                // line that came before it began).
                if (conn.program && PeerCheck::programOf(conn.pid) != conn.program) {
                    close(conn);
                    return;
                }
                if (conn.verified && conn.consumed + nl >= conn.coveredUpTo) {
                    lookAt(conn);
                    break;
                }
                hand(conn, conn.inbox.substr(start, length));
            }
            start = nl + 1;
        }
        if (conn.closed) return;
        conn.unverified = conn.unverified > start ? conn.unverified - start : 0;
        conn.consumed += start;
        conn.inbox.erase(0, start);
        conn.scanned = conn.scanned >= start ? conn.scanned - start : 0;
        if (conn.inbox.empty() && conn.inbox.capacity() > readChunk) std::string().swap(conn.inbox);
        updateInterest(conn);
    }

    // Asks a checker thread to look at the verified peer's mappings; the
    // connection is neither read nor pumped until the verdict is back.
    void lookAt(Connection& conn) {
        conn.walking = true;
        conn.walkFrom = conn.consumed + conn.inbox.size();
        Job job;
        job.id = conn.id;
        job.pid = conn.pid;
        job.program = *conn.program;
        job.memo = std::move(conn.mappings);
        conn.mappings = {};
        JobKey key;
        key.tier = kLook;
        queueJob(key, std::move(job));
    }

    // A look ended: foreign code closes the connection, else the lines it
    // covers are handed on.
    void walked(std::uint64_t id, const std::optional<std::string>& foreign, PeerCheck::MappingMemo memo) {
        const auto it = connections.find(id);
        if (it == connections.end()) return;
        const auto conn = it->second;
        if (conn->closed || !conn->walking) return;
        conn->walking = false;
        conn->mappings = std::move(memo);
        if (foreign) {
            close(*conn);
            return;
        }
        conn->coveredUpTo = conn->walkFrom;
        pump(*conn);
    }

    // One line to the main executor; its answer back to this connection.
    void hand(Connection& conn, std::string line) {
        ++conn.inFlight;
        ++linesSinceTrim;
        std::weak_ptr<Core> weakCore = weak_from_this();
        std::weak_ptr<Connection> weakConn = connections.at(conn.id);
        const PeerChannel channel = conn.channel;
        if (!conn.gone) conn.gone = Cancellation::make(main);
        main.post([weakCore, weakConn, channel, gone = conn.gone, line = std::move(line)]() mutable {
            std::shared_ptr<WireLines> handler;
            {
                const auto core = weakCore.lock();
                if (!core || core->stopped) return;
                handler = core->lines;
            }
            // Nobody waits for this one any more.
            if (gone->cancelled()) return;
            handler->handle(
                channel, std::move(line),
                [weakCore, weakConn](std::string answer) {
                    const auto core = weakCore.lock();
                    if (!core) return;
                    core->post([weakConn, answer = std::move(answer)](Core& self) {
                        if (const auto c = weakConn.lock()) self.answered(*c, answer);
                    });
                },
                gone);
        });
    }

    void answered(Connection& conn, const std::string& line) {
        if (conn.closed) return;
        if (conn.inFlight > 0) --conn.inFlight;
        send(conn, line);
        if (!conn.closed) pump(conn);
    }

    void send(Connection& conn, const std::string& line) {
        if (conn.closed) return;
        if (unwritten(conn) + line.size() + 1 > maxOutbox) {
            close(conn);
            return;
        }
        conn.outbox += line;
        conn.outbox += '\n';
        flush(conn);
    }

    void flush(Connection& conn) {
        const bool wasSaturated = saturated(conn);
        while (!conn.closed && conn.outHead < conn.outbox.size()) {
            const ssize_t n = ::send(conn.fd, conn.outbox.data() + conn.outHead, conn.outbox.size() - conn.outHead,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                conn.outHead += static_cast<std::size_t>(n);
            } else if (n == 0) {
                close(conn);
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            } else {
                close(conn);
            }
        }
        if (conn.closed) return;
        if (conn.outHead == conn.outbox.size()) {
            conn.outbox.clear();
            if (conn.outbox.capacity() > outboxHighWater) std::string().swap(conn.outbox);
            conn.outHead = 0;
        } else if (conn.outHead > outboxHighWater) {
            conn.outbox.erase(0, conn.outHead);
            conn.outHead = 0;
        }
        // Room again: lines that waited are handed on.
        if (wasSaturated && !saturated(conn)) {
            pump(conn);
            return;
        }
        updateInterest(conn);
    }

    void updateInterest(Connection& conn) {
        if (conn.closed) return;
        const std::uint32_t want = (paused(conn) ? 0u : static_cast<std::uint32_t>(EPOLLIN)) |
                                   (unwritten(conn) > 0 ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
        if (want == conn.interest) return;
        epoll_event ev{};
        ev.events = want;
        ev.data.u64 = conn.id;
        if (::epoll_ctl(epfd, EPOLL_CTL_MOD, conn.fd, &ev) != 0) {
            close(conn);
            return;
        }
        conn.interest = want;
    }

    void close(Connection& conn) {
        if (conn.closed) return;
        conn.closed = true;
        // Its requests still running stop, those not begun are dropped, and
        // what it opened for itself (a file dialog) closes.
        if (conn.gone) conn.gone->cancel();
        if (conn.draining) {
            --drainingCount;
        } else {
            (conn.channel == PeerChannel::updater ? liveUpdaters : live).fetch_sub(1);
        }
        ::epoll_ctl(epfd, EPOLL_CTL_DEL, conn.fd, nullptr);
        ::close(conn.fd);
        conn.fd = -1;
        std::string().swap(conn.inbox);
        std::string().swap(conn.outbox);
        conn.outHead = 0;
        conn.scanned = 0;
        // Last: the map may hold the only owner.
        connections.erase(conn.id);
    }
};

// MARK: WireServer

WireServer::WireServer(std::string path, PeerPolicy policy, PeerRequirements requirements, CodeIdentity identity,
                       std::shared_ptr<WireLines> lines, Executor& main)
    : path_(std::move(path)),
      core_(std::make_shared<Core>(std::move(policy), std::move(requirements), std::move(identity), std::move(lines),
                                   main)) {}

WireServer::~WireServer() { stop(); }

std::string WireServer::refusalLine() {
    const WireResponse refusal(0, PouchError(PouchError::Code::authFailed,
                                             LocalizedText{"Only the Morvane app may talk to its tray part.",
                                                           "모르베인 앱만 트레이 프로그램과 연결할 수 있습니다."}));
    return Wire::encode(refusal.toJSON());
}

bool WireServer::isGreeting(PeerChannel channel, std::string_view line) {
    try {
        const JSONValue message = Wire::decode(line);
        const JSONValue* op = message.find("op");
        if (op == nullptr || !op->isString()) return false;
        return op->asString() ==
               (channel == PeerChannel::updater ? toString(UpdaterOp::job) : toString(WireOp::hello));
    } catch (...) {
        return false;
    }
}

void WireServer::start() {
    if (started_) throw std::logic_error("the socket server was already started");
    if (path_.size() > maxPathBytes) throw StartError::pathTooLong(path_.size());
    prepareFolder(folderOf(path_));

    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw StartError::notASocket(path_);
        if (probe(path_)) throw StartError::alreadyServing(path_);
        ::unlink(path_.c_str());
    }

    Core& core = *core_;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw StartError::system("socket", errno);
    // Credentials are asked for on the listener, before any peer can
    // connect: an accepted socket takes the setting over as the kernel hands
    // it out, so every byte it receives names its sender. Asked for only
    // after accepting, bytes that arrived in between would name nobody, and
    // the connection of a well-behaved peer would be closed.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        const int err = errno;
        ::close(fd);
        throw StartError::system("setsockopt", err);
    }
    socklen_t length = 0;
    const sockaddr_un addr = addressOf(path_, length);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
        const int err = errno;
        ::close(fd);
        throw StartError::system("bind", err);
    }
    ::chmod(path_.c_str(), 0600);
    if (::listen(fd, backlog) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(path_.c_str());
        throw StartError::system("listen", err);
    }

    auto fail = [&](const char* call) {
        const int err = errno;
        ::close(fd);
        ::unlink(path_.c_str());
        if (core.epfd >= 0) ::close(core.epfd);
        if (core.wakefd >= 0) ::close(core.wakefd);
        core.epfd = core.wakefd = -1;
        throw StartError::system(call, err);
    };
    core.epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (core.epfd < 0) fail("epoll_create1");
    core.wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core.wakefd < 0) fail("eventfd");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenId;
    if (::epoll_ctl(core.epfd, EPOLL_CTL_ADD, fd, &ev) != 0) fail("epoll_ctl");
    ev.data.u64 = kWakeId;
    if (::epoll_ctl(core.epfd, EPOLL_CTL_ADD, core.wakefd, &ev) != 0) fail("epoll_ctl");
    core.listenfd = fd;

    // The I/O thread takes no signals: termination signals are read on the
    // main loop.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // A quarter of the descriptors this process may open may go to peers
    // waiting for their check.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        core.maxWaiting = std::clamp<std::size_t>(static_cast<std::size_t>(files.rlim_cur / 4), kMinWaiting, kMaxWaiting);
    try {
        // Checker threads are made as peers come, by the server's own
        // threads: they take no signals either.
        thread_ = std::thread([core = core_] {
            nameThisThread("mv-socket");
            core->run();
        });
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        core.stopChecker();
        core.listenfd = -1;
        fail("pthread_create");
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    started_ = true;
}

void WireServer::stop() {
    if (!started_ || stopped_) return;
    if (std::this_thread::get_id() == thread_.get_id())
        throw std::logic_error("the socket server can't be stopped from its own thread");
    stopped_ = true;
    // The checkers first: the I/O thread closes the descriptors they look at.
    core_->stopChecker();
    core_->requestStop();
    thread_.join();
    ::unlink(path_.c_str());
}

void WireServer::broadcast(const WireEvent& event) {
    std::string line;
    try {
        line = Wire::encode(event.toJSON());
    } catch (...) {
        // An event that can't be written goes out as an empty line.
        line.clear();
    }
    core_->post([line = std::move(line)](Core& core) {
        std::vector<std::shared_ptr<Core::Connection>> snapshot;
        snapshot.reserve(core.connections.size());
        for (auto& [id, conn] : core.connections) {
            if (conn->channel == PeerChannel::window) snapshot.push_back(conn);
        }
        for (auto& conn : snapshot) core.send(*conn, line);
    });
}

std::size_t WireServer::connectionCount() const { return core_->live.load(); }
std::size_t WireServer::updaterConnectionCount() const { return core_->liveUpdaters.load(); }
std::size_t WireServer::acceptBackoffCount() const { return core_->backoffs.load(); }
std::size_t WireServer::checkingCount() const { return core_->waitingChecks.load(); }
std::size_t WireServer::checkerThreadCount() const { return core_->checkerThreads.load(); }

void WireServer::setLog(PouchLogSink log) {
    if (started_) throw std::logic_error("the socket server's log is set before it starts");
    core_->refusals = std::make_unique<RefusalLog>(std::move(log));
}

void WireServer::setClock(Clock clock) {
    if (started_) throw std::logic_error("the socket server's clock is set before it starts");
    core_->clock = std::move(clock);
}

void WireServer::setCodeWalk(CodeWalk walk) {
    if (started_) throw std::logic_error("the socket server's code walk is set before it starts");
    core_->walk = std::move(walk);
}

void WireServer::setCheckGate(CheckGate gate) {
    if (started_) throw std::logic_error("the socket server's check gate is set before it starts");
    core_->gate = std::move(gate);
}

}  // namespace morvane
