// The link to the agent. The reader thread takes replies off the socket and
// completes the request waiting for each id; a request that sees no reply
// within its time-out removes its own entry and fails with `timeout`.
// Whoever removes an entry from `waiting_` is the only one to complete it,
// and completions run outside the lock. Lines are written whole under one
// write lock, with MSG_NOSIGNAL so a closed agent gives an error, not a
// signal.

#include "MorvaneUpdater/AgentLink.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "MorvaneUpdater/UpdaterSystem.h"
#include "feed/BundleSignature.h"
#include "feed/Feed.h"
#include "model/EnumText.h"

namespace morvane {

const char* LinkError::what() const noexcept {
    switch (kind) {
        case Kind::cantConnect: return "the agent's socket can't be reached";
        case Kind::notTheAgent: return "the process at the socket is not the agent";
        case Kind::refused: return "the agent refused the request";
        case Kind::closed: return "the link to the agent is closed";
        case Kind::timeout: return "the agent didn't answer in time";
    }
    return "link error";
}

namespace {

std::optional<std::string> linkTarget(const std::string& path) {
    std::vector<char> buf(PATH_MAX + 1);
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

std::optional<std::string> verifyServer(int fd, const ServerCheck& check, pid_t* pidOut) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid < 1) return "no peer pid";
    if (cred.uid != ::getuid()) return "another user";
    if (pidOut) *pidOut = cred.pid;
    if (check.allowUnsignedSameUser) return std::nullopt;

    // The program the peer runs, held open so the bytes hashed are the ones
    // it was started from, and its path for the bundle it sits in.
    const std::string exe = "/proc/" + std::to_string(cred.pid) + "/exe";
    const int exeFd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
    const bool refused = exeFd < 0 && (errno == EACCES || errno == EPERM);
    const auto path = linkTarget(exe);
    // The agent makes itself not dumpable, so that no other process of its
    // user can read its memory; the kernel then shows its program to none
    // of them either, and an updater run by a user other than root can't
    // read it. Such a peer is taken on its user alone: the socket lies in
    // the user's own folder, and a program of the same user that posed as
    // the agent could as well start the signed agent with a library of its
    // own loaded into it, which the program's signature never showed. A
    // peer whose program can be read is checked in full.
    const bool hidden = refused && UpdaterSystem::hiddenFromItsUser(cred.pid);
    // The process must still be the peer once its program is held.
    ucred again{};
    socklen_t againLen = sizeof(again);
    const bool same = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &again, &againLen) == 0 && again.pid == cred.pid;
    if (hidden && same) return std::nullopt;
    if (exeFd < 0 || !path || !same) {
        if (exeFd >= 0) ::close(exeFd);
        return "no audit token";
    }
    const auto bundle = BundleIdentity::bundleOfProgram(*path);
    if (!bundle || !check.teamKey) {
        ::close(exeFd);
        return "no code";
    }
    const BundleIdentity identity(*check.teamKey);
    const auto program = identity.program(exeFd, *path);
    ::close(exeFd);
    if (!program.ok) return "not the signed agent";
    const auto bundleCheck = identity.staticCheck(*bundle, check.requirement);
    if (!bundleCheck.ok) {
        if (bundleCheck.reason && bundleCheck.reason->find("requirement doesn't compile") != std::string::npos)
            return "requirement";
        return "not the signed agent";
    }
    return std::nullopt;
}

std::size_t SocketLink::maxPathBytes() { return sizeof(sockaddr_un::sun_path) - 1; }

std::shared_ptr<SocketLink> SocketLink::connect(const std::string& path, const ServerCheck& check) {
    if (path.size() > maxPathBytes()) throw LinkError::cantConnect(ENAMETOOLONG);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw LinkError::cantConnect(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int e = errno;
        ::close(fd);
        throw LinkError::cantConnect(e);
    }
    pid_t pid = 0;
    if (auto reason = verifyServer(fd, check, &pid)) {
        ::close(fd);
        throw LinkError::notTheAgent(std::move(*reason));
    }
    return std::shared_ptr<SocketLink>(new SocketLink(fd, pid));
}

SocketLink::SocketLink(int fd, pid_t pid) : fd_(fd), serverPid_(pid) {
    reader_ = std::thread([this] { readLoop(); });
}

SocketLink::~SocketLink() {
    {
        std::lock_guard g(lock_);
        if (!shutDown_) ::shutdown(fd_, SHUT_RDWR);
        shutDown_ = true;
    }
    if (reader_.joinable()) reader_.join();
    failAll(LinkError::closed());
    ::close(fd_);
}

void SocketLink::readLoop() {
    std::vector<char> chunk(65536);
    std::string pending;
    while (true) {
        const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(chunk.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            deliver(std::string_view(pending).substr(start, nl - start));
        }
        pending.erase(0, start);
        // What is left has no line feed: past one maximal line it can
        // never end a valid reply.
        if (pending.size() > Wire::maxLine) break;
    }
    failAll(LinkError::closed());
}

void SocketLink::deliver(std::string_view line) {
    if (line.size() > Wire::maxLine) return;
    WireResponse reply;
    try {
        reply = WireResponse::fromLine(line);
    } catch (const std::exception&) {
        return;
    }
    if (reply.id == 0 && reply.error && reply.error->code == PouchError::Code::authFailed) {
        failAll(LinkError::refused(PouchError::Code::authFailed));
        return;
    }
    if (auto entry = take(reply.id)) entry->set_value(std::move(reply));
}

std::optional<std::promise<WireResponse>> SocketLink::take(std::int64_t id) {
    std::lock_guard g(lock_);
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return std::nullopt;
    std::promise<WireResponse> p = std::move(it->second);
    waiting_.erase(it);
    return p;
}

void SocketLink::expire(std::int64_t id) {
    if (auto entry = take(id)) entry->set_exception(std::make_exception_ptr(LinkError::timeout()));
}

void SocketLink::failAll(const LinkError& error) {
    std::map<std::int64_t, std::promise<WireResponse>> taken;
    {
        std::lock_guard g(lock_);
        if (error.kind == LinkError::Kind::closed) isClosed_ = true;
        taken.swap(waiting_);
    }
    for (auto& [id, p] : taken) p.set_exception(std::make_exception_ptr(error));
}

void SocketLink::close() {
    bool wasShut;
    {
        std::lock_guard g(lock_);
        isClosed_ = true;
        wasShut = shutDown_;
        shutDown_ = true;
    }
    if (!wasShut) ::shutdown(fd_, SHUT_RDWR);
    failAll(LinkError::closed());
}

WireResponse SocketLink::request(UpdaterOp op, JSONValue args, std::chrono::milliseconds timeout) {
    std::int64_t id;
    std::future<WireResponse> answer;
    {
        std::lock_guard g(lock_);
        if (isClosed_) throw LinkError::closed();
        id = nextId_++;
        std::promise<WireResponse> p;
        answer = p.get_future();
        waiting_.emplace(id, std::move(p));
    }
    std::string bytes;
    try {
        // Set field by field: GCC 12 takes the one-line form's moved-in
        // arguments for a value read before it is set.
        UpdaterRequest request;
        request.id = id;
        request.op = op;
        request.args = std::move(args);
        bytes = request.line();
    } catch (const std::exception&) {
        if (auto entry = take(id)) entry->set_exception(std::make_exception_ptr(LinkError::closed()));
        return answer.get();
    }
    bool written = true;
    {
        std::lock_guard w(writeLock_);
        std::size_t off = 0;
        while (off < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                written = false;
                break;
            }
            off += static_cast<std::size_t>(n);
        }
    }
    if (!written) {
        if (auto entry = take(id)) entry->set_exception(std::make_exception_ptr(LinkError::closed()));
    }
    if (answer.wait_for(timeout) != std::future_status::ready) expire(id);
    return answer.get();
}

SocketLink::NextJob SocketLink::nextJob(std::chrono::milliseconds timeout) {
    const WireResponse reply = request(UpdaterOp::job, JSONValue::object(), timeout);
    if (!reply.ok || !reply.result) throw LinkError::refused(reply.error ? reply.error->code : PouchError::Code::internal);
    NextJob out;
    if (const auto* agent = reply.result->find("agent"); agent && agent->isString()) out.agent = agent->asString();
    if (const auto* job = reply.result->find("job")) out.job = Wire::decode<UpdaterJob>(*job);
    return out;
}

bool SocketLink::report(const std::string& id, const UpdaterResult& result) {
    JSONValue::Object args;
    args.emplace("id", JSONValue(id));
    args.emplace("result", Wire::from(result));
    const WireResponse reply = request(UpdaterOp::done, JSONValue(std::move(args)));
    if (reply.ok) return true;
    if (reply.error && reply.error->code == PouchError::Code::notFound) return false;
    throw LinkError::refused(reply.error ? reply.error->code : PouchError::Code::internal);
}

}  // namespace morvane
