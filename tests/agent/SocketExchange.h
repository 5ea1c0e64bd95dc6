#pragma once
// Talks to a server that runs its lines on a manual executor: sends one
// request line and drains the executor until the answer line arrives.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "model/Async/Executor.h"

namespace morvane::testing {

inline int connectSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The answer line without its line feed; empty when none came in time.
inline std::string exchange(ManualExecutor& main, const std::string& path, const std::string& line) {
    const int fd = connectSocket(path);
    if (fd < 0) return {};
    const std::string out = line + "\n";
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        ::close(fd);
        return {};
    }
    std::string buffer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        main.waitForWork(std::chrono::milliseconds(5));
        main.drain();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5) > 0) {
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
                ::close(fd);
                return buffer.substr(0, nl);
            }
        }
    }
    ::close(fd);
    return {};
}

}  // namespace morvane::testing
