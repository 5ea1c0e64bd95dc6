#include "PouchUI/Core/Hotkey/HeldKey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane {
namespace {

using namespace std::chrono_literals;

// Each step: a press (its time in ms) or a release; the presses that count.
TEST(HeldKey, RepeatsOfAKeyHeldDownAreNotNewPresses) {
    struct Step {
        bool press;
        int ms;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<bool> counted;  // one for each press
    };
    const Case cases[] = {
        {"a tap", {{true, 0}, {false, 80}}, {true}},
        {"two taps", {{true, 0}, {false, 80}, {true, 200}, {false, 260}}, {true, true}},
        {"held through its repeats", {{true, 0}, {true, 600}, {true, 640}, {true, 680}, {false, 700}},
         {true, false, false, false}},
        {"held for long, its repeats never far apart",
         {{true, 0}, {true, 600}, {true, 1900}, {true, 3800}, {true, 5700}, {false, 5710}},
         {true, false, false, false, false}},
        {"held, then tapped", {{true, 0}, {true, 600}, {false, 630}, {true, 700}}, {true, false, true}},
        {"a release that went missing", {{true, 0}, {true, 2000}, {true, 2040}}, {true, true, false}},
        {"a release before any press", {{false, 0}, {true, 10}}, {true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldKey key;
        const auto start = std::chrono::steady_clock::time_point{} + 1h;
        std::vector<bool> counted;
        for (const Step& s : c.steps) {
            if (s.press) counted.push_back(key.press(start + std::chrono::milliseconds(s.ms)));
            else key.release();
        }
        EXPECT_EQ(counted, c.counted);
    }
}

}  // namespace
}  // namespace morvane
