#pragma once
// Turns at reading programs whole (the peer check hashes each program it
// has not seen before). At most `slots` programs are read at once, and the
// one with the fewest bytes left goes first: a reader that holds a turn
// gives it up before its next chunk when another with fewer bytes left
// waits. So a program that can be checked quickly (the window app, tens of
// MiB) is never read after large strangers that connected first, and waits
// at most one chunk of theirs.
//
// Thread-safe. Readers block in before(); stop() wakes them all.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

namespace morvane {

class HashingTurns {
public:
    // Thrown by Reader::before once stop() was called.
    struct Stopped : std::runtime_error {
        Stopped() : std::runtime_error("the peer checks are stopping") {}
    };

    explicit HashingTurns(std::size_t slots) : free_(slots) {}
    HashingTurns(const HashingTurns&) = delete;
    HashingTurns& operator=(const HashingTurns&) = delete;

    // One program's reading; its turn, if it holds one, ends with it.
    class Reader {
    public:
        explicit Reader(HashingTurns& turns);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        // Before each chunk, with the bytes still to read: returns once
        // this reader holds a turn and no reader with fewer bytes left (or
        // as many, waiting longer) waits. Throws Stopped.
        void before(std::uint64_t bytesLeft);

    private:
        HashingTurns& turns_;
        std::uint64_t order_;
        bool holding_ = false;
    };

    // Every waiting reader and every later call of before() throws Stopped.
    void stop();

    // Readers waiting for a turn now; for tests.
    std::size_t waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::size_t free_;
    std::uint64_t nextOrder_ = 0;
    bool stopped_ = false;
    // Waiting readers by bytes left, then by when they came.
    std::set<std::pair<std::uint64_t, std::uint64_t>> waiting_;
};

}  // namespace morvane
