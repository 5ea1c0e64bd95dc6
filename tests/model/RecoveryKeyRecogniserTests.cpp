#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/AppleAccountRecoveryKey.h"

using morvane::AppleAccountRecoveryKey;

namespace {

// The same ASCII text as bytes and as UTF-16 code units.
bool asBytes(const std::string& text) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return AppleAccountRecoveryKey::matches(std::span<const std::uint8_t>(bytes));
}
bool asUtf16(const std::string& text) {
    std::u16string units(text.begin(), text.end());
    return AppleAccountRecoveryKey::matches(std::u16string_view(units));
}

}  // namespace

TEST(AppleAccountRecoveryKey, Constants) {
    EXPECT_EQ(AppleAccountRecoveryKey::ruleId, "apple.account-recovery-key");
    EXPECT_EQ(AppleAccountRecoveryKey::length, 34u);
}

TEST(AppleAccountRecoveryKey, ShapeOnBytesAndOnUtf16Units) {
    const std::string hyphens = "AB12-CD34-EF56-GH78-JK90-LM12-NP34";
    struct Case {
        std::string text;
        bool matches;
    };
    const Case cases[] = {
        {hyphens, true},
        {"AB12 CD34 EF56 GH78 JK90 LM12 NP34", true},
        {"0000-0000-0000-0000-0000-0000-0000", true},
        {"ZZZZ ZZZZ ZZZZ ZZZZ ZZZZ ZZZZ ZZZZ", true},
        {"AB12-CD34 EF56-GH78-JK90-LM12-NP34", false},  // separators mixed
        {"AB12 CD34-EF56 GH78 JK90 LM12 NP34", false},
        {"AB12-CD34-EF56-GH78-JK90-LM12-NP3-", false},   // separator in a group
        {"aB12-CD34-EF56-GH78-JK90-LM12-NP34", false},   // lower-case letter
        {"AB12-CD34-EF56-GH78-JK90-LM12-NP3z", false},
        {"AB12-CD34-EF56-GH78-JK90-LM12-NP3", false},    // 33 units
        {hyphens + "5", false},                          // 35 units
        {hyphens + "-", false},
        {" " + hyphens, false},                          // leading space
        {hyphens + " ", false},                          // trailing space
        {"AB12C-D34-EF56-GH78-JK90-LM12-NP34", false},   // separator moved by one
        {"AB1-2CD34-EF56-GH78-JK90-LM12-NP34", false},
        {"AB12_CD34_EF56_GH78_JK90_LM12_NP34", false},   // other separator
        {"AB12-CD34-EF56-GH78-JK90-LM12-NP:4", false},   // just past '9'
        {"AB12-CD34-EF56-GH78-JK90-LM12-NP@4", false},   // just before 'A'
        {"AB12-CD34-EF56-GH78-JK90-LM12-NP[4", false},   // just past 'Z'
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(asBytes(c.text), c.matches) << c.text;
        EXPECT_EQ(asUtf16(c.text), c.matches) << c.text;
        EXPECT_EQ(AppleAccountRecoveryKey::matches(std::string_view(c.text)), c.matches) << c.text;
    }
}

TEST(AppleAccountRecoveryKey, UnitsAreComparedByTheirWholeValue) {
    // A UTF-16 unit whose low byte is 'A' is not 'A'.
    std::u16string units(u"AB12-CD34-EF56-GH78-JK90-LM12-NP34");
    units[0] = static_cast<char16_t>(0x0141);
    EXPECT_FALSE(AppleAccountRecoveryKey::matches(std::u16string_view(units)));
    units[0] = u'A';
    units[4] = static_cast<char16_t>(0x012D);  // low byte is '-'
    EXPECT_FALSE(AppleAccountRecoveryKey::matches(std::u16string_view(units)));

    // Bytes above 0x7F in a signed char never match.
    std::string text = "AB12-CD34-EF56-GH78-JK90-LM12-NP34";
    text[10] = static_cast<char>(0xC1);
    EXPECT_FALSE(AppleAccountRecoveryKey::matches(std::string_view(text)));

    // Wider integer units work the same way.
    std::vector<std::uint32_t> scalars(units.size());
    const std::u16string good(u"AB12 CD34 EF56 GH78 JK90 LM12 NP34");
    for (std::size_t i = 0; i < good.size(); ++i) scalars[i] = good[i];
    EXPECT_TRUE(AppleAccountRecoveryKey::matches(std::span<const std::uint32_t>(scalars)));
    scalars[0] = 0x100000 + 'A';
    EXPECT_FALSE(AppleAccountRecoveryKey::matches(std::span<const std::uint32_t>(scalars)));
}

static_assert(AppleAccountRecoveryKey::matches(std::string_view("AB12-CD34-EF56-GH78-JK90-LM12-NP34")));
