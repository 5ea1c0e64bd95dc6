// The copied-value HUD on the executor's clock: its width and time-out by
// variant, the countdown that ticks every second, outlives the HUD and
// stops at 0, Mark Used, a second copy replacing the first, dismiss, and
// the spoken confirmation that never names the item.

#include <gtest/gtest.h>

#include <memory>

#include "PouchUI/Core/Notices/HUDController.h"
#include "model/Async/Executor.h"
#include "tests/ui/NoticeFakes.h"

namespace morvane {
namespace {

using testing::FakeNoticeWindow;

// Moves the clock on in steps of half a second, as a running loop
// would, so a repeating tick fires at each of its moments.
void pass(ManualExecutor& main, double seconds) {
    const int steps = static_cast<int>(seconds * 2 + 0.5);
    for (int i = 0; i < steps; ++i) main.advance(0.5);
}

struct HUDFixture : ::testing::Test {
    ManualExecutor main;
    std::shared_ptr<FakeNoticeWindow> window = std::make_shared<FakeNoticeWindow>();
    std::shared_ptr<RecordingAnnouncer> announcer = std::make_shared<RecordingAnnouncer>();
    HUDController hud{window, main, announcer};
    int marked = 0;

    void copy(CopyVariant variant, int seconds, Language language = Language::en) {
        hud.show(CopyReceipt("a1", variant, seconds), "Copied Alpha", language, std::nullopt, [this] { ++marked; });
    }
    const HUDContent& shownContent() const { return std::get<HUDContent>(window->view->content); }
};

TEST_F(HUDFixture, AOneTimeCodeGetsMarkUsedAndSixSecondsOtherCopiesTwoAndAHalf) {
    struct Case {
        CopyVariant variant;
        bool markUsed;
        double width;
        double stays;
    };
    const Case cases[] = {{CopyVariant::nextCode, true, 330, 6},
                          {CopyVariant::value, false, 270, 2.5},
                          {CopyVariant::env, false, 270, 2.5},
                          {CopyVariant::account, false, 270, 2.5}};
    for (const auto& c : cases) {
        copy(c.variant, 30);
        EXPECT_EQ(shownContent().markUsed, c.markUsed);
        EXPECT_EQ(shownContent().width(), c.width);
        EXPECT_EQ(window->radius, 12);
        main.advance(c.stays - 0.01);
        EXPECT_TRUE(hud.notice().visible());
        main.advance(0.01);
        EXPECT_FALSE(hud.notice().visible());
    }
}

TEST_F(HUDFixture, TheCountdownTicksEverySecondAndOutlivesTheHUD) {
    copy(CopyVariant::value, 5);
    ASSERT_TRUE(hud.model());
    auto model = hud.model();
    int redraws = 0;
    model->observers().observe([&] { ++redraws; });
    EXPECT_EQ(model->content().total, 5);
    EXPECT_EQ(model->seconds(), 5);
    pass(main, 1);
    EXPECT_EQ(model->seconds(), 4);
    pass(main, 2);  // the HUD has faded at 2.5 s
    EXPECT_FALSE(hud.notice().visible());
    EXPECT_EQ(model->seconds(), 2);
    pass(main, 2);
    EXPECT_EQ(model->seconds(), 0);
    EXPECT_FALSE(hud.counting());
    pass(main, 5);
    EXPECT_EQ(model->seconds(), 0);  // never below 0
    EXPECT_EQ(redraws, 5);
    EXPECT_EQ(hud.model(), model);  // the last HUD's model stays
}

TEST_F(HUDFixture, ZeroSecondsShowsAnEmptyRingAndStopsAtTheFirstTick) {
    copy(CopyVariant::value, 0);
    EXPECT_EQ(shownContent().seconds, 0);
    EXPECT_EQ(shownContent().remaining(), 0);
    pass(main, 1);
    EXPECT_EQ(hud.model()->seconds(), 0);
    EXPECT_FALSE(hud.counting());
}

TEST_F(HUDFixture, MarkUsedRunsTheCallerStopsTheCountdownAndFadesTheHUD) {
    copy(CopyVariant::nextCode, 30);
    window->view->onAction();
    EXPECT_EQ(marked, 1);
    EXPECT_FALSE(hud.counting());
    EXPECT_FALSE(hud.notice().visible());
    EXPECT_EQ(window->count("fadeOut"), 1u);
    pass(main, 3);
    EXPECT_EQ(hud.model()->seconds(), 30);
}

TEST_F(HUDFixture, ASecondCopyReplacesTheFirstAndItsCountdown) {
    copy(CopyVariant::value, 30);
    auto first = hud.model();
    pass(main, 2);
    copy(CopyVariant::value, 10);
    auto second = hud.model();
    EXPECT_NE(first, second);
    pass(main, 1);
    EXPECT_EQ(first->seconds(), 28);  // no longer ticks
    EXPECT_EQ(second->seconds(), 9);
    main.advance(1.4);  // 2.4 s after the second copy, 4.4 s after the first
    EXPECT_TRUE(hud.notice().visible());
    main.advance(0.1);
    EXPECT_FALSE(hud.notice().visible());
}

TEST_F(HUDFixture, DismissStopsTheCountdownAndHides) {
    copy(CopyVariant::value, 30);
    hud.dismiss();
    EXPECT_FALSE(hud.counting());
    EXPECT_FALSE(hud.notice().visible());
    pass(main, 5);
    EXPECT_EQ(hud.model()->seconds(), 30);
}

TEST_F(HUDFixture, EachShowAnnouncesTheClearingTimeWithoutTheItem) {
    copy(CopyVariant::value, 45);
    copy(CopyVariant::value, 20, Language::ko);
    ASSERT_EQ(announcer->said.size(), 2u);
    EXPECT_EQ(announcer->said[0], "Copied, clears in 45 seconds");
    EXPECT_EQ(announcer->said[1], "복사했습니다. 20초 뒤에 지워집니다.");
}

TEST_F(HUDFixture, ThePointerOnTheHUDHoldsItWhileTheCountdownGoesOn) {
    copy(CopyVariant::value, 10);
    window->hover(true);
    pass(main, 4);
    EXPECT_TRUE(hud.notice().visible());
    EXPECT_EQ(hud.model()->seconds(), 6);
    window->hover(false);
    pass(main, 1.5);
    EXPECT_FALSE(hud.notice().visible());
}

}  // namespace
}  // namespace morvane
