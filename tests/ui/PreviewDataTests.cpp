#include "PouchUI/Core/Preview/PreviewData.h"

#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace morvane {
namespace {

std::string text(const SecretBytes& s) {
    return s.withBytes([](std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); });
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find('\n', start);
        out.push_back(s.substr(start, at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

bool allFrom(const std::string& s, std::string_view alphabet) {
    return s.find_first_not_of(alphabet) == std::string::npos;
}

TEST(PreviewValues, SplitMix64PublishedVector) {
    SplitMix64 rng(1234567);
    EXPECT_EQ(rng.next(), 6457827717110365317ULL);
    EXPECT_EQ(rng.next(), 3203168211198807973ULL);
    EXPECT_EQ(rng.next(), 9817491932198370423ULL);
}

TEST(PreviewValues, MakeKeepsLengthPrefixAndCanaryRule) {
    using PreviewValues::base62;
    using PreviewValues::canary;
    struct Case {
        std::string prefix;
        std::size_t length;
        bool canaried;
    };
    const std::vector<Case> cases = {
        {"", 19, false},         // too short for the canary
        {"", 20, true},          // just long enough
        {"sk-ant-", 20, true},   // prefix and canary fill it exactly
        {"github_pat_", 23, false},  // prefix leaves no room
        {"sk-ant-", 108, true},
        {"github_pat_", 24, true},
        {"", 0, false},
    };
    for (const auto& c : cases) {
        const std::string v = PreviewValues::make(c.prefix, c.length, 7, base62);
        SCOPED_TRACE(c.prefix + " " + std::to_string(c.length));
        EXPECT_EQ(v.size(), c.length);
        if (c.length >= c.prefix.size()) {
            EXPECT_EQ(v.substr(0, c.prefix.size()), c.prefix);
        }
        EXPECT_EQ(v.substr(c.prefix.size(), canary.size()) == canary, c.canaried);
        EXPECT_TRUE(allFrom(v.substr(std::min(v.size(), c.prefix.size() + (c.canaried ? canary.size() : 0))), base62));
        EXPECT_EQ(v, PreviewValues::make(c.prefix, c.length, 7, base62));
    }
    // A prefix longer than the length is cut; another seed draws other characters.
    EXPECT_EQ(PreviewValues::make("postgres://", 4, 1, base62), "post");
    EXPECT_NE(PreviewValues::make("", 16, 1, base62), PreviewValues::make("", 16, 2, base62));
    // Multi-byte alphabets count characters, not bytes.
    EXPECT_EQ(PreviewValues::make("", 3, 1, "é"), "ééé");
}

TEST(PreviewValues, ProjectKeyShape) {
    const std::string a = PreviewValues::openAIProjectKey(1);
    EXPECT_EQ(a.size(), 132u);
    EXPECT_EQ(a.substr(8, 13), PreviewValues::canary);
    EXPECT_EQ(a.substr(74, 13), PreviewValues::canary);
    EXPECT_NE(a, PreviewValues::openAIProjectKey(2));
}

TEST(PreviewData, SampleIdsAreStableAndFromTheAlphabet) {
    std::set<std::string> seen;
    for (std::uint64_t n : {0ULL, 1ULL, 2ULL, 26ULL, 1000ULL, 999999ULL}) {
        const std::string id = PreviewData::sampleId(n);
        EXPECT_EQ(id.size(), 26u);
        EXPECT_TRUE(allFrom(id, "0123456789ABCDEFGHJKMNPQRSTVWXYZ")) << id;
        EXPECT_EQ(id, PreviewData::sampleId(n));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 6u);
}

TEST(PreviewData, CatalogueRowsAndValues) {
    const auto& rows = PreviewData::catalogue();
    ASSERT_EQ(rows.size(), 26u);
    EXPECT_EQ(rows[0].id, "7Q2K9M4XB3N6P8R1T5V0W2Y4ZA");
    EXPECT_EQ(rows[1].id, PreviewData::sampleId(2));
    EXPECT_EQ(rows[8].id, "D2F4H6J8K0M2N4P6Q8R0S2T4V6");
    EXPECT_EQ(rows[25].id, PreviewData::sampleId(26));
    std::set<std::string> ids;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        ids.insert(r.id);
        SCOPED_TRACE(r.title);
        const std::string v = text(PreviewData::value(r, i));
        if ((r.kind == ItemKind::key || r.kind == ItemKind::password) && r.length != 6) {
            EXPECT_EQ(static_cast<std::int64_t>(v.size()), *r.length);
            EXPECT_EQ(v.substr(0, r.prefix.size()), r.prefix);
            const bool room = *r.length >= 20 && *r.length >= static_cast<std::int64_t>(r.prefix.size()) + 13;
            EXPECT_EQ(v.substr(r.prefix.size(), 13) == PreviewValues::canary, room);
        }
    }
    EXPECT_EQ(ids.size(), 26u);
    // The door code, whatever the prefix; any key of length 6 gets it.
    EXPECT_EQ(text(PreviewData::value(rows[25], 25)), "846217");
    PreviewData::Spec six = rows[1];
    six.length = 6;
    EXPECT_EQ(text(PreviewData::value(six, 1)), "846217");
    // Codes: 16 lines of 10, though 14 are left.
    const auto codes = split(text(PreviewData::value(rows[21], 21)));
    ASSERT_EQ(codes.size(), 16u);
    for (const auto& c : codes) EXPECT_TRUE(c.size() == 10 && allFrom(c, "abcdefghjkmnpqrstuvwxyz23456789")) << c;
    // The .env note.
    const auto note = split(text(PreviewData::value(rows[13], 13)));
    ASSERT_EQ(note.size(), 7u);
    EXPECT_EQ(note[5], "PORT=4000");
    EXPECT_EQ(note[6], "NODE_ENV=production");
    EXPECT_EQ(note[0].substr(0, 18 + 13), "STRIPE_SECRET_KEY=" + std::string(PreviewValues::canary));
    EXPECT_EQ(note[0].size(), 18u + 40u);
    // The key file pads to its size with "=", or is cut to it.
    const std::string file = text(PreviewData::value(rows[8], 8));
    EXPECT_EQ(file.size(), 257u);
    EXPECT_EQ(file.substr(0, 28), "-----BEGIN PRIVATE KEY-----\n");
    EXPECT_EQ(file.substr(253), "-\n==");
    PreviewData::Spec small = rows[8];
    small.file->size = 100;
    EXPECT_EQ(text(PreviewData::value(small, 8)), file.substr(0, 100));
}

TEST(PreviewData, ThingsAreDatedFromTheClock) {
    const Date now = dateFromSeconds(1'800'000'000);
    const auto things = PreviewData::things(now);
    ASSERT_EQ(things.size(), 26u);
    const auto& first = things[0].first;
    EXPECT_EQ(first.createdAt, now - Seconds(8 * 86400));
    EXPECT_EQ(first.lastUsedAt, now - Seconds(7200));
    EXPECT_TRUE(first.pinned);
    EXPECT_EQ(things[25].first.createdAt, now - Seconds(8 * 86400 + 25 * 3600));
    EXPECT_EQ(things[6].first.expiresAt, now + Seconds(122 * 3600));
    EXPECT_EQ(things[21].first.addedOn, "mina-laptop");
    EXPECT_EQ(things[2].first.addedOn, "mina-desktop");
    EXPECT_EQ(things[2].first.source, (Source{"Firefox", std::nullopt, Source::How::paste}));
    EXPECT_FALSE(things[2].first.lastUsedAt);
    EXPECT_EQ(things[1].first, PreviewData::things(now)[1].first);
    EXPECT_TRUE(things[1].second.equalBytes(PreviewData::things(now)[1].second));

    EXPECT_EQ(PreviewData::head("Synology admin", now)->id, things[23].first.id);
    EXPECT_FALSE(PreviewData::head("synology admin", now));

    const auto gone = PreviewData::deleted(now);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].first.id, "F4H6K8M0N2P4Q6R8S0T2V4W6X8");
    EXPECT_EQ(gone[0].first.deletedAt, now - Seconds(86400));
    EXPECT_EQ(gone[0].first.expiresAt, now + Seconds(5 * 86400));
    EXPECT_EQ(gone[0].second.count(), 93u);
}

TEST(PreviewData, ReferenceIsTheLocalMorningOfTheSample) {
    const auto t = static_cast<std::time_t>(secondsSince1970(PreviewData::reference()));
    std::tm local{};
    ASSERT_TRUE(localtime_r(&t, &local));
    EXPECT_EQ(local.tm_year, 126);
    EXPECT_EQ(local.tm_mon, 9);
    EXPECT_EQ(local.tm_mday, 20);
    EXPECT_EQ(local.tm_hour, 9);
    EXPECT_EQ(local.tm_min, 41);
}

}  // namespace
}  // namespace morvane
