// The pieces both code checks read through: hex, the team key setting, and
// small files read whole with their reason when they can't be.
#include "feed/CodeSigning.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace morvane;
namespace fs = std::filesystem;

// A blank line counts as a line, so "a\n\nb\n" gives three entries with an empty one in the
// middle. Empty text is a valid result of no lines, while text whose last line lacks its line feed
// gives no result at all, not even the lines before it.
TEST(CodeSigning, LinesMustEachEndInALineFeed) {
    EXPECT_EQ(CodeSigning::linesOf("a\n\nb\n"), (std::vector<std::string_view>{"a", "", "b"}));
    EXPECT_EQ(CodeSigning::linesOf(""), std::vector<std::string_view>{});
    EXPECT_FALSE(CodeSigning::linesOf("a\nb"));
}

TEST(CodeSigning, TeamKeyPointTakesOnlyAPointOnTheCurve) {
    const auto builtIn = CodeSigning::teamKeyPoint(CodeSigning::builtInTeamKey);
    ASSERT_TRUE(builtIn);
    // An uncompressed point with 32-byte coordinates takes 65 bytes: one leading byte, then 32 for
    // x and 32 for y.
    EXPECT_EQ(builtIn->size(), 65u);
    std::string offCurve(CodeSigning::builtInTeamKey);
    // Swapping one base64 letter for another keeps the length and the alphabet intact, so decoding
    // alone can't account for the refusal. The choice between A and B makes sure the character
    // really changes.
    offCurve[10] = offCurve[10] == 'A' ? 'B' : 'A';
    for (const std::string& bad : {std::string("not base64!"), std::string("AAAA"), offCurve, std::string()})
        EXPECT_FALSE(CodeSigning::teamKeyPoint(bad)) << bad;
}

TEST(CodeSigning, SmallFilesGiveTheirReason) {
    // The process id keeps test runs going on at the same time out of each other's folder. An id
    // can come round again, so leftovers are removed before the folder is made.
    const fs::path dir = fs::temp_directory_path() / ("code-signing-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "folder");
    std::ofstream(dir / "small") << "four";
    // This is one byte over the limit of 64 that the loop passes to readSmallFile.
    std::ofstream(dir / "large") << std::string(65, 'x');
    fs::create_symlink(dir / "small", dir / "link");
    struct Case {
        const char* name;
        CodeSigning::Links links;
        int error;
    };
    // The link appears twice on purpose: the same path reads as "four" when links are followed and
    // gives ELOOP when they are refused.
    const Case cases[] = {
        {"small", CodeSigning::Links::refuse, 0},   {"missing", CodeSigning::Links::follow, ENOENT},
        {"large", CodeSigning::Links::follow, EFBIG}, {"folder", CodeSigning::Links::follow, EINVAL},
        {"link", CodeSigning::Links::follow, 0},    {"link", CodeSigning::Links::refuse, ELOOP},
    };
    for (const auto& c : cases) {
        const auto file = CodeSigning::readSmallFile((dir / c.name).string(), 64, c.links);
        EXPECT_EQ(file.error, c.error) << c.name;
        // Text and error exclude each other: text is there exactly when the error is 0.
        EXPECT_EQ(file.text.has_value(), c.error == 0) << c.name;
        if (file.text) {
            EXPECT_EQ(*file.text, "four") << c.name;
        }
    }
    fs::remove_all(dir);
}
