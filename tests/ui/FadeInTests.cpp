// A fade-in's frames: the first frame at the first step's alpha, then the
// alpha the time since that frame gives, never more than two steps past the
// frame before and never back, whole at the end; a fade no longer than a
// frame shows the window whole at once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PouchUI/Core/FloatingPanels/FadeIn.h"

namespace morvane {
namespace {

constexpr double step = FadeIn::frame / 0.12;  // of the panel's 0.12 s fade

// The alphas of the frames drawn at these times after the first one.
std::vector<double> framesAt(const FadeIn& fade, const std::vector<double>& times) {
    std::vector<double> out{fade.first()};
    for (double t : times) out.push_back(fade.next(t, out.back()));
    return out;
}

struct FadeCase {
    std::string name;
    double seconds;
    std::vector<double> times;     // of the frames after the first
    std::vector<double> expected;  // alphas, the first frame's included
};

TEST(FadeIn, FramesFromTheFirstStepToWhole) {
    const double f = FadeIn::frame;
    const std::vector<FadeCase> cases = {
        {"a frame every sixtieth of a second: eight frames, whole in 0.12 s",
         0.12,
         {f, 2 * f, 3 * f, 4 * f, 5 * f, 6 * f, 7 * f},
         {step, 2 * step, 3 * step, 4 * step, 5 * step, 6 * step, 7 * step, 1.0}},
        {"frames late by half a frame each take their own time's alpha",
         0.12,
         {1.5 * f, 3 * f, 4.5 * f, 6 * f, 7.5 * f},
         {step, 2.5 * step, 4 * step, 5.5 * step, 7 * step, 1.0}},
        {"a program that drew nothing for half a second goes on two steps a frame",
         0.12,
         {0.5, 0.5 + f, 0.5 + 2 * f, 0.5 + 3 * f},
         {step, 3 * step, 5 * step, 7 * step, 1.0}},
        {"a frame read with an earlier time stays where the last one was",
         0.12,
         {3 * f, f, 4 * f},
         {step, 3 * step, 3 * step, 5 * step}},
        {"a time before the first frame is the first frame's",
         0.12,
         {-1.0},
         {step, step}},
        {"a fade of one frame or less shows the window whole", FadeIn::frame, {0.0, f}, {1.0, 1.0, 1.0}},
        {"no fade at all shows the window whole", 0.0, {0.0}, {1.0, 1.0}},
        {"a slower fade takes more frames: the notices' 0.16 s",
         0.16,
         {f, 8 * f, 9 * f},
         {f / 0.16, 2 * f / 0.16, 4 * f / 0.16, 6 * f / 0.16}},
    };
    for (const FadeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> got = framesAt(FadeIn(c.seconds), c.times);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-9) << "frame " << i;
    }
}

// Whatever the times, every alpha lies in (0, 1], none falls back, and
// frames keep coming until the last is 1 exactly.
TEST(FadeIn, AlwaysRisesToOneExactly) {
    for (const double seconds : {0.05, 0.12, 0.18, 0.5}) {
        const FadeIn fade(seconds);
        for (const double every : {0.001, FadeIn::frame, 0.04, 0.3}) {
            SCOPED_TRACE(std::to_string(seconds) + " s fade, a frame every " + std::to_string(every) + " s");
            double shown = fade.first();
            EXPECT_GT(shown, 0.0);
            int frames = 1;
            for (double t = every; shown < 1.0 && frames < 10'000; t += every, ++frames) {
                const double next = fade.next(t, shown);
                EXPECT_GE(next, shown);
                EXPECT_LE(next, 1.0);
                // (the last step may round up to 1 by a hundredth of a step)
                EXPECT_LE(next - shown, (FadeIn::mostStepsAFrame + 0.01) * FadeIn::frame / seconds);
                shown = next;
            }
            EXPECT_EQ(shown, 1.0);
        }
    }
}

}  // namespace
}  // namespace morvane
