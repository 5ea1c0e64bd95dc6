#pragma once
// The tests' own Secret Service (tests/ports/stand-in) as a child of the
// test: started with the options given, on the session bus at `busAddress`
// (the one the environment names when that is empty). It says "ready" once
// it owns the service's name, holds its items in memory, and ends when its
// standard input closes. The target must define
// MORVANE_STAND_IN_SECRET_SERVICE.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace morvane::testing {

class StandInSecretService {
public:
    explicit StandInSecretService(std::vector<std::string> options, const std::string& busAddress = {}) {
        int input[2], output[2];
        if (::pipe(input) != 0 || ::pipe(output) != 0) {
            ADD_FAILURE() << "no pipes";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], 0);
            ::dup2(output[1], 1);
            ::close(input[1]);
            ::close(output[0]);
            if (!busAddress.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(MORVANE_STAND_IN_SECRET_SERVICE)};
            for (auto& option : options) argv.push_back(option.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        char ready[6] = {};
        std::size_t got = 0;
        while (got < sizeof ready) {
            const ssize_t n = ::read(output[0], ready + got, sizeof ready - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        ::close(output[0]);
        EXPECT_EQ(std::string(ready, got), "ready\n") << "the stand-in service did not start";
    }
    ~StandInSecretService() { end(); }
    StandInSecretService(const StandInSecretService&) = delete;
    StandInSecretService& operator=(const StandInSecretService&) = delete;

    bool started() const { return pid_ > 0; }
    // Closes its input and waits for it; its wait status (0 when it was
    // never started or has been ended already).
    int end() {
        if (pid_ <= 0) return 0;
        ::close(input_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
};

}  // namespace morvane::testing
