#pragma once
// A program started as a child process with its own environment, its
// standard output and error read into buffers, killed at the end of the
// test when it is still running.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/ui/socket/SocketTestSupport.h"

namespace morvane::testing {

using Env = std::map<std::string, std::string>;

// A process with its standard output and error read into buffers.
class Process {
public:
    Process(const std::vector<std::string>& args, const Env& env) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
        std::vector<std::string> envText;
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(121);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        ::fcntl(out_, F_SETFL, O_NONBLOCK);
        ::fcntl(err_, F_SETFL, O_NONBLOCK);
    }
    ~Process() {
        if (!waited_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(out_);
        ::close(err_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Once reaped, its process id may be another process's: nothing is sent.
    void signal(int signo) {
        if (!waited_) ::kill(pid_, signo);
    }

    const std::string& stdoutText() {
        pump();
        return out_text_;
    }
    const std::string& stderrText() {
        pump();
        return err_text_;
    }
    bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return testing::eventually([&] { return stderrText().find(text) != std::string::npos || exited(); }, timeout) &&
               stderrText().find(text) != std::string::npos;
    }
    bool exited() {
        if (waited_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            waited_ = true;
            status_ = status;
        }
        return waited_;
    }
    // The exit status, or -1 when it did not exit in time (or was killed).
    int exitStatus(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        testing::eventually([&] { return exited(); }, timeout);
        pump();
        if (!waited_) return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }

private:
    void pump() {
        char chunk[4096];
        for (auto [fd, text] : {std::pair{out_, &out_text_}, std::pair{err_, &err_text_}}) {
            ssize_t n;
            while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text->append(chunk, static_cast<std::size_t>(n));
        }
    }
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool waited_ = false;
    int status_ = 0;
    std::string out_text_;
    std::string err_text_;
};

}  // namespace morvane::testing
