// Editing an item's facts and replacing its value: what a patch changes and
// writes to the history, its undo, the previous value a replacement keeps,
// the limits checked before the prompt, and a replacement that fails after
// its new value was sealed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "model/KeyLengthLabel.h"
#include "model/Limits.h"
#include "tests/engine/ItemTestSupport.h"

namespace morvane::enginetest {
namespace {

// Looks at the outbox of deletions and nothing else, so tests pair it with a read of the local
// store: a value that is dropped must be queued here and also be gone from disk.
bool queuedForDeletion(ItemRig& rig, const std::string& name) {
    const auto& d = rig.st().outboxDeletes;
    return std::find(d.begin(), d.end(), name) != d.end();
}

// The fixture stores one key item before the test body runs, so its head stands at revision 1 and
// the tests count their writes from there.
class EditTest : public ::testing::Test {
protected:
    ItemRig rig;
    std::string id;
    void SetUp() override { id = rig.add(draftOf(ItemKind::key, "Old title", "the-value-1")).id; }
    // Goes through two maps: headRecords turns the item's id into its record name, and marks holds
    // the revision under that name. Both lookups use at(), so a missing entry throws and fails the
    // test instead of reading as 0.
    std::int64_t headRev() { return rig.st().marks.at(rig.st().headRecords.at(id)).rev; }
};

// Undo is a write of its own. The revision goes 1, 2, 3 and does not fall back to 1, and the
// history gains an "unpinned" line instead of losing the "pinned" one.
TEST_F(EditTest, PinningWritesOneLineAndUndoUnpins) {
    ItemPatch patch;
    patch.pinned = true;
    const auto result = rig.run(rig.pouch->update(id, patch));
    EXPECT_TRUE(result.head.pinned);
    EXPECT_EQ(headRev(), 2);
    EXPECT_EQ(rig.st().history.back().what, HistoryLine::What::pinned);
    rig.run(rig.pouch->undo(result.undo));
    EXPECT_FALSE(rig.head(id).pinned);
    EXPECT_EQ(rig.st().history.back().what, HistoryLine::What::unpinned);
    EXPECT_EQ(headRev(), 3);
}

TEST_F(EditTest, APatchThatChangesNothingStoresNothingYetGivesAToken) {
    ItemPatch patch;
    // Once the ends are trimmed and the line break with its spaces becomes one space, this is "Old
    // title" again. The comparison with the stored title has to come after that tidying, or the
    // patch would count as a change and write revision 2.
    patch.title = "  Old \n title ";
    const std::size_t lines = rig.st().history.size();
    const auto result = rig.run(rig.pouch->update(id, patch));
    EXPECT_EQ(headRev(), 1);
    EXPECT_EQ(rig.st().history.size(), lines);
    // The token is given even though nothing was stored, so a caller can offer undo without a
    // special case. Using it is accepted and leaves the revision at 1.
    EXPECT_FALSE(result.undo.empty());
    EXPECT_NO_THROW(rig.run(rig.pouch->undo(result.undo)));
    EXPECT_EQ(headRev(), 1);
}

TEST_F(EditTest, FieldRules) {
    // A row with a refusal must fail with that English text and leaves check empty; a row without
    // one must succeed, and its check is run on the stored head. Calling an empty check would
    // throw, so a row needs one or the other.
    struct Case {
        const char* name;
        ItemPatch patch;
        std::optional<std::string> refusal;
        std::function<void(const HeadDoc&)> check;
    };
    // Builds a patch with a single field filled in. What the lambda does not touch stays at its
    // default, which update takes as "leave this alone", so a row tests one rule at a time.
    const auto p = [](auto set) {
        ItemPatch patch;
        set(patch);
        return patch;
    };
    std::vector<Case> cases;
    cases.push_back({"blank title", p([](ItemPatch& x) { x.title = " \n "; }), "Give it a name first.", {}});
    cases.push_back({"line break in title", p([](ItemPatch& x) { x.title = "two\nwords"; }), std::nullopt,
                     [](const HeadDoc& h) { EXPECT_EQ(h.title, "two words"); }});
    cases.push_back({"env name set", p([](ItemPatch& x) { x.envName = Patch<std::string>::set("_TOKEN_2"); }),
                     std::nullopt, [](const HeadDoc& h) { EXPECT_EQ(h.envName, "_TOKEN_2"); }});
    // Clearing is a separate request from leaving the field out. The name "OLD" is put on the item
    // further down, so there is something to clear.
    cases.push_back({"env name cleared", p([](ItemPatch& x) { x.envName = Patch<std::string>::clear(); }),
                     std::nullopt, [](const HeadDoc& h) { EXPECT_FALSE(h.envName); }});
    cases.push_back({"env name with a digit first", p([](ItemPatch& x) { x.envName = Patch<std::string>::set("1X"); }),
                     "Morvane can't use that here. Nothing changed.", {}});
    cases.push_back({"env name with a dash", p([](ItemPatch& x) { x.envName = Patch<std::string>::set("A-B"); }),
                     "Morvane can't use that here. Nothing changed.", {}});
    // An overlong memo is cut, not refused: 1200 letters go in and 1000 are kept.
    cases.push_back({"long memo", p([](ItemPatch& x) { x.memo = Patch<std::string>::set(std::string(1200, 'm')); }),
                     std::nullopt, [](const HeadDoc& h) { EXPECT_EQ(h.memo->size(), 1000u); }});
    // Setting a text that is blank once trimmed counts as clearing it, so the account "me" given
    // to the item below disappears instead of becoming an empty string.
    cases.push_back({"blank account clears",
                     p([](ItemPatch& x) { x.account = Patch<std::string>::set(" \t "); }), std::nullopt,
                     [](const HeadDoc& h) { EXPECT_FALSE(h.account); }});
    // 1900000000.1239 seconds is 1900000000123.9 ms. The stored 1900000000123 shows that the
    // fraction is cut off; rounding to the nearest would give ...124.
    cases.push_back({"expiry in whole ms",
                     p([](ItemPatch& x) { x.expiresAt = Patch<Date>::set(dateFromSeconds(1900000000.1239)); }),
                     std::nullopt, [](const HeadDoc& h) { EXPECT_EQ(h.expiresAt, 1900000000123); }});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each row keeps an accepted patch from changing what the next row starts
        // with.
        ItemRig local;
        const std::string item = local.add(draftOf(ItemKind::key, "Old title", "the-value-1")).id;
        // Written straight into the state, past update(), so these two starting values add no
        // revision and no history line.
        local.st().heads.at(item).envName = "OLD";
        local.st().heads.at(item).account = "me";
        // A copy of the whole state, not a reference, taken after the starting values are in. A
        // refused patch is compared with it, so a stray history line or queued record would show
        // up as well as a changed field.
        const auto before = local.st();
        if (c.refusal) {
            const PouchError e = local.failure(local.pouch->update(item, c.patch));
            EXPECT_EQ(e.code, PouchError::Code::invalid);
            EXPECT_EQ(e.message->en, *c.refusal);
            EXPECT_TRUE(local.st() == before);
        } else {
            local.run(local.pouch->update(item, c.patch));
            c.check(local.head(item));
        }
    }
}

// One update that changes two fields writes one history line for each, the rename before the move.
// Both lines carry the new title; the old one survives only in the detail of the rename.
TEST_F(EditTest, RenameAndMoveWriteTwoLinesWithTheNewTitle) {
    ItemPatch patch;
    patch.title = "New title";
    patch.category = Category::cloud;
    rig.run(rig.pouch->update(id, patch));
    const auto& h = rig.st().history;
    // Must stop the test, not just report: with fewer than two lines, h.size() - 2 would wrap
    // around to a huge index.
    ASSERT_GE(h.size(), 2u);
    EXPECT_EQ(h[h.size() - 2].what, HistoryLine::What::renamed);
    EXPECT_EQ(h[h.size() - 2].detail, LocalizedText("from \u201COld title\u201D", "이전 이름: \u201COld title\u201D"));
    EXPECT_EQ(h[h.size() - 2].itemTitle, "New title");
    EXPECT_EQ(h.back().what, HistoryLine::What::moved);
    EXPECT_EQ(h.back().detail, LocalizedText("to Cloud & data", "클라우드·데이터로"));
    EXPECT_EQ(h.back().itemTitle, "New title");
}

TEST_F(EditTest, UndoPutsEveryEditedFieldBack) {
    // Memo and expiry get a value here because the patch clears them, while it sets site and
    // envName. Undo is thus tested on both kinds of change, and the odd 123 ms in the expiry shows
    // that no precision is lost on the way back.
    rig.st().heads.at(id).memo = "memo";
    rig.st().heads.at(id).expiresAt = 1800000000123;
    const HeadDoc before = rig.head(id);
    ItemPatch patch;
    patch.title = "Other";
    patch.memo = Patch<std::string>::clear();
    patch.site = Patch<std::string>::set("example.com");
    patch.envName = Patch<std::string>::set("NAME");
    patch.expiresAt = Patch<Date>::clear();
    const auto result = rig.run(rig.pouch->update(id, patch));
    rig.run(rig.pouch->undo(result.undo));
    HeadDoc after = rig.head(id);
    // The undo is itself an edit and may stamp a new time, so updatedAt is evened out before the
    // comparison. The other fields have to match exactly.
    after.updatedAt = before.updatedAt;
    EXPECT_EQ(after, before);
}

// Deleting keeps the item's head, so it can still be renamed, and the rename must not clear
// deletedAt and bring the item back. After a purge the same patch is answered with notFound.
TEST_F(EditTest, DeletedItemsCanBeEditedPurgedOnesCannot) {
    rig.run(rig.pouch->delete_(id));
    ItemPatch patch;
    patch.title = "Renamed while deleted";
    rig.run(rig.pouch->update(id, patch));
    EXPECT_TRUE(rig.head(id).deletedAt);
    EXPECT_EQ(rig.pouch->deleted().front().title, "Renamed while deleted");
    rig.run(rig.pouch->purge(id));
    EXPECT_EQ(rig.failure(rig.pouch->update(id, patch)).code, PouchError::Code::notFound);
}

class ReplaceTest : public ::testing::Test {
protected:
    ItemRig rig;
    SecretWatch watch;
    void SetUp() override { watch.attach(*rig.pouch); }

    // Reads the value the way a caller does: withValue lends the secret to a callback, which
    // copies it into a plain string for comparing. It also moves the clock forward and writes a
    // history line, so expectations about the current time or the last line have to be checked
    // before calling it.
    std::string revealed(const std::string& item) {
        std::string out;
        rig.clock->advance(60);
        rig.run(rig.pouch->withValue(item, "r", HistoryLine::What::revealed, [&](const SecretBytes& v) {
            out = v.withBytes([](auto b) { return std::string(b.begin(), b.end()); });
        }));
        return out;
    }
};

TEST_F(ReplaceTest, KeepsOnlyTheLatestPreviousValue) {
    const std::string id = rig.add(draftOf(ItemKind::key, "Key", "first-value")).id;
    const std::string firstBody = *rig.head(id).body;
    const SecretBytes second(std::string_view("second-value"));
    // Separates the time of the replacement from the time of the add; otherwise the time checks
    // below could not tell which of the two was stored.
    rig.clock->advance(10);
    const ItemHead replaced = rig.run(rig.pouch->replaceValue(id, second));
    // The engine must work on its own copy: wiping its buffers may not reach the bytes the caller
    // still holds.
    EXPECT_TRUE(second.withBytes([](auto b) { return b[0] == 's'; })) << "the caller's value is untouched";
    const HeadDoc& h = rig.head(id);
    ASSERT_TRUE(h.prev);
    EXPECT_EQ(h.prev->body, firstBody);
    // The previous value is kept for 30 days, counted from the replacement: 30 × 86,400,000 ms =
    // 2,592,000,000 ms.
    EXPECT_EQ(h.prev->until, rig.pouch->nowMs() + 2'592'000'000);
    // "second-value" is 12 ASCII characters, so size and length agree. Both must come from the new
    // value; "first-value" would give 11.
    EXPECT_EQ(h.size, 12);
    EXPECT_EQ(h.length, 12);
    EXPECT_EQ(rig.st().prevSeen->at(firstBody), rig.pouch->nowMs());
    EXPECT_EQ(rig.st().history.back().what, HistoryLine::What::edited);
    EXPECT_EQ(rig.authenticator->reasons.back(), "replace the value of Key");
    EXPECT_TRUE(replaced.previousValueAt);
    EXPECT_EQ(revealed(id), "second-value");

    const std::string secondBody = *h.body;
    rig.run(rig.pouch->replaceValue(id, SecretBytes(std::string_view("third-value"))));
    EXPECT_EQ(rig.head(id).prev->body, secondBody);
    // The values move along by one: the third becomes current, the second becomes the previous
    // one, and the first has no place left. It must therefore leave the disk and be queued for
    // deletion, while the second must stay readable.
    EXPECT_TRUE(queuedForDeletion(rig, firstBody));
    EXPECT_FALSE(rig.pouch->store().read(firstBody));
    EXPECT_FALSE(queuedForDeletion(rig, secondBody));
    EXPECT_TRUE(rig.pouch->store().read(secondBody));
    EXPECT_EQ(revealed(id), "third-value");
    EXPECT_EQ(watch.unwiped(), 0u);
}

// A key known by its length says the length of the value it holds now,
// through a replacement, a restore of the previous value and its undo; a
// label of another kind stays.
TEST_F(ReplaceTest, ALengthLabelFollowsTheValue) {
    // Both items start with 25 characters and both are replaced by 15, so the kind of label is the
    // one thing that can explain why the first label changes and the second does not.
    Draft byLength = draftOf(ItemKind::key, "Key", std::string(25, 'k'));
    byLength.head.kindLabel = keyLengthLabel(25);
    const std::string id = rig.add(std::move(byLength)).id;
    Draft named = draftOf(ItemKind::key, "Named", std::string(25, 'n'));
    named.head.kindLabel = LocalizedText("Stripe live secret key", "Stripe 라이브 비밀 키");
    const std::string other = rig.add(std::move(named)).id;

    rig.run(rig.pouch->replaceValue(id, SecretBytes(std::string_view("fifteen-chars-!"))));
    rig.run(rig.pouch->replaceValue(other, SecretBytes(std::string_view("fifteen-chars-!"))));
    EXPECT_EQ(rig.head(id).kindLabel, LocalizedText("A 15-character key", "15자 길이의 키"));
    EXPECT_EQ(rig.head(other).kindLabel, LocalizedText("Stripe live secret key", "Stripe 라이브 비밀 키"));

    rig.clock->advance(60);
    // Restoring brings back the 25-character value, and undoing the restore returns to the
    // 15-character one. The label is expected to follow in both directions, with nobody setting
    // it.
    const auto restored = rig.run(rig.pouch->restorePrevious(id));
    EXPECT_EQ(rig.head(id).kindLabel, keyLengthLabel(25));
    rig.clock->advance(60);
    rig.run(rig.pouch->undo(restored.undo));
    EXPECT_EQ(rig.head(id).length, 15);
    EXPECT_EQ(rig.head(id).kindLabel, keyLengthLabel(15));
}

// A line is one code, so the item goes from three codes to five. The used marks belong to the old
// list and must be emptied, or one of the new codes would look spent before its first use.
TEST_F(ReplaceTest, CodesAreCountedAgain) {
    const std::string id = rig.add(draftOf(ItemKind::codes, "Codes", "a\nb\nc")).id;
    rig.run(rig.pouch->markCodeUsed(id));
    rig.run(rig.pouch->replaceValue(id, SecretBytes(std::string_view("1\n2\n3\n4\n5"))));
    EXPECT_EQ(rig.head(id).codesTotal, 5);
    EXPECT_EQ(rig.head(id).codesUsed, std::vector<std::int64_t>{});
}

TEST_F(ReplaceTest, ChecksComeBeforeThePrompt) {
    const std::string key = rig.add(draftOf(ItemKind::key, "secret-name", "value-1")).id;
    const std::string file = rig.add(draftOfSize(ItemKind::file, "f.bin", 100)).id;
    // Current value, previous value and new value together pass 100 MiB.
    rig.st().heads.at(file).size = Limits::totalBytes - 200;
    // The previous value is 150 bytes. With the 60 new bytes the sum is total - 200 + 150 + 60,
    // which is 10 over the limit; without the 150 it would fit. The previous value counts although
    // this replacement would push it out.
    rig.st().heads.at(file).prev = PrevBody{"b-old", 1, 150, 1, 0, std::nullopt};
    struct Case {
        std::string id;
        std::string value;
        PouchError::Code code;
        std::string english;
    };
    // The first value holds the item's title "secret-name" between two x's, so the name check has
    // to look inside the value, not just compare for equality. The second is empty, the third
    // breaks the size limit set up above, and the fourth has an id that no item uses.
    const Case cases[] = {
        {key, "xsecret-namex", PouchError::Code::invalid,
         "Its name has part of the value in it. Give it another name, then try again."},
        {key, "", PouchError::Code::invalid, "There's nothing to tuck in. Copy it again, then press Ctrl+V."},
        {file, std::string(60, 'f'), PouchError::Code::full,
         "Your pouch holds 100 MB in all. Delete a file you don't need, then try again."},
        {"missing", "x", PouchError::Code::notFound, "That thing isn't in your pouch any more."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english);
        const PouchError e = rig.failure(rig.pouch->replaceValue(c.id, SecretBytes(std::string_view(c.value))));
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message->en, c.english);
    }
    // None of the four may reach the prompt: nobody should be asked to confirm something that is
    // going to be refused anyway.
    EXPECT_TRUE(rig.authenticator->reasons.empty());
    EXPECT_EQ(watch.unwiped(), 0u);
}

TEST_F(ReplaceTest, LockModeAlwaysEndsTheConfirmation) {
    const std::string id = rig.add(draftOf(ItemKind::key, "Key", "first-value")).id;
    // The lambda is called on the spot. It copies the current settings and changes one field, so
    // the other settings stay as they were.
    rig.run(rig.pouch->setSettings([&] {
        PouchSettings s = rig.pouch->settings();
        s.lockMode = LockMode::always;
        return s;
    }()));
    rig.run(rig.pouch->replaceValue(id, SecretBytes(std::string_view("second"))));
    // With this lock mode a confirmation serves one operation. The session has dropped it by the
    // time the first replacement returns, so the second one asks again and the count reaches 2.
    EXPECT_FALSE(rig.pouch->session(PouchSurface::agent)->context());
    rig.run(rig.pouch->replaceValue(id, SecretBytes(std::string_view("third"))));
    EXPECT_EQ(rig.authenticator->reasons.size(), 2u);
}

TEST_F(ReplaceTest, AFailureAfterSealingLeavesTheItemAndItsPreviousValueAlone) {
    // The allowance of 100 signatures is far more than the setup needs, so the signer does not
    // fail until the test lowers it.
    auto keys = std::make_shared<FailingSignerKeys>(rig.deviceKeys, 100);
    rig.rebuild([&](PouchEnvironment& env) { env.deviceKeys = keys; });
    // SetUp attached the watch to the engine that the rebuild has just replaced, so it has to be
    // attached again; otherwise the count of unwiped secrets at the end would say nothing about
    // this engine.
    watch.attach(*rig.pouch);
    const std::string id = rig.add(draftOf(ItemKind::key, "Key", "first-value")).id;
    rig.run(rig.pouch->replaceValue(id, SecretBytes(std::string_view("second-value"))));
    // The snapshots are taken after one good replacement, when the item has both a current and a
    // previous value that a failed one could damage.
    const HeadDoc before = rig.head(id);
    const auto saves = rig.st().outboxSaves;
    const auto files = rig.pouch->store().list();

    keys->allow(1);  // the new value is sealed, its head is not
    const PouchError e = rig.failure(rig.pouch->replaceValue(id, SecretBytes(std::string_view("third-value"))));
    EXPECT_EQ(e.code, PouchError::Code::internal);
    EXPECT_EQ(rig.head(id), before);
    // Holds only if the older value is given up after the new head has been sealed. Dropping it
    // earlier would lose it for a replacement that never took place.
    EXPECT_FALSE(queuedForDeletion(rig, before.prev->body)) << "the older value is still the previous value";
    EXPECT_TRUE(rig.pouch->store().read(before.prev->body));
    EXPECT_EQ(rig.st().outboxSaves, saves);
    EXPECT_EQ(rig.pouch->store().list(), files) << "the new value's records are taken back";
    keys->allow(100);
    EXPECT_EQ(revealed(id), "second-value");
    EXPECT_EQ(watch.unwiped(), 0u);
}

TEST_F(ReplaceTest, APromptHeldOpenWhileTheItemIsDeleted) {
    auto held = std::make_shared<HeldAuthenticator>(rig.executor);
    rig.rebuild([&](PouchEnvironment& env) { env.authenticator = held; });
    const std::string id = rig.add(draftOf(ItemKind::key, "Key", "first-value")).id;
    std::optional<PouchError> error;
    // Started with spawn because the operation cannot finish until the test confirms the prompt.
    // The callback turns the outcome into an optional error, since value() throws when the
    // operation failed.
    spawn(rig.executor, rig.pouch->replaceValue(id, SecretBytes(std::string_view("second"))),
          [&](Outcome<ItemHead> o) {
              try {
                  o.value();
              } catch (const PouchError& e) {
                  error = e;
              }
          });
    rig.executor.drain();
    // Proves that the replacement is really waiting at its prompt. Had it failed earlier, the rest
    // of the test would pass without testing the race.
    ASSERT_EQ(held->open(), 1u);
    rig.run(rig.pouch->delete_(id));
    // Listed after the delete, so files written by the delete itself are not blamed on the
    // replacement. Once confirmed, the replacement must look the item up again: a deleted item can
    // still be edited, but its value cannot be replaced.
    const auto files = rig.pouch->store().list();
    held->confirm();
    rig.executor.drain();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, PouchError::Code::notFound);
    EXPECT_EQ(rig.pouch->store().list(), files);
    EXPECT_FALSE(rig.head(id).prev);
}


// Every file under the engine's folder with its bytes.
std::map<std::string, std::string> filesUnder(const std::filesystem::path& folder) {
    // Keyed by path with the contents as value, so comparing two of these maps reveals a file that
    // was added, removed or rewritten. Folders are skipped, so an empty new folder goes unnoticed.
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        out[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// An operation already waiting at its prompt when the engine stops is
// refused when it resumes: no record, no state file is written.
TEST(StopWhileWaitingTest, AnOperationResumedAfterStopWritesNothing) {
    struct Case {
        const char* name;
        // Wrapping the calls in Task<void> lets operations with different results share one table.
        // The lambdas capture nothing, so a suspended coroutine does not depend on the lambda
        // object staying alive.
        std::function<Task<void>(Pouch&, const std::string&)> operation;
    };
    const std::vector<Case> cases = {
        {"replace value",
         [](Pouch& p, const std::string& id) -> Task<void> {
             // The temporary secret lives in the coroutine's frame until the awaited call ends, so
             // it is still there while the prompt is open.
             co_await p.replaceValue(id, SecretBytes(std::string_view("a-new-value-2")));
         }},
        {"restore previous value",
         [](Pouch& p, const std::string& id) -> Task<void> { co_await p.restorePreviousValue(id); }},
        {"purge",
         [](Pouch& p, const std::string& id) -> Task<void> { co_await p.purge(id); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ItemRig rig;
        rig.prompt = std::make_shared<PromptWithHook>(rig.authenticator);
        // The callback changes nothing; the rebuild is there to make the engine anew with the
        // hooked prompt in place.
        rig.rebuild([](PouchEnvironment&) {});
        const std::string id = rig.add(draftOf(ItemKind::key, "Title", "the-value-1")).id;
        // Gives the item a previous value, without which the restore case would have nothing to
        // put back.
        rig.run(rig.pouch->replaceValue(id, SecretBytes(std::string_view("the-value-2"))));
        if (std::string(c.name) == "purge") rig.run(rig.pouch->delete_(id));
        rig.pouch->lock();  // the next operation asks again

        const auto before = filesUnder(rig.folder);
        // Set after the setup, because the replacement above also goes through the prompt and
        // would otherwise stop the engine too early. The snapshot is taken before it for the same
        // reason: whatever differs later was written by the stopped engine.
        rig.prompt->during = [&] { rig.pouch->stop(); };
        try {
            rig.run(c.operation(*rig.pouch, id));
            ADD_FAILURE() << "the operation went through after the engine stopped";
        } catch (const PouchError& e) {
            EXPECT_EQ(e.code, PouchError::Code::cancelled) << e.what();
        }
        EXPECT_TRUE(filesUnder(rig.folder) == before) << "a file was written or removed after stop";
    }
}

}  // namespace
}  // namespace morvane::enginetest
