#pragma once
// The agent's Unix-domain socket server: the window app and the updater
// reach the agent through it.
//
// Peers are accepted as they come, up to a cap of descriptors (a peer
// waiting for its check costs a descriptor, not a thread). Each is checked
// once (PeerVerifier) on a checker thread of the server's own, in an order
// taken from cheap facts looked up as it is accepted: programs admitted
// before first, then the others by the bytes their program has to be read,
// fewest first. A few checks run at once; one more starts only for a peer
// that goes ahead of one being checked, and programs are read in turns
// (HashingTurns), so a stranger costs a thread only while it is read.
// Checker threads end after a short idleness and are joined when the server
// stops. A peer is either refused with the fixed "authFailed" line
// (then writing is shut down and its input drained briefly, so that it
// reads the line and the end of the stream) or served on its channel,
// `window` or `updater`. Only bytes the checked process itself sent are
// served (the kernel names the sender of every read), and each request only
// while that process still runs the program it was checked with and no
// foreign code (PeerCheck::foreignCodeOf, looked at on a checker thread
// before the request is handed on: the connection waits for it, the others
// don't); anything else closes the connection. Bytes a verified peer sent
// before its check looked at its program may come from other code the same
// process ran before (exec keeps the pid): of those only a first greeting
// is answered
// (`hello` on the window channel, `job` on the updater's) and anything more
// closes the connection, so a client says its greeting and waits for the
// answer before it asks for anything else. Why a client was refused, or a
// served one closed for foreign code, goes to the log (RefusalLog): the
// client itself learns nothing of it.
//
// The byte stream is cut into lines (at most Wire::maxLine bytes without the
// line feed; empty lines are ignored; a carriage return is an ordinary
// byte); every complete line is handed to the main executor as its own piece
// of work, and whatever answer comes back is written on the same connection
// followed by a line feed. When a connection closes, its lines not yet begun
// are dropped and those running are cancelled. Events are broadcast to
// window connections only. A connection with maxInFlight lines unanswered,
// or outboxHighWater bytes unwritten, is not read until it drains, so that
// one client cannot flood the main thread or the memory.
//
// All socket work runs on one I/O thread of the server's own (epoll, every
// socket non-blocking; at most 64 KiB read per readiness event; at most
// 4 MiB waiting unwritten per connection). Every descriptor is close-on-exec.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "PouchCore/Ports/PouchLog.h"
#include "PouchUI/Core/PeerCheck/CodeIdentity.h"
#include "PouchUI/Core/PeerCheck/PeerVerifier.h"
#include "model/Async/Cancellation.h"
#include "model/Async/Executor.h"
#include "model/Wire.h"

namespace morvane {

// Where the server's lines go: the window and updater dispatchers plug in
// behind this.
class WireLines {
public:
    virtual ~WireLines() = default;
    // Runs on the main executor, once per complete line (without its line
    // feed) of a connection of `channel`. Calls `answer` exactly once, now or
    // later, from any thread, with the answer line without its line feed; an
    // answer whose connection or server is gone is dropped. `gone` is
    // cancelled when the connection closes (the same for all its lines):
    // work still running for it should stop, and above all nothing it asked
    // the owner should count any more. Must not throw.
    virtual void handle(PeerChannel channel, std::string line, std::function<void(std::string)> answer,
                        std::shared_ptr<Cancellation> gone) = 0;
};

class WireServer {
public:
    // The most that may wait unwritten on one connection, counting the line
    // about to be queued and its line feed.
    static constexpr std::size_t maxOutbox = 4194304;
    // The most read from one connection per readiness event.
    static constexpr std::size_t readChunk = 65536;
    // Reading from a connection stops while this many of its lines wait for
    // an answer, or this much waits unwritten, and resumes once below.
    static constexpr std::size_t maxInFlight = 8;
    static constexpr std::size_t outboxHighWater = 262144;
    // The longest socket path, in UTF-8 bytes.
    static constexpr std::size_t maxPathBytes = 103;
    // Connections the kernel queues before the server takes them; it takes
    // them as they come, so this only covers a burst.
    static constexpr int backlog = 256;
    // Checks that run at once, and how many of those may be of programs
    // not admitted before; the rest are kept for admitted programs and the
    // look before a verified peer's request.
    static constexpr std::size_t maxCheckers = 8;
    static constexpr std::size_t maxStrangerCheckers = 6;
    // How long a checker thread with nothing to do stays.
    static constexpr std::chrono::milliseconds checkerIdleTime{2000};

    // What the server reads the time from for its waits (accepting again
    // after running out of descriptors, draining refused peers); the
    // steady clock unless a test sets one.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // What looks at a verified peer's mappings before each of its requests
    // (runs on a checker thread): PeerCheck::foreignCodeOf unless a test
    // sets one. PeerCheck::noResources is no verdict: it looks again.
    using CodeWalk = std::function<std::optional<std::string>(std::int32_t pid, const ProgramFile& program,
                                                              PeerCheck::MappingMemo& memo)>;
    // What a checker thread runs with a peer's process id (0 when it can't
    // be had) before it reads anything of the peer: nothing unless a test
    // sets one, to hold checks until the scene it means to run is set.
    using CheckGate = std::function<void(std::int32_t pid)>;

    class StartError : public std::exception {
    public:
        enum class Kind {
            pathTooLong,     // `length`: the path's byte count
            notASocket,      // `path`: something else is there, left alone
            alreadyServing,  // `path`: another server answers there
            system,          // `call` ("socket", "bind", "listen", ...) and `error`
            folder,          // `path` and `error`: the folder could not be made
            unsafeFolder,    // `path`: an existing folder not owned by the user
                             // or writable by group or others
        };

        static StartError pathTooLong(std::size_t length);
        static StartError notASocket(std::string path);
        static StartError alreadyServing(std::string path);
        static StartError system(std::string call, int error);
        static StartError folder(std::string path, int error);
        static StartError unsafeFolder(std::string path);

        Kind kind;
        std::size_t length = 0;
        std::string path;
        std::string call;
        int error = 0;

        const char* what() const noexcept override { return text_.c_str(); }
        friend bool operator==(const StartError& a, const StartError& b) {
            return a.kind == b.kind && a.length == b.length && a.path == b.path && a.call == b.call &&
                   a.error == b.error;
        }

    private:
        StartError(Kind k, std::string text) : kind(k), text_(std::move(text)) {}
        std::string text_;
    };

    // Nothing is created until start(). `main` must outlive the server's
    // work on it (the agent's main executor does).
    WireServer(std::string path, PeerPolicy policy, PeerRequirements requirements, CodeIdentity identity,
               std::shared_ptr<WireLines> lines, Executor& main);
    // Stops the server.
    ~WireServer();
    WireServer(const WireServer&) = delete;
    WireServer& operator=(const WireServer&) = delete;

    // Before start() only. The log says why a client was turned away
    // (RefusalLog): the agent's log (PouchLog::agent) unless set.
    void setLog(PouchLogSink log);
    void setClock(Clock clock);
    void setCodeWalk(CodeWalk walk);
    void setCheckGate(CheckGate gate);

    // Creates the socket and begins serving; throws StartError. Called once.
    void start();
    // Closes every connection and the listening socket and removes the
    // socket file this server made; returns when that is done. Not from the
    // server's own thread. A second call does nothing.
    void stop();
    // Queues the event's line on every open window connection. Any thread.
    void broadcast(const WireEvent& event);

    // Open window connections / open updater connections; any thread.
    std::size_t connectionCount() const;
    std::size_t updaterConnectionCount() const;
    // How often accepting, a check or a look at a peer's mappings paused
    // because the process or the system ran out of descriptors or memory.
    std::size_t acceptBackoffCount() const;
    // Peers accepted whose check has not ended yet; checker threads alive.
    std::size_t checkingCount() const;
    std::size_t checkerThreadCount() const;

    const std::string& path() const { return path_; }

    // The line a refused peer gets, without its line feed.
    static std::string refusalLine();
    // Whether the line is the channel's greeting: a request whose "op" is
    // "hello" (window) or "job" (updater).
    static bool isGreeting(PeerChannel channel, std::string_view line);

    struct Core;

private:
    std::string path_;
    std::shared_ptr<Core> core_;
    std::thread thread_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace morvane
