// Turns at reading programs: the fewest bytes left read first, a holder
// gives its turn up at its next chunk to one with fewer left, and stopping
// wakes every waiter.

#include "PouchUI/Core/PeerCheck/HashingTurns.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/ui/socket/SocketTestSupport.h"

namespace morvane {
namespace {

using testing::eventually;

TEST(HashingTurnsTest, TheReaderWithFewestBytesLeftGoesFirstAndAHolderYieldsAtItsNextChunk) {
    HashingTurns turns(1);
    std::mutex mutex;
    std::vector<std::string> order;
    const auto note = [&](const char* who) {
        std::lock_guard lock(mutex);
        order.push_back(who);
    };
    std::optional<HashingTurns::Reader> large;
    large.emplace(turns);
    large->before(100);
    // A reader with as many bytes left, come later, does not take the turn.
    std::thread sameSize([&] {
        HashingTurns::Reader reader(turns);
        reader.before(100);
        note("same size");
    });
    ASSERT_TRUE(eventually([&] { return turns.waiting() == 1; }));
    large->before(100);
    // Two smaller ones come while the turn is held.
    std::thread medium([&] {
        HashingTurns::Reader reader(turns);
        reader.before(50);
        note("medium");
    });
    ASSERT_TRUE(eventually([&] { return turns.waiting() == 2; }));
    std::thread small([&] {
        HashingTurns::Reader reader(turns);
        reader.before(10);
        note("small");
        reader.before(5);
        note("small again");
    });
    ASSERT_TRUE(eventually([&] { return turns.waiting() == 3; }));
    // At its next chunk the holder gives way and waits its turn again.
    large->before(90);
    note("large");
    large.reset();
    sameSize.join();
    medium.join();
    small.join();
    EXPECT_EQ(order, (std::vector<std::string>{"small", "small again", "medium", "large", "same size"}));
}

TEST(HashingTurnsTest, SeveralTurnsAreTakenAtOnce) {
    HashingTurns turns(2);
    HashingTurns::Reader a(turns);
    HashingTurns::Reader b(turns);
    a.before(100);
    b.before(100);
    EXPECT_EQ(turns.waiting(), 0u);
    std::thread third([&] {
        HashingTurns::Reader c(turns);
        c.before(1);
    });
    ASSERT_TRUE(eventually([&] { return turns.waiting() == 1; }));
    // Either holder gives way at its next chunk.
    b.before(99);
    third.join();
    EXPECT_EQ(turns.waiting(), 0u);
}

TEST(HashingTurnsTest, StoppingWakesEveryWaiterAndRefusesLaterReads) {
    HashingTurns turns(1);
    HashingTurns::Reader holder(turns);
    holder.before(100);
    std::vector<std::thread> waiters;
    std::mutex mutex;
    int stopped = 0;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            HashingTurns::Reader reader(turns);
            try {
                reader.before(static_cast<std::uint64_t>(200 + i));
            } catch (const HashingTurns::Stopped&) {
                std::lock_guard lock(mutex);
                ++stopped;
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return turns.waiting() == 3; }));
    turns.stop();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(stopped, 3);
    EXPECT_THROW(holder.before(50), HashingTurns::Stopped);
}

}  // namespace
}  // namespace morvane
