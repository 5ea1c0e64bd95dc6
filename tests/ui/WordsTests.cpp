// The words table and the texts built from it: placeholders filled in one
// pass, count phrases, sizes, short dates, confirmation reasons and names,
// in both languages; every row complete in both languages and free of words
// that are not true on Linux.

#include "PouchUI/Core/Words/Words.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "PouchUI/Core/Words/StripScalars.h"
#include "PouchUI/Core/Words/UserCharacters.h"
#include "PouchUI/Core/Words/WordsTable.h"
#include "tests/ui/UiTestSupport.h"

namespace morvane {
namespace {

using testing::en;
using testing::ko;
using testing::letters;

// The text is held as a callable rather than a string, so each one is built inside the loop below,
// under the trace that names its row.
struct Case {
    std::string what;
    std::function<std::string()> text;
    std::string expected;
};

// Each row pins one exact text. The rows sit on both sides of a rule's edge, such as 999 and 1,000
// bytes, so moving a threshold or changing the rounding breaks a named row.
TEST(Words, TextsBuiltFromTheTable) {
    const Date march5 = *parseIsoDate("2026-03-05T12:00:00Z");
    // 23:30 UTC is already 08:30 on 6 March in Seoul, nine hours ahead, so the row using this date
    // passes only if the day is taken after converting to the given zone.
    const Date lateMarch5 = *parseIsoDate("2026-03-05T23:30:00Z");
    // The expected text cuts this name with substr, which counts bytes, so the helper has to give
    // single-byte letters for bytes and characters to agree.
    const std::string longName = letters(100);
    // Sizes round within the unit picked from the raw byte count: 999,500 is under a million, so
    // it stays in KB and reads 1000 KB, while 9,950,001 is under ten million, so it keeps one
    // decimal and reads 10.0 MB. For reasons, the four-character minimum beats the limit: "open
    // your pouch and tuck in " is already 28 characters, so with a limit of 20 the result still
    // carries "abcd" and the ellipsis, 33 in all.
    const std::vector<Case> cases = {
        // Lookup and placeholders.
        {"placeholder without an argument stays", [] { return en.t(WordKey::tuckInN); }, "Tuck In {n}"},
        {"argument without a placeholder changes nothing", [] { return en.t(WordKey::tuckIn, {{"n", "3"}}); },
         "Tuck In"},
        {"English count", [] { return en.t(WordKey::tuckInN, {{"n", "3"}}); }, "Tuck In 3"},
        {"Korean count", [] { return ko.t(WordKey::tuckInN, {{"n", "3"}}); }, "3개 넣기"},
        {"each language keeps its own order",
         [] { return ko.t(WordKey::factCodesLeft, {{"left", "2"}, {"total", "10"}}); }, "10개 중 2개 남음"},
        {"an inserted value is never read again",
         [] { return en.t(WordKey::bandTooBig, {{"file", "{size}.zip"}, {"size", "12 MB"}}); },
         "{size}.zip is 12 MB. The pouch takes files up to 10 MB. Make it smaller, then drop it again."},
        {"inserted braces do not join the text after them",
         [] { return en.t(WordKey::panelNoMatchIn, {{"category", "{"}, {"q", "q}"}}); },
         "Nothing in { matches “q}”."},
        // Count phrases.
        {"things 0", [] { return en.things(0); }, "0 things"},
        {"things 1", [] { return en.things(1); }, "1 thing"},
        {"things 2", [] { return en.things(2); }, "2 things"},
        {"things -1", [] { return en.things(-1); }, "-1 things"},
        {"characters 1", [] { return en.characters(1); }, "1 character"},
        {"names 2", [] { return en.names(2); }, "2 names"},
        {"files 1", [] { return en.files(1); }, "1 file"},
        {"lines 0", [] { return en.lines(0); }, "0 lines"},
        {"codes -1", [] { return en.codes(-1); }, "-1 codes"},
        {"ko things 0", [] { return ko.things(0); }, "항목 0개"},
        {"ko things 1", [] { return ko.things(1); }, "항목 1개"},
        {"ko characters 2", [] { return ko.characters(2); }, "2자"},
        {"ko names -1", [] { return ko.names(-1); }, "이름 -1개"},
        {"ko files 1", [] { return ko.files(1); }, "파일 1개"},
        {"ko lines 2", [] { return ko.lines(2); }, "2줄"},
        {"ko codes 0", [] { return ko.codes(0); }, "코드 0개"},
        // Sizes.
        {"size 0", [] { return en.size(0); }, "0 bytes"},
        {"size 999", [] { return en.size(999); }, "999 bytes"},
        {"size 1,000", [] { return en.size(1000); }, "1 KB"},
        {"size 1,499", [] { return en.size(1499); }, "1 KB"},
        {"size 1,500", [] { return en.size(1500); }, "2 KB"},
        {"size 999,500", [] { return en.size(999'500); }, "1000 KB"},
        {"size 1e6", [] { return en.size(1'000'000); }, "1.0 MB"},
        {"size 9,950,001", [] { return en.size(9'950'001); }, "10.0 MB"},
        {"size 1e7", [] { return en.size(10'000'000); }, "10 MB"},
        {"size 10,500,000", [] { return en.size(10'500'000); }, "11 MB"},
        {"ko size 999", [] { return ko.size(999); }, "999바이트"},
        {"ko size 1,500", [] { return ko.size(1500); }, "2KB"},
        {"ko size 1e6 keeps the point", [] { return ko.size(1'000'000); }, "1.0MB"},
        // Phrases chosen by a value.
        {"days left 0", [] { return en.daysLeft(0); }, "Expires today"},
        {"days left -3", [] { return en.daysLeft(-3); }, "Expires today"},
        {"days left 1", [] { return en.daysLeft(1); }, "1 day left"},
        {"days left 2", [] { return ko.daysLeft(2); }, "2일 남음"},
        {"matches 0", [] { return en.matches(0); }, "0 matches"},
        {"matches 1", [] { return ko.matches(1); }, "1개 일치"},
        {"kind", [] { return en.kind(ItemKind::codes); }, "Recovery codes"},
        {"ko kind", [] { return ko.kind(ItemKind::file); }, "파일"},
        {"ko category", [] { return ko.category(Category::dev); }, "개발 도구"},
        {"category", [] { return en.category(Category::documents); }, "Documents"},
        {"strength", [] { return en.strength(PasswordStrength::Level::tooEasy); },
         "Too easy to guess. Add a word or other kinds of characters."},
        {"ko setup", [] { return ko.setup(PouchSetup::waitingForICloud).value_or("none"); },
         "파우치를 클라우드에서 가져오는 중입니다."},
        {"setup ready", [] { return en.setup(PouchSetup::ready).value_or("none"); }, "none"},
        // Short dates, in the given time zone.
        {"short date", [&] { return en.shortDate(march5, "Europe/London"); }, "5 Mar"},
        {"ko short date", [&] { return ko.shortDate(march5, "Europe/London"); }, "3월 5일"},
        {"the day of the time zone", [&] { return en.shortDate(lateMarch5, "Asia/Seoul"); }, "6 Mar"},
        // Cleaning and reasons.
        {"sanitize", [] { return Words::sanitize("  \u202EWork\tkey \u2066\n "); }, "Workkey"},
        {"sanitize keeps inner space", [] { return Words::sanitize("\u00A0a  b\u200F"); }, "a  b"},
        {"sanitize of controls only", [] { return Words::sanitize(" \x01\x7F "); }, ""},
        {"reason, short name", [] { return en.reason(WordKey::reasonCopy, "abc", 60); }, "copy abc"},
        {"reason, 100-character name", [&] { return en.reason(WordKey::reasonCopy, longName, 60); },
         "copy " + longName.substr(0, 54) + "\u2026"},
        {"reason never cuts below four characters",
         [] { return en.reason(WordKey::reasonUnlockTuckIn, "abcdefghij", 20); },
         "open your pouch and tuck in abcd\u2026"},
        {"ko reason", [] { return ko.reason(WordKey::reasonPreview, " \u202Ex ", 60); }, "x 항목 미리 보기"},
        // Raw values.
        {"raw value", [] { return std::string(rawValue(WordKey::tuckIn)); }, "tuckIn"},
        {"from a raw value", [] { return wordKeyFromRaw("tuckIn") ? "tuckIn" : "none"; }, "tuckIn"},
        {"raw values are case-sensitive", [] { return wordKeyFromRaw("TuckIn") ? "found" : "none"; }, "none"},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every
    // wrong row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.text(), c.expected);
    }
    // The ellipsis counts towards the limit: 5 characters of "copy ", 54 of the name and 1
    // ellipsis make exactly 60.
    EXPECT_EQ(userCharacterCount(en.reason(WordKey::reasonCopy, longName, 60)), 60u);
}

// Switches the numeric locale to German (a decimal comma) for a scope,
// building the locale into a private folder when the system has none.
class CommaLocale {
public:
    // A null locale argument only queries. The returned pointer belongs to the C library and a
    // later setlocale may overwrite it, so the name is copied into a string before anything is
    // changed.
    CommaLocale() : before_(std::setlocale(LC_NUMERIC, nullptr)) {
        // Returning here leaves folder_ empty, which tells the destructor that there is nothing to
        // delete.
        if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) return;
        // The process id keeps test processes running at the same time from sharing, and then
        // deleting, one another's folder.
        folder_ = std::filesystem::temp_directory_path() / ("morvane-locale-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        // The output folder carries the same name that setlocale is given below, because the C
        // library looks for a locale under LOCPATH by that name. The quotes keep a temporary path
        // with spaces in one argument.
        const std::string command = "localedef -i de_DE -f UTF-8 '" + (folder_ / "de_DE.UTF-8").string() + "' 2>/dev/null";
        if (std::system(command.c_str()) > 1) return;  // 1: built with warnings
        ::setenv("LOCPATH", folder_.c_str(), 1);
        // This must come after LOCPATH is set, since the variable is read when the locale is
        // loaded. The result is not checked here; active() tells the test whether the switch
        // worked.
        std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    }
    // The numeric locale belongs to the whole process, so without this restore later tests would
    // also run with a decimal comma. The old locale goes back before the folder holding the built
    // one is removed.
    ~CommaLocale() {
        std::setlocale(LC_NUMERIC, before_.c_str());
        ::unsetenv("LOCPATH");
        // An empty path means the system's own locale was used and no folder was made.
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }
    // The process really writes numbers with a comma now.
    static bool active() {
        char text[16];
        // printf-style formatting takes its decimal mark from LC_NUMERIC, so this looks at the
        // effect itself instead of trusting a locale name.
        std::snprintf(text, sizeof text, "%.1f", 1.5);
        return std::string(text) == "1,5";
    }

private:
    std::string before_;
    // Empty unless the constructor had to build the locale itself.
    std::filesystem::path folder_;
};

// Formatting that follows the C locale would give "1,5 MB" here, so these checks hold only if the
// size text does not depend on LC_NUMERIC.
TEST(Words, SizesKeepTheirPointUnderACommaLocale) {
    // Named, so that it lives to the end of the test; an unnamed temporary would restore the old
    // locale before the first check.
    const CommaLocale german;
    // This has to stop the test: under a locale with a decimal point the size checks would pass
    // and prove nothing. The destructor still runs on this early return.
    ASSERT_TRUE(CommaLocale::active()) << "no German locale could be set up (the locales package gives it)";
    EXPECT_EQ(en.size(1'500'000), "1.5 MB");
    // 9,949,999 bytes is 9.949999 MB, just below the point where one decimal would round up to
    // 10.0.
    EXPECT_EQ(ko.size(9'949'999), "9.9MB");
    EXPECT_EQ(en.size(1'000), "1 KB");
}

TEST(Words, KoreanReasonsCountCharactersNotBytes) {
    std::string hangul;
    // Each syllable takes three bytes in UTF-8, so the name is 70 characters but 210 bytes, and a
    // byte count would cut it far too early.
    for (int i = 0; i < 70; ++i) hangul += "가";
    const std::string reason = ko.reason(WordKey::reasonUnlockCopy, hangul, 60);
    // The words before the name take 8 characters, those after it 6 and the ellipsis 1, which
    // leaves room for 45 of the 70 syllables.
    EXPECT_EQ(userCharacterCount(reason), 60u);
    EXPECT_TRUE(reason.starts_with("파우치를 열고 가가"));
    EXPECT_TRUE(reason.ends_with("\u2026 항목 복사"));
}

TEST(Words, TheLanguageFollowsTheFirstPreferredTagOnly) {
    struct LanguageCase {
        std::vector<std::string> preferred;
        Language language;
    };
    // The rows fix that case does not matter ("KO"), that a later Korean tag does not override a
    // first tag in another language, and that an empty list gives English.
    const std::vector<LanguageCase> cases = {
        {{"ko-KR"}, Language::ko}, {{"KO"}, Language::ko},  {{"kok-IN"}, Language::ko},
        {{"ko"}, Language::ko},    {{"en-GB", "ko-KR"}, Language::en}, {{}, Language::en},
        {{"de-DE", "ko"}, Language::en},
    };
    for (const auto& c : cases) {
        // front() on an empty vector is undefined, so the row without tags gets a label of its
        // own.
        SCOPED_TRACE(c.preferred.empty() ? std::string("(none)") : c.preferred.front());
        EXPECT_EQ(systemLanguage(c.preferred), c.language);
    }
}

// A multiset ignores order, which differs between the languages, but keeps repeats: a text using
// {n} twice does not equal one using it once.
std::multiset<std::string> placeholders(std::string_view text) {
    static const std::regex placeholder(R"(\{[A-Za-z]+\})");
    std::multiset<std::string> found;
    // The regex iterators point into this string and each match refers back to it, so it has to
    // outlive the loop.
    const std::string s(text);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), placeholder); it != std::sregex_iterator(); ++it)
        found.insert(it->str());
    return found;
}

TEST(Words, EveryKeyHasBothTextsWithTheSamePlaceholders) {
    // Comparing the two languages cannot catch a name misspelt the same way in both; this closed
    // list does. A new placeholder has to be added here as well.
    const std::set<std::string> known = {"{n}",    "{things}", "{chars}", "{size}", "{date}",  "{level}", "{category}",
                                         "{name}", "{file}",   "{app}",   "{env}",  "{q}",     "{key}",   "{limit}",
                                         "{i}",    "{left}",   "{total}", "{s}",    "{v}",     "{mac}",   "{type}",
                                         "{reason}", "{user}", "{folder}", "{program}", "{code}", "{button}",
                                         "{line}", "{command}"};
    const auto keys = allCases<WordKey>();
    // This stops the test on a wrong count because the fixed indexes below would read past the end
    // of a shorter list. Adding or removing a key means changing this number.
    ASSERT_EQ(keys.size(), 324u);
    std::set<std::string_view> raw;
    for (WordKey key : keys) {
        const WordRow& row = wordRow(key);
        SCOPED_TRACE(std::string(rawValue(key)));
        // Catches a row that sits at another key's place in the table.
        EXPECT_EQ(row.key, key);
        EXPECT_EQ(wordKeyFromRaw(rawValue(key)), key);
        // insert reports false in second when the value is already there, so two keys sharing one
        // raw value fail here.
        EXPECT_TRUE(raw.insert(rawValue(key)).second);
        EXPECT_FALSE(en.t(key).empty());
        EXPECT_FALSE(ko.t(key).empty());
        EXPECT_EQ(placeholders(row.en), placeholders(row.ko));
        for (const auto& p : placeholders(row.en)) EXPECT_TRUE(known.contains(p)) << p;
    }
    // The table's order: each run starts where its predecessor ends.
    EXPECT_EQ(keys.front(), WordKey::cardPlaceholder);
    // Indexes count from zero. A key added in the middle moves every key after it, so all the
    // later positions checked here have to move with it.
    EXPECT_EQ(keys[66], WordKey::panelSearch);
    EXPECT_EQ(keys[117], WordKey::menuTuckIn);
    EXPECT_EQ(keys[164], WordKey::pwAddTitle);
    EXPECT_EQ(keys[258], WordKey::previewNoPreview);
    EXPECT_EQ(keys[259], WordKey::presenceTitle);
    EXPECT_EQ(keys[267], WordKey::presenceExpired);
    EXPECT_EQ(keys[271], WordKey::a11yGlyphCopied);
    EXPECT_EQ(keys[275], WordKey::windowAppDidntOpenBody);
    EXPECT_EQ(keys[277], WordKey::noTrayBody);
    EXPECT_EQ(keys[278], WordKey::agentNeedsX11);
    EXPECT_EQ(keys[280], WordKey::hotkeyOnlyX11Body);
    EXPECT_EQ(keys[283], WordKey::noWindowAppDevBody);
    EXPECT_EQ(keys[300], WordKey::tuckInNoAgent);
    EXPECT_EQ(keys[301], WordKey::hotkeyKdeTaken);
    EXPECT_EQ(keys[308], WordKey::revealNotShown);
    EXPECT_EQ(keys[310], WordKey::closedKeychainError);
    EXPECT_EQ(keys.back(), WordKey::fileReplace);
}

// Words that name a macOS thing and are not true on Linux, in either
// language. "Mac" only as a word of its own, not inside "machine".
const std::vector<std::regex>& foreignWords() {
    // Built once and handed out by reference, since compiling these expressions for each text
    // would be slow. They match bytes, so the modifier signs are written as alternatives: inside
    // square brackets each multi-byte sign would fall apart into single bytes. Matching is
    // case-sensitive, which leaves the {mac} placeholder alone.
    static const std::vector<std::regex> words = {
        std::regex(R"(\bMacs?\b)"), std::regex("macOS"),       std::regex("iCloud"),
        std::regex("Keychain"),     std::regex("키체인"),      std::regex("Touch ID"),
        std::regex("Apple Watch"),  std::regex("[Mm]enu bar"), std::regex("메뉴 막대"),
        std::regex("Finder"),       std::regex("Quick Look"),  std::regex("System Settings"),
        std::regex("VoiceOver"),    std::regex("Control-click"), std::regex("⌘|⌥|⌃|⇧"),
    };
    return words;
}

TEST(Words, NoTextNamesAMacOSThing) {
    for (WordKey key : allCases<WordKey>()) {
        const WordRow& row = wordRow(key);
        // The rows are read as stored, before any placeholder is filled, so only the table's own
        // wording is judged.
        for (std::string_view text : {row.en, row.ko}) {
            for (const auto& word : foreignWords())
                EXPECT_FALSE(std::regex_search(std::string(text), word)) << rawValue(key) << ": " << text;
        }
    }
}

// A Korean particle written straight after {things} ("{things}를") is the
// form for a word ending in a vowel: right only while every count phrase ends
// in "개". Rows that put a particle after any other placeholder would need the
// same care, so none may.
TEST(Words, KoreanParticlesFollowOnlyCountPhrasesEndingInAVowel) {
    const std::string gae = "개";
    // The counts include zero, one and larger numbers, so a special phrase for any of these that
    // ended differently would show up.
    for (std::int64_t n : {0, 1, 2, 12, 100, 1000000})
        EXPECT_TRUE(ko.things(n).ends_with(gae)) << ko.things(n);
    const std::set<std::string> vowelForms = {"를", "가", "는", "와", "로"};
    // Group 1 is the placeholder's name and group 2 the particle. The particle must touch the
    // closing brace, so a word after a space does not match.
    const std::regex afterPlaceholder(R"(\{(\w+)\}(를|을|가|이|는|은|와|과|으로|로))");
    for (WordKey key : allCases<WordKey>()) {
        const std::string text(wordRow(key).ko);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), afterPlaceholder); it != std::sregex_iterator();
             ++it) {
            EXPECT_EQ((*it)[1].str(), "things") << rawValue(key) << ": " << text;
            // The first check alone would accept "{things}을", the form for a word ending in a
            // consonant; this one rejects it.
            EXPECT_TRUE(vowelForms.contains((*it)[2].str())) << rawValue(key) << ": " << text;
        }
    }
    // The filled text shows the rule at work: "항목 3개" ends in a vowel, so the 를 written in the row
    // fits.
    EXPECT_EQ(ko.t(WordKey::toastTuckedN, {{"things", ko.things(3)}}), "항목 3개를 파우치에 넣었습니다");
}

// One Korean word for each idea across the table: "암호" for password, one
// spelling of paste, no command-form placeholders in the card's fields.
TEST(Words, KoreanKeepsOneTermPerIdea) {
    // These are searched for as plain substrings, so a stem such as "붙여넣" catches every ending
    // built on it, and also a longer word that happens to contain it.
    const std::vector<std::string> avoided = {"비밀번호",     "붙여넣",       "시크릿 키", "엿보기",
                                              "무언가 넣기",  "입력 카드",    "계속 입력", "실행을 취소",
                                              "다시 온라인이", "바꾼 뒤로",   "트레이 부분", "암호 확인이 취소"};
    for (WordKey key : allCases<WordKey>()) {
        const std::string text(wordRow(key).ko);
        for (const auto& word : avoided) EXPECT_EQ(text.find(word), std::string::npos) << rawValue(key) << ": " << text;
    }
    for (WordKey key : {WordKey::cardPlaceholder, WordKey::cardNamePlaceholder, WordKey::pwConfirmTitle})
        EXPECT_FALSE(std::string(wordRow(key).ko).ends_with("십시오")) << rawValue(key);
}

// The password prompt's lines in Korean: the account is named once, and a
// wrong password reads in the table's "맞지 않습니다" form.
TEST(Words, KoreanPresenceLines) {
    EXPECT_EQ(ko.t(WordKey::presenceUser, {{"user", "mina"}}), "mina 계정의 로그인 암호를 입력하십시오.");
    // The user name is passed although the text has no place for it, which shows that the extra
    // argument is ignored and the account is not repeated.
    EXPECT_EQ(ko.t(WordKey::presenceWrong, {{"user", "mina"}}), "로그인 암호가 맞지 않습니다. 다시 시도하십시오.");
    // The reason comes last, after a colon, so no particle has to agree with whatever text is
    // inserted.
    EXPECT_EQ(ko.t(WordKey::presenceReason, {{"reason", "파우치 열기"}}), "다음 작업을 하려면 본인 확인이 필요합니다: 파우치 열기");
    EXPECT_EQ(ko.t(WordKey::toastUndoFailed), "되돌리지 못했습니다.");
    EXPECT_TRUE(std::string(wordRow(WordKey::a11yHudCopied).ko).ends_with("."));
}

TEST(Words, DownloadHintsNameTheWebSite) {
    for (WordKey key : {WordKey::rulesMissingBody}) {
        // The spaces on both sides require the host to stand as a word of its own, with no
        // punctuation or Korean particle attached to it.
        const std::string needle = " " + std::string(Words::webHost) + " ";
        EXPECT_NE(en.t(key).find(needle), std::string::npos) << rawValue(key);
        EXPECT_NE(ko.t(key).find(needle), std::string::npos) << rawValue(key);
    }
}

// A keyring that does not answer is the desktop's trouble, not a damaged
// copy: the closed mode says so and what to do, and never sends the person
// to download the program again.
TEST(Words, AKeyringThatDoesNotAnswerIsNotADamagedCopy) {
    EXPECT_NE(en.t(WordKey::closedKeychain).find("keyring isn't answering"), std::string::npos);
    EXPECT_NE(en.t(WordKey::closedKeychain).find("keyring is running"), std::string::npos);
    EXPECT_NE(ko.t(WordKey::closedKeychain).find("키링이 응답하지 않아"), std::string::npos);
    // Both words for downloading are looked for in both languages, so an untranslated phrase left
    // in the other text would be caught too.
    for (const Words* words : {&en, &ko}) {
        const std::string text = words->t(WordKey::closedKeychain);
        EXPECT_EQ(text.find(Words::webHost), std::string::npos) << text;
        EXPECT_EQ(text.find("Download"), std::string::npos) << text;
        EXPECT_EQ(text.find("내려받"), std::string::npos) << text;
    }
}

// Control characters go whatever set is passed, while other scalars go only if they are in it. In
// the malformed case 0xC3 opens a two-byte sequence that z cannot complete, so only that byte
// becomes the replacement character and z survives.
TEST(StripScalars, DropsControlsAndTheGivenScalars) {
    const std::unordered_set<char32_t> none;
    const std::unordered_set<char32_t> marks = {0x200E};
    EXPECT_EQ(stripScalars("", none), "");
    // The explicit length of 3 is needed because a string built from the bare literal would end at
    // the zero byte and hold only "a".
    EXPECT_EQ(stripScalars(std::string("a\0b", 3), none), "ab");
    // U+200E is invisible but not a control character, so it stays until the caller names it, as
    // the next check does.
    EXPECT_EQ(stripScalars("a\u200Eb", none), "a\u200Eb");
    EXPECT_EQ(stripScalars("a\u200Eb", marks), "ab");
    // C1 controls go too; other scalars keep their order.
    EXPECT_EQ(stripScalars("\u0085가\u009F나\x1B", none), "가나");
    // A malformed sequence shows as the replacement character.
    EXPECT_EQ(stripScalars("a\xC3z", none), "a\uFFFDz");
}

}  // namespace
}  // namespace morvane
