#pragma once
// The updater's one channel to the agent: a client connection to the
// agent's Unix socket. Before anything is sent the peer must prove it runs
// as this user and, outside development runs, that its program is the
// team-signed agent (its /proc/<pid>/exe hashed against its bundle's signed
// entry, and the bundle meeting the agent's requirement). Then one JSON line
// per request and per reply, matched by id. Every request completes exactly
// once: with its reply, a time-out, or the link's failure.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

#include "feed/P256.h"
#include "model/PouchError.h"
#include "model/UpdaterLink.h"
#include "model/Wire.h"

namespace morvane {

// What the agent at the other end must prove.
struct ServerCheck {
    // The code requirement the agent's bundle must meet.
    std::string requirement;
    // Any process of this user is accepted (development runs only).
    bool allowUnsignedSameUser = false;
    // The team key bundle signatures are checked with; none trusts no bundle.
    std::optional<P256PublicKey> teamKey;
};

class LinkError : public std::exception {
public:
    enum class Kind { cantConnect, notTheAgent, refused, closed, timeout };

    static LinkError cantConnect(int error) { return LinkError(Kind::cantConnect, error, {}, PouchError::Code::internal); }
    static LinkError notTheAgent(std::string reason) {
        return LinkError(Kind::notTheAgent, 0, std::move(reason), PouchError::Code::internal);
    }
    static LinkError refused(PouchError::Code code) { return LinkError(Kind::refused, 0, {}, code); }
    static LinkError closed() { return LinkError(Kind::closed, 0, {}, PouchError::Code::internal); }
    static LinkError timeout() { return LinkError(Kind::timeout, 0, {}, PouchError::Code::internal); }

    Kind kind;
    int error = 0;           // cantConnect: the system error number
    std::string reason;      // notTheAgent: why
    PouchError::Code code;   // refused: the agent's code

    const char* what() const noexcept override;
    friend bool operator==(const LinkError& a, const LinkError& b) {
        return a.kind == b.kind && a.error == b.error && a.reason == b.reason &&
               (a.kind != Kind::refused || a.code == b.code);
    }

private:
    LinkError(Kind k, int e, std::string r, PouchError::Code c) : kind(k), error(e), reason(std::move(r)), code(c) {}
};

// The agent's half of the peer check, on its own for tests: none when the
// process at the other end of `fd` passes, else the reason.
std::optional<std::string> verifyServer(int fd, const ServerCheck& check, pid_t* pid);

class SocketLink {
public:
    static constexpr std::chrono::milliseconds requestTimeout{15000};
    // The longest socket path this system's Unix addresses hold.
    static std::size_t maxPathBytes();

    // Connects and checks the peer; throws LinkError (cantConnect,
    // notTheAgent).
    static std::shared_ptr<SocketLink> connect(const std::string& path, const ServerCheck& check);

    ~SocketLink();
    SocketLink(const SocketLink&) = delete;
    SocketLink& operator=(const SocketLink&) = delete;

    struct NextJob {
        std::optional<std::string> agent;
        std::optional<UpdaterJob> job;
    };
    // Asks for the next job. Throws LinkError or the decoding error of a bad job.
    NextJob nextJob(std::chrono::milliseconds timeout = requestTimeout);
    // Hands a job's result over: true when the agent took it, false when it
    // no longer knew the job. Throws LinkError.
    bool report(const std::string& id, const UpdaterResult& result);

    // Fails every waiting request; `closed` also closes the link for good.
    void failAll(const LinkError& error);
    // Marks the link closed, shuts the socket down, fails what waits.
    void close();

    pid_t serverPid() const { return serverPid_; }

    // One request and its reply; throws LinkError.
    WireResponse request(UpdaterOp op, JSONValue args, std::chrono::milliseconds timeout = requestTimeout);

private:
    SocketLink(int fd, pid_t pid);
    void readLoop();
    void deliver(std::string_view line);
    void expire(std::int64_t id);
    // Removes a waiting entry; the caller then completes it.
    std::optional<std::promise<WireResponse>> take(std::int64_t id);

    int fd_;
    pid_t serverPid_;
    std::mutex lock_;
    std::int64_t nextId_ = 1;
    std::map<std::int64_t, std::promise<WireResponse>> waiting_;
    bool isClosed_ = false;
    bool shutDown_ = false;
    // One line at a time reaches the socket whole.
    std::mutex writeLock_;
    std::thread reader_;
};

}  // namespace morvane
