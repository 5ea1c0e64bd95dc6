/*
 * Checks the engine's text rules on tables of input and expected output: cleaning and cutting
 * names, counting characters, environment names, recovery keys, line splitting and NAME=value
 * lines. Rows are compared with EXPECT, so one failing row does not hide the ones after it, and
 * the row's label or value is printed with the failure. The tests share no state and build no
 * pouch. A literal is split in two where a hex escape would otherwise swallow the next letter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PouchCore/Engine/TextNormalisation.h"
#include "StoreTestSupport.h"

namespace morvane {
namespace {

using storetest::bytesOf;

struct NormCase {
    const char* name;
    std::string input;
    // Counted in grapheme clusters. The cut comes first and a space left at its end then goes, so
    // the result can be shorter.
    std::size_t max;
    bool fileName;
    std::string expected;
};

TEST(TextNormalisation, NormalisesTable) {
    // 130 characters with the space in place 120: a cut at 120 ends on that space, and taking it
    // off leaves the 119 letters.
    const std::string a130 = std::string(119, 'a') + " " + std::string(10, 'b');
    const std::vector<NormCase> cases = {
        {"runs of white space become one space", "  two\n\n  words  ", 100, false, "two words"},
        {"only blanks and newlines", " \n \r\n\t ", 100, false, ""},
        {"file-name mode replaces / and :", "a/b:c", 100, true, "a-b-c"},
        {"outside file-name mode / and : stay", "a/b:c", 100, false, "a/b:c"},
        {"zero-width joiner survives", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 100, false,
         "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"},
        {"right-to-left override dropped", "a\xE2\x80\xAE" "b", 100, false, "ab"},
        {"zero-width space (Cf) dropped", "a\xE2\x80\x8B" "b", 100, false, "ab"},
        {"dropped scalar keeps the gap flag", "a\xE2\x80\xAE \xE2\x80\x8F b", 100, false, "a b"},
        {"bell, tab, NBSP, NEL, line separator", "a\x07" "b\tc\xC2\xA0" "d\xC2\x85" "e\xE2\x80\xA8" "f", 100, false,
         "a b c d e f"},
        {"ideographic space is white space", "\xE3\x80\x80x\xE3\x80\x80", 100, false, "x"},
        {"cut leaves a trailing space, which goes", a130, 120, false, std::string(119, 'a')},
        {"cut counts graphemes, not scalars", "e\xCC\x81" "e\xCC\x81" "e\xCC\x81" "e\xCC\x81", 3, false,
         "e\xCC\x81" "e\xCC\x81" "e\xCC\x81"},
        {"cut keeps whole flags", "\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7", 1, false,
         "\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7"},
        {"exactly max characters is kept whole", "abc", 3, false, "abc"},
        {"max zero", "abc", 0, false, ""},
        {"ill-formed bytes read as replacement characters", "a\xFF" "b", 100, false, "a\xEF\xBF\xBD" "b"},
        {"Hangul kept", "\xED\x95\x9C\xEA\xB8\x80", 100, false, "\xED\x95\x9C\xEA\xB8\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalizedText(c.input, c.max, c.fileName), c.expected) << c.name;
}

// A character here is a grapheme cluster. The joiner sequence is 11 bytes and three scalars yet
// counts as 1, and so does CR LF.
TEST(TextNormalisation, CountsAndCutsGraphemeClusters) {
    EXPECT_EQ(characterCount(""), 0u);
    EXPECT_EQ(characterCount("abc"), 3u);
    EXPECT_EQ(characterCount("e\xCC\x81"), 1u);                                      // e + combining acute
    EXPECT_EQ(characterCount("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"), 1u);  // ZWJ sequence
    EXPECT_EQ(characterCount("\r\n"), 1u);
    // The e and its accent are one character, so a cut at 2 keeps four bytes: e, two for the
    // accent, and x.
    EXPECT_EQ(prefixCharacters("e\xCC\x81xyz", 2), "e\xCC\x81x");
    EXPECT_EQ(prefixCharacters("ab", 5), "ab");
    EXPECT_EQ(prefixCharacters("ab", 0), "");
}

// ASCII letters, digits and underscore, no digit in front, 1 to 128 characters: the 128-letter
// name passes and the same name with one more letter fails.
TEST(TextNormalisation, EnvironmentNameRule) {
    const std::string name128(128, 'A');
    for (const std::string& ok : std::vector<std::string>{"API_KEY", "_X9", "a", name128})
        EXPECT_TRUE(isEnvironmentName(ok)) << ok;
    for (const std::string& bad : std::vector<std::string>{"", "9LIVES", "MY-KEY", "MY KEY", "CAF\xC3\x89", name128 + "A"})
        EXPECT_FALSE(isEnvironmentName(bad)) << bad;
    // Looks at the characters alone: an empty text has none to object to and a leading digit is
    // fine, though isEnvironmentName refuses both.
    EXPECT_FALSE(hasNonIdentifierCharacter(""));
    EXPECT_FALSE(hasNonIdentifierCharacter("9_a"));
    EXPECT_TRUE(hasNonIdentifierCharacter("a.b"));
}

// The key has to be the whole value apart from white space around it: seven groups of four, joined
// by hyphens or by spaces but not by a mix.
TEST(TextNormalisation, RecoveryKeyAsWholeValue) {
    const std::string key = "ABCD-1234-EFGH-5678-IJKL-9012-MNOP";
    struct Case {
        std::string value;
        bool expected;
    };
    const std::vector<Case> cases = {
        {key, true},
        {"abcd-1234-efgh-5678-ijkl-9012-mnop", true},  // lower case is upper-cased first
        {"  \n" + key + "\r\n\t ", true},
        {"ABCD 1234 EFGH 5678 IJKL 9012 MNOP", true},
        {"ABCD-1234 EFGH-5678-IJKL-9012-MNOP", false},  // mixed separators
        {key + "X", false},
        {"note: " + key, false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isAppleAccountRecoveryKeyValue(bytesOf(c.value)), c.expected) << c.value;
}

// Here the key may stand inside a longer text, but upper case is needed, no letter or digit may
// touch it, and seven groups of letters alone do not count.
TEST(TextNormalisation, RecoveryKeyInsideAValue) {
    const std::string key = "ABCD-1234-EFGH-5678-IJKL-9012-MNOP";
    struct Case {
        std::string value;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"my recovery key: " + key + " keep it safe", true},
        {key, true},
        {"line\n" + key + "\n", true},
        {"abcd-1234-efgh-5678-ijkl-9012-mnop inside a note", false},  // no case mapping inside
        {"x" + key, false},                                           // glued to a letter before
        {key + "9 trailing", false},                                  // glued to a digit after
        {"letters only ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZAB here", false},
        {"short", false},
    };
    for (const auto& c : cases) EXPECT_EQ(containsAppleAccountRecoveryKey(bytesOf(c.value)), c.expected) << c.value;
}

// The result is byte ranges into the value, end exclusive, not copies: "first" is 2 to 7, between
// two spaces and a space with CR.
TEST(TextNormalisation, TrimmedLinesListsNonBlankLines) {
    const auto value = bytesOf("  first \r\n\n \t\nsecond\nlast");
    const auto lines = trimmedLines(value);
    ASSERT_EQ(lines.size(), 3u);
    auto text = [&](ByteRange r) { return std::string(value.begin() + r.start, value.begin() + r.end); };
    EXPECT_EQ(text(lines[0]), "first");
    EXPECT_EQ(text(lines[1]), "second");
    EXPECT_EQ(text(lines[2]), "last");
    EXPECT_TRUE(trimmedLines(bytesOf("")).empty());
    EXPECT_TRUE(trimmedLines(bytesOf("\n \n\t")).empty());
}

// White space, either kind of quote, a backslash, # or a backtick puts the value in double quotes.
// Inside them newline, CR, double quote and backslash are escaped, while a tab, an apostrophe and
// a backtick stay as they are.
TEST(TextNormalisation, EnvironmentLineQuotesAndEscapes) {
    struct Case {
        std::string value;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"abc123", "TOKEN=abc123"},
        {"", "TOKEN="},
        {"two words", "TOKEN=\"two words\""},
        {"a\nb", "TOKEN=\"a\\nb\""},
        {"a\rb", "TOKEN=\"a\\rb\""},
        {"say \"hi\"", "TOKEN=\"say \\\"hi\\\"\""},
        {"back\\slash", "TOKEN=\"back\\\\slash\""},
        {"tab\there", "TOKEN=\"tab\there\""},
        {"#hash", "TOKEN=\"#hash\""},
        {"it's", "TOKEN=\"it's\""},
        {"`cmd`", "TOKEN=\"`cmd`\""},
    };
    for (const auto& c : cases) {
        const SecretBytes line = envLine("TOKEN", SecretBytes(std::string_view(c.value)));
        const std::string got = line.withBytes([](auto s) { return std::string(s.begin(), s.end()); });
        EXPECT_EQ(got, c.expected) << c.value;
    }
}

}  // namespace
}  // namespace morvane
