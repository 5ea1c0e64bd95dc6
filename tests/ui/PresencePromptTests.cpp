// The login-password prompt's model: how a showing goes from asking through
// checks to its end (three failures cancel it), and the texts a person
// reads in both languages: the reason as a sentence with the item's name in
// quotes, whose password is asked, and why the last try failed.

#include "PouchUI/Core/Sheets/PresencePrompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PouchUI/Core/Words/Words.h"

namespace morvane {
namespace {

using Verdict = PasswordCheck::Verdict;

// One step of a showing: typing and confirming (`typed` false confirms an
// empty field), a check's verdict, or cancelling.
struct PromptStep {
    // The kind picks the prompt call the loop makes. `typed` and `starts` are read only for
    // `submit`, and `verdict` only for a verdict step, so what the other kinds hold there has no
    // effect.
    enum class Kind { submit, verdict, cancel } kind;
    bool typed = true;
    Verdict verdict = Verdict::matched;
    // For `submit`: whether a check should start.
    bool starts = true;
};
// `submit(false)` still types a password. It stands for a confirm that must be refused because of
// the prompt's state, as while a check runs or after the end.
PromptStep submit(bool starts = true) { return {PromptStep::Kind::submit, true, Verdict::matched, starts}; }
PromptStep submitEmpty() { return {PromptStep::Kind::submit, false, Verdict::matched, false}; }
PromptStep verdict(Verdict v) { return {PromptStep::Kind::verdict, true, v, false}; }
PromptStep cancel() { return {PromptStep::Kind::cancel}; }

// Each case plays its steps on one prompt, then compares the state at the end. Only `submit` is
// also checked as it happens, through its return value.
TEST(PresencePrompt, AShowingGoesFromAskingThroughChecksToItsEnd) {
    struct Case {
        const char* what;
        std::vector<PromptStep> steps;
        PresencePhase phase;
        // Wrong, locked and expired verdicts share this one count, while matched and unavailable
        // add nothing. A match doesn't reset it either: "wrong, then right" ends with 1.
        int failures;
        // Empty as long as the prompt is still open, as after two wrong tries. The first ending
        // stays: a cancel after a match leaves it `confirmed`, and a match after a cancel leaves
        // it `cancelled`.
        std::optional<PresenceEnding> ending;
    };
    const Case cases[] = {
        {"right at once", {submit(), verdict(Verdict::matched)}, PresencePhase::ended, 0, PresenceEnding::confirmed},
        {"wrong, then right",
         {submit(), verdict(Verdict::wrong), submit(), verdict(Verdict::matched)},
         PresencePhase::ended,
         1,
         PresenceEnding::confirmed},
        {"two wrong stay open",
         {submit(), verdict(Verdict::wrong), submit(), verdict(Verdict::wrong)},
         PresencePhase::failed,
         2,
         std::nullopt},
        {"three wrong cancel",
         {submit(), verdict(Verdict::wrong), submit(), verdict(Verdict::wrong), submit(), verdict(Verdict::wrong)},
         PresencePhase::ended,
         3,
         PresenceEnding::cancelled},
        {"locked and expired count as failures",
         {submit(), verdict(Verdict::locked), submit(), verdict(Verdict::expired), submit(), verdict(Verdict::wrong)},
         PresencePhase::ended,
         3,
         PresenceEnding::cancelled},
        {"nothing could check", {submit(), verdict(Verdict::unavailable)}, PresencePhase::ended, 0,
         PresenceEnding::unavailable},
        {"an empty field is not a try", {submitEmpty(), submitEmpty()}, PresencePhase::asking, 0, std::nullopt},
        {"no second check while one runs", {submit(), submit(false)}, PresencePhase::checking, 0, std::nullopt},
        {"cancelled while checking: the late match changes nothing",
         {submit(), cancel(), verdict(Verdict::matched)},
         PresencePhase::ended,
         0,
         PresenceEnding::cancelled},
        {"a verdict nobody asked for changes nothing", {verdict(Verdict::wrong)}, PresencePhase::asking, 0,
         std::nullopt},
        {"nothing is checked after the end",
         {submit(), verdict(Verdict::matched), submit(false), cancel()},
         PresencePhase::ended,
         0,
         PresenceEnding::confirmed},
    };
    for (const auto& c : cases) {
        // A new prompt for each case, so failures and endings don't carry over into the next one.
        PresencePrompt prompt("copy GitHub token", "owner");
        int told = 0;
        prompt.observers().observe([&told] { ++told; });
        for (const PromptStep& step : c.steps) {
            switch (step.kind) {
                // `submit` takes whether the field is empty, the opposite of `typed`, hence the
                // negation. It returns whether a check should start.
                case PromptStep::Kind::submit: EXPECT_EQ(prompt.submit(!step.typed), step.starts) << c.what; break;
                // The test hands in the verdict itself and no password is really checked. That
                // lets a case place a verdict anywhere, even after a cancel or before any submit.
                case PromptStep::Kind::verdict: prompt.checked(PasswordCheck{step.verdict, {}}); break;
                case PromptStep::Kind::cancel: prompt.cancel(); break;
            }
        }
        EXPECT_EQ(prompt.phase(), c.phase) << c.what;
        EXPECT_EQ(prompt.failures(), c.failures) << c.what;
        EXPECT_EQ(prompt.ending(), c.ending) << c.what;
        // Observers must hear of it when the prompt leaves `asking`, and must hear nothing when
        // every step was ignored: two empty submits keep `told` at 0. This works because no case
        // returns to `asking`. How often they are told is left open.
        EXPECT_EQ(told > 0, prompt.phase() != PresencePhase::asking) << c.what;
    }
}

// The function gets only the finished reason and the language, not the name by itself, so it has
// to find the name from the words around it.
TEST(PresencePrompt, TheReasonBecomesASentenceWithTheNameInQuotes) {
    const Words en(Language::en);
    const Words ko(Language::ko);
    struct Case {
        std::string reason;
        Language language;
        std::string expected;
    };
    // In the case with 100 letters, "copy " (5), 54 letters and the ellipsis (1) add up to the
    // limit of 60. "open your pouch and copy Staging OpenAI key" has 43 characters and stays
    // whole. The Korean sentences put the reason after a colon and end without a full stop.
    const Case cases[] = {
        {"copy Staging OpenAI key", Language::en, "Morvane wants to copy \u201CStaging OpenAI key\u201D."},
        {en.reason(WordKey::reasonUnlockCopy, "Staging OpenAI key", 60), Language::en,
         "Morvane wants to open your pouch and copy \u201CStaging OpenAI key\u201D."},
        // The longest text around the name wins over "copy {name}".
        {"copy the account of GitHub", Language::en, "Morvane wants to copy the account of \u201CGitHub\u201D."},
        {"copy Deploy token as an .env line", Language::en,
         "Morvane wants to copy \u201CDeploy token\u201D as an .env line."},
        {en.reason(WordKey::reasonCopy, std::string(100, 'k'), 60), Language::en,
         "Morvane wants to copy \u201C" + std::string(54, 'k') + "\u2026\u201D."},
        // Reasons without a name stay as they are.
        {"add a pouch password", Language::en, "Morvane wants to add a pouch password."},
        {"open your pouch", Language::en, "Morvane wants to open your pouch."},
        {ko.reason(WordKey::reasonUnlockCopy, "Staging OpenAI key", 60), Language::ko,
         "다음 작업을 하려면 본인 확인이 필요합니다: 파우치를 열고 \u201CStaging OpenAI key\u201D 항목 복사"},
        {"파우치 암호 추가", Language::ko, "다음 작업을 하려면 본인 확인이 필요합니다: 파우치 암호 추가"},
        // Direction marks and controls never reach the prompt.
        {"copy \u202Eyek\u202C\x07 token", Language::en, "Morvane wants to copy \u201Cyek token\u201D."},
    };
    for (const auto& c : cases) EXPECT_EQ(presenceReasonSentence(c.reason, c.language), c.expected) << c.reason;
}

TEST(PresencePrompt, TextsNameTheUserAndSayWhyTheLastTryFailed) {
    struct Case {
        Language language;
        // Empty means no try was made, so the prompt is still asking and neither an error nor
        // details are expected.
        std::optional<PasswordCheck> failure;
        std::optional<std::string> error;
        // The system's lines after cleaning. The blank one is dropped, so two lines become one.
        // Only the escape character itself goes; the printable "[0m" after it stays.
        std::vector<std::string> details;
    };
    // With a wrong verdict, a message from the system also changes the error line, from "That
    // isn't your login password" to a lead-in for the details. A locked account shows its own
    // sentence above the system's line.
    const Case cases[] = {
        {Language::en, std::nullopt, std::nullopt, {}},
        {Language::en, PasswordCheck{Verdict::wrong, {}}, "That isn't your login password. Try again.", {}},
        {Language::ko, PasswordCheck{Verdict::wrong, {}}, "로그인 암호가 맞지 않습니다. 다시 시도하십시오.", {}},
        // What the system said is shown, cleaned of control characters.
        {Language::en,
         PasswordCheck{Verdict::wrong, {"The account is locked due to 3 failed logins.\x1b[0m", "  "}},
         "The system didn't accept the password:",
         {"The account is locked due to 3 failed logins.[0m"}},
        {Language::en, PasswordCheck{Verdict::locked, {"Your account has expired."}},
         "Your account is locked, so the password can't be checked now.", {"Your account has expired."}},
        {Language::ko, PasswordCheck{Verdict::expired, {}}, "로그인 암호가 만료되었습니다. 암호를 바꾼 뒤 다시 시도하십시오.",
         {}},
    };
    for (const auto& c : cases) {
        // The account name ends in a direction mark, yet the lines expected below show plain
        // "owner", so the name has to be cleaned as well as the reason.
        PresencePrompt prompt("open your pouch", "owner\u202E");
        if (c.failure) {
            // A verdict counts only while a check is running, so the submit has to come first. If
            // it were refused, the texts below would describe a prompt without a failure, which is
            // why this is an assert that stops the test.
            ASSERT_TRUE(prompt.submit(false));
            prompt.checked(*c.failure);
        }
        const PresencePromptText text = presencePromptText(prompt, c.language);
        EXPECT_EQ(text.error, c.error);
        EXPECT_EQ(text.details, c.details);
        // These texts don't depend on the failure, so they are compared in every case, with or
        // without an error.
        if (c.language == Language::en) {
            EXPECT_EQ(text.title, "Confirm it's you");
            EXPECT_EQ(text.reason, "Morvane wants to open your pouch.");
            EXPECT_EQ(text.passwordLine, "Type your login password for owner.");
            EXPECT_EQ(text.fieldLabel, "Login password");
            EXPECT_EQ(text.confirm, "Confirm");
            EXPECT_EQ(text.cancel, "Cancel");
        } else {
            EXPECT_EQ(text.title, "본인 확인");
            // The name opens the Korean sentence but closes the English one, so each language
            // needs its own place for it.
            EXPECT_EQ(text.passwordLine, "owner 계정의 로그인 암호를 입력하십시오.");
            EXPECT_EQ(text.confirm, "확인");
            EXPECT_EQ(text.cancel, "취소");
        }
    }
}

}  // namespace
}  // namespace morvane
