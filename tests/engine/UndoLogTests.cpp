// Undo tokens: their form, their life of less than 600 s, pruning when an
// entry is added, and spending on use.

#include <gtest/gtest.h>

#include <set>

#include "PouchCore/Crypto/KHybridClock.h"
#include "PouchCore/Engine/UndoLog.h"
#include "model/CoreError.h"

namespace morvane {
namespace {

// The tests pass every time in by hand: t0 is a fixed instant and at() counts seconds from it, so
// an entry's age is exact and no test has to wait. A token comes back from add() and then goes to
// contains(), which only looks, or to take(), which also spends it. The random source is handed to
// add() on each call, so one test can put in a source that throws.
const Date t0 = dateFromSeconds(1772357400);
Date at(double seconds) { return dateFromSeconds(secondsSince1970(t0) + seconds); }

class FailingRandom final : public KRandom {
public:
    void fill(std::span<std::uint8_t>) override { throw CoreError("port-failed", "the system random source failed"); }
};

TEST(UndoLogTest, TokensAreU26Base32AndDistinct) {
    UndoLog log;
    KSystemRandom random;
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const auto token = log.add(UndoEntry::Delete{"id"}, t0, random);
        // 28 is the two characters of "u-" and 26 from the alphabet a to z and 2 to 7.
        ASSERT_EQ(token.size(), 28u) << token;
        EXPECT_EQ(token.substr(0, 2), "u-");
        // The search starts at index 2 because the "-" of the prefix is not in the alphabet.
        EXPECT_EQ(token.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 2), std::string::npos) << token;
        EXPECT_TRUE(seen.insert(token).second);
    }
    EXPECT_EQ(log.size(), 50u);
}

TEST(UndoLogTest, AFailingRandomSourceGivesAUUIDToken) {
    UndoLog log;
    FailingRandom random;
    const auto token = log.add(UndoEntry::TuckIn{{"a", "b"}}, t0, random);
    // 38 is "u-" and the 36 characters of a UUID: a throwing source changes the token's form and
    // does not make add() fail.
    ASSERT_EQ(token.size(), 38u) << token;
    EXPECT_EQ(token.substr(0, 2), "u-");
    EXPECT_TRUE(isLowercaseUUID(token.substr(2))) << token;
    EXPECT_TRUE(log.contains(token));
}

TEST(UndoLogTest, AddingDropsEntriesAged600SecondsOrMore) {
    struct Case {
        double laterAdd;
        bool firstKept;
    };
    const Case cases[] = {{0, true}, {599, true}, {599.999, true}, {600, false}, {3600, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.laterAdd);
        UndoLog log;
        KSystemRandom random;
        const auto first = log.add(UndoEntry::Delete{"first"}, t0, random);
        // This second add does the pruning. With 599.999 the first entry stays, with 600 it goes.
        const auto second = log.add(UndoEntry::Delete{"second"}, at(c.laterAdd), random);
        EXPECT_EQ(log.contains(first), c.firstKept);
        EXPECT_TRUE(log.contains(second));
    }
}

TEST(UndoLogTest, TakingSpendsTheTokenAndRefusesOldEntries) {
    UndoLog log;
    KSystemRandom random;
    HeadDoc saved;
    saved.id = "item";
    saved.title = "Before";
    const auto token = log.add(UndoEntry::RestorePrevious{"item", saved}, t0, random);

    const auto entry = log.take(token, at(599));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->at, t0);
    const auto* action = std::get_if<UndoEntry::RestorePrevious>(&entry->action);
    ASSERT_TRUE(action);
    EXPECT_EQ(action->head, saved);
    EXPECT_FALSE(log.take(token, at(599))) << "a token is good for one use";

    const auto late = log.add(UndoEntry::Update{"item", ItemPatch{}}, t0, random);
    // Nothing was added after this entry, so no pruning has run and take() has to judge the age
    // itself.
    EXPECT_FALSE(log.take(late, at(600))) << "600 s old is too late";
    EXPECT_FALSE(log.contains(late)) << "a refused token is spent too";

    // This token has the right form, "u-" and 26 letters, so it is refused for not being in the
    // log.
    EXPECT_FALSE(log.take("u-madeupmadeupmadeupmadeupma", t0));
}

TEST(UndoLogTest, ClearingForgetsEveryEntry) {
    UndoLog log;
    KSystemRandom random;
    const auto a = log.add(UndoEntry::DeleteMany{{"a", "b"}}, t0, random);
    log.add(UndoEntry::TuckIn{{"c"}}, t0, random);
    log.clear();
    EXPECT_EQ(log.size(), 0u);
    EXPECT_FALSE(log.take(a, t0));
}

}  // namespace
}  // namespace morvane
