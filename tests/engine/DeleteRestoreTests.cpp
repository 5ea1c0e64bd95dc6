// Delete, restore, purge and Recently Deleted: the states an item passes
// through, the purged head, what a purge queues, the fresh confirmation a
// purge asks for, and the automatic purge with its 30-day clamp.

#include <gtest/gtest.h>

#include "tests/engine/ItemTestSupport.h"

namespace morvane::enginetest {
namespace {

// Puts items through the engine's deletion states and checks the head, outbox, marks, history and
// record files that result. An item's state is read from its head: deletedAt puts it in Recently
// Deleted, a restore clears that, and purgedAt marks a bare head whose value records are gone.
// Tasks go through the rig, which either runs them through or hands back the error a test expects.
// Time has two independent hands here: the clock decides whether an item is due, and the scheduler
// decides when the automatic purge looks. Tests of that purge must therefore move the clock first
// and the scheduler second.
class DeleteTest : public ::testing::Test {
protected:
    ItemRig rig;
    // googletest builds a new fixture for each test, so numbering restarts and the first item
    // added in a test holds "value-1".
    int made = 0;
    // Moves the clock a second before adding, so items made in a row get different times.
    std::string add(const std::string& title) {
        rig.clock->advance(1);
        return rig.add(draftOf(ItemKind::key, title, "value-" + std::to_string(++made))).id;
    }
    PouchError refusal(Task<void> task) { return rig.failure(std::move(task)); }
};

TEST_F(DeleteTest, DeleteMovesAnItemToRecentlyDeleted) {
    const std::string id = add("Item");
    const auto token = rig.run(rig.pouch->delete_(id));
    const HeadDoc& h = rig.head(id);
    EXPECT_EQ(h.deletedAt, rig.pouch->nowMs());
    EXPECT_EQ(h.deletedOn, "Test Mac");
    EXPECT_EQ(h.updatedAt, rig.pouch->nowMs());
    // The engine keeps its own note of when it first saw the deletion, apart from the head's
    // deletedAt. Here both are the same moment, because the deletion was made on this machine.
    EXPECT_EQ(rig.st().deletedSeen->at(id), rig.pouch->nowMs());
    EXPECT_EQ(rig.st().history.back().what, HistoryLine::What::deleted);
    EXPECT_TRUE(rig.pouch->items().empty());
    ASSERT_EQ(rig.pouch->deleted().size(), 1u);
    EXPECT_EQ(token.substr(0, 2), "u-");

    // Only a live item can be deleted, so a second delete is refused instead of renewing the
    // deletion time.
    const PouchError again = rig.failure(rig.pouch->delete_(id));
    EXPECT_EQ(again.code, PouchError::Code::notFound);
    EXPECT_EQ(again.message->en, "That thing isn't in your pouch any more.");
}

TEST_F(DeleteTest, DeleteManySkipsRepeatsAndItemsNotLive) {
    const std::string a = add("A");
    const std::string b = add("B");
    rig.run(rig.pouch->delete_(b));
    // The list names a twice and b is already deleted, so one deletion remains to be done. Repeats
    // and dead entries are passed over as long as something live is left.
    const auto token = rig.run(rig.pouch->deleteMany({a, a, b}));
    EXPECT_EQ(rig.historyCount(HistoryLine::What::deleted), 2u) << "b once before, a once now";
    rig.run(rig.pouch->undo(token));
    EXPECT_FALSE(rig.head(a).deletedAt);
    EXPECT_TRUE(rig.head(b).deletedAt) << "the entry holds only a";

    // With nothing live in the list, an empty list included, the call is an error and returns no
    // undo token.
    for (const std::vector<std::string>& ids : {std::vector<std::string>{b, "missing"}, std::vector<std::string>{}}) {
        const PouchError e = rig.failure(rig.pouch->deleteMany(ids));
        EXPECT_EQ(e.code, PouchError::Code::notFound);
        EXPECT_EQ(e.message->en, "That thing isn't in your pouch any more.");
    }
}

TEST_F(DeleteTest, RestoreNeedsRoomAndARecentlyDeletedItem) {
    const std::string id = add("Item");
    rig.run(rig.pouch->delete_(id));
    // Fillers go straight into the state, past the engine's own checks. They make 100 live items,
    // and the deleted one is not counted among them.
    for (int i = 0; i < 100; ++i) {
        HeadDoc filler;
        filler.id = "filler" + std::to_string(i);
        filler.title = "filler";
        rig.st().heads.emplace(filler.id, filler);
    }
    const PouchError full = refusal(rig.pouch->restore(id));
    EXPECT_EQ(full.code, PouchError::Code::full);
    EXPECT_EQ(full.message->en, "Your pouch is full · 100 things. Delete what you don't need, then try again.");
    // With 99 live items left, the restore may bring the count to exactly 100.
    rig.st().heads.erase("filler0");
    rig.run(rig.pouch->restore(id));
    EXPECT_FALSE(rig.head(id).deletedAt);
    EXPECT_FALSE(rig.head(id).deletedOn);
    // The first-sight note goes with the restore, so a later deletion does not inherit the old
    // start of its thirty days.
    EXPECT_EQ(rig.st().deletedSeen->count(id), 0u);
    EXPECT_EQ(rig.st().history.back().what, HistoryLine::What::restored);

    const PouchError live = refusal(rig.pouch->restore(id));
    EXPECT_EQ(live.code, PouchError::Code::notFound);
    EXPECT_EQ(live.message->en, "That thing isn't in Recently Deleted.");
}

// A purge whose state cannot be saved: the state on disk still has the item
// in Recently Deleted, so its value files stay until a state without it is
// in place. A crash or a full disk never leaves an item without its value.
TEST_F(DeleteTest, APurgeKeepsTheValueFilesUntilAStateWithoutThemIsSaved) {
    const std::string id = add("Doomed");
    // A bystander: its value file must still be there after the other item's purge has cleaned up.
    const std::string other = add("Other");
    rig.run(rig.pouch->delete_(id));
    // Copied now because the purge empties the head, and the record name could not be read from it
    // afterwards.
    const std::string body = *rig.head(id).body;
    {
        // State saves fail while this object lives. The inner scope ends before the rebuild, so
        // the later purge can be saved.
        const StateFileBlocked blocked(rig.stateFile());
        rig.run(rig.pouch->purge(id));
        EXPECT_TRUE(rig.head(id).purgedAt);
        EXPECT_FALSE(rig.pouch->store().read(body)) << "gone for the engine";
        EXPECT_TRUE(contains(recordFilesOnDisk(rig.folder), body)) << "kept on disk";
    }
    // As after a crash: the last state on disk, with its value.
    rig.rebuild([](PouchEnvironment&) {});
    ASSERT_EQ(rig.pouch->deleted().size(), 1u);
    rig.run(rig.pouch->restore(id));
    rig.clock->advance(60);
    // Copying proves more than that the file exists: the kept record still opens to the item's
    // value, "value-1" as the first one added.
    rig.run(rig.pouch->copy(id, CopyVariant::value, "copy"));
    EXPECT_EQ(rig.clipboardText(), "value-1");

    // A purge that is saved takes the files with it.
    rig.clock->advance(60);
    rig.run(rig.pouch->purge(id));
    EXPECT_FALSE(contains(recordFilesOnDisk(rig.folder), body));
    EXPECT_TRUE(contains(recordFilesOnDisk(rig.folder), *rig.head(other).body));
}

// A change whose save failed is saved at the stop, once the disk takes it.
TEST_F(DeleteTest, AChangeWhoseSaveFailedIsSavedAtTheStop) {
    const std::string id = add("Pinned later");
    {
        const StateFileBlocked blocked(rig.stateFile());
        ItemPatch patch;
        patch.pinned = true;
        // The update takes effect in memory even though its save fails, which leaves a change
        // still owed to the disk.
        rig.run(rig.pouch->update(id, patch));
    }
    // The block has to be lifted before this call, since the stop makes the save that failed
    // earlier. The rebuilt engine then reads the pin from disk.
    rig.pouch->stop();
    rig.rebuild([](PouchEnvironment&) {});
    EXPECT_TRUE(rig.head(id).pinned);
}

TEST_F(DeleteTest, PurgeLeavesTheExactPurgedHeadAndQueuesTheRecords) {
    const std::string id = add("Doomed");
    // Replacing the value gives the head two value records, the current one and the previous one,
    // and the purge must remove both.
    rig.run(rig.pouch->replaceValue(id, SecretBytes(std::string_view("second value"))));
    // A copy, not a reference: the names of both value records are needed after the purge has
    // cleared them from the head.
    const HeadDoc before = rig.head(id);
    const std::string headRecord = rig.st().headRecords.at(id);
    // Planted by hand, so that their absence after the purge is the purge's doing.
    rig.st().lastUsed[id] = 5;
    rig.st().bases[id] = before;
    rig.clock->advance(1);
    rig.run(rig.pouch->purge(id));  // a live item, purged directly

    // The comparison covers the whole head, so a field the purge forgot to clear fails the test.
    // Fields not set here, such as body, prev and deletedAt, must be back at their defaults.
    HeadDoc expected;
    expected.v = 1;
    expected.id = id;
    expected.valueGen = 1;
    expected.parts = 0;
    expected.size = 0;
    expected.title = "";
    expected.kind = ItemKind::key;
    expected.category = Category::other;
    expected.kindLabel = LocalizedText("", "");
    expected.addedBy = "";
    expected.pinned = false;
    expected.createdAt = 0;
    expected.updatedAt = 0;
    expected.purgedAt = rig.pouch->nowMs();
    EXPECT_EQ(rig.head(id), expected);

    // A value record has to leave three places: the local store, the marks, and the cloud through
    // a queued delete.
    for (const std::string& body : {*before.body, before.prev->body}) {
        EXPECT_FALSE(rig.pouch->store().read(body));
        EXPECT_TRUE(contains(rig.st().outboxDeletes, body));
        EXPECT_EQ(rig.st().marks.count(body), 0u);
    }
    // The head record is saved again, not deleted, so the purged state itself is what gets sent.
    // Its revision is 3: the add wrote 1, the replacement 2 and the purge 3.
    EXPECT_TRUE(contains(rig.st().outboxSaves, headRecord));
    EXPECT_EQ(rig.st().marks.at(headRecord).rev, 3);
    EXPECT_EQ(rig.st().lastUsed.count(id), 0u);
    EXPECT_EQ(rig.st().bases.count(id), 0u);
    EXPECT_EQ(rig.st().history.back().what, HistoryLine::What::purged);
    // The head's title is empty by now, so the history line must take the title before the head is
    // cleared.
    EXPECT_EQ(rig.st().history.back().itemTitle, "Doomed");
    EXPECT_EQ(rig.authenticator->reasons.back(), "delete things from your pouch for good");
    EXPECT_TRUE(rig.pouch->items().empty());
    EXPECT_TRUE(rig.pouch->deleted().empty());

    const PouchError restored = refusal(rig.pouch->restore(id));
    EXPECT_EQ(restored.message->en, "That thing isn't in Recently Deleted.");
    EXPECT_EQ(refusal(rig.pouch->purge(id)).code, PouchError::Code::notFound);
}

TEST_F(DeleteTest, PurgeAsksFreshlyEvenWithARecentConfirmation) {
    const std::string id = add("Item");
    rig.run(rig.pouch->copy(id, CopyVariant::value, "copy"));  // a session confirmation
    const std::size_t prompts = rig.authenticator->reasons.size();
    // The next prompt is cancelled. If the purge relied on the confirmation from the copy, it
    // would go through without asking.
    rig.authenticator->outcome = MemoryAuthenticator::Outcome::cancel;
    // Copies the entire state, so the comparison below catches a change of any kind made before
    // the prompt was answered.
    const auto before = rig.st();
    EXPECT_EQ(refusal(rig.pouch->purge(id)).code, PouchError::Code::cancelled);
    EXPECT_EQ(rig.authenticator->reasons.size(), prompts + 1);
    EXPECT_TRUE(rig.st() == before);
}

TEST_F(DeleteTest, EmptyingRecentlyDeleted) {
    rig.run(rig.pouch->emptyRecentlyDeleted());
    EXPECT_TRUE(rig.authenticator->reasons.empty()) << "nothing to empty asks nothing";

    const std::string a = add("A");
    const std::string b = add("B");
    const std::string c = add("C");
    rig.run(rig.pouch->delete_(a));
    // The second between the two deletions gives the list a definite order, with c as the later
    // one.
    rig.clock->advance(1);
    rig.run(rig.pouch->delete_(c));
    rig.run(rig.pouch->emptyRecentlyDeleted());
    // One prompt covers the whole batch, however many items it purges.
    EXPECT_EQ(rig.authenticator->reasons.size(), 1u);
    EXPECT_TRUE(rig.head(a).purgedAt);
    EXPECT_TRUE(rig.head(c).purgedAt);
    EXPECT_FALSE(rig.head(b).purgedAt);
    // In the order of the Recently Deleted list: latest deletion first.
    const auto& h = rig.st().history;
    ASSERT_GE(h.size(), 2u);
    EXPECT_EQ(h[h.size() - 2].itemId, c);
    EXPECT_EQ(h.back().itemId, a);
}

TEST_F(DeleteTest, DeleteManyThatFailsPartWayKeepsAndAnnouncesWhatItDid) {
    // Signing works 100 times, enough for the setup and the three adds. The limit is lowered just
    // before the call under test.
    auto keys = std::make_shared<FailingSignerKeys>(rig.deviceKeys, 100);
    rig.rebuild([&](PouchEnvironment& env) { env.deviceKeys = keys; });
    const std::string a = add("A");
    const std::string b = add("B");
    const std::string c = add("C");
    std::vector<PouchChange> changes;
    // Observing starts after the adds, so the list holds just the changes announced by deleteMany.
    // The returned handle is kept in a local for the length of the test.
    auto observation = rig.pouch->observe([&](PouchChange change) { changes.push_back(change); });
    const std::uint64_t seq = rig.pouch->seq();
    // One signature is left: deleting a uses it up, and b fails when its head is to be signed. The
    // items are handled in list order, so c is not reached.
    keys->allow(1);
    EXPECT_EQ(rig.failure(rig.pouch->deleteMany({a, b, c})).code, PouchError::Code::internal);
    EXPECT_TRUE(rig.head(a).deletedAt);
    EXPECT_FALSE(rig.head(b).deletedAt);
    EXPECT_FALSE(rig.head(c).deletedAt);
    EXPECT_GT(rig.pouch->seq(), seq) << "what was done is saved";
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(rig.pouch->undoLog().size(), 3u) << "no entry beside the three tuck-ins'";
}

TEST_F(DeleteTest, EmptyingPurgesWhatItTookBeforeThePrompt) {
    auto held = std::make_shared<HeldAuthenticator>(rig.executor);
    rig.rebuild([&](PouchEnvironment& env) { env.authenticator = held; });
    const std::string restored = add("Restored");
    const std::string later = add("Later");
    rig.run(rig.pouch->delete_(restored));
    bool done = false;
    // Started without waiting, because the task cannot finish while its prompt is held open.
    // Calling value() brings a failure of the task to light instead of letting it pass as done.
    spawn(rig.executor, rig.pouch->emptyRecentlyDeleted(), [&](Outcome<void> o) {
        o.value();
        done = true;
    });
    rig.executor.drain();
    // The open prompt shows that the task has already taken its list, so the two changes that
    // follow come too late to affect it.
    ASSERT_EQ(held->open(), 1u);
    rig.run(rig.pouch->restore(restored));
    rig.run(rig.pouch->delete_(later));
    held->confirm();
    rig.executor.drain();
    ASSERT_TRUE(done);
    EXPECT_TRUE(rig.head(restored).purgedAt) << "taken before the prompt, restored meanwhile";
    EXPECT_FALSE(rig.head(later).purgedAt) << "deleted meanwhile: not taken";
}

TEST(AutomaticPurgeTest, TheThirtyDayClamp) {
    // `deletedAt` relative to this computer's first sight; when it goes, relative
    // to first sight.
    struct Case {
        const char* name;
        std::int64_t deletedAt;
        std::int64_t goesAfter;
    };
    // The deletion time counts only within the day before first sight. Six days before is pulled
    // up to one day, leaving 30 - 1 = 29 days; two days after is pulled back to first sight,
    // leaving 30; ten hours before stands, leaving 30 days less ten hours.
    const Case cases[] = {
        {"deleted six days before first sight", -6 * kDayMs, 29 * kDayMs},
        {"deleted after first sight (a clock ahead)", 2 * kDayMs, 30 * kDayMs},
        {"deleted ten hours before first sight", -10 * 3'600'000, 30 * kDayMs - 10 * 3'600'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ItemRig rig;
        const std::string id = rig.add(draftOf(ItemKind::key, "Key", "value-here")).id;
        const std::int64_t seen = rig.pouch->nowMs();
        // Written into the head directly, as if another machine had deleted the item. This engine
        // has not noted a first sight until the start below.
        rig.st().heads.at(id).deletedAt = seen + c.deletedAt;
        rig.st().heads.at(id).deletedOn = "Other Mac";
        rig.run(rig.pouch->start());  // first sight
        ASSERT_TRUE(rig.st().deletedSeen);
        ASSERT_EQ(rig.st().deletedSeen->at(id), seen);

        // Cases are in milliseconds and the clock moves in seconds. The scheduler then moves six
        // hours to set off one purge run, which leaves the clock where it is.
        rig.clock->advance(static_cast<double>(c.goesAfter) / 1000.0);
        rig.scheduler->advance(21'600);
        EXPECT_FALSE(rig.head(id).purgedAt) << "exactly 30 days: stays";
        // One millisecond past the limit is enough: the item goes when more than thirty days have
        // passed, not at thirty.
        rig.clock->advance(0.001);
        rig.scheduler->advance(21'600);
        EXPECT_TRUE(rig.head(id).purgedAt);
        EXPECT_EQ(rig.st().deletedSeen->count(id), 0u);
    }
}

// A clock set years back when something is deleted or replaced (a flat clock
// battery, a restored snapshot), then put right: the thirty days still run
// from when it happened, not from the wrong date, so neither the item nor the
// value it replaced is destroyed as soon as the clock is right again.
TEST(AutomaticPurgeTest, AClockSetBackThenPutRightStillKeepsThirtyDays) {
    // 24 years in seconds, far beyond thirty days, so a count taken from the wrong date would be
    // overdue at once.
    constexpr double yearsBack = 24.0 * 365 * 86'400;
    ItemRig rig;
    const std::string gone = rig.add(draftOf(ItemKind::key, "Deleted", "value-one")).id;
    const std::string kept = rig.add(draftOf(ItemKind::key, "Replaced", "value-two")).id;
    rig.run(rig.pouch->start());

    rig.clock->advance(-yearsBack);
    rig.run(rig.pouch->delete_(gone));
    rig.run(rig.pouch->replaceValue(kept, SecretBytes(std::string("value-three"))));
    // Without a previous value at this point, the later checks on prev would prove nothing.
    ASSERT_TRUE(rig.head(kept).prev);
    // Ends three seconds after the time at which the clock was set back.
    rig.clock->advance(yearsBack + 3);

    rig.scheduler->advance(21'600);
    EXPECT_FALSE(rig.head(gone).purgedAt) << "the day the clock was put right";
    EXPECT_TRUE(rig.head(kept).prev);
    rig.clock->advance(28.0 * 86'400);
    rig.scheduler->advance(21'600);
    EXPECT_FALSE(rig.head(gone).purgedAt) << "28 days on";
    EXPECT_TRUE(rig.head(kept).prev);

    // 28 + 3 makes 31 days since the clock was put right. The replaced value runs out on the same
    // terms as the deleted item.
    rig.clock->advance(3.0 * 86'400);
    rig.scheduler->advance(21'600);
    EXPECT_TRUE(rig.head(gone).purgedAt) << "past thirty days";
    EXPECT_FALSE(rig.head(kept).prev);
}

TEST(AutomaticPurgeTest, RunsEverySixHoursUntilStopped) {
    ItemRig rig;
    rig.run(rig.pouch->start());
    EXPECT_EQ(rig.scheduler->pending(), 1u);
    // One second short of six hours, so the first run is still waiting. The next second sets it
    // off.
    rig.scheduler->advance(21'599);
    EXPECT_EQ(rig.scheduler->pending(), 1u);
    rig.scheduler->advance(1);
    EXPECT_EQ(rig.scheduler->pending(), 1u) << "each run arms the next";
    rig.pouch->stop();
    EXPECT_EQ(rig.scheduler->pending(), 0u);
    // The engine is destroyed before the scheduler moves on, so a run left behind by the stop
    // would call into an object that is gone.
    rig.pouch.reset();
    rig.scheduler->advance(21'600);  // nothing holds the engine
}

}  // namespace
}  // namespace morvane::enginetest
