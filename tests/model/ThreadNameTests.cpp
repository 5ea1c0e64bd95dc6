// A thread's name as the system reads it back, cut to what the kernel keeps.

#include <pthread.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "model/ThreadName.h"

using namespace morvane;

namespace {

std::string nameSetIn(const char* name) {
    std::string seen;
    std::thread([&] {
        nameThisThread(name);
        char buffer[32] = {};
        if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) == 0) seen = buffer;
    }).join();
    return seen;
}

}  // namespace

TEST(ThreadName, TheSystemReadsBackTheNameCutToFifteenBytes) {
    EXPECT_EQ(nameSetIn("mv-socket"), "mv-socket");
    EXPECT_EQ(nameSetIn("mv-wl-clipboard"), "mv-wl-clipboard");
    EXPECT_EQ(nameSetIn("mv-a-name-longer-than-fifteen"), "mv-a-name-longe");
}
