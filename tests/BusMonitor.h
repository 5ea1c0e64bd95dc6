#pragma once
// Watches the private session bus with dbus-monitor and reads the method
// calls seen between its start and a count. A marker call that the monitor
// also sees tells when it is listening and when it has caught up.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/ProcessState.h"

namespace morvane::testing {

class BusMonitor {
public:
    struct Call {
        std::string sender, destination, member;
    };

    BusMonitor() {
        char name[] = "/tmp/morvane-busmonitor.XXXXXX";
        const int fd = ::mkstemp(name);
        path_ = name;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fd, 1);
            ::execlp("dbus-monitor", "dbus-monitor", "--session", "type='method_call'", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fd);
        catchUp();
    }
    ~BusMonitor() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::remove(path_.c_str());
    }
    BusMonitor(const BusMonitor&) = delete;
    BusMonitor& operator=(const BusMonitor&) = delete;

    // Every method call seen so far, in order (the marker calls left out).
    std::vector<Call> calls() {
        catchUp();
        std::vector<Call> out;
        for (Call& c : parsed())
            if (c.member != "GetId") out.push_back(std::move(c));
        return out;
    }

    // How many calls named `member` were seen so far.
    int count(const std::string& member) {
        int n = 0;
        for (const Call& c : calls()) n += c.member == member;
        return n;
    }

    // The calls made by every connection that called the Secret Service
    // (its well-known name or the unique name of a service that owned it).
    std::vector<Call> secretServiceClientCalls(const std::set<std::string>& serviceNames) {
        const std::vector<Call> all = calls();
        std::set<std::string> clients;
        for (const Call& c : all)
            if (c.destination == "org.freedesktop.secrets" || serviceNames.count(c.destination)) clients.insert(c.sender);
        std::vector<Call> out;
        for (const Call& c : all)
            if (clients.count(c.sender)) out.push_back(c);
        return out;
    }

    // The unique name that owns the Secret Service now, or "".
    static std::string secretServiceOwner() {
        FILE* p = ::popen("dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus "
                          "org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets 2>/dev/null",
                          "r");
        if (!p) return "";
        std::string out;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        ::pclose(p);
        const auto open = out.find("string \"");
        if (open == std::string::npos) return "";
        const auto start = open + 8;
        return out.substr(start, out.find('"', start) - start);
    }

    // The process id of the keyring daemon that owns the Secret Service now,
    // or -1.
    static pid_t keyringDaemonPid() {
        const std::string owner = secretServiceOwner();
        if (owner.empty()) return -1;
        FILE* p = ::popen(("dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus "
                           "org.freedesktop.DBus.GetConnectionUnixProcessID string:" + owner)
                              .c_str(),
                          "r");
        if (!p) return -1;
        std::string reply;
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p)) reply += buffer;
        ::pclose(p);
        const auto at = reply.find("uint32 ");
        if (at == std::string::npos) return -1;
        return static_cast<pid_t>(std::stol(reply.substr(at + 7)));
    }

    // Whether a process (not a child of this one) has ended: gone, or a
    // zombie its parent has not reaped yet.
    static bool ended(pid_t pid) {
        if (::kill(pid, 0) != 0) return true;
        const char state = processState("/proc/" + std::to_string(pid) + "/stat");
        return state == '?' || state == 'Z' || state == 'X';
    }

    // Whether the Secret Service has no owner, waiting up to 5 s for it: the
    // bus lets an ended daemon's name go once it sees its connection close,
    // a moment after the process is gone.
    static bool secretServiceLetGo() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!secretServiceOwner().empty()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Starts a keyring daemon on the session's keyring files, unlocked as the
    // test sessions do; true once it owns the Secret Service's name (it may
    // take the name a moment after it answers).
    static bool startKeyringDaemon() {
        if (std::system("printf %s testpw | gnome-keyring-daemon --unlock --components=secrets >/dev/null") != 0)
            return false;
        for (int i = 0; i < 100; ++i) {
            if (!secretServiceOwner().empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return !secretServiceOwner().empty();
    }

    // Stops the keyring daemon that owns the Secret Service and starts a new
    // one on the same keyring files, unlocked as the test sessions do.
    static void restartKeyringDaemon() {
        const std::string owner = secretServiceOwner();
        ASSERT_FALSE(owner.empty());
        const pid_t daemon = keyringDaemonPid();
        ASSERT_GT(daemon, 0) << "no process id for " << owner;
        ASSERT_EQ(::kill(daemon, SIGTERM), 0);
        for (int i = 0; i < 500 && !ended(daemon); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(ended(daemon)) << "the keyring daemon did not stop";
        ASSERT_TRUE(secretServiceLetGo()) << "the bus still names " << secretServiceOwner();
        ASSERT_TRUE(startKeyringDaemon()) << "no keyring daemon took the Secret Service again";
        ASSERT_NE(secretServiceOwner(), owner);
    }

private:
    static std::string field(const std::string& line, const std::string& key) {
        const auto at = line.find(key + "=");
        if (at == std::string::npos) return "";
        const auto start = at + key.size() + 1;
        const auto end = line.find_first_of(" ;", start);
        return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    std::vector<Call> parsed() const {
        std::ifstream in(path_);
        std::vector<Call> out;
        std::string line;
        while (std::getline(in, line)) {
            if (!line.starts_with("method call ")) continue;
            out.push_back(Call{field(line, "sender"), field(line, "destination"), field(line, "member")});
        }
        return out;
    }
    int markers() const {
        int n = 0;
        for (const Call& c : parsed()) n += c.member == "GetId";
        return n;
    }
    // Makes marker calls until the monitor shows one more than before: then
    // every call made earlier is in the file too.
    void catchUp() {
        const int before = markers();
        for (int tries = 0; tries < 250; ++tries) {
            std::system("dbus-send --session --dest=org.freedesktop.DBus --print-reply "
                        "/org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null");
            for (int wait = 0; wait < 10; ++wait) {
                if (markers() > before) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        ADD_FAILURE() << "dbus-monitor never showed the marker call";
    }

    std::string path_;
    pid_t pid_ = -1;
};

// Stops the keyring daemon that owns the Secret Service (SIGSTOP: it keeps
// its name on the bus and never answers) until this goes. Then it is
// resumed, and this waits until that same daemon answers a call of its own
// again (it first works through what came while it was stopped), so the
// next test starts on a keyring that answers. A daemon that ended as it
// was resumed is replaced by a new one on the same keyring files; one that
// lives on and does not answer fails the test that stopped it, by name,
// rather than every later one.
class StoppedKeyring {
public:
    StoppedKeyring() : daemon_(BusMonitor::keyringDaemonPid()) {
        EXPECT_GT(daemon_, 0) << "no keyring daemon to stop";
        if (daemon_ > 0) ::kill(daemon_, SIGSTOP);
    }
    ~StoppedKeyring() {
        if (daemon_ <= 0) return;
        ::kill(daemon_, SIGCONT);
        for (int tries = 0; tries < 60; ++tries) {
            if (BusMonitor::ended(daemon_) || BusMonitor::keyringDaemonPid() != daemon_) break;
            if (daemonAnswers()) return;
        }
        if (BusMonitor::ended(daemon_) && BusMonitor::secretServiceLetGo()) {
            // The daemon itself can end as it works through what came while
            // it was stopped: a session opened by a client that has left
            // meanwhile fails its own checks, and it ends (its log says
            // "assertion 'client' failed"). That is the daemon's fault, not
            // the agent's: a new one takes its place on the same keyring
            // files, so that the next test has a keyring.
            std::cerr << "the keyring daemon " << daemon_
                      << " ended as it was resumed; a new one takes the Secret Service\n";
            if (!BusMonitor::startKeyringDaemon())
                ADD_FAILURE() << "the keyring daemon " << daemon_
                              << " ended as it was resumed, and no new one took the Secret Service";
            return;
        }
        ADD_FAILURE() << "the keyring daemon " << daemon_
                      << " does not answer again after it was resumed: it lost the Secret Service while it "
                         "was stopped, or does not answer (owner now: \""
                      << BusMonitor::secretServiceOwner() << "\")";
    }
    StoppedKeyring(const StoppedKeyring&) = delete;
    StoppedKeyring& operator=(const StoppedKeyring&) = delete;

private:
    // A call the daemon itself answers (every bus peer answers Ping), within
    // a second.
    static bool daemonAnswers() {
        return std::system("dbus-send --session --print-reply --reply-timeout=1000 --dest=org.freedesktop.secrets "
                           "/org/freedesktop/secrets org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1") == 0;
    }

    pid_t daemon_;
};

}  // namespace morvane::testing
