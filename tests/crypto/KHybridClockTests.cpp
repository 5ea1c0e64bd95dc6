/*
 * Checks a clock that stamps events with text built from a 48-bit millisecond wall time, a 16-bit
 * counter and a node id. The tests set the wall reading by hand, call tick() and compare whole
 * stamps, so a change in rounding, carry or text layout shows up as a different string. Bad
 * stamps, nodes and counters are expected to raise a CoreError with the code bad-hlc, whose
 * message is compared word for word. The last test covers a separate lowercase UUID check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "PouchCore/Crypto/KHybridClock.h"
#include "model/CoreError.h"

using morvane::CoreError;
using morvane::isLowercaseUUID;
using morvane::KHybridClock;

namespace {

// One day in milliseconds. It goes in as the third constructor argument and is read back through
// maxForwardDriftMs().
constexpr std::int64_t kDay = 86'400'000;

// A clock whose wall reading the test sets.
struct ManualClock {
    double now = 1'700'000'000'000.0;
    // The lambda holds a pointer to this object, so the ManualClock must outlive the clocks it
    // makes and must not be moved. In return, a later change to now is seen by the next tick of a
    // clock already made.
    KHybridClock make(std::string node = "abc", std::int64_t wall = 0, std::int64_t counter = 0) {
        return KHybridClock(
            std::move(node), [this] { return now; }, kDay, wall, counter);
    }
};

std::string hlcError(const std::function<void()>& f) {
    try {
        f();
    } catch (const CoreError& e) {
        // A non-fatal check, so a wrong code is reported and the message is still returned for the
        // caller's comparison.
        EXPECT_EQ(e.code(), "bad-hlc");
        return e.message();
    }
    // Matches none of the expected messages, so a call that wrongly succeeds fails the caller's
    // comparison.
    return "(no error)";
}

}  // namespace

TEST(KHybridClock, TicksCountCarryAndFollowTheWall) {
    ManualClock m;
    auto clock = m.make();
    // The stored wall starts at 0, so the first reading is ahead of it: the wall jumps to
    // 1700000000000, which is 18bcfe56800 in hex, padded to 12 digits, and the counter is 0.
    EXPECT_EQ(clock.tick(), "018bcfe56800-0000-abc");
    EXPECT_EQ(clock.tick(), "018bcfe56800-0001-abc");
    // The wall moves on: the counter starts again.
    m.now = 1'700'000'000'005.9;
    // The fraction is cut off, not rounded: a reading ending in 005.9 gives 805 in hex, not 806.
    EXPECT_EQ(clock.tick(), "018bcfe56805-0000-abc");
    EXPECT_EQ(clock.wall(), 1'700'000'000'005);
    EXPECT_EQ(clock.maxForwardDriftMs(), kDay);

    // With the reading standing still, the counter carries into the wall:
    // ffff is followed by 0000 on wall + 1, never by 10000.
    auto full = m.make("abc", 1'700'000'000'000, 65534);
    // Puts the reading back level with the stored wall before the first tick. Left at 005.9 it
    // would be ahead, and the counter would restart instead of going from 65534 to 65535.
    m.now = 1'700'000'000'000.0;
    EXPECT_EQ(full.tick(), "018bcfe56800-ffff-abc");
    EXPECT_EQ(full.tick(), "018bcfe56801-0000-abc");
    EXPECT_EQ(full.tick(), "018bcfe56801-0001-abc");
}

// Readings that step back or are not positive finite numbers never move the
// clock back: the counter goes up on the old wall.
TEST(KHybridClock, BackwardAndUnusableReadings) {
    // The small positive values matter too: 0.5 and the smallest denormal are finite and above
    // zero, but become 0 once cut to whole milliseconds.
    const double readings[] = {1'699'999'999'000.0,
                               std::nan(""),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               -5.0,
                               0.0,
                               0.5,
                               std::numeric_limits<double>::denorm_min()};
    for (double r : readings) {
        ManualClock m;
        auto clock = m.make();
        EXPECT_EQ(clock.tick(), "018bcfe56800-0000-abc");
        m.now = r;
        EXPECT_EQ(clock.tick(), "018bcfe56800-0001-abc") << "reading " << r;
        EXPECT_EQ(clock.tick(), "018bcfe56800-0002-abc") << "reading " << r;
    }
    ManualClock m;
    for (double r : {std::nan(""), -5.0, 0.0, 0.9}) {
        m.now = r;
        // On a fresh clock there is no earlier wall to fall back on, so these readings come out as
        // 0.
        EXPECT_EQ(m.make().wallMs(), 0) << r;
    }
}

// The reading is clamped to 48 bits; past that the stamp cannot be written,
// but the clock has still advanced.
TEST(KHybridClock, ClampAtTheTopOfTheRange) {
    ManualClock m;
    m.now = 1e20;
    auto clock = m.make();
    // Read before any tick while the stored wall is still 0, so wallMs() reflects the clamped
    // reading, 281474976710655, and wall() the stored value.
    EXPECT_EQ(clock.wallMs(), KHybridClock::kMaxWall);
    EXPECT_EQ(clock.tick(), "ffffffffffff-0000-abc");

    auto top = m.make("abc", KHybridClock::kMaxWall, 65535);
    // The clamped reading equals the stored wall, so the counter carries: 65535 becomes 0 and the
    // wall goes to 2^48, which needs a 13th hex digit.
    EXPECT_EQ(hlcError([&] { top.tick(); }), "wall time out of range: 281474976710656");
    EXPECT_EQ(top.wall(), KHybridClock::kMaxWall + 1);
    EXPECT_EQ(top.counter(), 0);
}

TEST(KHybridClock, TextChecksInOrder) {
    struct Case {
        std::int64_t wall, counter;
        std::string node;
        std::string expected;  // text, or the error message
    };
    // Rows with several faults fix the order of the checks: wall, then counter, then node. With
    // -1, 65536 and "A" all three are bad and only the wall is reported; 70000 with "a-b" reports
    // the counter.
    const Case cases[] = {
        {0, 0, "a", "000000000000-0000-a"},
        {1'700'000'000'000, 1, "abc", "018bcfe56800-0001-abc"},
        {KHybridClock::kMaxWall, 65535, "0123456789abcdef", "ffffffffffff-ffff-0123456789abcdef"},
        {0, 65536, "a", "counter out of range: 65536"},
        {0, -1, "a", "counter out of range: -1"},
        {-1, 65536, "A", "wall time out of range: -1"},
        {KHybridClock::kMaxWall + 1, 0, "a", "wall time out of range: 281474976710656"},
        {0, 0, "A", "node id must be 1-16 characters of [a-z0-9]: A"},
        {0, 0, "", "node id must be 1-16 characters of [a-z0-9]: "},
        {0, 0, "0123456789abcdefg", "node id must be 1-16 characters of [a-z0-9]: 0123456789abcdefg"},
        {0, 70000, "a-b", "counter out of range: 70000"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = KHybridClock::text(c.wall, c.counter, c.node);
        } catch (const CoreError& e) {
            EXPECT_EQ(e.code(), "bad-hlc");
            got = e.message();
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(KHybridClock, ParseAndFormCheck) {
    const auto p = KHybridClock::parse("018bcfe56800-0001-abc");
    EXPECT_EQ(p, (KHybridClock::Parsed{1'700'000'000'000, 1, "abc"}));
    EXPECT_EQ(KHybridClock::parse("ffffffffffff-ffff-0123456789abcdef"),
              (KHybridClock::Parsed{KHybridClock::kMaxWall, 65535, "0123456789abcdef"}));

    // Each entry breaks one rule of the form, except the empty string, which has no form at all.
    // The two functions below must agree on refusing them.
    const std::string bad[] = {
        "018BCFE56800-0001-abc",                // upper-case hex
        "018bcfe56800-0001-",                   // no node
        "018bcfe56800_0001-abc",                // wrong separator
        "018bcfe56800-0001-abC",                // upper-case node
        "018bcfe5680-00001-abc",                // separator moved
        "018bcfe56800-0001-0123456789abcdefg",  // 17-character node (35 long)
        "",
    };
    for (const auto& text : bad) {
        EXPECT_FALSE(KHybridClock::isValidText(text)) << text;
        EXPECT_EQ(hlcError([&] { KHybridClock::parse(text); }), "not a clock value: " + text);
    }
    // The message repeats at most 40 characters, and never splits one.
    const std::string longText = std::string(39, 'x') + "\xC3\xA9" + "tail";
    // The é is the 40th character but takes two bytes, so 41 bytes are kept. Cutting at 40 bytes
    // would leave half of it.
    EXPECT_EQ(hlcError([&] { KHybridClock::parse(longText); }),
              "not a clock value: " + std::string(39, 'x') + "\xC3\xA9");

    EXPECT_TRUE(KHybridClock::isValidText(u"018bcfe56800-0001-abc"));
    EXPECT_FALSE(KHybridClock::isValidText(u"018bcfe56800-0001-ab\u00e9"));
    EXPECT_FALSE(KHybridClock::isValidText(u"018bcfe56800-0001-"));
}

TEST(KHybridClock, StampsOrderAsText) {
    const std::vector<std::string> ascending = {"018bcfe56800-0000-zz", "018bcfe56800-0001-abc", "018bcfe56800-0001-b",
                                                "018bcfe56801-0000-a"};
    // Fixed-width hex makes text order follow the numbers, wall first and then counter. The node
    // only breaks ties, which is why zz on counter 0 sorts before abc on counter 1.
    for (std::size_t i = 1; i < ascending.size(); ++i) EXPECT_LT(ascending[i - 1], ascending[i]);

    // Successive ticks rise strictly whatever the wall does.
    ManualClock m;
    auto clock = m.make("n0");
    std::string last;
    // Traced as wall/counter, this gives 5/0, 5/1, 5/2, 9/0, 9/1, 9/2, 9/3 and 12/0. The empty
    // starting value of last sorts before the first stamp.
    const double walk[] = {5, 5, 3, 9, 9, 1, 0, 12};
    for (double w : walk) {
        m.now = w;
        const std::string s = clock.tick();
        EXPECT_LT(last, s);
        last = s;
    }
}

TEST(KHybridClock, NodeAndConstruction) {
    for (const char* good : {"a", "z9", "0123456789abcdef"}) EXPECT_TRUE(KHybridClock::isValidNode(good)) << good;
    for (const char* bad : {"", "A", "a-b", "0123456789abcdefg", "\xC3\xA9", "a b"})
        EXPECT_FALSE(KHybridClock::isValidNode(bad)) << bad;

    ManualClock m;
    // The constructor refuses a bad node or counter itself, before any stamp is asked for.
    EXPECT_EQ(hlcError([&] { m.make("Bad"); }), "node id must be 1-16 characters of [a-z0-9]: Bad");
    EXPECT_EQ(hlcError([&] { m.make("abc", 0, 65536); }), "counter out of range: 65536");
    // A restored stamp continues where it left off.
    const auto restored = KHybridClock::parse("018bcfe56800-0007-old");
    auto clock = m.make("new", restored.wall, restored.counter);
    m.now = 10;
    // The reading of 10 is far behind the restored wall, so the wall stays and counter 7 becomes
    // 8, now under the new node's name.
    EXPECT_EQ(clock.tick(), "018bcfe56800-0008-new");
}

TEST(KHybridClock, LowercaseUUID) {
    // The refused forms below are upper case, no hyphens, one digit short, one digit long, a
    // non-hex letter, and a hyphen moved while the length stays 36.
    EXPECT_TRUE(isLowercaseUUID("123e4567-e89b-12d3-a456-426614174000"));
    for (const char* bad : {"123E4567-E89B-12D3-A456-426614174000", "123e4567e89b12d3a456426614174000",
                            "123e4567-e89b-12d3-a456-42661417400", "123e4567-e89b-12d3-a456-4266141740000",
                            "123e4567-e89b-12d3-a456-42661417400g", "123e4567-e89b-12d3a-456-426614174000"})
        EXPECT_FALSE(isLowercaseUUID(bad)) << bad;
}
