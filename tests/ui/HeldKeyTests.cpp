/*
 * Feeds timed presses, releases and forgets to a HeldKey and checks which presses it reports as
 * new ones and which as repeats of a key still down. The table-driven test starts each case with a
 * new key, so no state crosses from one case to the next, and gathers the answers in the order of
 * the presses. The last test leaves the times out, so that what the key remembers of being down
 * has to decide.
 */
#include "PouchUI/Core/Hotkey/HeldKey.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvane {
namespace {

using Repeats = HeldKey::Repeats;

// Each step: a press or a release at a time of the sender's clock (ms), or
// a forget; the presses that count. Taps follow each other as quickly as a
// person can make them: how far apart never decides.
TEST(HeldKey, RepeatsOfAKeyHeldDownAreNotNewPressesHoweverQuicklyTheTapsCome) {
    enum Kind { press, release, forget };
    struct Step {
        Kind kind;
        int ms;
    };
    struct Case {
        const char* what;
        Repeats repeats;
        std::vector<Step> steps;
        // A release or a forget adds no entry, so this list is usually shorter than the steps. The
        // lists are compared whole, so order and length count too.
        std::vector<bool> counted;  // one for each press
    };
    // In the case of a key held past the repeat delay, the press at 50 is new although it shares
    // its release's time, because the key had been down for just 50 ms. From 50 to 710 it is down
    // for 660 ms, so the press at 710 is a repeat. The one at 750 is a repeat as well, after only
    // 40 ms, since repeating has already begun. The release at 800 and the press at 860 differ in
    // time, which makes a new press.
    const Case cases[] = {
        {"presses alone: a tap", Repeats::pressesAlone, {{press, 0}, {release, 20}}, {true}},
        {"presses alone: taps 60 ms apart",
         Repeats::pressesAlone,
         {{press, 0}, {release, 20}, {press, 80}, {release, 100}, {press, 160}, {release, 180}},
         {true, true, true}},
        {"presses alone: held for long through its repeats",
         Repeats::pressesAlone,
         {{press, 0}, {press, 600}, {press, 640}, {press, 5000}, {release, 5010}, {press, 5100}},
         {true, false, false, false, true}},
        {"presses alone: a tap at the very time of the last release is new",
         Repeats::pressesAlone,
         {{press, 0}, {release, 40}, {press, 40}},
         {true, true}},
        {"presses alone: a release that may have gone missing is forgotten",
         Repeats::pressesAlone,
         {{press, 0}, {forget, 10}, {press, 200}},
         {true, true}},
        {"pairs: a held key's repeats share their release's time",
         Repeats::releasePressPairs,
         {{press, 0}, {release, 660}, {press, 660}, {release, 700}, {press, 700}, {release, 760}},
         {true, false, false}},
        {"pairs: a quick tap after the release is new",
         Repeats::releasePressPairs,
         {{press, 0}, {release, 20}, {press, 21}, {release, 40}},
         {true, true}},
        {"pairs: a press with its release missing is new",
         Repeats::releasePressPairs,
         {{press, 0}, {press, 300}},
         {true, true}},
        {"pairs: a tap's release and the next press at one time are a new press",
         Repeats::releasePressPairs,
         {{press, 0}, {release, 50}, {press, 50}, {release, 90}},
         {true, true}},
        {"pairs: a key held past the repeat delay repeats, the tap after it is new",
         Repeats::releasePressPairs,
         {{press, 0}, {release, 50}, {press, 50}, {release, 710}, {press, 710}, {release, 750}, {press, 750},
          {release, 800}, {press, 860}, {release, 880}},
         {true, true, false, false, true}},
        {"pairs: the repeats of a key whose press went elsewhere count once",
         Repeats::releasePressPairs,
         {{press, 0}, {release, 50}, {release, 800}, {press, 800}, {release, 840}, {press, 840}, {release, 880},
          {press, 880}, {release, 900}, {press, 1000}},
         {true, true, false, false, true}},
        {"releases unknown: every press counts",
         Repeats::unknown,
         {{press, 0}, {press, 30}, {press, 60}},
         {true, true, true}},
        {"a release before any press", Repeats::pressesAlone, {{release, 0}, {press, 10}}, {true}},
    };
    // The keyboard repeats a key once it was down for 660 ms (the X
    // server's default).
    constexpr std::uint64_t repeatsAfter = 660;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldKey key;
        std::vector<bool> counted;
        for (const Step& s : c.steps) {
            // The times in the table must not be negative: the cast to an unsigned type would turn
            // one into a huge time.
            const auto at = static_cast<std::uint64_t>(s.ms);
            if (s.kind == press) counted.push_back(key.press(c.repeats, at, repeatsAfter));
            else if (s.kind == release) key.release(at);
            else key.forget();
        }
        EXPECT_EQ(counted, c.counted);
    }
}

// The second press finds the key still down and is a repeat; the release clears that state, so the
// third counts again.
TEST(HeldKey, WithoutTheSendersTimeOnlyTheKeysStateDecides) {
    HeldKey key;
    EXPECT_TRUE(key.press(Repeats::pressesAlone));
    EXPECT_TRUE(key.down());
    EXPECT_FALSE(key.press(Repeats::pressesAlone));
    key.release();
    EXPECT_FALSE(key.down());
    EXPECT_TRUE(key.press(Repeats::pressesAlone));
    // Pairs without times can never be told: every press counts.
    key.release();
    EXPECT_TRUE(key.press(Repeats::releasePressPairs));
}

}  // namespace
}  // namespace morvane
