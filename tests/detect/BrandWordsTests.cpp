// The brand-word table: every word is found and nothing else is, whatever
// other words share its first byte or its length; the first vendor given
// for a word stays unless it is replaced on purpose.

#include "detect/BrandWords.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace morvane::detect {
namespace {

TEST(BrandWords, FindsEveryWordAndNothingElse) {
    // Words crowded on one first byte and on one length, a one-byte word, a
    // word of digits, words past 64 bytes (they share the last length bit)
    // and a word starting with a byte of a longer UTF-8 sequence.
    const std::vector<std::string> words = {
        "s",        "slack", "sentry", "stripe", "square", "shopify", "supabase", "svix", "steam",
        "1password", "x",     "xai",    std::string(64, 'q'), std::string(70, 'q'), "\xC3\xA9tat",
    };
    BrandWords table;
    for (const auto& w : words) EXPECT_TRUE(table.try_emplace(w, "V:" + w)) << w;
    ASSERT_EQ(table.size(), words.size());
    for (const auto& w : words) {
        const auto it = table.find(w);
        ASSERT_NE(it, table.end()) << w;
        EXPECT_EQ(it->first, w);
        EXPECT_EQ(it->second, "V:" + w);
        EXPECT_EQ(table.at(w), "V:" + w);
    }
    // Near misses: same first byte and length, a prefix, a longer word,
    // another case, a long word one byte off, and the empty word.
    const std::vector<std::string> misses = {
        "service", "slacks", "slac", "Slack", "sq", "xa", "xaii", std::string(65, 'q'), std::string(69, 'q'),
        std::string(63, 'q') + "r", "\xC3\xA9tats", "", "2password",
    };
    for (const auto& m : misses) {
        EXPECT_EQ(table.find(m), table.end()) << m;
        EXPECT_EQ(table.count(m), 0u) << m;
    }
    EXPECT_THROW((void)table.at("service"), std::out_of_range);
}

TEST(BrandWords, FirstVendorStaysUnlessReplaced) {
    BrandWords table{{"github", "GitHub"}, {"github", "Other"}, {"gitlab", "GitLab"}};
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at("github"), "GitHub");
    EXPECT_FALSE(table.try_emplace("gitlab", "Other"));
    EXPECT_EQ(table.at("gitlab"), "GitLab");
    table.insert_or_assign("gitlab", "GitLab Inc");
    table.insert_or_assign("gitea", "Gitea");
    EXPECT_EQ(table.at("gitlab"), "GitLab Inc");
    EXPECT_EQ(table.at("gitea"), "Gitea");
    EXPECT_EQ(table.size(), 3u);
    // No piece of a name is empty: the empty word is never taken.
    EXPECT_FALSE(table.try_emplace("", "Nobody"));
    EXPECT_TRUE(BrandWords().empty());
    EXPECT_EQ(BrandWords().find("github"), BrandWords().end());
}

}  // namespace
}  // namespace morvane::detect
