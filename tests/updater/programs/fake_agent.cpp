// A stand-in agent that the installer tests put into signed bundles. It
// reads "version <text>" and "mode normal|silent|stubborn" from
// Contents/Resources/agent.conf of its own bundle, serves the socket named by
// MORVANE_TEST_AGENT_SOCKET, answers `job` with its version and no job and
// `done` with {}, and appends "<version> started" to MORVANE_TEST_AGENT_LOG.
// "silent" never answers; "stubborn" ignores SIGTERM. With
// MORVANE_TEST_AGENT_DIR set, `job` hands out the lines of <dir>/jobs
// ("<id> <kind> <version>") once each across agents (<dir>/taken), and
// `done` appends "<id> <status>" to <dir>/results and, for a result with a
// refusal, "<id> <English refusal>" to <dir>/refusals.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "model/UpdaterLink.h"
#include "model/Wire.h"

using namespace morvane;

namespace {

std::mutex filesLock;

std::optional<UpdaterJob> nextJob() {
    const char* dir = std::getenv("MORVANE_TEST_AGENT_DIR");
    if (!dir) return std::nullopt;
    std::lock_guard g(filesLock);
    std::set<std::string> taken;
    {
        std::ifstream in(std::string(dir) + "/taken");
        for (std::string id; in >> id;) taken.insert(id);
    }
    std::ifstream jobs(std::string(dir) + "/jobs");
    std::string id, kind, version;
    while (jobs >> id >> kind >> version) {
        if (taken.count(id)) continue;
        std::ofstream(std::string(dir) + "/taken", std::ios::app) << id << "\n";
        return UpdaterJob(id, *fromString<UpdaterJob::Kind>(kind), UpdateChannel::stable, version);
    }
    return std::nullopt;
}

void recordResult(const JSONValue& args) {
    const char* dir = std::getenv("MORVANE_TEST_AGENT_DIR");
    if (!dir) return;
    const auto* id = args.find("id");
    const auto* result = args.find("result");
    if (!id || !result) return;
    const auto r = UpdaterResult::fromJSON(*result);
    std::lock_guard g(filesLock);
    std::ofstream(std::string(dir) + "/results", std::ios::app) << id->asString() << " " << toString(r.status) << "\n";
    if (r.refusal) std::ofstream(std::string(dir) + "/refusals", std::ios::app) << id->asString() << " " << r.refusal->en << "\n";
}

void serve(int fd, std::string version, bool silent) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
            const std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (silent) continue;
            std::string answer;
            try {
                const auto request = UpdaterRequest::fromLine(line);
                JSONValue result = JSONValue::object();
                if (request.op == UpdaterOp::job) {
                    result.set("agent", JSONValue(version));
                    if (auto job = nextJob()) result.set("job", job->toJSON());
                } else {
                    recordResult(request.args);
                }
                answer = WireResponse(request.id, std::move(result)).line() + "\n";
            } catch (...) {
                continue;
            }
            ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }
    ::close(fd);
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    std::ifstream conf(self.parent_path().parent_path() / "Resources/agent.conf");
    std::string key, value, version = "0.0.0", mode = "normal";
    while (conf >> key >> value) {
        if (key == "version") version = value;
        if (key == "mode") mode = value;
    }
    if (mode == "stubborn") std::signal(SIGTERM, SIG_IGN);
    const char* path = std::getenv("MORVANE_TEST_AGENT_SOCKET");
    if (!path) return 2;

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    ::unlink(path);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0) return 3;
    if (const char* log = std::getenv("MORVANE_TEST_AGENT_LOG")) std::ofstream(log, std::ios::app) << version << " started\n";
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread(serve, fd, version, mode == "silent").detach();
    }
}
