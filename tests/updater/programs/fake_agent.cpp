// A stand-in agent that the installer tests put into signed bundles. It
// reads "version <text>" and "mode normal|silent|stubborn" from
// Contents/Resources/agent.conf of its own bundle, serves the socket named by
// MORVANE_TEST_AGENT_SOCKET, answers `job` with its version and no job and
// `done` with {}, and appends "<version> started" to MORVANE_TEST_AGENT_LOG.
// "silent" never answers; "stubborn" ignores SIGTERM.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "model/UpdaterLink.h"
#include "model/Wire.h"

using namespace morvane;

namespace {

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
                if (request.op == UpdaterOp::job) result.set("agent", JSONValue(version));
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
