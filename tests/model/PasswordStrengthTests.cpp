/*
 * Runs the password estimate on fixture strings and compares its character count, bits, level and
 * acceptance with values worked out by hand. Text goes through rate(), which wraps it in
 * SecretBytes for PasswordStrength::estimate; raw byte sequences go to estimate directly. The
 * level rules are tested apart from the estimate by filling in characters and bits by hand, so a
 * failure there points to the thresholds and not to the bit count. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "model/PasswordStrength.h"

using morvane::PasswordStrength;
using morvane::SecretBytes;
using Level = PasswordStrength::Level;

namespace {

// Test passwords are fixtures, not secrets; the failure message names the case.
PasswordStrength rate(std::string_view text) { return PasswordStrength::estimate(SecretBytes(text)); }

}  // namespace

// The expected bits are the sum rounded down: twelve equal letters give 4.70 + 11 = 15.70, so 15.
// A character that repeats its neighbour or follows it by one step adds 1 bit, and a listed word
// adds 8 however long it is, so "passwordpassword" is 8 + 8 = 16. Changing the pools, the word
// list or the rounding changes this table.
TEST(PasswordStrength, ExamplesOfTheEstimate) {
    struct Case {
        const char* name;
        std::string password;
        // Counts characters, not bytes: the password ending in é has 12 characters in 13 bytes of
        // UTF-8.
        std::int64_t characters;
        std::int64_t bits;
        Level level;
        bool acceptable;
    };
    // Length is judged before bits. The eleven strong characters reach 11 x 6.57 = 72.27, so 72,
    // which is the strong threshold, yet the level stays tooShort.
    const Case cases[] = {
        {"nothing", "", 0, 0, Level::empty, false},
        {"one letter", "a", 1, 4, Level::tooShort, false},
        {"eleven strong characters", "aZ3$bY5%cX7", 11, 72, Level::tooShort, false},
        // pool 26: 4.70 + 11 x 1
        {"twelve of one letter", "aaaaaaaaaaaa", 12, 15, Level::tooEasy, false},
        {"a to l", "abcdefghijkl", 12, 15, Level::tooEasy, false},
        {"case-folded run", "aAaAaAaAaAaA", 12, 16, Level::tooEasy, false},  // pool 52: 5.70 + 11 x 1
        // each step differs by two: 12 x 4.70
        {"a and c alternating", "acacacacacac", 12, 56, Level::enough, true},
        // pool 36: the word counts 8 and covers its letters; 4 x 5.17
        {"first weak word in capitals and digits", "PASSWORD1357", 12, 28, Level::tooEasy, false},
        {"pouch three times", "pouchpouchpouch", 15, 24, Level::tooEasy, false},
        {"first weak word twice", "passwordpassword", 16, 16, Level::tooEasy, false},
        // pool 95: 14 x 6.57
        {"all four classes", "aZ3$bY5%cX7&dW", 14, 91, Level::strong, true},
        // 12 x log2(126) = 83.7 against 12 x log2(26) = 56.4
        {"one accented letter", "acacacacacaé", 12, 83, Level::strong, true},
        // 8 for the word, 5 x 4.70, and 1 for the 'z' that follows the word's covered 'y'
        {"word inside", "xqmonkeyzqxz", 12, 32, Level::tooEasy, false},
    };
    for (const auto& c : cases) {
        const PasswordStrength s = rate(c.password);
        EXPECT_EQ(s.characters, c.characters) << c.name;
        EXPECT_EQ(s.bits, c.bits) << c.name;
        EXPECT_EQ(s.level(), c.level) << c.name;
        EXPECT_EQ(s.acceptable(), c.acceptable) << c.name;
        // The two static shortcuts must agree with the full estimate, so they are checked against
        // the same expected values.
        EXPECT_EQ(PasswordStrength::isAcceptable(SecretBytes(std::string_view(c.password))), c.acceptable) << c.name;
        EXPECT_EQ(PasswordStrength::bitsOf(SecretBytes(std::string_view(c.password))), c.bits) << c.name;
    }
}

// One bad sequence voids the whole password; the valid part isn't rated. The last row shows why
// that matters: 13 letters follow the bad byte, enough to pass the minimum length if the byte were
// merely skipped.
TEST(PasswordStrength, InvalidUtf8GivesNothing) {
    const std::vector<std::vector<std::uint8_t>> cases = {
        {0x80},                                  // lone continuation byte
        {'a', 'b', 0xC3},                        // cut short
        {0xC0, 0xAF},                            // overlong '/'
        {0xE0, 0x80, 0xAF},                      // overlong
        {0xED, 0xA0, 0x80},                      // surrogate
        {0xF4, 0x90, 0x80, 0x80},                // above U+10FFFF
        {0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm'},
    };
    for (const auto& bytes : cases) {
        const PasswordStrength s = PasswordStrength::estimate(SecretBytes(std::span<const std::uint8_t>(bytes)));
        // Invalid input gives the same result as no password, so a caller can't tell the two apart
        // from the estimate.
        EXPECT_EQ(s, (PasswordStrength{0, 0}));
        EXPECT_EQ(s.level(), Level::empty);
        EXPECT_FALSE(s.acceptable());
    }
    // Four-byte characters count as one each.
    EXPECT_EQ(rate("\xF0\x9F\x94\x91\xF0\x9F\x94\x92").characters, 2);
}

// Sets characters and bits directly, which allows pairs that no real password would give, such as
// 1 character with 200 bits. The rows sit on both sides of each limit: 11 and 12 characters, 49
// and 50 bits, 71 and 72 bits.
TEST(PasswordStrength, LevelsByTheTable) {
    struct Case {
        std::int64_t characters, bits;
        Level level;
        bool acceptable;
    };
    const Case cases[] = {
        {0, 0, Level::empty, false},        {0, 90, Level::empty, false},
        {1, 200, Level::tooShort, false},   {11, 200, Level::tooShort, false},
        {12, 49, Level::tooEasy, false},    {12, 50, Level::enough, true},
        {40, 71, Level::enough, true},      {12, 72, Level::strong, true},
    };
    for (const auto& c : cases) {
        const PasswordStrength s{c.characters, c.bits};
        EXPECT_EQ(s.level(), c.level) << c.characters << "/" << c.bits;
        EXPECT_EQ(s.acceptable(), c.acceptable) << c.characters << "/" << c.bits;
    }
    // Levels are compared with <, so the enumerators must stay in rising order of strength.
    EXPECT_LT(Level::empty, Level::tooShort);
    EXPECT_LT(Level::tooShort, Level::tooEasy);
    EXPECT_LT(Level::tooEasy, Level::enough);
    EXPECT_LT(Level::enough, Level::strong);
    // The numbers 0 to 4 are the enumerators' own values, so inserting or reordering a level
    // changes what a given number means. Numbers outside that range give no level.
    for (std::int64_t n = 0; n <= 4; ++n)
        EXPECT_EQ(static_cast<std::int64_t>(*PasswordStrength::levelFromNumber(n)), n);
    EXPECT_EQ(PasswordStrength::levelFromNumber(5), std::nullopt);
    EXPECT_EQ(PasswordStrength::levelFromNumber(-1), std::nullopt);
    EXPECT_EQ(PasswordStrength::minimumCharacters, 12);
    EXPECT_EQ(PasswordStrength::minimumBits, 50);
    EXPECT_EQ(PasswordStrength::strongBits, 72);
}

TEST(PasswordStrength, LeavesThePasswordUntouched) {
    const SecretBytes password(std::string_view("acacacacacac"));
    // The copy is taken before any rating, so the final comparison would show a change made by
    // estimate().
    const SecretBytes before = password.copy();
    rate("warm up the word list");
    PasswordStrength::estimate(password);
    EXPECT_TRUE(password.equalBytes(before));
}
