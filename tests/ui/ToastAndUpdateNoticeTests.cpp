// Toasts and update notices: the tuck-in toast's words, the 4-second toast
// at the top right that a second toast replaces, buttons that act once and
// then hide, and the updated and updating notices with their sizes, places
// and time-outs.

#include <gtest/gtest.h>

#include <memory>

#include "PouchCore/Ports/MemoryPasteboard.h"
#include "PouchUI/Core/Notices/ProblemNotice.h"
#include "PouchUI/Core/Notices/ToastController.h"
#include "PouchUI/Core/Notices/UpdateNotices.h"
#include "model/Async/Executor.h"
#include "tests/ui/NoticeFakes.h"

namespace morvane {
namespace {

using testing::FakeNoticeWindow;

// Only the id and the title are set; whatever else an ItemHead holds keeps its default.
ItemHead namedItem(std::string id, std::string title) {
    ItemHead h;
    h.id = std::move(id);
    h.title = std::move(title);
    return h;
}

TEST(ToastContent, TheTuckInToastNamesOrCountsAndSaysWhatWasCleared) {
    const Words en(Language::en);
    const RunningApp editor{42, std::string("org.gnome.TextEditor"), std::string("gnome-text-editor")};
    const RunningApp other{43, std::string("org.example.Other"), std::string("other")};
    // Same third field as editor but no desktop id. Its case below expects no "still in" sentence,
    // so the id decides whether an app keeps the item, while the third field only supplies the
    // name shown.
    const RunningApp noId{44, std::nullopt, std::string("gnome-text-editor")};
    struct Case {
        const char* name;
        std::vector<ItemHead> items;
        bool cleared;
        std::optional<RunningApp> app;
        ToastContent expected;
    };
    const std::vector<ItemHead> one{namedItem("a1", "Stripe key")};
    const std::vector<ItemHead> three{namedItem("a1", "A"), namedItem("a2", "B"), namedItem("a3", "C")};
    // The second line needs both facts: nothing when not cleared, "The clipboard is clear." when
    // cleared, and the keeper sentence only when cleared and the app is a keeper. The last flag is
    // true for one item and false for three.
    const Case cases[] = {
        {"one, not cleared", one, false, std::nullopt, {"Stripe key is in your pouch", "", true, true}},
        {"three, cleared, not a keeper", three, true, other,
         {"3 things are in your pouch", "The clipboard is clear.", true, false}},
        {"one from a keeper, cleared", one, true, editor,
         {"Stripe key is in your pouch",
          "The clipboard is clear. It's still in gnome-text-editor; delete it there when you're ready.", true, true}},
        {"a keeper not cleared says nothing", one, false, editor, {"Stripe key is in your pouch", "", true, true}},
        {"an app without a desktop id", one, true, noId,
         {"Stripe key is in your pouch", "The clipboard is clear.", true, true}},
    };
    for (const auto& c : cases) EXPECT_EQ(ToastContent::tucked(c.items, c.cleared, c.app, en), c.expected) << c.name;
    // The Korean title is compared with the word table's own entry, so rewording the translation
    // doesn't break the test; what is checked is the choice of word and that the item's title
    // fills in "name".
    EXPECT_EQ(ToastContent::tucked(one, false, std::nullopt, Words(Language::ko)).title,
              Words(Language::ko).t(WordKey::toastTucked, {{"name", "Stripe key"}}));
}

// The toast is built from window and main, so both must stay declared above it: members are
// initialised in the order they are declared and destroyed in reverse.
struct ToastFixture : ::testing::Test {
    ManualExecutor main;
    std::shared_ptr<FakeNoticeWindow> window = std::make_shared<FakeNoticeWindow>();
    ToastController toast{window, main};
    int edits = 0, undos = 0;

    // Each callback only counts its calls, which lets a test tell which button acted and how
    // often, across several toasts.
    void show(std::string title) {
        toast.show(ToastContent{std::move(title), "", true, true}, Language::en, [this] { ++edits; },
                   [this] { ++undos; });
    }
};

TEST_F(ToastFixture, AToastStaysFourSecondsAtTheTopRight) {
    show("One");
    EXPECT_EQ(window->radius, 14);
    // The frame is {1124, 801, 300, 58}: its right edge is at 1424, 16 short of 1440, and its top
    // at 859, 16 below 875, since y grows upwards.
    EXPECT_EQ(window->to, (PanelRect{1440 - 300 - 16, 875 - 58 - 16, 300, 58}));
    main.advance(3.99);
    EXPECT_TRUE(toast.notice().visible());
    main.advance(0.01);
    EXPECT_FALSE(toast.notice().visible());
}

TEST_F(ToastFixture, ASecondToastReplacesTheFirstOnTheScreenNowUnderThePointer) {
    // A second screen to the right of the first, 1920 wide, with the top 25 of its 1080 left out
    // of the visible part. It isn't the main screen, so only the pointer can bring a toast here.
    window->screenList.push_back(PanelScreen{PanelRect{1440, 0, 1920, 1080}, PanelRect{1440, 0, 1920, 1055}, false});
    show("One");
    main.advance(3);
    // The pointer moves while the first toast is still up; the second must choose its screen when
    // it is shown, not keep the old one. The x expected below is 1440 + 1920 - 300 - 16 = 3044.
    window->pointerScreen = 1;
    show("Two");
    EXPECT_EQ(toast.content()->title, "Two");
    EXPECT_EQ(window->to.x, 1440 + 1920 - 300 - 16);
    // The clock now stands at 6 s. The first toast was due to go at 4 s, so its old time-out must
    // not hide the second, which was shown at 3 s and is due at 7 s.
    main.advance(3);
    EXPECT_TRUE(toast.notice().visible());  // the time-out restarted
    main.advance(1);
    EXPECT_FALSE(toast.notice().visible());
}

TEST_F(ToastFixture, UndoAndEditActOnceAndHideTheToast) {
    show("One");
    // The view's callbacks are called directly, as a press on the button would, so the counting
    // and the hiding both come from the controller's wiring.
    window->view->onUndo();
    EXPECT_EQ(undos, 1);
    EXPECT_EQ(edits, 0);
    EXPECT_FALSE(toast.notice().visible());
    // A toast hidden by its button must leave the controller ready for another. The counters carry
    // on from the first toast, so undos stays at 1 if Edit runs nothing but its own action.
    show("Two");
    window->view->onEdit();
    EXPECT_EQ(edits, 1);
    EXPECT_FALSE(toast.notice().visible());
    EXPECT_EQ(undos, 1);
}

struct UpdateFixture : ::testing::Test {
    ManualExecutor main;
    std::shared_ptr<FakeNoticeWindow> window = std::make_shared<FakeNoticeWindow>();
    // Declared last because it is built from the window and the executor. The updated and the
    // updating notice both go through this one object and window, so content and radius tell of
    // the latest one shown.
    UpdateNotices notices{window, main};
};

TEST_F(UpdateFixture, TheUpdatedNoticeOffersWhatsNewOnlyWithNotes) {
    // No callback is passed, so there is nothing to open: the second line is empty, the button has
    // no title and the notice takes its narrow width, 260.
    notices.showUpdated("2.1", Language::en);
    EXPECT_EQ(*notices.content(), (UpdateNoticeContent{"Morvane is now 2.1", "", std::nullopt}));
    EXPECT_EQ(notices.content()->width(), 260);

    int opened = 0;
    // The callback alone turns on the second line, the button and the width of 340. The earlier
    // notice is still up, so this also replaces its content.
    notices.showUpdated("2.1", Language::en, [&] { ++opened; });
    EXPECT_EQ(*notices.content(),
              (UpdateNoticeContent{"Morvane is now 2.1", "What changed is on the changelog.", "What's New"}));
    EXPECT_EQ(notices.content()->width(), 340);
    EXPECT_EQ(window->radius, 14);
    window->view->onAction();
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(notices.notice().visible());
}

TEST_F(UpdateFixture, TheUpdatedNoticeStaysSixSecondsTheUpdatingNoticeThirty) {
    notices.showUpdated("2.1", Language::en);
    main.advance(5.99);
    EXPECT_TRUE(notices.notice().visible());
    main.advance(0.01);
    EXPECT_FALSE(notices.notice().visible());

    // Shown through the same object after the first notice has timed out, so the 30 seconds must
    // not inherit anything from the six. The corner radius differs too: 12 here, 14 for the
    // updated notice.
    notices.showUpdating(Language::en, std::nullopt);
    EXPECT_EQ(notices.content()->title, "Updating Morvane…");
    EXPECT_EQ(window->radius, 12);
    // 29.5 and 0.5 are exact in binary, so together they land on 30 with no rounding.
    main.advance(29.5);
    EXPECT_TRUE(notices.notice().visible());
    main.advance(0.5);
    EXPECT_FALSE(notices.notice().visible());
}

TEST_F(UpdateFixture, TheUpdatingNoticeWithoutAnIconHangsUnderTheTopNearTheRightEdge) {
    window->size = NoticeSize{260, 40};
    notices.showUpdating(Language::en, std::nullopt);
    // The margins differ from a toast's 16: the top edge is at 869, 6 below the visible top, and
    // the right edge at 1432, 8 in from the side.
    EXPECT_EQ(window->to.top(), 875 - 6);
    EXPECT_EQ(window->to.right(), 1440 - 8);
}

TEST(ProblemNotice, TheWindowAppMissingOrNotStartingNamesWhereInBothLanguages) {
    using Problem = WindowLauncher::OpenProblem;
    struct Case {
        Problem problem;
        Language language;
        ProblemNoticeContent expected;
    };
    // The number picks the text: with 0 the app counts as not found, with any other, such as 13,
    // it was found but didn't start, and the number is repeated in the message. The third field,
    // when true, gives the development build's wording instead.
    const Case cases[] = {
        {Problem{"/home/me/Applications/Morvane.app", 0}, Language::en,
         {"The Morvane app isn't installed",
          "This needs the Morvane app. It wasn't found in /home/me/Applications/Morvane.app or among the installed "
          "applications.", {}}},
        {Problem{"/home/me/Applications/Morvane.app", 0}, Language::ko,
         {"모르베인 앱이 설치되어 있지 않습니다",
          "이 작업에는 모르베인 앱이 필요합니다. /home/me/Applications/Morvane.app 폴더와 설치된 응용 프로그램에서 "
          "찾지 못했습니다.", {}}},
        {Problem{"/opt/morvane/bin/morvane", 13}, Language::en,
         {"The Morvane app didn't open", "/opt/morvane/bin/morvane couldn't be started (system error 13).", {}}},
        // An agent in a build folder says so, and where an installed one
        // looks.
        {Problem{"/home/me/src/morvane/build/release/MorvaneAgent", 0, true}, Language::en,
         {"The Morvane app isn't installed",
          "This needs the Morvane app. This agent is a development build, run from "
          "/home/me/src/morvane/build/release/MorvaneAgent; installed, it looks for the app in the Morvane.app that "
          "holds it and among the installed applications.", {}}},
        {Problem{"/home/me/src/morvane/build/release/MorvaneAgent", 0, true}, Language::ko,
         {"모르베인 앱이 설치되어 있지 않습니다",
          "이 작업에는 모르베인 앱이 필요합니다. 이 에이전트는 /home/me/src/morvane/build/release/MorvaneAgent 폴더에서 "
          "실행한 개발 빌드입니다. 설치된 에이전트는 자신을 담은 Morvane.app과 설치된 응용 프로그램에서 앱을 "
          "찾습니다.", {}}},
        // A path is shown without the marks that could turn its text around.
        {Problem{"/tmp/\u202egpj.exe", 0}, Language::en,
         {"The Morvane app isn't installed",
          "This needs the Morvane app. It wasn't found in /tmp/gpj.exe or among the installed applications.", {}}},
    };
    for (const auto& c : cases) {
        // The cases have no names, so the path marks which one failed.
        SCOPED_TRACE(c.problem.where.string());
        EXPECT_EQ(ProblemNotice::windowApp(c.problem, c.language), c.expected);
    }
}

TEST(ProblemNotice, StaysEightSecondsAtTheTopRightInTheNoticeLook) {
    ManualExecutor main;
    auto window = std::make_shared<FakeNoticeWindow>();
    ProblemNotice notice(window, main);
    notice.show(ProblemNoticeContent{"Title", "Detail", {}}, Language::en);
    EXPECT_EQ(window->radius, 14);
    EXPECT_EQ(window->to, (PanelRect{1440 - 300 - 16, 875 - 58 - 16, 300, 58}));
    // ASSERT ends the test here if nothing was shown; the next line dereferences the view.
    ASSERT_TRUE(window->view);
    // std::get throws if the view holds another kind of content, so this checks the kind of notice
    // as well as its words.
    EXPECT_EQ(std::get<ProblemNoticeContent>(window->view->content), (ProblemNoticeContent{"Title", "Detail", {}}));
    main.advance(7.99);
    EXPECT_TRUE(notice.notice().visible());
    main.advance(0.01);
    EXPECT_FALSE(notice.notice().visible());
}

// Copy Line puts the line on the clipboard as plain text (no secret
// markers: it is a line of a configuration) and the notice goes; a notice
// without a line has no Copy Line.
TEST(ProblemNotice, CopyLinePutsTheLineOnTheClipboardAsPlainText) {
    ManualExecutor main;
    auto window = std::make_shared<FakeNoticeWindow>();
    auto pasteboard = std::make_shared<MemoryPasteboard>();
    ProblemNotice notice(window, main);
    notice.setPasteboard(pasteboard);
    notice.show(ProblemNoticeContent{"Title", "Detail", {}}, Language::en);
    ASSERT_TRUE(window->view);
    // The pasteboard is already set, so it is the missing line alone that leaves the callback
    // empty.
    EXPECT_FALSE(window->view->onCopy);

    // The quotes and the space in the path matter: the copy must keep the line byte for byte to be
    // usable in a configuration.
    const std::string line = "bindsym Ctrl+Alt+Mod4+v exec '/home/kim/My Apps/morvane-tuck-in'";
    ProblemNoticeContent content{"Title", "Detail", {}};
    content.copyLine = line;
    notice.show(content, Language::en);
    // An empty callback can't be called, so the test stops here if Copy Line was not offered.
    ASSERT_TRUE(window->view && window->view->onCopy);
    // Taken just before the press, so that only the copy is measured. The check asks for more, not
    // for exactly one more, as a single copy may count as several changes.
    const auto before = pasteboard->changeCount();
    window->view->onCopy();
    EXPECT_GT(pasteboard->changeCount(), before);
    EXPECT_EQ(pasteboard->types(), std::vector<std::string>{Pasteboard::stringType});
    const PasteboardData read = pasteboard->read(Pasteboard::stringType, 1000);
    ASSERT_TRUE(read.bytes);
    // The bytes are compared inside the callback, while the span is valid; withBytes hands the
    // lambda's answer back.
    EXPECT_TRUE(read.bytes->withBytes([&](std::span<const std::uint8_t> b) {
        return std::string(b.begin(), b.end()) == line;
    }));
    EXPECT_FALSE(notice.notice().visible()) << "the notice stayed after Copy Line";
}

}  // namespace
}  // namespace morvane
