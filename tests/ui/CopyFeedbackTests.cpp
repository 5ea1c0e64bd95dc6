// Copy feedback: the HUD's title for each variant and the lines it takes, the countdown with and
// without the HUD, no HUD after a lock that ran since the copy, Mark Used,
// the tuck-in toast 0.312 s after the tuck animation with its Edit and
// Undo, and the delete toast.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "PouchUI/Core/Notices/CopyFeedback.h"
#include "PouchUI/Core/Notices/NoticeContent.h"
#include "model/Async/Executor.h"
#include "model/PouchError.h"
#include "tests/ui/FakePouchService.h"
#include "tests/ui/NoticeFakes.h"

namespace morvane {
namespace {

using testing::FakeLog;
using testing::FakeNoticeWindow;
using testing::FakePouchService;

ItemHead item(std::string title) {
    ItemHead h = FakePouchService::head("a1", std::move(title));
    return h;
}

TEST(HudTitle, EachVariantHasItsTitle) {
    ItemHead plain = item("Stripe");
    ItemHead withEnv = item("Stripe");
    withEnv.envName = "STRIPE_KEY";
    ItemHead codes = item("GitHub codes");
    codes.codes = CodesInfo{6, 4};
    struct Case {
        const char* name;
        CopyReceipt receipt;
        ItemHead head;
        std::string expected;
    };
    const Case cases[] = {
        {"value", CopyReceipt("a1", CopyVariant::value, 30), plain, "Copied Stripe"},
        {"env", CopyReceipt("a1", CopyVariant::env, 30), withEnv, "Copied Stripe as STRIPE_KEY=…"},
        {"env without a name", CopyReceipt("a1", CopyVariant::env, 30), plain, "Copied Stripe as =…"},
        {"account", CopyReceipt("a1", CopyVariant::account, 30), plain, "Copied the account of Stripe"},
        {"second of six codes", CopyReceipt("a1", CopyVariant::nextCode, 30, 2), codes, "Copied code 2 of 6"},
        {"no code number", CopyReceipt("a1", CopyVariant::nextCode, 30), codes, "Copied code 1 of 6"},
        {"no codes facts", CopyReceipt("a1", CopyVariant::nextCode, 30, 3), plain, "Copied code 3 of 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(hudTitle(c.receipt, c.head, Words(Language::en)).whole(), c.expected) << c.name;
}

// A fake font for the HUD's title: two units for a wide character (Hangul
// syllables), one for any other; lines break only at spaces.
double units(std::string_view text) {
    double width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // U+AC00..U+D7A3 (Hangul syllables) begin with EA..ED.
        width += bytes == 3 && lead >= 0xEA && lead <= 0xED ? 2 : 1;
        i += bytes;
    }
    return width;
}

// How many lines `text` takes at `width` breaking at spaces; 0 when a word
// is wider than the line.
int linesAt(std::string_view text, double width) {
    int lines = 0;
    double used = 0;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        const double word = units(text.substr(start, end - start));
        if (word > width) return 0;
        if (lines == 0 || used + 1 + word > width) {
            ++lines;
            used = word;
        } else {
            used += 1 + word;
        }
        start = end + 1;
    }
    return lines;
}

// The title's width in these tests, and whether a text fits in `lines`
// lines of it.
constexpr double kTitleWidth = 30;
bool fitsTitleLines(std::string_view text, int lines) {
    const int n = linesAt(text, kTitleWidth);
    return n > 0 && n <= lines;
}

// The HUD shows its names whole on a second line, or a third for an item
// and its env name, before it cuts either; only names too long for those
// lines are cut, over the lines the title may take.
TEST(HudTitle, NamesWholeOnTheLinesTheyTakeBeforeAnyCut) {
    constexpr double width = kTitleWidth;
    const std::string billing = "Production database password for the billing cluster";
    struct Case {
        const char* name;
        Language language;
        CopyVariant variant;
        std::string title;
        std::optional<std::string> env;
        std::string shown;
        int lines;
    };
    const Case cases[] = {
        {"one line", Language::en, CopyVariant::value, "Stripe live secret", {}, "Copied Stripe live secret", 1},
        // Cut on one line at 14 characters before; two lines show it whole.
        {"a second line shows it whole", Language::ko, CopyVariant::value, "Stripe live secret", {},
         "Stripe live secret 항목을 복사했습니다", 2},
        {"env in English", Language::en, CopyVariant::env, "Stripe live secret", "STRIPE_SECRET_KEY",
         "Copied Stripe live secret as STRIPE_SECRET_KEY=…", 2},
        // Both names were cut to 8 to 10 characters on two lines.
        {"Korean env takes a third line", Language::ko, CopyVariant::env, "Stripe live secret",
         "STRIPE_SECRET_KEY", "Stripe live secret 항목을 STRIPE_SECRET_KEY=… 형식으로 복사했습니다", 3},
        {"Korean env, long names", Language::ko, CopyVariant::env, "Supabase service role",
         "SUPABASE_SERVICE_ROLE_KEY", "Supabase service role 항목을 SUPABASE_SERVICE_ROLE_KEY=… 형식으로 복사했습니다", 3},
        // Cut to one line once, the second line left empty.
        {"too long for two lines: cut over two", Language::en, CopyVariant::value, billing, {},
         "Copied Production database password for the billing clus…", 2},
        // Cut evenly, then each name keeps what its own line still holds.
        {"too long for three lines: cut over three", Language::ko, CopyVariant::env, billing,
         "PRODUCTION_BILLING_CLUSTER_DATABASE_PASSWORD",
         "Production database pa… 항목을 PRODUCTION_BILLING_CLUSTER_…=… 형식으로 복사했습니다", 3},
        {"no names: wraps whole", Language::ko, CopyVariant::nextCode, "GitHub codes", {},
         "16개 중 1번째 코드를 복사했습니다", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ItemHead head = item(c.title);
        head.envName = c.env;
        head.codes = CodesInfo{16, 9};
        const CutText title = hudTitle(CopyReceipt("a1", c.variant, 30), head, Words(c.language));
        const std::string shown = hudTitleShown(title, width, units, fitsTitleLines);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(linesAt(shown, width), c.lines);
        EXPECT_LE(c.lines, hudTitleMostLines(title));
    }
}

// Names of every length, copied as a value and as an env line, in both
// languages: a title that does not fit one line takes its second (or
// third) line before a name gives way, a cut name keeps as much as those
// lines hold, and the env title never keeps more of the name than the
// plain one.
TEST(HudTitle, LongNamesUseTheSecondLineBeforeTheyAreCut) {
    constexpr double width = kTitleWidth;
    const std::string words = "Production database password for the billing cluster in the east region and more";
    // How many characters of the name a shown title keeps (a cut one ends in "…").
    const auto kept = [](const std::string& shown, const std::string& name) {
        std::size_t n = 0;
        while (n < name.size() && n < shown.size() && shown[n] == name[n]) ++n;
        return n;
    };
    for (const Language language : {Language::en, Language::ko}) {
        for (const std::size_t length : {8u, 20u, 30u, 40u, 45u, 50u, 60u, 80u}) {
            std::string name = words.substr(0, length);
            while (name.ends_with(' ')) name.pop_back();
            SCOPED_TRACE((language == Language::ko ? "ko, " : "en, ") + std::to_string(length));
            ItemHead head = item(name);
            head.envName = "BILLING_DB_PASSWORD";
            const CutText plain = hudTitle(CopyReceipt("a1", CopyVariant::value, 30), head, Words(language));
            const CutText env = hudTitle(CopyReceipt("a1", CopyVariant::env, 30), head, Words(language));
            const std::string plainShown = hudTitleShown(plain, width, units, fitsTitleLines);
            const std::string envShown = hudTitleShown(env, width, units, fitsTitleLines);
            for (const auto& [title, shown] : {std::pair{&plain, plainShown}, std::pair{&env, envShown}}) {
                const int most = hudTitleMostLines(*title);
                const int lines = linesAt(shown, width);
                ASSERT_GT(lines, 0) << shown;
                EXPECT_LE(lines, most) << shown;
                if (fitsTitleLines(title->whole(), most)) {
                    EXPECT_EQ(shown, title->whole());
                    continue;
                }
                // Cut: only once every line it may take is used.
                EXPECT_EQ(lines, most) << shown;
                EXPECT_NE(shown.find("\u2026"), std::string::npos) << shown;
            }
            if (units(plain.whole()) > width) {
                EXPECT_GE(linesAt(plainShown, width), 2) << plainShown;
            }
            EXPECT_GE(kept(plainShown, name), std::min(kept(envShown, name), name.size())) << plainShown << " / " << envShown;
        }
    }
}

struct FeedbackFixture : ::testing::Test {
    ManualExecutor main;
    FakeLog log;
    FakePouchService service{log};
    std::shared_ptr<FakeNoticeWindow> hudWindow = std::make_shared<FakeNoticeWindow>();
    std::shared_ptr<FakeNoticeWindow> toastWindow = std::make_shared<FakeNoticeWindow>();
    HUDController hud{hudWindow, main};
    ToastController toast{toastWindow, main};
    std::shared_ptr<LockGeneration> locks = std::make_shared<LockGeneration>();
    CopyFeedback feedback{main, service, hud, toast, locks};
    std::vector<std::string> events;

    void SetUp() override {
        feedback.startCountdown = [this](int s) { events.push_back("countdown " + std::to_string(s)); };
        feedback.playTucked = [this] { events.push_back("playTucked"); };
        feedback.openItem = [this](std::optional<std::string> id) { events.push_back("open " + id.value_or("-")); };
        feedback.anchor = [] { return std::optional<PanelRect>(PanelRect{700, 876, 24, 24}); };
    }
};

TEST_F(FeedbackFixture, ACopyFromTheWindowAppCountsDownWithoutTheHUD) {
    feedback.showCopied(CopyReceipt("a1", CopyVariant::value, 45), item("Alpha"), false);
    EXPECT_EQ(events, (std::vector<std::string>{"countdown 45"}));
    EXPECT_FALSE(hud.notice().visible());
}

TEST_F(FeedbackFixture, ACopyFromThePanelShowsTheHUDUnderTheIcon) {
    feedback.showCopied(CopyReceipt("a1", CopyVariant::value, 45), item("Alpha"), true);
    EXPECT_EQ(events, (std::vector<std::string>{"countdown 45"}));
    ASSERT_TRUE(hud.model());
    EXPECT_EQ(hud.model()->content().title.whole(), "Copied Alpha");
    EXPECT_EQ(hudWindow->to.y, 875 - 6 - 58);  // below the top of the visible frame
}

TEST_F(FeedbackFixture, ALockSinceTheCopyShowsNoHUD) {
    const auto seen = locks->value();
    locks->raise();
    feedback.showCopied(CopyReceipt("a1", CopyVariant::value, 45), item("Alpha"), true, seen);
    EXPECT_EQ(events, (std::vector<std::string>{"countdown 45"}));  // the clipboard still clears on time
    EXPECT_FALSE(hud.notice().visible());
    feedback.showCopied(CopyReceipt("a1", CopyVariant::value, 45), item("Alpha"), true, locks->value());
    EXPECT_TRUE(hud.notice().visible());
}

// Mark Used marks the copied code once: a second click while the HUD fades
// (or a double click) asks nothing more, and a code marked since the copy
// (by the window app, say) was the copied one, so nothing is asked at all.
TEST_F(FeedbackFixture, MarkUsedMarksTheCopiedCodeOnceAndNoOtherCode) {
    struct Case {
        const char* name;
        int clicks;
        bool markedMeanwhile;
        std::size_t asked;
    };
    const Case cases[] = {
        {"one click", 1, false, 1},
        {"a double click", 2, false, 1},
        {"marked meanwhile", 1, true, 0},
    };
    for (const auto& c : cases) {
        ItemHead codes = item("Codes");
        codes.codes = CodesInfo{6, 4};
        service.live = {codes};
        log.entries.clear();
        feedback.showCopied(CopyReceipt("a1", CopyVariant::nextCode, 30, 3), codes, true);
        if (c.markedMeanwhile) service.live[0].codes->left = 3;
        for (int i = 0; i < c.clicks; ++i) hudWindow->view->onAction();
        main.drain();
        const auto asked = std::count(log.entries.begin(), log.entries.end(), "markCodeUsed a1");
        EXPECT_EQ(static_cast<std::size_t>(asked), c.asked) << c.name;
        EXPECT_FALSE(hud.notice().visible()) << c.name;
    }
}

TEST_F(FeedbackFixture, TheTuckInToastComesAfterTheAnimationWithEditAndUndo) {
    const ToastContent content{"Alpha is in your pouch", "", true, true};
    feedback.tucked({item("Alpha")}, "u-1", content);
    EXPECT_EQ(events, (std::vector<std::string>{"playTucked"}));
    main.advance(0.3);
    EXPECT_FALSE(toast.notice().visible());
    main.advance(0.012);
    ASSERT_TRUE(toast.notice().visible());
    EXPECT_EQ(toast.content(), content);
    toastWindow->view->onEdit();
    EXPECT_EQ(events.back(), "open a1");
    feedback.tucked({item("Alpha")}, "u-1", content);
    main.advance(0.312);
    toastWindow->view->onUndo();
    toastWindow->view->onUndo();
    main.drain();
    EXPECT_EQ(log.entries, (std::vector<std::string>{"undo u-1"}));
}

TEST_F(FeedbackFixture, AnEmptyUndoTokenMakesUndoDoNothing) {
    feedback.tucked({item("Alpha")}, "", ToastContent{"Alpha is in your pouch", "", true, true});
    main.advance(0.312);
    ASSERT_TRUE(toast.notice().visible());
    toastWindow->view->onUndo();
    main.drain();
    EXPECT_TRUE(log.entries.empty());
    EXPECT_FALSE(toast.notice().visible());
}

TEST_F(FeedbackFixture, ADeleteOffersUndoButNoEditAndItsUndoActsOnce) {
    feedback.deleted(item("Alpha"), "u-del");
    ASSERT_TRUE(toast.content());
    EXPECT_EQ(*toast.content(), (ToastContent{"Deleted Alpha.", "", true, false}));
    // The second click lands while the toast fades out: it would spend the
    // token again and show a failure for the undo that worked.
    toastWindow->view->onUndo();
    toastWindow->view->onUndo();
    main.drain();
    EXPECT_EQ(log.entries, (std::vector<std::string>{"undo u-del"}));
    EXPECT_EQ(toast.content()->title, "Deleted Alpha.");
}

TEST_F(FeedbackFixture, AnUndoThePouchCannotDoSaysWhy) {
    const LocalizedText tooLate("It's too late to undo that. Change it back in Morvane.",
                                "실행을 취소하기에는 너무 늦었습니다. 모르베인에서 다시 바꾸십시오.");
    struct Case {
        const char* name;
        std::exception_ptr error;
        ToastContent said;
    };
    const Case cases[] = {
        {"the pouch's reason", std::make_exception_ptr(PouchError(PouchError::Code::invalid, tooLate)),
         ToastContent{"Couldn't undo that.", tooLate.en, false, false}},
        {"no reason given", std::make_exception_ptr(PouchError(PouchError::Code::internal)),
         ToastContent{"Couldn't undo that.", "", false, false}},
        {"not a pouch error", std::make_exception_ptr(std::runtime_error("x")),
         ToastContent{"Couldn't undo that.", "", false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        feedback.deleted(item("Alpha"), "u-del");
        log.failNext("undo", c.error);
        toastWindow->view->onUndo();
        main.drain();
        ASSERT_TRUE(toast.content());
        EXPECT_EQ(*toast.content(), c.said);
        EXPECT_TRUE(toast.notice().visible());
    }
    // A successful undo says nothing more.
    feedback.deleted(item("Alpha"), "u-del");
    toastWindow->view->onUndo();
    main.drain();
    EXPECT_EQ(toast.content()->title, "Deleted Alpha.");
}

TEST_F(FeedbackFixture, ATuckInToastDueAfterTheFeedbackIsGoneDoesNothing) {
    auto window = std::make_shared<FakeNoticeWindow>();
    ToastController other{window, main};
    {
        CopyFeedback shortLived(main, service, hud, other, locks);
        shortLived.tucked({item("Alpha")}, "u", ToastContent{"A", "", true, true});
    }
    main.advance(1);
    EXPECT_FALSE(other.notice().visible());
}

}  // namespace
}  // namespace morvane
