// The crypto library the agent opens on its first call: not in the process
// before that call; the first calls, made at once on several threads, each
// get their own arguments through and the right answer; the library is then
// in the process, calls of six arguments reach it whole, and the filled
// table of jumps can no longer be written.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/MappingFlags.h"

extern "C" void* morvane_crypto_table[];

namespace {

using morvane::testing::mappingFlags;

// Whether the page of `address` can be written.
bool writable(const void* address) { return mappingFlags(address).find(" wr") != std::string::npos; }

bool cryptoLoaded() {
    void* handle = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

TEST(CryptoOnFirstUse, TheFirstCallsOpenTheLibraryOnceWithTheirArgumentsWhole) {
    ASSERT_FALSE(cryptoLoaded()) << "the library was in the process before any call";
    ASSERT_FALSE(mappingFlags(morvane_crypto_table).empty());
    EXPECT_TRUE(writable(morvane_crypto_table)) << mappingFlags(morvane_crypto_table);

    // Every thread's first call is the library's first call in the process
    // for as many of them as meet in it; each compares buffers of its own,
    // equal for even threads and not for odd ones.
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::vector<int> answers(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::array<unsigned char, 64> a{};
            std::array<unsigned char, 64> b{};
            a.fill(static_cast<unsigned char>(t));
            b.fill(static_cast<unsigned char>(t));
            if (t % 2 == 1) b[63 - t] ^= 0x40;
            waiting.fetch_sub(1);
            while (waiting.load() > 0) std::this_thread::yield();
            answers[t] = CRYPTO_memcmp(a.data(), b.data(), a.size() - static_cast<std::size_t>(t % 3));
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        if (t % 2 == 0) EXPECT_EQ(answers[t], 0) << "thread " << t;
        else EXPECT_NE(answers[t], 0) << "thread " << t;
    }
    EXPECT_TRUE(cryptoLoaded());
    EXPECT_FALSE(writable(morvane_crypto_table)) << mappingFlags(morvane_crypto_table);

    // SHA-256 of "abc".
    const std::array<unsigned char, 32> expected = {
        0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
        0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest("abc", 3, digest.data(), &size, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(digest, expected);
}

}  // namespace
