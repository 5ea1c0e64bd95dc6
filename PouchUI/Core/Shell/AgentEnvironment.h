#pragma once
// Process-level services of the agent: which environment variables are
// development switches (honoured only by development builds), the socket
// path, the single-instance lock beside the socket, the hidden edit menu as
// data, and termination signals read through a signalfd on the main loop.

#include <spawn.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Language.h"
#include "model/Wire.h"

namespace morvane {

class AgentEnvironment {
public:
    // The names of the development switches.
    static constexpr std::array<std::string_view, 5> devSwitches{
        "MORVANE_DEV", "MORVANE_SOCKET", "MORVANE_PREVIEW", "MORVANE_PREVIEW_PASTEBOARD", "MORVANE_WINDOW_APP"};

    // The build's development flag; every caller passes it as `debug`.
#if defined(MORVANE_DEV_BUILD)
    static constexpr bool honoursDevSwitches = true;
#else
    static constexpr bool honoursDevSwitches = false;
#endif

    // With `debug` the map unchanged; without it, every development switch
    // removed and everything else kept.
    static Wire::Environment honoured(const Wire::Environment& environment, bool debug);
    // The socket path of the environment as honoured(environment, debug)
    // leaves it.
    static std::string socketPath(const Wire::Environment& environment, bool debug);
    // The process's environment as a map.
    static Wire::Environment current();
};

// An exclusive lock on a file beside the socket: one agent per user. An
// instance exists only while it holds the lock; destroying it unlocks and
// closes the file (the process ending releases the lock too). The lock file
// is never written to and never deleted.
class SingleInstance {
public:
    // What the agent writes to standard error (then exits with status 0)
    // when another agent holds the lock.
    static constexpr std::string_view leavingLine = "MorvaneAgent: another Morvane agent is running; leaving\n";

    // "agent.lock" in the socket's folder.
    static std::string lockPath(std::string_view socketPath);
    // Takes the lock without waiting. None when the folder, the file, its
    // type (a regular file), its owner (this user) or the lock is not as it
    // must be.
    static std::unique_ptr<SingleInstance> acquire(const std::string& path);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

private:
    SingleInstance(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::string path_;
    int fd_;
};

// The hidden main menu that carries the editing key equivalents to the
// agent's text fields. Plain data; the Qt part turns it into a menu bar.
struct MenuItem;

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

struct MenuItem {
    std::string title;
    // The editing action sent to the focused field; none for a title item.
    std::optional<std::string> action;
    // Lower-case key; empty for none.
    std::string keyEquivalent;
    bool command = false;
    bool shift = false;
    bool separator = false;
    std::shared_ptr<const Menu> submenu;
};

class EditMenu {
public:
    // "Morvane" with an empty "Morvane" submenu, then the Edit submenu:
    // Undo ⌘Z, Redo ⇧⌘Z, separator, Cut ⌘X, Copy ⌘C, Paste ⌘V, Select All ⌘A,
    // titled in the given language.
    static Menu make(Language language);
};

// SIGTERM and SIGINT as events on the main loop. install() blocks the
// signals in the calling thread (call it on the main thread before any other
// thread starts, so every thread inherits the mask) and opens a close-on-exec,
// non-blocking signalfd for them. The main loop watches fd() and calls
// dispatch() when it is readable; no code runs in signal context.
class TerminationSignals {
public:
    // SIGTERM, SIGINT and SIGHUP: each runs the orderly shutdown.
    static const std::vector<int> standard;

    // The handle stays alive for the rest of the process (it is also kept
    // in a process-wide list). Throws std::system_error when the signalfd
    // cannot be made.
    static std::shared_ptr<TerminationSignals> install(const std::vector<int>& signals,
                                                       std::function<void(int)> callback);

    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    int fd() const { return fd_; }
    // Reads every pending signal and calls the callback once for each, on
    // the calling (main) thread; returns how many were read.
    std::size_t dispatch();

    // Spawn attributes for a program the agent starts: every signal at its
    // default disposition and an empty signal mask, so the blocked
    // termination signals and any ignored signal do not leak into it.
    // Returns 0 or an error number from posix_spawnattr_*.
    static int prepareSpawn(posix_spawnattr_t* attributes);

private:
    TerminationSignals(int fd, std::function<void(int)> callback) : fd_(fd), callback_(std::move(callback)) {}
    int fd_;
    std::function<void(int)> callback_;
};

// The folder a path is in: "." for a bare name, "/" for a name at the root.
std::string folderOf(std::string_view path);

// What the agent's process sets about itself before anything else runs.
class ProcessHardening {
public:
    struct Outcome {
        bool coreLimitZero = false;
        bool notDumpable = false;
    };
    // No core file (RLIMIT_CORE 0) and not dumpable (PR_SET_DUMPABLE 0,
    // which also keeps same-user programs from tracing it or reading its
    // memory), so a crash never writes secrets to disk. Not dumpable, a
    // process that is not root may no longer open its own /proc files that
    // only their owner may read (environ among them): what the agent needs
    // of them is taken before (the peer check's own LD_PRELOAD comes from
    // its environment at start). SIGPIPE is ignored:
    // the socket server writes with MSG_NOSIGNAL, but standard error and the
    // desktop libraries write to pipes and sockets without it, and a reader
    // that went away must not end the agent; programs it starts get every
    // signal at its default (TerminationSignals::prepareSpawn).
    static Outcome apply();
};

}  // namespace morvane
