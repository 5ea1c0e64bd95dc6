// The notice panel's appear steps on the executor's clock: time-outs that
// act only in their own generation, hover holds and the 1.5 s after the
// pointer leaves, a show that replaces the one up, a fade-out that does
// not hide a notice shown again meanwhile, a button held down that holds
// the notice and a press in its fade-out that brings it back, the pointer
// reports of an earlier content that count for nothing, reduced motion, and
// where the anchored and top-right notices go.

#include <gtest/gtest.h>

#include <memory>

#include "PouchUI/Core/Notices/NoticePanel.h"
#include "PouchUI/Core/Notices/NoticePlacement.h"
#include "model/Async/Executor.h"
#include "tests/ui/NoticeFakes.h"

namespace morvane {
namespace {

using testing::FakeNoticeWindow;

NoticeView toastView(std::string title) {
    NoticeView view;
    view.content = ToastContent{std::move(title), "", true, false};
    return view;
}

struct NoticeFixture : ::testing::Test {
    ManualExecutor main;
    std::shared_ptr<FakeNoticeWindow> window = std::make_shared<FakeNoticeWindow>();
    NoticePanel notice{window, main};
    int timeouts = 0;

    void SetUp() override {
        notice.onTimeout = [this] { ++timeouts; };
    }
    void show(double timeout = 4) {
        notice.appear(toastView("T"), 14, NoticeOrigin::topRight(), timeout);
    }
};

TEST_F(NoticeFixture, ATimeOutHidesTheNoticeAndThenTellsOnTimeout) {
    show(4);
    EXPECT_TRUE(notice.visible());
    EXPECT_EQ(notice.generation(), 1u);
    main.advance(3.9);
    EXPECT_TRUE(notice.visible());
    main.advance(0.1);
    EXPECT_FALSE(notice.visible());
    EXPECT_EQ(timeouts, 1);
    EXPECT_EQ(window->count("fadeOut"), 1u);
    window->finishFades();
    EXPECT_FALSE(window->shown);
}

TEST_F(NoticeFixture, ASecondShowReplacesTheFirstAndOnlyItsTimeOutCounts) {
    show(4);
    main.advance(2);
    show(4);
    EXPECT_EQ(window->count("setContent"), 2u);
    main.advance(2.5);  // the first time-out's moment passes: stale
    EXPECT_TRUE(notice.visible());
    EXPECT_EQ(timeouts, 0);
    main.advance(1.5);
    EXPECT_FALSE(notice.visible());
    EXPECT_EQ(timeouts, 1);
}

TEST_F(NoticeFixture, ThePointerHoldsTheNoticeAndItGoesOneAndAHalfSecondsAfterLeaving) {
    show(4);
    window->hover(true);
    main.advance(10);
    EXPECT_TRUE(notice.visible());
    window->hover(false);
    main.advance(1.4);
    EXPECT_TRUE(notice.visible());
    // Entering again before the 1.5 s pass holds it again.
    window->hover(true);
    main.advance(5);
    EXPECT_TRUE(notice.visible());
    window->hover(false);
    main.advance(1.5);
    EXPECT_FALSE(notice.visible());
    EXPECT_EQ(timeouts, 1);
}

// A click that begins as the notice times out still reaches its button:
// the button held down holds the notice, and a press in the fade-out after
// the time-out brings it back whole (the fade's end hides nothing). A fade
// that a button began (its own action done) is not undone by a press.
TEST_F(NoticeFixture, AButtonHeldDownHoldsTheNoticeAndAPressInItsTimedOutFadeBringsItBack) {
    show(4);
    main.advance(3.9);
    window->onPress(true);
    main.advance(10);
    EXPECT_TRUE(notice.visible()) << "the time-out hid the notice under a held button";
    window->onPress(false);  // came up with the pointer outside
    main.advance(1.4);
    EXPECT_TRUE(notice.visible());
    main.advance(0.1);
    EXPECT_FALSE(notice.visible());
    EXPECT_EQ(timeouts, 1);

    show(4);
    main.advance(4);
    EXPECT_FALSE(notice.visible());
    window->onPress(true);
    EXPECT_TRUE(notice.visible()) << "the press in the fade-out did not bring the notice back";
    EXPECT_TRUE(window->shown);
    window->finishFades();
    EXPECT_TRUE(window->shown) << "the fade's end hid the notice brought back";
    window->hover(true);
    window->onPress(false);
    main.advance(10);
    EXPECT_TRUE(notice.visible());  // the pointer on it holds it

    notice.dismiss();  // as a button's action does
    window->onPress(true);
    EXPECT_FALSE(notice.visible());
    window->onPress(false);
    window->finishFades();
    EXPECT_FALSE(window->shown);
}

// A notice built under the resting pointer hears of it while it is built:
// that holds it. The pointer leaving an earlier show's content does not
// start the new one's 1.5 s.
TEST_F(NoticeFixture, ThePointerOnANewContentHoldsItAndAnEarlierContentsReportsCountForNothing) {
    window->pointerRests = true;
    show(4);
    main.advance(10);
    EXPECT_TRUE(notice.visible()) << "a notice under the resting pointer timed out";
    window->pointerRests = false;
    window->hover(false);
    main.advance(1.5);
    EXPECT_FALSE(notice.visible());

    show(4);
    const auto earlier = window->hover;
    show(4);
    window->hover(true);
    earlier(false);
    main.advance(10);
    EXPECT_TRUE(notice.visible()) << "an earlier content's leave let the notice time out";
}

TEST_F(NoticeFixture, LeavingVoidsTheTimeOutInFlight) {
    show(4);
    main.advance(3);
    window->hover(true);
    window->hover(false);  // new generation, 1.5 s from now
    main.advance(1);       // the first 4 s pass
    EXPECT_TRUE(notice.visible());
    main.advance(0.5);
    EXPECT_FALSE(notice.visible());
}

TEST_F(NoticeFixture, AFadeOutDoesNotHideANoticeShownAgainMeanwhile) {
    show(4);
    notice.dismiss();
    EXPECT_FALSE(notice.visible());
    show(4);
    window->finishFades();
    EXPECT_TRUE(window->shown);
    EXPECT_EQ(window->count("orderOut"), 0u);
}

TEST_F(NoticeFixture, DismissWhenHiddenDoesNothingAndATimeOutAfterDismissIsStale) {
    notice.dismiss();
    EXPECT_EQ(window->count("fadeOut"), 0u);
    show(4);
    notice.dismiss();
    notice.dismiss();
    EXPECT_EQ(window->count("fadeOut"), 1u);
    main.advance(10);
    EXPECT_EQ(timeouts, 0);
}

TEST_F(NoticeFixture, TheNoticeSlidesFourPointsDownUnlessMotionIsReduced) {
    show();
    EXPECT_EQ(window->from.y, window->to.y + 4);
    EXPECT_EQ(window->from.x, window->to.x);
    window->still = true;
    show();
    EXPECT_EQ(window->from, window->to);
}

TEST_F(NoticeFixture, WithoutAContentSizeTheNoticeIs340By60) {
    window->size = std::nullopt;
    show();
    EXPECT_EQ(window->to.width, 340);
    EXPECT_EQ(window->to.height, 60);
}

TEST_F(NoticeFixture, TheNoticeIsGoneBeforeItsTimeOut) {
    auto other = std::make_shared<FakeNoticeWindow>();
    {
        NoticePanel shortLived(other, main);
        shortLived.appear(toastView("T"), 14, NoticeOrigin::topRight(), 1);
    }
    main.advance(2);  // nothing to act on, nothing crashes
    EXPECT_EQ(other->count("fadeOut"), 0u);
}

// ---- placement

const std::vector<PanelScreen> kOneScreen{PanelScreen{PanelRect{0, 0, 1440, 900}, PanelRect{0, 0, 1440, 875}, true}};

TEST(NoticePlacement, AnAnchoredNoticeHangsSixPointsBelowOrRisesAboveAndStaysEightPointsInside) {
    struct Case {
        const char* name;
        std::optional<PanelRect> anchor;
        double width;
        PanelRect expected;
    };
    const Case cases[] = {
        // centred under the icon
        {"middle", PanelRect{700, 876, 24, 24}, 270, PanelRect{577, 875 - 6 - 50, 270, 50}},
        // the right edge wins: 8 points from it
        {"right edge", PanelRect{1420, 876, 20, 24}, 270, PanelRect{1440 - 270 - 8, 819, 270, 50}},
        {"left edge", PanelRect{0, 876, 20, 24}, 270, PanelRect{8, 819, 270, 50}},
        // no anchor: a spot 120 points from the right end of the main screen
        {"no anchor", std::nullopt, 260, PanelRect{1440 - 260 - 8, 875 - 6 - 50, 260, 50}},
        // an icon lower than the top of the visible frame: below the icon
        {"low icon", PanelRect{700, 500, 24, 24}, 270, PanelRect{577, 444, 270, 50}},
        // an icon at the bottom edge, with no room below: above it
        {"bottom icon", PanelRect{700, 0, 24, 24}, 270, PanelRect{577, 24 + 6, 270, 50}},
        // just room below: still below
        {"room below", PanelRect{700, 56, 24, 24}, 270, PanelRect{577, 0, 270, 50}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NoticePlacement::anchored(NoticeSize{c.width, 50}, c.anchor, kOneScreen), c.expected) << c.name;
    }
    // A bar along the bottom holds the tray: the notice rises above the bar's
    // icon and stays inside what the bar leaves.
    const std::vector<PanelScreen> bottomBar{
        PanelScreen{PanelRect{0, 0, 1440, 900}, PanelRect{0, 28, 1440, 872}, true}};
    const auto frame = NoticePlacement::anchored(NoticeSize{270, 57}, PanelRect{1300, 2, 24, 24}, bottomBar);
    EXPECT_EQ(frame, (PanelRect{1440 - 270 - 8, 28 + 6, 270, 57}));
}

TEST(NoticePlacement, TheRightBoundWinsOnAScreenNarrowerThanTheNotice) {
    const std::vector<PanelScreen> narrow{PanelScreen{PanelRect{0, 0, 200, 400}, PanelRect{0, 0, 200, 380}, true}};
    const auto frame = NoticePlacement::anchored(NoticeSize{270, 50}, PanelRect{100, 380, 20, 20}, narrow);
    EXPECT_EQ(frame.x, 200 - 270 - 8);
}

TEST(NoticePlacement, AToastCoversNoOpenSurface) {
    const std::vector<PanelScreen> one{PanelScreen{PanelRect{0, 0, 1440, 900}, PanelRect{0, 0, 1440, 875}, true}};
    const NoticeSize toast{340, 80};
    const PanelRect corner{1440 - 340 - 16, 875 - 80 - 16, 340, 80};
    // The list panel hanging from the tray icon (its search field on top).
    const PanelRect panel{976, 875 - 6 - 400, 400, 400};
    // A short panel: the toast goes below it.
    const PanelRect shortPanel{976, 875 - 6 - 200, 400, 200};
    // The card in the middle of the screen, out of the corner's way.
    const PanelRect card{440, 400, 560, 200};
    struct Case {
        const char* name;
        std::vector<PanelRect> open;
        PanelRect want;
    };
    const Case cases[] = {
        {"nothing open", {}, corner},
        {"the card elsewhere", {card}, corner},
        {"below a short panel", {shortPanel}, PanelRect{corner.x, shortPanel.y - 16 - 80, 340, 80}},
        {"below the panel", {panel}, PanelRect{corner.x, panel.y - 16 - 80, 340, 80}},
        {"left of a panel that fills the column", {PanelRect{976, 0, 400, 869}},
         PanelRect{976 - 16 - 340, corner.y, 340, 80}},
        {"nowhere free keeps the corner", {PanelRect{0, 0, 1440, 875}}, corner},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PanelRect got = NoticePlacement::place(NoticeOrigin::topRight(c.open), toast, one, 0);
        EXPECT_EQ(got, c.want);
    }
}

TEST(NoticePlacement, AnAnchorOnTheSecondScreenUsesThatScreen) {
    const std::vector<PanelScreen> two{
        PanelScreen{PanelRect{0, 0, 1440, 900}, PanelRect{0, 0, 1440, 875}, true},
        PanelScreen{PanelRect{1440, 0, 1920, 1080}, PanelRect{1440, 0, 1920, 1055}, false}};
    const auto frame = NoticePlacement::anchored(NoticeSize{270, 50}, PanelRect{3340, 1056, 24, 24}, two);
    EXPECT_EQ(frame.x, 1440 + 1920 - 270 - 8);
    EXPECT_EQ(frame.y, 1055 - 6 - 50);
}

TEST(NoticePlacement, TopRightNoticesSitSixteenPointsInOnTheScreenUnderThePointer) {
    const std::vector<PanelScreen> two{
        PanelScreen{PanelRect{0, 0, 1440, 900}, PanelRect{0, 0, 1440, 875}, true},
        PanelScreen{PanelRect{1440, 0, 1920, 1080}, PanelRect{1440, 0, 1920, 1055}, false}};
    EXPECT_EQ(NoticePlacement::topRight(NoticeSize{340, 80}, two, 1),
              (PanelRect{1440 + 1920 - 340 - 16, 1055 - 80 - 16, 340, 80}));
    EXPECT_EQ(NoticePlacement::topRight(NoticeSize{340, 80}, two, std::nullopt),
              (PanelRect{1440 - 340 - 16, 875 - 80 - 16, 340, 80}));
    // No screens at all: 1440 × 900 at the origin.
    EXPECT_EQ(NoticePlacement::topRight(NoticeSize{340, 80}, {}, std::nullopt),
              (PanelRect{1440 - 340 - 16, 900 - 80 - 16, 340, 80}));
    EXPECT_EQ(NoticePlacement::anchored(NoticeSize{260, 50}, std::nullopt, {}),
              (PanelRect{1440 - 260 - 8, 900 - 6 - 50, 260, 50}));
}

}  // namespace
}  // namespace morvane
