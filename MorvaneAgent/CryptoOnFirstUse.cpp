// Opens OpenSSL's crypto library on the first call of any of its functions
// the agent uses (CryptoOnFirstUse.cmake gives each its jump). The first
// call, on whichever thread, opens the library and fills the whole table
// once; calls on other threads meanwhile wait for that, and every later call
// jumps straight to the library. The filled table is then made read-only, so
// nothing can turn a crypto call elsewhere afterwards. A library that cannot
// be opened, or lacks a function, ends the process: nothing of the agent
// works without it.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

#include "PouchCore/Ports/SystemLibrary.h"

namespace {

constexpr const char* kFunctions[] = {
#include "CryptoFunctionNames.inc"
};
constexpr std::size_t kCount = sizeof kFunctions / sizeof kFunctions[0];

constexpr morvane::SystemLibrary::Name kCrypto{"OpenSSL's crypto library", "libcrypto.so.3", "libssl3"};

}  // namespace

extern "C" {

// The jump table the generated code reads: one entry per function, in the
// list's order.
extern void* morvane_crypto_table[];

// Called by the first call of function `index`; returns where it goes on.
void* morvane_crypto_open(std::size_t index) {
    static std::once_flag opened;
    std::call_once(opened, [] {
        morvane::SystemLibrary library(kCrypto);
        void* found[kCount] = {};
        for (std::size_t i = 0; i < kCount; ++i) library.require(kFunctions[i], found[i]);
        if (!library.keep()) {
            std::fprintf(stderr, "MorvaneAgent: %s\n", library.problem().c_str());
            std::fflush(stderr);
            std::_Exit(1);
        }
        for (std::size_t i = 0; i < kCount; ++i)
            std::atomic_ref<void*>(morvane_crypto_table[i]).store(found[i], std::memory_order_release);
        // The table starts a page and fills its pages alone.
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t length = (kCount * sizeof(void*) + page - 1) / page * page;
        (void)::mprotect(static_cast<void*>(morvane_crypto_table), length, PROT_READ);
    });
    return std::atomic_ref<void*>(morvane_crypto_table[index]).load(std::memory_order_acquire);
}

}  // extern "C"
