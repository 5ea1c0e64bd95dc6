// Deleting and taking the delete back many times over, with sync rounds
// running, hanging and landing at every point around the undo and another
// computer changing the same item: the item always comes back, on both
// computers.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine/SyncTestSupport.h"

namespace morvane::enginetest {
namespace {

bool live(SyncMac& mac, const std::string& id) {
    const auto items = mac.pouch->items();
    return std::any_of(items.begin(), items.end(), [&](const ItemHead& h) { return h.id == id; });
}

TEST(UndoRace, AnUndoneDeleteAlwaysComesBackWhateverTheSyncRoundsDo) {
    SyncAccount account(2);
    account.formPouch();
    SyncMac& a = account[0];
    SyncMac& b = account[1];
    const std::string id = a.add("Stripe test secret key", "sk_test_4eC39HqLyjWDarjtT1zdp7dc").id;
    a.settle();
    account.syncAll();
    ASSERT_TRUE(live(b, id));

    // Where a round stands when the undo runs, and what else happens.
    enum class Round { none, finished, fetchHanging, sendBlocked };
    for (int i = 0; i < 8; ++i) {
        const Round round = static_cast<Round>(i % 4);
        const bool otherEdits = i >= 4;
        const bool otherSyncsBetween = i % 3 == 0;
        const bool waitBeforeUndo = i % 3 == 1;
        SCOPED_TRACE(i);

        if (round == Round::fetchHanging) a.cloud->setFetchHangs(true);
        if (round == Round::sendBlocked) a.cloud->setSendBlocked(true);
        const UndoToken token = a.run(a.pouch->delete_(id));
        if (round != Round::none) a.settle();  // the round the delete scheduled
        if (otherEdits) {
            ItemPatch patch;
            patch.pinned = i % 3 == 0;
            b.run(b.pouch->update(id, patch));
        }
        if (otherSyncsBetween) b.sync();
        if (waitBeforeUndo) a.clock->advance(5);

        a.run(a.pouch->undo(token));
        EXPECT_TRUE(live(a, id)) << "right after the undo";

        a.cloud->setSendBlocked(false);
        if (a.cloud->fetchHangs() || a.cloud->heldFetches() > 0) {
            a.cloud->setFetchHangs(false);
            a.cloud->releaseFetch();
        }
        a.executor.drain();
        a.settle();
        account.syncAll(2);
        EXPECT_TRUE(live(a, id)) << "after the rounds";
        EXPECT_TRUE(live(b, id)) << "on the other computer";
        if (!live(a, id) || !live(b, id)) break;
    }
}

}  // namespace
}  // namespace morvane::enginetest
