// Undo through tokens: a token is spent on first use, lives less than
// 600 s, and a tuck-in taken back within 120 s is purged for good, later
// only deleted.

#include <gtest/gtest.h>

#include "tests/engine/ItemTestSupport.h"

namespace morvane::enginetest {
namespace {

// Undo is tested here through the pouch's own calls: delete_() or tuckIn() gives a token, the
// rig's clock may be moved on, and undo() then takes the change back or fails with a PouchError.
// The outcome is read from the item's head (deletedAt, purgedAt), the body store and the outbox.
// One text, kTooLate, answers for spent, unknown and expired tokens and for those from before a
// restart.
const char* const kTooLate = "It's too late to undo that. Change it back in Morvane.";

TEST(UndoTest, TokensAreSpentOnFirstUse) {
    ItemRig rig;
    const std::string id = rig.add(draftOf(ItemKind::key, "Key", "value-1")).id;
    const auto token = rig.run(rig.pouch->delete_(id));
    rig.run(rig.pouch->undo(token));
    EXPECT_FALSE(rig.head(id).deletedAt);
    // A spent token and one that was never given out must fail alike, with the same code and text.
    for (const std::string& spent : {token, std::string("u-madeupmadeupmadeupmadeupma")}) {
        const PouchError e = rig.failure(rig.pouch->undo(spent));
        EXPECT_EQ(e.code, PouchError::Code::invalid);
        EXPECT_EQ(e.message->en, kTooLate);
    }
}

TEST(UndoTest, TheLifeOfAToken) {
    struct Case {
        double after;
        bool undone;
    };
    for (const Case c : {Case{599, true}, Case{600, false}}) {
        SCOPED_TRACE(c.after);
        ItemRig rig;
        const std::string id = rig.add(draftOf(ItemKind::key, "Key", "value-1")).id;
        const auto token = rig.run(rig.pouch->delete_(id));
        rig.clock->advance(c.after);
        if (c.undone) {
            rig.run(rig.pouch->undo(token));
            EXPECT_FALSE(rig.head(id).deletedAt);
        } else {
            EXPECT_EQ(rig.failure(rig.pouch->undo(token)).message->en, kTooLate);
            // The refused undo changes nothing: the item is still deleted.
            EXPECT_TRUE(rig.head(id).deletedAt);
        }
    }
}

TEST(UndoTest, ATuckInIsPurgedWithinTwoMinutesAndDeletedLater) {
    struct Case {
        double after;
        bool purged;
    };
    // The limit itself belongs to the later side: at 119.999 s the undo purges, at 120 s it only
    // deletes.
    for (const Case c : {Case{100, true}, Case{119.999, true}, Case{120, false}, Case{300, false}}) {
        SCOPED_TRACE(c.after);
        ItemRig rig;
        std::vector<Draft> drafts;
        drafts.push_back(draftOf(ItemKind::key, "One", "value-1"));
        drafts.push_back(draftOf(ItemKind::key, "Two", "value-2"));
        drafts.push_back(draftOf(ItemKind::key, "Three", "value-3"));
        const auto result = rig.run(rig.pouch->tuckIn(std::move(drafts)));
        const std::string one = result.heads[0].id;
        const std::string two = result.heads[1].id;
        const std::string three = result.heads[2].id;
        // The body's name is copied before the undo, so that the store and the outbox can be asked
        // about it whatever becomes of the head.
        const std::string oneBody = *rig.head(one).body;
        // One item is renamed and another deleted by hand before the undo; neither change takes it
        // out of the undo's reach.
        ItemPatch rename;
        rename.title = "Renamed meanwhile";
        rig.run(rig.pouch->update(one, rename));
        rig.run(rig.pouch->delete_(three));
        rig.clock->advance(c.after);
        rig.run(rig.pouch->undo(result.undo));

        if (c.purged) {
            for (const auto& id : {one, two, three}) EXPECT_TRUE(rig.head(id).purgedAt) << id;
            EXPECT_FALSE(rig.pouch->store().read(oneBody));
            // Removing the body here is not enough; its name must also be queued in outboxDeletes.
            EXPECT_NE(std::find(rig.st().outboxDeletes.begin(), rig.st().outboxDeletes.end(), oneBody),
                      rig.st().outboxDeletes.end());
            EXPECT_EQ(rig.authenticator->reasons.size(), 0u) << "no confirmation";
        } else {
            EXPECT_TRUE(rig.head(one).deletedAt);
            EXPECT_TRUE(rig.head(two).deletedAt);
            EXPECT_FALSE(rig.head(one).purgedAt);
            // Three: "One" and "Two" deleted by the undo, and "Three", which was already deleted
            // by hand.
            EXPECT_EQ(rig.pouch->deleted().size(), 3u);
            EXPECT_TRUE(rig.pouch->store().read(oneBody));
        }
    }
}

TEST(UndoTest, UndoOfADeleteRunsAllTheChecksOfRestore) {
    {
        ItemRig rig;
        const std::string id = rig.add(draftOf(ItemKind::key, "Key", "value-1")).id;
        const auto token = rig.run(rig.pouch->delete_(id));
        rig.run(rig.pouch->purge(id));
        // The token is fresh and unspent, so the error is about the missing item and not about the
        // token.
        const PouchError e = rig.failure(rig.pouch->undo(token));
        EXPECT_EQ(e.code, PouchError::Code::notFound);
        EXPECT_EQ(e.message->en, "That thing isn't in Recently Deleted.");
    }
    ItemRig rig;
    const std::string id = rig.add(draftOf(ItemKind::key, "Key", "value-1")).id;
    const auto token = rig.run(rig.pouch->delete_(id));
    // The fillers go straight into the state, which leaves the token alone. With 100 of them
    // there, bringing the item back would be one too many.
    for (int i = 0; i < 100; ++i) {
        HeadDoc filler;
        filler.id = "filler" + std::to_string(i);
        rig.st().heads.emplace(filler.id, filler);
    }
    const PouchError full = rig.failure(rig.pouch->undo(token));
    EXPECT_EQ(full.code, PouchError::Code::full);
    EXPECT_EQ(full.message->en, "Your pouch is full · 100 things. Delete what you don't need, then try again.");
    // With one filler gone there is room again, so the second failure can only come from the
    // token.
    rig.st().heads.erase("filler0");
    EXPECT_EQ(rig.failure(rig.pouch->undo(token)).message->en, kTooLate) << "a failing undo spends its token";
}

TEST(UndoTest, TokensDoNotSurviveARestart) {
    ItemRig rig;
    const std::string id = rig.add(draftOf(ItemKind::key, "Key", "value-1")).id;
    const auto token = rig.run(rig.pouch->delete_(id));
    // The environment is left as it was, so only the restart can make the token unknown; the
    // delete itself is kept.
    rig.rebuild([](PouchEnvironment&) {});
    EXPECT_EQ(rig.failure(rig.pouch->undo(token)).message->en, kTooLate);
    EXPECT_TRUE(rig.head(id).deletedAt);
}

}  // namespace
}  // namespace morvane::enginetest
