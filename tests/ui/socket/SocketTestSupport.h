#pragma once
// Shared pieces of the socket tests: temporary folders, a team key pair made
// for the test, signing a program with it, raw Unix-socket clients, and
// child processes whose output is read through pipes.

#include <fcntl.h>
#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "PouchCore/Crypto/KDigest.h"
#include "PouchCore/Crypto/KP256.h"
#include "PouchCore/Crypto/KRandom.h"
#include "PouchUI/Core/PeerCheck/CodeIdentity.h"
#include "model/Base64.h"
#include "model/Wire.h"

namespace morvane::testing {

inline const char* probeProgram() { return MORVANE_AGENT_PROBE; }

// A fresh folder (0700) removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/mvsock-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (made == nullptr) std::abort();
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The whole file; throws (failing the test that asked, at once) when it
// can't be read, so that a test never goes on with an empty copy.
inline std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("can't read " + path + ": " + std::strerror(errno));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) throw std::runtime_error("can't read " + path);
    return bytes;
}

// Writes the file whole with this mode; throws when it can't.
inline void writeFile(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) throw std::runtime_error("can't write " + path + ": " + std::strerror(errno));
    }
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("can't set the mode of " + path);
}

// A copy of a program (executable) at `to`.
inline void copyProgram(const std::string& from, const std::string& to) {
    const auto bytes = readFile(from);
    writeFile(to, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 0755);
}

// Waits until the file last changed more than `age` ago (by its change
// times, as the peer check's digest memory looks at them).
inline void waitUntilSettled(const std::string& path, std::chrono::milliseconds age = std::chrono::milliseconds(2100)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    const auto latest = std::max(std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec),
                                 std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    const auto until = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(latest + age));
    std::this_thread::sleep_until(until);
}

// Whether `path` and every folder above it are root's and neither group
// nor others may write to them: the first part of what makes a file the
// system's to the peer check (its mount is the rest).
inline bool rootsAllTheWay(const std::string& path) {
    std::filesystem::path p(path);
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
        if (p == p.root_path() || !p.has_parent_path()) return true;
        p = p.parent_path();
    }
}

// Whether programs and libraries may be run from `path` (its mount is not
// noexec, as /run often is).
inline bool runsPrograms(const std::string& path) {
    struct statvfs fs {};
    return ::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC) == 0;
}

// The folders a test run as root may make a folder of the system's in:
// root's, which only root may write to, on a mount programs run from.
inline std::vector<std::string> systemPlaceFolders() { return {"/run", "/var/cache", "/var/lib", "/opt"}; }

// Where files the build made can count as the system's, for a test that
// needs a system library of its own (a session preload): the build tree
// may lie in a folder anyone may write to (/tmp) or be another user's.
// The folder the unprivileged runner made as root (tests/run-unprivileged.sh,
// MORVANE_TEST_SYSTEM_DIR, with its copies); run as root, a folder made in
// the first of systemPlaceFolders() that is root's alone and allows
// running programs, removed at the end; otherwise the files themselves
// where they already are the system's. problem() says why there is none.
class SystemPlace {
public:
    SystemPlace() {
        const char* given = std::getenv("MORVANE_TEST_SYSTEM_DIR");
        if (given != nullptr && *given != '\0') {
            folder_ = given;
            given_ = true;
            return;
        }
        if (::geteuid() != 0) {
            problem_ = "the test needs a library the build made to be a system file (root's): run it as root, or "
                       "as root through tests/run-unprivileged.sh, which runs it as nobody with a copy";
            return;
        }
        for (const std::string& base : systemPlaceFolders()) {
            if (!rootsAllTheWay(base) || !runsPrograms(base)) continue;
            std::string tmpl = base + "/morvane-test-XXXXXX";
            if (::mkdtemp(tmpl.data()) == nullptr) continue;
            folder_ = tmpl;
            made_ = true;
            ::chmod(folder_.c_str(), 0755);
            return;
        }
        problem_ = "no folder for the test's system files: none of /run, /var/cache, /var/lib and /opt is root's "
                   "alone on a mount programs may run from";
    }
    ~SystemPlace() {
        if (!made_) return;
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    SystemPlace(const SystemPlace&) = delete;
    SystemPlace& operator=(const SystemPlace&) = delete;

    // A copy of `file` that counts as the system's (an executable others
    // may run too); empty when there is none (problem() says why).
    std::string copyOf(const std::string& file) {
        const std::string name = std::filesystem::path(file).filename();
        if (given_) {
            const std::string copy = folder_ + "/" + name;
            if (::access(copy.c_str(), R_OK) == 0) return copy;
            problem_ = "the unprivileged runner made no copy of " + name + " in " + folder_;
            return {};
        }
        if (made_) {
            copyProgram(file, folder_ + "/" + name);
            return folder_ + "/" + name;
        }
        if (rootsAllTheWay(file)) return file;
        return {};
    }
    const std::string& problem() const { return problem_; }

private:
    std::string folder_;
    bool given_ = false;
    bool made_ = false;
    std::string problem_;
};

// A connection accepted on `listener` within `timeout`; -1 when none came
// (a client that could not start, or ended first).
inline int acceptWithin(int listener, std::chrono::milliseconds timeout = std::chrono::milliseconds(60000)) {
    pollfd p{listener, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
}

// A team key pair made for one test; the private half never leaves it.
class TestTeamKey {
public:
    TestTeamKey() {
        KSystemRandom random;
        const SecretBytes material = random.secret(48);
        scalar_ = scalarFromBytes(material);
        publicKey_ = publicKeyOfScalar(scalar_);
    }
    const std::vector<std::uint8_t>& publicKey() const { return publicKey_; }
    CodeIdentity identity() const { return CodeIdentity(publicKey_); }

    // Writes the signature file beside the program.
    void sign(const std::string& program, std::string_view identifier, std::string_view team = Wire::teamId) const {
        const auto bytes = readFile(program);
        const auto digest = sha256(bytes);
        const std::string message = CodeIdentity::signedMessage(digest, identifier, team);
        const auto der = signP256WithScalar(
            scalar_, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()),
                                                   message.size()));
        writeFile(CodeIdentity::signaturePath(program), CodeIdentity::signatureFile(identifier, team, der));
    }

private:
    SecretBytes scalar_;
    std::vector<std::uint8_t> publicKey_;
};

// A blocking client socket connected to `path`; -1 when it cannot connect.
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

// A listening socket bound at `path` with this backlog; -1 when it cannot
// bind or listen (errno says why).
inline int listenAt(const std::string& path, int backlog) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || path.size() >= sizeof(sockaddr_un::sun_path)) {
        if (fd >= 0) ::close(fd);
        errno = ENAMETOOLONG;
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until `lines` line feeds have arrived, the stream ends, or the
// timeout passes. `ended` tells whether the stream ended.
inline std::string readLines(int fd, std::size_t lines, bool* ended = nullptr,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    std::string data;
    std::size_t seen = 0;
    if (ended) *ended = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    while (seen < lines) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (ended) *ended = true;
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] == '\n') ++seen;
        }
        data.append(chunk, static_cast<std::size_t>(n));
    }
    return data;
}

// Everything until the stream ends (or the timeout).
inline std::string readToEnd(int fd, bool* ended = nullptr,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return readLines(fd, static_cast<std::size_t>(-1), ended, timeout);
}

// Polls a condition until it holds or the timeout passes.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// Lowers this process's descriptor limit to `spare` above its highest open
// descriptor, and puts the limit back when it goes.
class LowDescriptorLimit {
public:
    explicit LowDescriptorLimit(int spare) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        int highest = 0;
        DIR* d = ::opendir("/proc/self/fd");
        while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
        ::closedir(d);
        rlimit low = old_;
        low.rlim_cur = static_cast<rlim_t>(highest + spare);
        ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~LowDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    LowDescriptorLimit(const LowDescriptorLimit&) = delete;
    LowDescriptorLimit& operator=(const LowDescriptorLimit&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit old_{};
    bool ok_ = false;
};

// A child process with its standard input, output and error on pipes. Only
// async-signal-safe calls run between fork and exec (the test process has
// threads).
class Child {
public:
    Child(const std::vector<std::string>& args, std::optional<uid_t> runAs = std::nullopt) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            if (runAs) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(*runAs) != 0 || ::setuid(*runAs) != 0) ::_exit(120);
            }
            ::execv(argv[0], argv.data());
            ::_exit(121);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }
    ~Child() {
        closeStdin();
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(stdout_);
        ::close(stderr_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool writeStdin(std::string_view bytes) {
        return stdin_ >= 0 && ::write(stdin_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    void closeStdin() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    // One line of standard output (with its line feed), or what came before
    // the timeout.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        return readLines(stdout_, 1, nullptr, timeout);
    }
    // Waits for the end; the raw wait status. A child still running after
    // `bound` is killed (its status then says so).
    int wait(std::chrono::milliseconds bound = std::chrono::milliseconds(120000)) {
        if (waited_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!ended()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                int status = 0;
                ::waitpid(pid_, &status, 0);
                waited_ = true;
                status_ = status;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return status_;
    }
    // The raw wait status once the process has ended; none while it runs.
    std::optional<int> ended() {
        if (waited_) return status_;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
        waited_ = true;
        status_ = status;
        return status;
    }
    std::string restOfStdout(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
        return readToEnd(stdout_, nullptr, timeout);
    }
    std::string restOfStderr() { return readToEnd(stderr_); }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    bool waited_ = false;
    int status_ = 0;
};

}  // namespace morvane::testing
