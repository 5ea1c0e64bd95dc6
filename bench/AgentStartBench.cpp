// The agent's start-up beside the floor for any Qt tray agent here (a
// program that shows a tray icon and answers on a Unix socket, nothing
// else: bench/TrayFloor.cpp): the time from starting each process to its
// socket answering `hello`, to its tray icon docked in the tray, and its
// resident memory once idle. Each round starts the agent on fresh folders
// (its first start: this machine's keys and state are made and written to
// the keyring), then again on the folders that start left (the start at
// every login after), then the floor, so all see the same machine; the
// medians and their ratios are printed. Then the keyring is grown with
// items of another group until its file holds KEYRING_KIB KiB (default 260;
// 0 leaves this out), and as many first starts on it are timed, each beside
// the floor: a service that rewrites its whole file for every item it adds
// makes a first start slower as the keyring grows.
//
//   [KEYRING_KIB=260] bench_agent_start [runs (10)] [agent program] [floor program]
//   bench_agent_start --against <agent B> [pairs (20)] [agent A]
//
// The second form sets two builds of the agent side by side (what a
// start-time measure gains: the build with it as A, one without as B).
//
// Needs what the agent needs: a display and a session bus with a Secret
// Service (tests/with-session.sh gives a private set). The bench starts
// trayer as the tray when the display has none and trayer is installed;
// without a tray only the time to hello is measured. Each round gets fresh
// folders and its own socket; no pouch is made, so no password hashing is
// timed. The bench is an unsigned client: only a development build of the
// agent (-DMORVANE_DEV_BUILD=ON, run with MORVANE_DEV=1) answers its
// `hello`; a release agent refuses it, which the bench reports. Build in
// Release for meaningful figures.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PouchCore/Ports/PouchEntitlements.h"
#include "PouchCore/Ports/SystemKeychain.h"
#include "bench/AgentProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvane::bench::connectTo;
using morvane::bench::residentKiB;

struct Run {
    double helloMs = 0;
    std::optional<double> dockedMs;
    long idleKiB = 0;
    bool answeredHello = false;
};

// The tray: trayer's panel window, which holds the docked icons' windows.
class Tray {
public:
    Tray() : display_(XOpenDisplay(nullptr)) {
        // A window that goes while it is looked at is no error here.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Tray() {
        if (trayer_ > 0) {
            ::kill(trayer_, SIGTERM);
            ::waitpid(trayer_, nullptr, 0);
        }
        if (display_) XCloseDisplay(display_);
    }
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Finds the panel, starting trayer when there is none; false without one.
    bool find() {
        if (!display_) return false;
        if ((panel_ = lookUp())) return true;
        std::vector<std::string> args = {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                         "--height", "24", "--SetDockType", "true", "--transparent", "false"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        const int failed = posix_spawnp(&trayer_, argv[0], &quiet, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&quiet);
        if (failed) {
            trayer_ = 0;
            return false;
        }
        for (int i = 0; i < 100 && !panel_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            panel_ = lookUp();
        }
        return panel_ != 0;
    }
    // How many windows the panel holds: trayer keeps some of its own even
    // with no icon, and each docked icon adds its own.
    unsigned windows() { return windowsUnder(panel_); }

private:
    unsigned windowsUnder(Window window) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return 0;
        unsigned all = count;
        for (unsigned i = 0; i < count; ++i) all += windowsUnder(children[i]);
        if (children) XFree(children);
        return all;
    }
    Window lookUp() {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return 0;
        for (unsigned i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            if (XFetchName(display_, children[i], &name) && name) {
                if (std::strcmp(name, "panel") == 0) found = children[i];
                XFree(name);
            }
        }
        if (children) XFree(children);
        return found;
    }

    Display* display_;
    Window panel_ = 0;
    pid_t trayer_ = 0;
};

// The first answer the process sends back (events skipped), or none within
// the deadline.
std::optional<std::string> hello(int fd, Clock::time_point deadline) {
    const std::string line = "{\"v\":1,\"id\":1,\"op\":\"hello\",\"args\":{}}\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return std::nullopt;
    std::string buffer;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buffer.find('\n')) != std::string::npos) {
            std::string answer = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            if (answer.find("\"event\":") == std::string::npos) return answer;
        }
    }
    return std::nullopt;
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One start of the program with its folders under `dir`, stopped once
// measured; the folders stay for the next start.
std::optional<Run> runOnce(const std::string& program, Tray* tray, const std::filesystem::path& dir) {
    const std::string socket = (dir / "run" / "agent.sock").string();
    const unsigned windowsBefore = tray ? tray->windows() : 0;

    const auto start = Clock::now();
    const pid_t pid = morvane::bench::spawnAgent(program, dir, socket);
    if (pid < 0) return std::nullopt;
    const auto deadline = start + std::chrono::seconds(20);
    // The tray is watched on a thread of its own (the only one that speaks
    // to the X server) while this one waits for the answer.
    std::optional<double> dockedMs;
    std::atomic<bool> stop{false};
    std::thread watch;
    if (tray) {
        watch = std::thread([&] {
            while (!stop && Clock::now() < deadline) {
                if (tray->windows() > windowsBefore) {
                    dockedMs = msSince(start);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    std::optional<Run> run;
    while (Clock::now() < deadline) {
        const int fd = connectTo(socket);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            continue;
        }
        const auto answer = hello(fd, deadline);
        const double ms = msSince(start);
        ::close(fd);
        if (!answer) break;
        run = Run{};
        run->helloMs = ms;
        run->answeredHello = answer->find("\"ok\":true") != std::string::npos;
        break;
    }
    stop = !run;  // no answer: no icon is waited for either
    if (watch.joinable()) watch.join();
    if (run) run->dockedMs = dockedMs;
    if (run) {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // settle: the engine's start, the first timers
        run->idleKiB = residentKiB(pid);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    // The icon leaves the tray before the next run counts.
    for (int i = 0; tray && i < 200 && tray->windows() > windowsBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return run;
}

// Fresh folders for one round, removed with it.
class Folders {
public:
    Folders() {
        char tmpl[] = "/tmp/morvane-bench-XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    }
    ~Folders() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;
    bool made() const { return !dir_.empty(); }
    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Series {
    std::vector<double> hello, docked, mib;
    bool refused = false;
    void add(const Run& r) {
        hello.push_back(r.helloMs);
        if (r.dockedMs) docked.push_back(*r.dockedMs);
        mib.push_back(static_cast<double>(r.idleKiB) / 1024.0);
        refused = refused || !r.answeredHello;
    }
};

// The middle half of a series: its first and third quartile.
std::pair<double, double> middleHalf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return {0, 0};
    const auto at = [&](double q) {
        const double pos = q * static_cast<double>(v.size() - 1);
        const auto lo = static_cast<std::size_t>(pos);
        const std::size_t hi = std::min(lo + 1, v.size() - 1);
        return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
    };
    return {at(0.25), at(0.75)};
}

// Two builds of the agent side by side: `pairs` rounds, each a first start
// on fresh folders and the next start on them, of A and of B, the order
// turned every round. Prints each side's median with its middle half, and
// what B costs more than A pair by pair: the median difference and the
// middle half of the differences. A difference inside the sides' own
// spread is no gain.
int compareAgents(const std::string& a, const std::string& b, int pairs, Tray* tray) {
    struct Side {
        Series first, again;
    } sa, sb;
    for (int i = 0; i < pairs; ++i) {
        Folders fa, fb;
        if (!fa.made() || !fb.made()) return 1;
        std::optional<Run> a1, a2, b1, b2;
        const auto runA = [&] {
            a1 = runOnce(a, tray, fa.path());
            if (a1) a2 = runOnce(a, tray, fa.path());
        };
        const auto runB = [&] {
            b1 = runOnce(b, tray, fb.path());
            if (b1) b2 = runOnce(b, tray, fb.path());
        };
        if (i % 2 == 0) { runA(); runB(); } else { runB(); runA(); }
        if (!a1 || !a2 || !b1 || !b2) {
            std::fprintf(stderr, "bench_agent_start: pair %d: a start did not answer\n", i + 1);
            return 1;
        }
        sa.first.add(*a1); sa.again.add(*a2);
        sb.first.add(*b1); sb.again.add(*b2);
        std::printf("pair %2d: A first %6.1f ms, next %6.1f ms, %5.1f MiB | B first %6.1f ms, next %6.1f ms, "
                    "%5.1f MiB\n", i + 1, a1->helloMs, a2->helloMs, static_cast<double>(a2->idleKiB) / 1024.0,
                    b1->helloMs, b2->helloMs, static_cast<double>(b2->idleKiB) / 1024.0);
    }
    const auto line = [&](const char* what, const std::vector<double>& va, const std::vector<double>& vb,
                          const char* unit) {
        if (va.size() != vb.size() || va.empty()) return;
        std::vector<double> diff;
        for (std::size_t i = 0; i < va.size(); ++i) diff.push_back(vb[i] - va[i]);
        const auto ma = middleHalf(va), mb = middleHalf(vb), md = middleHalf(diff);
        std::printf("%-28s A %7.1f %s (%.1f-%.1f), B %7.1f %s (%.1f-%.1f), B-A %+6.1f %s (middle half %+.1f to "
                    "%+.1f)\n", what, median(va), unit, ma.first, ma.second, median(vb), unit, mb.first, mb.second,
                    median(diff), unit, md.first, md.second);
    };
    std::printf("A: %s\nB: %s\n%d alternated pairs, medians (middle half):\n", a.c_str(), b.c_str(), pairs);
    line("first start, to hello:", sa.first.hello, sb.first.hello, "ms");
    line("first start, to tray icon:", sa.first.docked, sb.first.docked, "ms");
    line("next start, to hello:", sa.again.hello, sb.again.hello, "ms");
    line("next start, to tray icon:", sa.again.docked, sb.again.docked, "ms");
    line("idle resident memory:", sa.again.mib, sb.again.mib, "MiB");
    return 0;
}

// The largest keyring file of the session's keyring daemon, in bytes (its
// files are under $XDG_DATA_HOME/keyrings); 0 when there is none.
std::uintmax_t keyringBytes() {
    const char* data = std::getenv("XDG_DATA_HOME");
    const std::filesystem::path dir =
        data != nullptr ? std::filesystem::path(data) / "keyrings"
                        : std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "/") / ".local/share/keyrings";
    std::uintmax_t largest = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.path().extension() == ".keyring") largest = std::max(largest, entry.file_size(ec));
    return largest;
}

// Adds items of a group of the bench's own to the keyring until its file
// holds `kib` KiB; answers the file's size then, or none when it does not
// grow (no file, or the service refused).
std::optional<std::uintmax_t> growKeyring(std::uintmax_t kib) {
    char tmpl[] = "/tmp/morvane-bench-filler-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return std::nullopt;
    // The bench's items are of a group of its own, which this process is
    // entitled to while it grows the keyring.
    const morvane::PouchEntitlements::Override entitled(
        {{morvane::PouchEntitlements::keychainGroupsKey, std::vector<std::string>{"bench.filler"}}});
    morvane::SystemKeychain filler("bench.filler", [] { return morvane::Language::en; }, tmpl);
    std::uintmax_t size = keyringBytes();
    for (int i = 0; size < kib * 1024; ++i) {
        const std::uintmax_t before = size;
        for (int j = 0; j < 20; ++j) {
            const std::string account = "filler-" + std::to_string(i * 20 + j);
            filler.write(morvane::KeychainItem{"bench", account, false, std::nullopt}, morvane::SecretBytes(std::string(96, 'f')));
        }
        // The daemon may rewrite its file a moment after the calls answered.
        for (int wait = 0; wait < 100 && (size = keyringBytes()) <= before; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (size <= before) return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return size;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--against") == 0) {
        if (argc < 3) {
            std::fprintf(stderr, "usage: bench_agent_start --against <agent B> [pairs (20)] [agent A]\n");
            return 2;
        }
        const int pairs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
#if defined(MORVANE_AGENT_PROGRAM)
        const std::string a = argc > 4 ? argv[4] : MORVANE_AGENT_PROGRAM;
#else
        if (argc < 5) return 2;
        const std::string a = argv[4];
#endif
        Tray trayHost;
        Tray* tray = trayHost.find() ? &trayHost : nullptr;
        if (!tray) std::printf("note: no tray (trayer missing?): only the time to hello is measured\n");
        return compareAgents(a, argv[2], pairs, tray);
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
#if defined(MORVANE_AGENT_PROGRAM) && defined(MORVANE_FLOOR_PROGRAM)
    const std::string agent = argc > 2 ? argv[2] : MORVANE_AGENT_PROGRAM;
    const std::string floor = argc > 3 ? argv[3] : MORVANE_FLOOR_PROGRAM;
#else
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_agent_start runs <agent program> <floor program>\n");
        return 2;
    }
    const std::string agent = argv[2];
    const std::string floor = argv[3];
#endif
    Tray trayHost;
    Tray* tray = trayHost.find() ? &trayHost : nullptr;
    if (!tray) std::printf("note: no tray (trayer missing?): only the time to hello is measured\n");

    Series first, again, f;
    for (int i = 0; i < runs; ++i) {
        Folders agentFolders, floorFolders;
        if (!agentFolders.made() || !floorFolders.made()) {
            std::fprintf(stderr, "bench_agent_start: no folder could be made under /tmp\n");
            return 1;
        }
        const auto ar = runOnce(agent, tray, agentFolders.path());
        const auto ar2 = ar ? runOnce(agent, tray, agentFolders.path()) : std::nullopt;
        const auto fr = runOnce(floor, tray, floorFolders.path());
        if (!ar || !ar2 || !fr) {
            std::fprintf(stderr, "bench_agent_start: run %d: the %s did not answer (display, bus and Secret "
                                 "Service present?)\n", i + 1, ar && ar2 ? "floor" : "agent");
            return 1;
        }
        first.add(*ar);
        again.add(*ar2);
        f.add(*fr);
        const auto docked = [](const Run& r) { return r.dockedMs ? *r.dockedMs : 0.0; };
        std::printf("run %2d: agent first hello %6.1f ms, docked %6.1f ms | again hello %6.1f ms, docked %6.1f ms, "
                    "%5.1f MiB | floor hello %6.1f ms, docked %6.1f ms, %5.1f MiB\n",
                    i + 1, ar->helloMs, docked(*ar), ar2->helloMs, docked(*ar2),
                    static_cast<double>(ar2->idleKiB) / 1024.0, fr->helloMs, docked(*fr),
                    static_cast<double>(fr->idleKiB) / 1024.0);
    }
    const double fh = median(f.hello);
    const auto compare = [&](const char* what, const Series& a) {
        const double ah = median(a.hello);
        std::printf("median of %d, %s, start to hello:     agent %6.1f ms, floor %6.1f ms, %.2f x the floor (aim: at "
                    "most 1.3)\n", runs, what, ah, fh, ah / fh);
        if (!a.docked.empty() && !f.docked.empty()) {
            const double ad = median(a.docked), fd = median(f.docked);
            std::printf("median of %d, %s, start to tray icon: agent %6.1f ms, floor %6.1f ms, %.2f x the floor (aim: "
                        "at most 1.3)\n", runs, what, ad, fd, ad / fd);
        }
    };
    compare("first start", first);
    compare("next start ", again);
    std::printf("idle resident memory, median:      agent %6.1f MiB, floor %6.1f MiB, %.2f x the floor (aim: at most "
                "1.5)\n", median(again.mib), median(f.mib), median(again.mib) / median(f.mib));

    const char* kibText = std::getenv("KEYRING_KIB");
    const long kib = kibText != nullptr ? std::atol(kibText) : 260;
    if (kib > 0) {
        std::optional<std::uintmax_t> grown;
        std::string why = "the file did not grow";
        try {
            grown = growKeyring(static_cast<std::uintmax_t>(kib));
        } catch (const std::exception& e) {
            why = e.what();
        }
        if (!grown) {
            std::printf("note: the keyring file could not be grown to %ld KiB (%s); no first start on it\n", kib,
                        why.c_str());
        } else {
            Series bigFirst, bigFloor;
            for (int i = 0; i < runs; ++i) {
                Folders agentFolders, floorFolders;
                const auto ar = runOnce(agent, tray, agentFolders.path());
                const auto fr = runOnce(floor, tray, floorFolders.path());
                if (!ar || !fr) {
                    std::fprintf(stderr, "bench_agent_start: a start on the grown keyring did not answer\n");
                    return 1;
                }
                bigFirst.add(*ar);
                bigFloor.add(*fr);
            }
            std::printf("keyring file at the first of these starts: %.0f KiB\n", static_cast<double>(*grown) / 1024);
            const double ah = median(bigFirst.hello), bh = median(bigFloor.hello);
            std::printf("median of %d, first start on that keyring, start to hello: agent %6.1f ms, floor %6.1f ms, "
                        "%.2f x the floor\n", runs, ah, bh, ah / bh);
        }
    }
    if (first.refused || again.refused)
        std::printf("note: the agent refused this unsigned client (a release build); the time is to its refusal "
                    "line\n");
    return 0;
}
