#pragma once
// The signal state of the running agent, for tests of the programs it
// starts: while one of these lives, the calling thread blocks SIGUSR2 (as
// the agent blocks its termination signals) and the process ignores
// SIGUSR1 (as the agent ignores SIGPIPE). A started program must get
// neither.

#include <signal.h>

namespace morvane::testing {

class AgentSignals {
public:
    AgentSignals() {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &block, &mask_);
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGUSR1, &ignore, &previous_);
    }
    ~AgentSignals() {
        sigaction(SIGUSR1, &previous_, nullptr);
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }
    AgentSignals(const AgentSignals&) = delete;
    AgentSignals& operator=(const AgentSignals&) = delete;

private:
    sigset_t mask_{};
    struct sigaction previous_ = {};
};

}  // namespace morvane::testing
