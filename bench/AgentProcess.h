#pragma once
// What the benches that drive a real agent share: connecting to its
// socket, starting it in fresh folders of its own, and reading its
// resident memory.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace morvane::bench {

// A connected socket descriptor, or -1.
inline int connectTo(const std::string& path) {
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

// The process's resident memory in KiB, or -1.
inline long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// Starts the agent program with its home, data, configuration and runtime
// folders under `dir` and its socket at `socket` (a development build lets
// this unsigned client in through MORVANE_DEV=1), its standard streams on
// /dev/null. Answers the child's pid, or -1 when it could not fork.
inline pid_t spawnAgent(const std::string& program, const std::filesystem::path& dir, const std::string& socket) {
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool drop = false;
        for (const char* prefix : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR=", "MORVANE_"})
            drop = drop || entry.starts_with(prefix);
        if (!drop) env.push_back(entry);
    }
    env.push_back("HOME=" + dir.string());
    env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
    env.push_back("MORVANE_SOCKET=" + socket);
    env.push_back("MORVANE_DEV=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execve(argv[0], argv, envp.data());
        ::_exit(121);
    }
    return pid;
}

}  // namespace morvane::bench
