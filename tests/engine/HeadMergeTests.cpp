/*
 * Pins down how two edited copies of one head are reconciled, and the ordering and threshold rules
 * used around syncing. The merge cases start from a shared ancestor, change a local and an
 * incoming copy, and check the result of a three-way merge: a field changed on one side is kept,
 * and updatedAt decides when both sides changed it. Purges and a missing ancestor are settled on
 * whole heads instead. The remaining cases call small predicates directly, with values on both
 * sides of each boundary.
 */
#include <gtest/gtest.h>

#include "PouchCore/Engine/HeadMerge.h"
#include "PouchCore/Engine/SyncRules.h"

namespace morvane {
namespace {

// The common ancestor for the merge cases. Its updatedAt of 1000 is earlier than every edit made
// from it, and prev, pinned and the deletion fields stay unset, so a test can tell that a merge
// filled them. The body must be set, since one case dereferences it.
HeadDoc baseHead() {
    HeadDoc h;
    h.id = "aaaaaaaaaaaaaaaaaaaaaaaaaa";
    h.body = "b-bbbbbbbbbbbbbbbbbbbbbbbbbb";
    h.parts = 1;
    h.size = 10;
    h.title = "Stripe key";
    h.kindLabel = LocalizedText("API key", "API 키");
    h.createdAt = 1000;
    h.updatedAt = 1000;
    h.addedBy = "mac-a";
    return h;
}

TEST(HeadMerge, RenameOnOneMacAndPinOnTheOtherBothSurvive) {
    const HeadDoc base = baseHead();
    HeadDoc local = base;
    local.title = "Stripe live key";
    local.updatedAt = 2000;
    HeadDoc incoming = base;
    incoming.pinned = true;
    incoming.updatedAt = 3000;
    const HeadDoc merged = mergeHeads(base, local, incoming);
    EXPECT_EQ(merged.title, "Stripe live key");
    EXPECT_TRUE(merged.pinned);
    // The merged stamp is the larger of the two, 3000 over 2000, though the title came from the
    // older side.
    EXPECT_EQ(merged.updatedAt, 3000);
    EXPECT_FALSE(merged.prev);
}

TEST(HeadMerge, BothChangedOneFieldTheLaterWinsAndATieKeepsTheIncoming) {
    struct Case {
        std::int64_t localAt, incomingAt;
        const char* expected;
    };
    for (const Case& c : {Case{2000, 3000, "incoming"}, Case{3000, 2000, "local"}, Case{2000, 2000, "incoming"}}) {
        const HeadDoc base = baseHead();
        HeadDoc local = base;
        local.title = "local";
        local.updatedAt = c.localAt;
        HeadDoc incoming = base;
        incoming.title = "incoming";
        incoming.updatedAt = c.incomingAt;
        EXPECT_EQ(mergeHeads(base, local, incoming).title, c.expected) << c.localAt << " vs " << c.incomingAt;
    }
}

TEST(HeadMerge, DeleteOnOneMacAndRenameOnTheOtherBothSurvive) {
    const HeadDoc base = baseHead();
    HeadDoc local = base;
    local.deletedAt = 2500;
    local.deletedOn = "Mac A";
    local.updatedAt = 2500;
    HeadDoc incoming = base;
    incoming.title = "Renamed";
    // The rename is older than the deletion (2000 against 2500) yet survives, because the other
    // side left the title as it was in the base.
    incoming.updatedAt = 2000;
    const HeadDoc merged = mergeHeads(base, local, incoming);
    EXPECT_EQ(merged.title, "Renamed");
    EXPECT_EQ(merged.deletedAt, std::optional<std::int64_t>(2500));
    EXPECT_EQ(merged.deletedOn, std::optional<std::string>("Mac A"));
    EXPECT_EQ(merged.updatedAt, 2500);
}

TEST(HeadMerge, BothReplacedTheValueTheLoserBecomesThePreviousValue) {
    const HeadDoc base = baseHead();
    HeadDoc local = base;
    local.body = "b-local";
    local.size = 11;
    local.updatedAt = 2000;
    local.prev = PrevBody{*base.body, 1, 10, 1, 2000 + kPreviousValueKeptMs, std::nullopt};
    HeadDoc incoming = base;
    incoming.body = "b-incoming";
    incoming.size = 12;
    incoming.updatedAt = 3000;

    // The incoming replacement is later: it wins; the local value is the
    // previous one, kept 30 days after the local change.
    HeadDoc merged = mergeHeads(base, local, incoming);
    // Body and size move together: 3000 beats 2000, so b-incoming brings 12, and b-local goes into
    // prev with its own 11.
    EXPECT_EQ(merged.body, std::optional<std::string>("b-incoming"));
    EXPECT_EQ(merged.size, 12);
    ASSERT_TRUE(merged.prev);
    EXPECT_EQ(merged.prev->body, "b-local");
    EXPECT_EQ(merged.prev->size, 11);
    EXPECT_EQ(merged.prev->until, 2000 + kPreviousValueKeptMs);

    // The local one is later: the winner's own previous value keeps its
    // expiry, but now names the losing value.
    incoming.updatedAt = 1500;
    // Now 1500 loses to 2000. The expiry still counts from 2000, not from the loser's 1500, and
    // the base body that local.prev named is replaced by b-incoming.
    merged = mergeHeads(base, local, incoming);
    EXPECT_EQ(merged.body, std::optional<std::string>("b-local"));
    ASSERT_TRUE(merged.prev);
    EXPECT_EQ(merged.prev->body, "b-incoming");
    EXPECT_EQ(merged.prev->until, 2000 + kPreviousValueKeptMs);
}

TEST(HeadMerge, OnlyOneSideReplacedTheValueNoPreviousValueIsAdded) {
    const HeadDoc base = baseHead();
    HeadDoc local = base;
    local.body = "b-new";
    local.size = 20;
    local.updatedAt = 2000;
    HeadDoc incoming = base;
    incoming.title = "Renamed";
    incoming.updatedAt = 3000;
    const HeadDoc merged = mergeHeads(base, local, incoming);
    // The incoming head is later, but its body equals the base's, so it is no competing change.
    // Picking the body by time alone would lose b-new.
    EXPECT_EQ(merged.body, std::optional<std::string>("b-new"));
    EXPECT_EQ(merged.size, 20);
    EXPECT_FALSE(merged.prev);
    EXPECT_EQ(merged.title, "Renamed");
}

TEST(HeadMerge, CodesUsedOnEitherMacStayUsed) {
    HeadDoc base = baseHead();
    base.codesTotal = 10;
    base.codesUsed = std::vector<std::int64_t>{0};
    HeadDoc local = base;
    local.codesUsed = std::vector<std::int64_t>{0, 4};
    local.updatedAt = 2000;
    HeadDoc incoming = base;
    // Later than the local list but without code 4, and out of order. The result is the sorted
    // union without duplicates; taking the later list whole would make code 4 look unused again.
    incoming.codesUsed = std::vector<std::int64_t>{2, 0};
    incoming.updatedAt = 3000;
    const HeadDoc merged = mergeHeads(base, local, incoming);
    EXPECT_EQ(merged.codesUsed, (std::vector<std::int64_t>{0, 2, 4}));
}

TEST(HeadMerge, APurgeWinsWholeAndWithoutABaseTheLaterHeadWins) {
    const HeadDoc base = baseHead();
    HeadDoc local = base;
    local.title = "edited";
    local.updatedAt = 9000;
    // Built from an empty head, not from the base, so whole-head equality also proves that no
    // title or body returns from the edited copy. The purge at 3000 wins over the edit at 9000
    // from either argument position.
    HeadDoc purged;
    purged.id = base.id;
    purged.purgedAt = 3000;
    purged.updatedAt = 3000;
    EXPECT_EQ(mergeHeads(base, local, purged), purged);
    EXPECT_EQ(mergeHeads(base, purged, local), purged);

    HeadDoc incoming = base;
    incoming.title = "incoming";
    incoming.updatedAt = 9000;
    // With no ancestor there is no telling which side changed a field, so one head is taken whole.
    EXPECT_EQ(mergeHeads(std::nullopt, local, incoming), incoming);  // tie: incoming
    incoming.updatedAt = 8000;
    EXPECT_EQ(mergeHeads(std::nullopt, local, incoming), local);
}

// The revision is compared first: 4 with a low node id is newer than 3, and 2 with a high one is
// not. An identical version is not newer. The last check separates UTF-16 order from byte order:
// U+10000 starts with unit D800, below FF61, while its first UTF-8 byte F0 is above EF.
TEST(SyncRules, VersionsAndStampsOrder) {
    const RecordMark mark{3, "018bcfe56800-0001-aaaa"};
    EXPECT_TRUE(isNewerVersion(4, "000000000000-0000-a", mark));
    EXPECT_FALSE(isNewerVersion(2, "ffffffffffff-ffff-z", mark));
    EXPECT_FALSE(isNewerVersion(3, "018bcfe56800-0001-aaaa", mark));
    // Same rev: the node id decides, the same on every Mac.
    EXPECT_TRUE(isNewerVersion(3, "018bcfe56800-0001-aaab", mark));
    EXPECT_FALSE(isNewerVersion(3, "018bcfe56800-0001-aaa", mark));  // a proper prefix is earlier
    // UTF-16 order: U+FF61 (one unit) sorts after U+10000 (a surrogate pair).
    EXPECT_TRUE(utf16Less("\xF0\x90\x80\x80", "\xEF\xBD\xA1"));
}

TEST(SyncRules, NamesAccountHashAndBatchOrder) {
    // An empty name contains no unsafe character, so a false result does not mean the name is
    // usable.
    EXPECT_FALSE(hasUnsafeNameChar(""));
    EXPECT_FALSE(hasUnsafeNameChar("i-abc-09"));
    EXPECT_TRUE(hasUnsafeNameChar("i-Abc"));
    EXPECT_TRUE(hasUnsafeNameChar("b_x"));
    const std::string hash = accountHash("someone@example");
    // 32 bytes in base64 take 44 characters, the last one padding.
    EXPECT_EQ(hash.size(), 44u);
    EXPECT_EQ(hash.back(), '=');
    EXPECT_EQ(hash, accountHash("someone@example"));
    EXPECT_NE(hash, accountHash("someone-else@example"));

    // A full head name has 26 characters after the prefix. Sorted this way, a batch has the
    // keyring first, then other d- records, then bodies, then heads.
    const std::string head = "i-" + std::string(26, 'a');
    EXPECT_TRUE(recordBatchOrder("d-keyring", "d-0a1b"));
    EXPECT_TRUE(recordBatchOrder("d-0a1b", "b-x"));
    EXPECT_TRUE(recordBatchOrder("b-x", head));
    EXPECT_FALSE(recordBatchOrder("i-short", "b-x"));  // a stray ranks with the bodies
}

TEST(SyncRules, MassPurgeThreshold) {
    struct Case {
        std::int64_t d, n;
        bool holds;
    };
    // The rows fit two conditions together: at least 3, and strictly more than a fifth. 3 of 14
    // passes since 15 > 14, 3 of 15 is exactly a fifth and fails, and 2 of 2 fails on the minimum.
    for (const Case& c : {Case{2, 2, false}, Case{3, 14, true}, Case{3, 15, false}, Case{3, 14, true},
                          Case{4, 19, true}, Case{4, 20, false}, Case{0, 0, false}}) {
        EXPECT_EQ(massPurgeHolds(c.d, c.n), c.holds) << c.d << " of " << c.n;
    }
}

}  // namespace
}  // namespace morvane
