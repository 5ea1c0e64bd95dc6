#pragma once
// A real PostgreSQL server for tests and benchmarks: a temporary cluster
// made with initdb, listening on a free loopback port only, with password
// logins (SCRAM) for one role, "morvane". Commits reach the server's log
// before they are acknowledged (an immediate stop loses none of them); only
// the flush to disk is skipped, which matters only to a machine that crashes. When the process runs as root the
// server's programs run as the unprivileged "postgres" user. The cluster is
// stopped and its folder removed when the process ends.
//
// The role's password lives in the process as SecretBytes, and in the
// cluster's folder as a libpq password file (0600) for code that reads it
// there.

#include <errno.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/SecretBytes.h"

extern char** environ;

namespace morvane::testsupport {

class PostgresCluster {
public:
    // The process's cluster, started on first use.
    static PostgresCluster& shared() {
        static PostgresCluster* cluster = [] {
            auto* c = new PostgresCluster();
            std::atexit([] { shared().destroy(); });
            return c;
        }();
        return *cluster;
    }

    static std::string programDir() {
        for (const char* dir : {"/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin", "/usr/local/bin",
                                "/usr/bin"}) {
            if (::access((std::string(dir) + "/initdb").c_str(), X_OK) == 0) return dir;
        }
        return {};
    }

    int port() const { return port_; }
    const std::filesystem::path& passFile() const { return passFile_; }
    SecretBytes password() const { return password_.copy(); }

    // The URL of a database, without a password.
    std::string url(const std::string& database, const std::string& host = "127.0.0.1") const {
        return "postgresql://morvane@" + host + ":" + std::to_string(port_) + "/" + database;
    }
    // The same with libpq's password file named in it.
    std::string urlWithPassFile(const std::string& database) const {
        return url(database) + "?passfile=" + passFile_.string();
    }

    // A new, empty database owned by the role; gives its name.
    std::string freshDatabase() {
        static std::atomic<int> counter{0};
        const std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        admin("CREATE DATABASE " + name);
        return name;
    }

    // Runs one statement as the role on the "postgres" database; throws on failure.
    void admin(const std::string& sql) {
        PGconn* conn = connect("postgres");
        PGresult* r = PQexec(conn, sql.c_str());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        PQclear(r);
        PQfinish(conn);
        if (!ok) throw std::runtime_error("test cluster: a statement failed");
    }

    // A connection as the role (for looking at what the code under test stored).
    PGconn* connect(const std::string& database) {
        const std::string u = url(database);
        auto terminated = SecretBytes::zeros(password_.count() + 1);
        terminated.withMutableBytes([&](std::span<std::uint8_t> out) {
            password_.withBytes([&](std::span<const std::uint8_t> in) { std::copy(in.begin(), in.end(), out.begin()); });
        });
        PGconn* conn = terminated.withBytes([&](std::span<const std::uint8_t> b) {
            const char* keys[] = {"dbname", "password", nullptr};
            const char* values[] = {u.c_str(), reinterpret_cast<const char*>(b.data()), nullptr};
            return PQconnectdbParams(keys, values, 1);
        });
        if (PQstatus(conn) != CONNECTION_OK) {
            PQfinish(conn);
            throw std::runtime_error("test cluster: cannot connect");
        }
        return conn;
    }

    // Stops the server at once (as a crash would) or cleanly; starts it
    // again on the same port.
    void stop(bool immediate = true) {
        std::lock_guard g(mutex_);
        if (!running_) return;
        runAsServer({ctl(), "stop", "-w", "-D", (dir_ / "data").string(), "-m", immediate ? "immediate" : "fast"});
        running_ = false;
    }
    void start() {
        std::lock_guard g(mutex_);
        if (running_) return;
        const std::string options = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                                    " -c unix_socket_directories=" + dir_.string() +
                                    " -c fsync=off -c full_page_writes=off"
                                    " -c max_connections=100";
        if (runAsServer({ctl(), "start", "-w", "-t", "60", "-D", (dir_ / "data").string(), "-l",
                         (dir_ / "server.log").string(), "-o", options}) != 0)
            throw std::runtime_error("test cluster: the server did not start");
        running_ = true;
    }

private:
    PostgresCluster() {
        bin_ = programDir();
        if (bin_.empty()) throw std::runtime_error("test cluster: initdb is not installed");
        std::string tmpl = (std::filesystem::temp_directory_path() / "morvane-pg-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("test cluster: mkdtemp");
        dir_ = tmpl;
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("postgres");
            if (!pw) throw std::runtime_error("test cluster: no postgres user to run the server as");
            serverUid_ = pw->pw_uid;
            serverGid_ = pw->pw_gid;
            if (::chown(dir_.c_str(), serverUid_, serverGid_) != 0) throw std::runtime_error("test cluster: chown");
        }

        // A random password, hex so that it needs no quoting anywhere.
        std::array<unsigned char, 16> raw{};
        if (::getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size()))
            throw std::runtime_error("test cluster: getrandom");
        std::string hex;
        for (auto b : raw) {
            static constexpr char digits[] = "0123456789abcdef";
            hex.push_back(digits[b >> 4]);
            hex.push_back(digits[b & 15]);
        }
        password_ = SecretBytes(std::string_view(hex));

        const auto pwFile = dir_ / "initial-password";
        writePrivate(pwFile, hex + "\n", true);
        const int rc = runAsServer({bin_ + "/initdb", "-N", "-D", (dir_ / "data").string(), "-U", "morvane",
                                    "--pwfile=" + pwFile.string(), "--auth=scram-sha-256", "-E", "UTF8",
                                    "--locale=C"});
        std::filesystem::remove(pwFile);
        if (rc != 0) throw std::runtime_error("test cluster: initdb failed");

        passFile_ = dir_ / "pgpass";
        port_ = freePort();
        writePrivate(passFile_, "127.0.0.1:" + std::to_string(port_) + ":*:morvane:" + hex + "\n", false);
        std::fill(hex.begin(), hex.end(), '0');
        start();
    }

    void destroy() {
        if (::getpid() != owner_) return;  // a forked child leaves the server to its parent
        try {
            stop(true);
        } catch (...) {
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string ctl() const { return bin_ + "/pg_ctl"; }

    static int freePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("test cluster: no free port");
        ::close(fd);
        return ntohs(addr.sin_port);
    }

    // A file only its owner reads; owned by the server's user when `forServer`.
    void writePrivate(const std::filesystem::path& file, const std::string& text, bool forServer) const {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throw std::runtime_error("test cluster: cannot write a file");
        const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (forServer && serverUid_ != 0 && ::fchown(fd, serverUid_, serverGid_) != 0) {
            ::close(fd);
            throw std::runtime_error("test cluster: chown");
        }
        ::close(fd);
        if (!ok) throw std::runtime_error("test cluster: cannot write a file");
    }

    // Runs a server program (as "postgres" when we are root); its exit status.
    int runAsServer(std::vector<std::string> args) const {
        if (serverUid_ != 0) args.insert(args.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The server must not inherit the sanitizers' preload or options.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view v(*e);
            if (v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("ASAN_OPTIONS=", 0) == 0) continue;
            env.emplace_back(v);
        }
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return -1;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::mutex mutex_;
    std::string bin_;
    std::filesystem::path dir_;
    std::filesystem::path passFile_;
    uid_t serverUid_ = 0;
    gid_t serverGid_ = 0;
    int port_ = 0;
    bool running_ = false;
    pid_t owner_ = ::getpid();
    SecretBytes password_;
};

}  // namespace morvane::testsupport
