// The one walker that follows paths and links piece by piece: where a text
// leads from a folder in a small tree, under the rules of a check that must
// stay inside the tree and under the kernel's own, and what it shows the
// caller on the way.

#include "feed/TreeLinks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvane {
namespace {

namespace fs = std::filesystem;
using Pieces = std::vector<std::string>;

class TreeWalk : public ::testing::Test {
protected:
    void SetUp() override {
        char made[] = "/tmp/treewalk-XXXXXX";
        ASSERT_NE(::mkdtemp(made), nullptr);
        top = made;
        fs::create_directories(top + "/a/b");
        fs::create_symlink("b", top + "/a/tob");
        fs::create_symlink(".", top + "/l2");
        fs::create_symlink("l2/..", top + "/l1");
        fs::create_symlink("/usr", top + "/abs");
        fs::create_symlink("loop", top + "/loop");
        fs::create_symlink("../a/b", top + "/a/back");
    }
    void TearDown() override { fs::remove_all(top); }
    std::string top;
};

TEST_F(TreeWalk, WhereATextLeadsInsideTheTreeAndAsTheKernelGoes) {
    PathWalkRules inside;
    inside.missingAsWritten = true;
    PathWalkRules kernel;
    kernel.absoluteFromTop = true;
    kernel.climbStaysAtTop = true;
    struct Row {
        const char* what;
        Pieces from;
        const char* text;
        std::optional<Pieces> inside;
        std::optional<Pieces> kernel;
    };
    const Row rows[] = {
        {"plain folders", {}, "a/b", Pieces{"a", "b"}, Pieces{"a", "b"}},
        {"a link within a folder", {}, "a/tob", Pieces{"a", "b"}, Pieces{"a", "b"}},
        {"a link climbing back in", {"a"}, "back", Pieces{"a", "b"}, Pieces{"a", "b"}},
        {"\"..\" from a folder", {"a", "b"}, "../../a", Pieces{"a"}, Pieces{"a"}},
        {"links whose texts stay in but climb out", {}, "l1/x", std::nullopt, std::nullopt},
        {"\"..\" above the top", {}, "../a", std::nullopt, Pieces{"a"}},
        {"an absolute link", {}, "abs/bin", std::nullopt, std::nullopt},
        {"an absolute text", {"a"}, "/a/b", std::nullopt, Pieces{"a", "b"}},
        {"a piece that is not there", {}, "a/new/x", Pieces{"a", "new", "x"}, std::nullopt},
        {"a link to itself", {}, "loop", std::nullopt, std::nullopt},
        {"empty pieces and dots", {}, "./a//b/.", Pieces{"a", "b"}, Pieces{"a", "b"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(walkBelow(top, row.from, row.text, inside), row.inside) << row.what << ", inside";
        // The kernel's rules, with the tree as "/": "abs" leads to /usr
        // outside the tree, which is not there.
        EXPECT_EQ(walkBelow(top, row.from, row.text, kernel), row.kernel) << row.what << ", as the kernel";
    }
}

TEST_F(TreeWalk, TheCallerSeesEveryEntryOnTheWayAndMayRefuseAny) {
    std::vector<std::string> seen;
    const auto end = walkBelow(top, {}, "a/tob", {}, [&](const std::string& path, const struct stat& st) {
        seen.push_back(path + (S_ISLNK(st.st_mode) ? " link" : ""));
        return true;
    });
    EXPECT_EQ(end, (Pieces{"a", "b"}));
    EXPECT_EQ(seen, (std::vector<std::string>{top + "/a", top + "/a/tob link", top + "/a/b"}));
    const auto refused = walkBelow(top, {}, "a/tob", {}, [](const std::string&, const struct stat& st) {
        return !S_ISLNK(st.st_mode);
    });
    EXPECT_EQ(refused, std::nullopt);
    EXPECT_EQ(pathBelow("/", {"usr", "lib"}), "/usr/lib");
    EXPECT_EQ(pathBelow(top, {}), top);
}

}  // namespace
}  // namespace morvane
