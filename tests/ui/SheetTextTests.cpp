// The sheets' text work on secrets: groups of four with colour runs, codes
// split at every kind of line break, character counts, the recovery key's
// display form and trimming; the password modes' flags, the meter and the
// reveal content's cases.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "PouchUI/Core/Sheets/PasswordModel.h"
#include "PouchUI/Core/Sheets/RevealContent.h"
#include "PouchUI/Core/Sheets/SheetText.h"
#include "tests/ui/UiTestSupport.h"

namespace morvane {
namespace {

using testing::secretText;

// Renders runs as "[L:abcd] [D:12]" with "_" for the group space.
std::string runsOf(const std::string& value) {
    const SecretBytes decoded(value);
    std::string out;
    for (const auto& run : groupedRuns(decoded)) {
        if (!out.empty()) out += ' ';
        // The mark comes after the separator, so "abcd1234" renders as "[L:abcd]", a space, "_ "
        // and then "[D:1234]".
        if (run.spaceBefore) out += "_ ";
        const char tint = run.tint == ValueTint::digit ? 'D' : run.tint == ValueTint::letter ? 'L' : 'O';
        // Offset and length count bytes of the original string, not characters, so a two-byte
        // letter is cut out whole.
        out += std::string("[") + tint + ":" + value.substr(run.offset, run.length) + "]";
    }
    return out;
}

// A run ends where the tint changes or where a group of four is full, so "abcde" gives two letter
// runs. Groups count characters of every tint, the line break included: in "ab\ncdef" the first
// group is a, b, the break and c, which leaves "def" for the second.
TEST(SheetText, GroupsOfFourWithRunsByTint) {
    const struct {
        std::string value, runs;
    } cases[] = {
        {"abcd1234", "[L:abcd] _ [D:1234]"},
        {"abcd", "[L:abcd]"},
        {"abcde", "[L:abcd] _ [L:e]"},
        {"a1-b", "[L:a] [D:1] [O:-] [L:b]"},
        {"ab\ncdef", "[L:ab] [O:\n] [L:c] _ [L:def]"},
        {"Ab3!xyz9Q", "[L:Ab] [D:3] [O:!] _ [L:xyz] [D:9] _ [L:Q]"},
        {"\xd9\xa3\xce\xb1\xe2\x85\xa0", "[D:\xd9\xa3] [L:\xce\xb1] [D:\xe2\x85\xa0]"},  // Arabic-Indic 3, alpha, Roman numeral one
        {"e\xcc\x81" "bcde", "[L:e\xcc\x81" "bcd] _ [L:e]"},  // a combining accent is part of its character
        {"", ""},
    };
    // Prints the expected runs on failure, which names the row.
    for (const auto& c : cases) EXPECT_EQ(runsOf(c.value), c.runs) << c.runs;
}

TEST(SheetText, CodesSplitAtEveryLineBreakAndDropEmptyLines) {
    const struct {
        const char* name;
        std::string value;
    } breaks[] = {
        {"LF", "\n"}, {"VT", "\v"}, {"FF", "\f"}, {"CR", "\r"}, {"CR LF", "\r\n"},
        {"NEL", "\xc2\x85"}, {"LS", "\xe2\x80\xa8"}, {"PS", "\xe2\x80\xa9"},
    };
    for (const auto& b : breaks) {
        // The doubled break makes an empty line that must be dropped, and the closing break must
        // not add another, so exactly two lines remain.
        const auto lines = sheetCodeLines(SecretBytes("11111" + b.value + b.value + "  22 " + b.value));
        // Stops the test on a wrong size, since the indexing below would otherwise read past the
        // end.
        ASSERT_EQ(lines.size(), 2u) << b.name;
        EXPECT_EQ(secretText(lines[0]), "11111") << b.name;
        EXPECT_EQ(secretText(lines[1]), "  22 ") << b.name;  // not trimmed
    }
    EXPECT_TRUE(sheetCodeLines(SecretBytes(std::string_view("\n\r\n"))).empty());
}

TEST(SheetText, CountsTrimsAndKeyDisplay) {
    // Three user-visible characters from twelve bytes: e with its accent, a flag made of two code
    // points, and x.
    EXPECT_EQ(sheetCharacterCount(SecretBytes(std::string_view("e\xcc\x81\xf0\x9f\x87\xb0\xf0\x9f\x87\xb7x"))), 3u);
    EXPECT_EQ(sheetCharacterCount(SecretBytes(std::string_view("a\xff" "b"))), 3u);  // malformed byte counts once
    // The malformed byte turns into U+FFFD, which is three bytes in UTF-8, so the decoded text can
    // be longer than the input.
    EXPECT_EQ(secretText(sheetDecodeLossy(SecretBytes(std::string_view("a\xff")))), "a\xef\xbf\xbd");
    // Trimming covers Unicode spaces too, here U+2028 in front and a no-break space at the end,
    // but keeps the space between the words.
    EXPECT_EQ(secretText(sheetTrimmed(SecretBytes(std::string_view(" \t\xe2\x80\xa8 word one\r\n\xc2\xa0")))), "word one");
    EXPECT_EQ(secretText(sheetTrimmed(SecretBytes(std::string_view(" \n ")))), "");
    // Each hyphen becomes two spaces; a key without hyphens, as in the next check, comes back
    // unchanged.
    EXPECT_EQ(secretText(recoveryKeyDisplay(SecretBytes(std::string_view("ab-cd-ef")))), "ab  cd  ef");
    EXPECT_EQ(secretText(recoveryKeyDisplay(SecretBytes(std::string_view("one two")))), "one two");
    // Twelve digits split as 5, 5 and 2, with no separator after the short last group.
    EXPECT_EQ(secretText(sheetGroupedEvery(SecretBytes(std::string_view("123456789012")), 5)), "12345 67890 12");
}

TEST(RevealContent, CasesByKindAndUsedCodes) {
    ItemHead head;
    head.kind = ItemKind::codes;
    // The used count comes from these two numbers, 5 - 3 = 2, and not from the three lines in the
    // value. Once the info is reset, it falls back to 0.
    head.codes = CodesInfo{5, 3};
    const auto codes = RevealContent::from(SecretBytes(std::string_view("aa\n\nbb\r\ncc\n")), head);
    ASSERT_EQ(codes.kind, RevealContent::Kind::codes);
    ASSERT_EQ(codes.lines.size(), 3u);
    EXPECT_EQ(codes.used, 2);
    // Two characters in each of three lines; the breaks and the empty line are not counted.
    EXPECT_EQ(codes.characterCount(), 6u);
    EXPECT_EQ(secretText(codes.spokenValue()), "aa, bb, cc");
    head.codes.reset();
    EXPECT_EQ(RevealContent::from(SecretBytes(std::string_view("x")), head).used, 0);

    head.kind = ItemKind::password;
    auto grouped = RevealContent::from(SecretBytes(std::string_view("abcd1234")), head);
    EXPECT_EQ(grouped.kind, RevealContent::Kind::grouped);
    EXPECT_EQ(grouped.characterCount(), 8u);
    head.kind = ItemKind::file;
    EXPECT_EQ(RevealContent::from(SecretBytes(std::string_view("x")), head).kind, RevealContent::Kind::text);
    head.kind = ItemKind::note;
    EXPECT_EQ(RevealContent::from(SecretBytes(std::string_view("x")), head).kind, RevealContent::Kind::text);

    // Copying the object shares its buffer, so wiping the content zeroes this one as well. The
    // length stays at eight, which is why eight zero bytes are expected. Code that needs the bytes
    // after a wipe has to take copy() first.
    const SecretBytes shown = grouped.text;
    grouped.wipe();
    EXPECT_EQ(secretText(shown), std::string(8, '\0'));
}

TEST(PasswordModel, ModeFlags) {
    using M = PasswordMode;
    // The first four columns set the model up and the rest are the expected answers. In add mode
    // an available suggestion hides the meter and fields until the user picks an own password;
    // with no suggestion they show at once. Remove mode ignores the suggestion. Confirming a
    // replacement hides the fields, yet the meter stays on in the last row. The keys depend on the
    // mode alone and are listed even while the fields are hidden.
    const struct {
        M mode;
        bool suggestion, own, replace;
        bool offers, showsSuggestion, meter, fields;
        std::vector<WordKey> keys;
    } cases[] = {
        {M::add, true, false, false, true, true, false, false, {WordKey::pwNew, WordKey::pwAgain}},
        {M::add, true, true, false, true, false, true, true, {WordKey::pwNew, WordKey::pwAgain}},
        {M::add, false, false, false, true, false, true, true, {WordKey::pwNew, WordKey::pwAgain}},
        {M::change, true, false, false, true, true, false, false, {WordKey::pwNew, WordKey::pwAgain}},
        {M::remove, true, false, false, false, false, false, true, {WordKey::pwCurrent}},
        {M::confirm, false, false, false, false, false, false, true, {WordKey::pwCurrent}},
        {M::enter, false, false, false, false, false, false, true, {WordKey::pwNew}},
        {M::enterRecoveryKey, false, false, false, false, false, false, true, {WordKey::rkField}},
        {M::enterRecoveryKey, false, false, true, false, false, false, false, {WordKey::rkField}},
        {M::add, false, true, true, true, false, true, false, {WordKey::pwNew, WordKey::pwAgain}},
    };
    // Zero-based table index, printed on failure because several rows share a mode.
    int row = 0;
    for (const auto& c : cases) {
        PasswordModel model(c.mode, {}, c.suggestion ? std::optional(SecretBytes(std::string_view("a b"))) : std::nullopt,
                            std::nullopt);
        model.setOwnPassword(c.own);
        model.setConfirmReplace(c.replace);
        EXPECT_EQ(model.offersSuggestion(), c.offers) << row;
        EXPECT_EQ(model.showsSuggestion(), c.showsSuggestion) << row;
        EXPECT_EQ(model.showsMeter(), c.meter) << row;
        EXPECT_EQ(model.showsFields(), c.fields) << row;
        EXPECT_EQ(model.fields(), c.keys) << row;
        ++row;
    }
    EXPECT_EQ(passwordMode(PasswordAction::add), M::add);
    EXPECT_EQ(passwordMode(PasswordAction::change), M::change);
    EXPECT_EQ(passwordMode(PasswordAction::remove), M::remove);
    EXPECT_EQ(passwordMode(PasswordAction::enter), M::enter);
}

TEST(PasswordModel, NotifiesOnlyOnChange) {
    PasswordModel model(PasswordMode::add, {}, std::nullopt, std::nullopt);
    int told = 0;
    model.observers().observe([&told] { ++told; });
    model.setError(std::string("x"));
    model.setError(std::string("x"));
    // The model starts out not busy, so this changes nothing. With the repeated error also silent,
    // only the first setError() has told.
    model.setBusy(false);
    EXPECT_EQ(told, 1);
    const SecretBytes s(std::string_view("w"));
    model.setSuggestion(s);
    model.setSuggestion(s);
    // Suggestions are compared by buffer, not by content: the first set and this copy each tell,
    // the repeat between them does not, so the count goes from 1 to 3.
    model.setSuggestion(s.copy());  // another buffer tells
    EXPECT_EQ(told, 3);
}

TEST(StrengthMeter, SegmentsAndWarnings) {
    using L = PasswordStrength::Level;
    // The rows sit on both sides of each limit. A first number of 11 is too short even with 80 as
    // the second; from 12 on the second decides, with 49 too easy, 50 enough, 71 still enough and
    // 72 strong. The fill does not rise evenly: both warning levels fill one segment, then it
    // jumps to three and four. Empty input fills none and does not warn.
    const struct {
        PasswordStrength strength;
        L level;
        int filled;
        bool warns;
    } cases[] = {
        {{0, 0}, L::empty, 0, false},     {{11, 80}, L::tooShort, 1, true}, {{12, 49}, L::tooEasy, 1, true},
        {{12, 50}, L::enough, 3, false},  {{20, 71}, L::enough, 3, false}, {{20, 72}, L::strong, 4, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.strength.level(), c.level);
        EXPECT_EQ(strengthMeterFilled(c.level), c.filled);
        EXPECT_EQ(strengthMeterWarns(c.level), c.warns);
    }
}

}  // namespace
}  // namespace morvane
