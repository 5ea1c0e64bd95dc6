#include "PouchUI/Core/Socket/DispatchWords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PouchUI/Core/Words/UserCharacters.h"
#include "tests/ui/UiTestSupport.h"

namespace morvane {
namespace {

using testing::letters;

TEST(DispatchWords, ReasonsFitSixtyCharactersByShorteningTheName) {
    const DispatchWords en(Language::en);
    const std::string name = letters(100);
    const std::string reason = en.reason(DispatchWord::reasonCopy, name, 60);
    EXPECT_EQ(reason, "copy " + name.substr(0, 54) + "\u2026");
    EXPECT_EQ(userCharacterCount(reason), 60u);

    EXPECT_EQ(en.reason(DispatchWord::reasonCopy, "abc", 60), "copy abc");
    // Exactly at the limit nothing is cut.
    EXPECT_EQ(en.reason(DispatchWord::reasonCopy, letters(55), 60), "copy " + letters(55));
    EXPECT_EQ(userCharacterCount(en.reason(DispatchWord::reasonCopy, letters(56), 60)), 60u);

    // Korean: the name comes first and the cut counts characters, not bytes.
    const DispatchWords ko(Language::ko);
    const std::string hangul = [] {
        std::string s;
        for (int i = 0; i < 70; ++i) s += "가";
        return s;
    }();
    const std::string koReason = ko.reason(DispatchWord::reasonUnlockCopy, hangul, 60);
    EXPECT_EQ(userCharacterCount(koReason), 60u);
    EXPECT_TRUE(koReason.starts_with("파우치를 열고 가가"));
    EXPECT_TRUE(koReason.ends_with("\u2026 항목 복사"));
}

TEST(DispatchWords, TheNameNeverShrinksBelowFourCharacters) {
    const DispatchWords en(Language::en);
    // "open your pouch and copy " is 25 characters: a limit of 20 cannot be
    // met, so four characters of the name and the ellipsis stay.
    EXPECT_EQ(en.reason(DispatchWord::reasonUnlockCopy, "abcdefghij", 20), "open your pouch and copy abcd\u2026");
}

TEST(DispatchWords, ReasonsCleanTheName) {
    const DispatchWords en(Language::en);
    // Outer spaces, a right-to-left override, a tab and a newline go; inner
    // spaces stay.
    EXPECT_EQ(en.reason(DispatchWord::reasonCopyEnv, "  \u202Eevil\tname\n ", 60), "copy evilname as an .env line");
    EXPECT_EQ(DispatchWords::sanitize("\u2066Work  key\u2069\u00A0"), "Work  key");
    EXPECT_EQ(DispatchWords::sanitize(" \x01\x7F "), "");
    // A placeholder inside the name is not filled again.
    EXPECT_EQ(en.reason(DispatchWord::reasonCopy, "{name}", 60), "copy {name}");
}

TEST(DispatchWords, RowsInBothLanguages) {
    EXPECT_EQ(DispatchWords(Language::en).t(DispatchWord::reasonUnlock), "open your pouch");
    EXPECT_EQ(DispatchWords(Language::ko).t(DispatchWord::reasonUnlock), "파우치 열기");
    EXPECT_EQ(DispatchWords(Language::en).t(DispatchWord::reasonNextCode, "X"), "copy the next code from X");
    EXPECT_EQ(DispatchWords(Language::ko).t(DispatchWord::reasonCopyAccount, "X"), "X 항목의 계정 복사");
    EXPECT_EQ(DispatchWords::both(DispatchWord::errGeneric),
              LocalizedText("Morvane couldn't do that. Nothing changed.",
                            "모르베인이 그 작업을 하지 못했습니다. 바뀐 것은 없습니다."));
}

TEST(UserCharacters, CountsWhatAPersonSeesAsOneCharacter) {
    struct Case {
        std::string text;
        std::size_t count;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 3},
        {"e\xCC\x81", 1},                                                            // e + combining acute
        {"\xE1\x84\x80\xE1\x85\xA1", 1},                                             // Hangul jamo forming one syllable
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},  // family emoji
        {"\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7", 1},                                     // a flag
        {"\r\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(userCharacterCount(c.text), c.count);
        EXPECT_TRUE(userCharactersAtMost(c.text, c.count));
        if (c.count > 0) {
            EXPECT_FALSE(userCharactersAtMost(c.text, c.count - 1));
        }
    }
    EXPECT_EQ(userCharacterPrefix("e\xCC\x81" "fg", 1), "e\xCC\x81");
    EXPECT_EQ(userCharacterPrefix("abc", 10), "abc");
    EXPECT_EQ(userCharacterPrefix("abc", 0), "");
}

}  // namespace
}  // namespace morvane
