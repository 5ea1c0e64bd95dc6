// The value peek's grouping (counted in user-perceived characters, plain
// and secret), the secure field's one-character-per-edit rule and the name
// field's 60-character limit.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "PouchUI/Core/Card/CardFieldRules.h"
#include "PouchUI/Core/Card/FieldColors.h"
#include "PouchUI/Core/Card/PeekFormat.h"

namespace morvane {
namespace {

// A flag (two regional indicators), a family emoji (joined by ZWJ) and an
// "e" with a combining acute accent: one character each.
const std::string kFlag = "\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7";
const std::string kFamily = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
const std::string kAccented = "e\xCC\x81";

TEST(PeekFormatTest, GroupsByCharactersWithSingleSpaces) {
    struct Case {
        std::string text;
        int size;
        std::string want;
    };
    const Case cases[] = {
        {"", 4, ""},
        {"a", 4, "a"},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd e"},
        {"abcdefghij", 4, "abcd efgh ij"},
        {"abcdefghij", 5, "abcde fghij"},
        {"abc", 1, "a b c"},
        {"abcd" + kFamily + "fg", 4, "abcd " + kFamily + "fg"},
        {kFlag + kFlag + kFlag + kFlag + kFlag, 4, kFlag + kFlag + kFlag + kFlag + " " + kFlag},
        {"abc" + kAccented + "x", 4, "abc" + kAccented + " x"},
        {"\xED\x95\x9C\xEA\xB8\x80\xEA\xB0\x80\xEB\x82\x98\xEB\x8B\xA4", 4,
         "\xED\x95\x9C\xEA\xB8\x80\xEA\xB0\x80\xEB\x82\x98 \xEB\x8B\xA4"},
        {"a b", 2, "a  b"},  // a space in the text counts as a character
        {"abcdef", 0, "a b c d e f"},  // a size below 1 counts as 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " by " + std::to_string(c.size));
        EXPECT_EQ(PeekFormat::grouped(c.text, c.size), c.want);
        const SecretBytes secret = PeekFormat::grouped(SecretBytes(std::string_view(c.text)), c.size);
        EXPECT_TRUE(secret.equalBytes(SecretBytes(std::string_view(c.want))));
    }
}

TEST(PeekFormatTest, CharacterEndsFallAfterWholeClusters) {
    const std::string text = "a" + kFlag + kAccented;
    const auto ends = PeekFormat::characterEnds(text);
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[0], 1u);
    EXPECT_EQ(ends[1], 1 + kFlag.size());
    EXPECT_EQ(ends[2], text.size());
    EXPECT_TRUE(PeekFormat::characterEnds("").empty());
}

TEST(CardFieldRulesTest, SecureFieldTakesOneCharacterPerEditUnlessTheProgramSetsIt) {
    struct Case {
        std::size_t characters;
        bool settingContent;
        bool accepted;
    };
    const Case cases[] = {
        {0, false, true},    // a deletion
        {1, false, true},    // typing one character, or pasting one
        {2, false, false},   // "ab" pasted, dropped or committed at once
        {40, false, false},  // a whole key
        {40, true, true},    // the program sets the field's text
        {2, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.characters) + (c.settingContent ? " setting" : " editing"));
        EXPECT_EQ(CardFieldRules::valueFieldAccepts(c.characters, c.settingContent), c.accepted);
    }
}

TEST(CardFieldRulesTest, NamesAreCutToSixtyCharacters) {
    const std::string sixty(60, 'n');
    EXPECT_EQ(CardFieldRules::limitedName(sixty), sixty);
    EXPECT_EQ(CardFieldRules::limitedName(sixty + "x"), sixty);
    EXPECT_EQ(CardFieldRules::limitedName(""), "");
    // Emoji and accents count once and are never cut in half.
    std::string flags;
    for (int i = 0; i < 61; ++i) flags += kFlag;
    const std::string cut = CardFieldRules::limitedName(flags);
    EXPECT_EQ(cut.size(), 60 * kFlag.size());
    std::string accents = std::string(59, 'n') + kAccented + kAccented;
    EXPECT_EQ(CardFieldRules::limitedName(accents), std::string(59, 'n') + kAccented);
}

TEST(FieldColorsTest, InkAndMutedFollowTheScheme) {
    EXPECT_EQ(FieldColors::fieldInk.resolve(ColorScheme::light), (ThemeColor{0x1E, 0x19, 0x1C}));
    EXPECT_EQ(FieldColors::fieldInk.resolve(ColorScheme::dark), (ThemeColor{0xF4, 0xEE, 0xF1}));
    EXPECT_EQ(FieldColors::fieldMuted.resolve(ColorScheme::light), (ThemeColor{0x66, 0x5A, 0x61}));
    EXPECT_EQ(FieldColors::fieldMuted.resolve(ColorScheme::dark), (ThemeColor{0xB5, 0xA9, 0xAF}));
}

}  // namespace
}  // namespace morvane
