// App versions and system versions: what parses, what does not, and how
// versions order.
#include "feed/Versions.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

using namespace morvane;

namespace {

// Checks that version text parses into the right parts, that malformed text is refused, and that
// parsed versions sort correctly, ending with the C library's version on the running system. The
// ordering tests build their operands through this helper, which records a failure for unparsable
// text but still returns 0.0.0, so the remaining comparisons run.
SemVer v(const std::string& text) {
    auto parsed = SemVer::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    // The fallback is evaluated on every call, even when parsing succeeded, so 0.0.0 must itself
    // parse.
    return parsed.value_or(*SemVer::parse("0.0.0"));
}

}  // namespace

TEST(SemVer, AcceptsVersionsAndKeepsTheirParts) {
    struct Case {
        std::string text;
        std::int64_t major, minor, patch;
        std::vector<std::string> prerelease;
    };
    const std::vector<Case> cases = {
        {"0.0.0", 0, 0, 0, {}},
        {"999999999.0.0", 999999999, 0, 0, {}},
        {"1.2.3-rc.0", 1, 2, 3, {"rc", "0"}},
        {"2.0.0-beta.3", 2, 0, 0, {"beta", "3"}},
    };
    for (const auto& c : cases) {
        const auto parsed = SemVer::parse(c.text);
        // Fatal on purpose: the lines below dereference the optional.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->major(), c.major);
        EXPECT_EQ(parsed->minor(), c.minor);
        EXPECT_EQ(parsed->patch(), c.patch);
        EXPECT_EQ(parsed->prerelease(), c.prerelease);
        EXPECT_EQ(parsed->description(), c.text);
    }
    // Exactly 40 bytes parses; 41 does not.
    const std::string forty = "1.0.0-" + std::string(34, 'a');
    // Guards the arithmetic of the limit: the prefix is 6 bytes, plus 34 letters.
    ASSERT_EQ(forty.size(), 40u);
    EXPECT_TRUE(SemVer::parse(forty));
    EXPECT_FALSE(SemVer::parse(forty + "a"));
    EXPECT_EQ(v("2.0.0-beta.1").core(), "2.0.0");
}

TEST(SemVer, RefusesWhatIsNotAVersion) {
    // Stricter than the SemVer standard: build metadata and a hyphen inside an identifier are
    // refused too. 1000000000 is one above the largest major accepted earlier.
    for (const std::string text :
         {"", "1.2", "1.2.3.4", "1.02.3", "1000000000.0.0", "1.2.3-01", "1.2.3-", "1.2.3-rc..1", "1.2.3+build",
          "1.2.3-beta-2", " 1.2.3", "1.2.3 ", "v1.2.3", "+1.2.3", "1..2", "1.2.3-beta.", "1.2.3-be_ta",
          "\xd9\xa1.2.3", "1.2.3-\xc3\xa9"}) {
        EXPECT_FALSE(SemVer::parse(text)) << text;
    }
}

TEST(SemVer, OrdersByPrecedence) {
    const std::vector<std::string> ascending = {
        "1.0.0-RC.1",  "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",         "1.0.1",            "1.1.0",      "2.0.0"};
    // Tries every pair both ways round and each version with itself, so a reversed or equal pair
    // must not compare as less. RC.1 leads because capitals sort before small letters in ASCII.
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(v(ascending[i]) < v(ascending[j]), i < j) << ascending[i] << " vs " << ascending[j];
            EXPECT_EQ(v(ascending[i]) == v(ascending[j]), i == j);
        }
    }
    // Alphanumeric identifiers compare as text: beta2 above beta11.
    EXPECT_LT(v("1.0.0-beta11"), v("1.0.0-beta2"));
    // The patch number decides before the prerelease is looked at.
    EXPECT_LT(v("1.2.3"), v("1.2.4-alpha"));
    EXPECT_LT(v("1.2.4-alpha"), v("1.2.4"));
    // Digits beyond a signed 64-bit integer count as alphanumeric, so they
    // rank above every number and compare by text with letters.
    EXPECT_LT(v("1.0.0-9223372036854775807"), v("1.0.0-9223372036854775808"));
    EXPECT_LT(v("1.0.0-99999999999999999999"), v("1.0.0-a"));
    // Compared as text, the second character settles it: 2 is below 9.
    EXPECT_LT(v("1.0.0-9223372036854775808"), v("1.0.0-99999999999999999999"));
}

TEST(OSVersion, ParsesOneToThreeComponents) {
    struct Case {
        std::string text;
        std::optional<OSVersion> expected;
    };
    // Missing components count as zero, so 14 equals 14.0.0.
    const std::vector<Case> cases = {
        {"14", OSVersion(14, 0, 0)},     {"13.6.1", OSVersion(13, 6, 1)}, {"2.36", OSVersion(2, 36, 0)},
        {"0", OSVersion(0, 0, 0)},       {"14.", std::nullopt},           {"14.0.0.1", std::nullopt},
        {"v14", std::nullopt},           {"14.01", std::nullopt},         {"", std::nullopt},
        {"1234567890", std::nullopt},    {"14 ", std::nullopt},           {".14", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(OSVersion::parse(c.text), c.expected) << c.text;
    // A zero patch is left out of the description, a zero minor is not.
    EXPECT_EQ(OSVersion(14, 0, 0).description(), "14.0");
    EXPECT_EQ(OSVersion(13, 6, 1).description(), "13.6.1");
    EXPECT_LT(OSVersion(13, 6, 1), OSVersion(14, 0, 0));
    // Components compare as numbers; as text, 9 would rank above 36.
    EXPECT_LT(OSVersion(2, 9, 0), OSVersion(2, 36, 0));
}

TEST(OSVersion, CurrentIsTheRunningCLibrary) {
    // The C library's own answer, asked another way: "glibc 2.36".
    char text[64] = {};
    // confstr returns 0 when it has no value to give.
    ASSERT_GT(::confstr(_CS_GNU_LIBC_VERSION, text, sizeof text), 0u);
    const std::string answer(text);
    ASSERT_TRUE(answer.starts_with("glibc ")) << answer;
    // Skips the six characters of the prefix, so "glibc 2.36" leaves "2.36".
    const auto expected = OSVersion::parse(answer.substr(6));
    ASSERT_TRUE(expected) << answer;
    EXPECT_EQ(OSVersion::current(), *expected);
    EXPECT_EQ(OSVersion::current().description(), answer.substr(6));
}
