// A file that another program keeps appending to while the card reads it:
// the card takes exactly the size it saw when it opened the file, never
// more than the cap, and the bytes are the file's first bytes.
#include "PouchUI/Core/Capture/DropRead.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace morvane {
namespace {

namespace fs = std::filesystem;

std::uint8_t patternAt(std::size_t i) { return static_cast<std::uint8_t>((i * 7 + i / 251) % 256); }

struct Appender {
    // Appends the pattern in chunks until stopped or `limit` bytes are in
    // the file.
    Appender(const std::string& path, std::size_t start, std::size_t limit) {
        worker = std::thread([this, path, start, limit] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0) {
                finished = true;
                return;
            }
            std::vector<std::uint8_t> chunk(4096);
            for (std::size_t at = start; at < limit && !stop.load();) {
                const std::size_t n = std::min(chunk.size(), limit - at);
                for (std::size_t i = 0; i < n; ++i) chunk[i] = patternAt(at + i);
                const ssize_t w = ::write(fd, chunk.data(), n);
                if (w <= 0) break;
                at += static_cast<std::size_t>(w);
                appended.fetch_add(1);
            }
            ::close(fd);
            finished = true;
        });
    }
    ~Appender() {
        stop = true;
        worker.join();
    }
    std::atomic<bool> stop{false};
    std::atomic<int> appended{0};
    std::atomic<bool> finished{false};
    // Returns once the file has grown at least once.
    void awaitGrowth() const {
        while (appended.load() == 0 && !finished.load()) std::this_thread::yield();
    }
    std::thread worker;
};

class GrowingFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/morvane-grow.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = (dir / "growing.log").string();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<std::uint8_t> start(kStart);
        for (std::size_t i = 0; i < start.size(); ++i) start[i] = patternAt(i);
        ASSERT_EQ(::write(fd, start.data(), start.size()), static_cast<ssize_t>(start.size()));
        ::close(fd);
    }
    void TearDown() override { fs::remove_all(dir); }

    // The value is the file's first bytes, as many as the reported size.
    static void expectPrefix(const FileRead& result, std::int64_t cap) {
        const auto* read = std::get_if<std::pair<FileInfo, SecretBytes>>(&result);
        ASSERT_NE(read, nullptr);
        EXPECT_LE(read->first.size, cap);
        EXPECT_GE(read->first.size, static_cast<std::int64_t>(kStart));
        ASSERT_EQ(read->second.count(), static_cast<std::size_t>(read->first.size));
        std::size_t wrong = 0;
        read->second.withBytes([&](std::span<const std::uint8_t> b) {
            for (std::size_t i = 0; i < b.size(); ++i)
                if (b[i] != patternAt(i)) ++wrong;
            return 0;
        });
        EXPECT_EQ(wrong, 0u);
    }

    static constexpr std::size_t kStart = 64 * 1024;
    fs::path dir;
    std::string path;
};

TEST_F(GrowingFile, IsReadUpToTheSizeSeenAtOpening) {
    const std::int64_t cap = 1024 * 1024;
    Appender appender(path, kStart, static_cast<std::size_t>(cap));
    appender.awaitGrowth();
    for (int round = 0; round < 10; ++round) expectPrefix(DropRead::readFile(path, cap), cap);
}

TEST_F(GrowingFile, GrowingPastTheCapNeverGivesMoreThanTheCap) {
    const std::int64_t cap = 256 * 1024;
    Appender appender(path, kStart, 2 * 1024 * 1024);
    appender.awaitGrowth();
    for (int round = 0; round < 10; ++round) {
        const FileRead result = DropRead::readFile(path, cap);
        if (const auto* problem = std::get_if<CardProblem>(&result)) {
            EXPECT_EQ(problem->refusal, Refusal::tooBig);
            ASSERT_TRUE(problem->size.has_value());
            EXPECT_GT(*problem->size, cap);
        } else {
            expectPrefix(result, cap);
        }
    }
}

}  // namespace
}  // namespace morvane
