#include "PouchUI/Core/Hotkey/SignalledKey.h"

#include <gtest/gtest.h>

#include <vector>

namespace morvane {
namespace {

// A service's presses and releases at times of a fake clock (ms); the
// presses that count. Repeats come 25 a second after a repeat delay of
// 600 ms, as a desktop's defaults send them.
TEST(SignalledKey, RepeatsCountOnceAndAKeyWithNoNewsForAWhileIsLetGo) {
    enum Kind { press, release };
    struct Step {
        Kind kind;
        int ms;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<bool> counted;  // one for each press
    };
    // A hold of 1.5 s from `from`: the press, and 23 repeats from 600 ms on.
    const auto hold = [](int from, bool letGo) {
        std::vector<Step> steps{{press, from}};
        for (int at = from + 600; at <= from + 1480; at += 40) steps.push_back({press, at});
        if (letGo) steps.push_back({release, from + 1500});
        return steps;
    };
    const auto counted = [](std::vector<bool> first, std::size_t repeats, std::vector<bool> after) {
        first.insert(first.end(), repeats, false);
        first.insert(first.end(), after.begin(), after.end());
        return first;
    };
    const auto told = std::vector<Step>{{press, 0}, {release, 50}};  // a tap that tells its release
    const auto then = [](std::vector<Step> a, const std::vector<Step>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        // Before any release was heard.
        {"untold: a burst of ten at once is one press",
         {{press, 0}, {press, 1}, {press, 2}, {press, 3}, {press, 4}, {press, 5}, {press, 6}, {press, 7}, {press, 8}, {press, 9}},
         {true, false, false, false, false, false, false, false, false, false}},
        {"untold: taps at a person's quickest, 120 ms apart, each count",
         {{press, 0}, {press, 120}, {press, 240}, {press, 360}},
         {true, true, true, true}},
        {"untold: a hold counts at its press and at its first repeat only",
         hold(0, false),
         counted({true, true}, 22, {})},
        // Once a release was heard.
        {"told: a hold through its repeats counts once, the tap after it again",
         then(then(told, hold(1000, true)), {{press, 2600}}),
         counted({true, true}, 23, {true})},
        {"told: taps as quick as a person's, each with its release",
         {{press, 0}, {release, 20}, {press, 60}, {release, 80}, {press, 120}, {release, 200}},
         {true, true, true}},
        {"told: a lost release eats no tap made after the repeat delay's quiet",
         then(told, {{press, 1000}, {press, 2000}, {release, 2050}, {press, 3000}, {press, 4000}, {press, 5000}}),
         {true, true, true, true, true, true}},
        {"told: a lost release eats a tap made within the quiet",
         then(told, {{press, 1000}, {press, 1500}}),
         {true, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SignalledKey key;
        std::vector<bool> got;
        for (const Step& s : c.steps) {
            if (s.kind == press) got.push_back(key.pressed(s.ms / 1000.0));
            else key.released(s.ms / 1000.0);
        }
        EXPECT_EQ(got, c.counted);
    }
}

TEST(SignalledKey, AResetForgetsTheKeyAndThatReleasesWereTold) {
    SignalledKey key;
    EXPECT_TRUE(key.pressed(0));
    key.released(0.05);
    EXPECT_TRUE(key.releasesTold());
    EXPECT_TRUE(key.pressed(1));
    key.reset();
    EXPECT_FALSE(key.down());
    EXPECT_FALSE(key.releasesTold());
    EXPECT_TRUE(key.pressed(1.2)) << "a press after the reset is new";
    EXPECT_TRUE(key.pressed(1.4)) << "untold again: 0.2 s of quiet lets the key go";
}

}  // namespace
}  // namespace morvane
