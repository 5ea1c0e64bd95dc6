#include "PouchCore/Engine/HeadMerge.h"

#include <algorithm>

namespace morvane {

namespace {

// The value group: everything that describes the stored value.
void takeValueGroup(HeadDoc& to, const HeadDoc& from) {
    to.body = from.body;
    to.parts = from.parts;
    to.size = from.size;
    to.valueGen = from.valueGen;
    to.prev = from.prev;
    to.length = from.length;
    to.lines = from.lines;
    to.names = from.names;
    to.codesTotal = from.codesTotal;
    to.codesUsed = from.codesUsed;
    to.file = from.file;
    to.dup = from.dup;
    to.appleRecovery = from.appleRecovery;
}

}  // namespace

std::vector<std::int64_t> unionOfCodes(const std::optional<std::vector<std::int64_t>>& a,
                                       const std::optional<std::vector<std::int64_t>>& b) {
    std::vector<std::int64_t> out;
    if (a) out.insert(out.end(), a->begin(), a->end());
    if (b) out.insert(out.end(), b->begin(), b->end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

HeadDoc mergeHeads(const std::optional<HeadDoc>& base, const HeadDoc& local, const HeadDoc& incoming) {
    // A purge wins whole, the incoming one first.
    if (incoming.purgedAt) return incoming;
    if (local.purgedAt) return local;
    const bool localIsLater = incoming.updatedAt < local.updatedAt;
    // Without a common version nothing can be combined: the later head wins.
    if (!base) return localIsLater ? local : incoming;
    const HeadDoc& b = *base;

    HeadDoc out = incoming;
    out.title = threeWay(b.title, local.title, incoming.title, localIsLater);
    out.category = threeWay(b.category, local.category, incoming.category, localIsLater);
    out.kindLabel = threeWay(b.kindLabel, local.kindLabel, incoming.kindLabel, localIsLater);
    out.ruleId = threeWay(b.ruleId, local.ruleId, incoming.ruleId, localIsLater);
    out.envName = threeWay(b.envName, local.envName, incoming.envName, localIsLater);
    out.account = threeWay(b.account, local.account, incoming.account, localIsLater);
    out.site = threeWay(b.site, local.site, incoming.site, localIsLater);
    out.pinned = threeWay(b.pinned, local.pinned, incoming.pinned, localIsLater);
    out.memo = threeWay(b.memo, local.memo, incoming.memo, localIsLater);
    out.expiresAt = threeWay(b.expiresAt, local.expiresAt, incoming.expiresAt, localIsLater);
    out.deletedAt = threeWay(b.deletedAt, local.deletedAt, incoming.deletedAt, localIsLater);
    out.deletedOn = threeWay(b.deletedOn, local.deletedOn, incoming.deletedOn, localIsLater);

    // The value, decided by its body alone.
    if (local.body == b.body) {
        // This computer kept the value: the incoming group (already in `out`).
    } else if (incoming.body == b.body) {
        takeValueGroup(out, local);
    } else {
        // Both changed it: the later replacement wins, the other becomes
        // the previous value.
        const bool incomingWins = !localIsLater;
        const HeadDoc& winner = incomingWins ? incoming : local;
        const HeadDoc& loser = incomingWins ? local : incoming;
        takeValueGroup(out, winner);
        if (loser.body) {
            PrevBody prev;
            prev.body = *loser.body;
            prev.parts = loser.parts;
            prev.size = loser.size;
            prev.valueGen = loser.valueGen;
            prev.appleRecovery = loser.appleRecovery;
            if (winner.prev) {
                prev.until = winner.prev->until;
            } else if (__builtin_add_overflow(loser.updatedAt, kPreviousValueKeptMs, &prev.until)) {
                prev.until = INT64_MAX;
            }
            out.prev = std::move(prev);
        }
    }

    // A code used on either computer stays used while the value is the same.
    if (out.body == b.body && out.codesTotal) out.codesUsed = unionOfCodes(local.codesUsed, incoming.codesUsed);

    out.updatedAt = std::max(local.updatedAt, incoming.updatedAt);
    return out;
}

}  // namespace morvane
