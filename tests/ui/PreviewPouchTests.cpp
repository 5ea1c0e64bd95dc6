/*
 * Drives a PreviewPouch by direct calls, with a memory pasteboard, a hand-moved clock and
 * scheduler, and an executor that runs each returned task to its end. Timed effects therefore
 * happen only when a test advances the bench. Outcomes are read back from the items, history,
 * prompts, clipboard text and recorded change notifications, and refusals by their error code,
 * often with a check that nothing else moved. The tests lean on the sample catalogue's order and
 * on its starting point of 26 live items, one deleted item and two history lines.
 */
#include "PouchUI/Core/Preview/PreviewPouch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PouchCore/Ports/ManualScheduler.h"
#include "PouchCore/Ports/MemoryPasteboard.h"
#include "PouchUI/Core/Preview/PreviewData.h"
#include "model/CoreError.h"
#include "model/Async/Executor.h"
#include "tests/ui/UiTestSupport.h"

namespace morvane {
namespace {

using testing::secretText;

using Code = PouchError::Code;
using W = HistoryLine::What;

// These must match the sample catalogue: openAI is row 0 and wifiId is row 24, which is why tests
// read items()[24] after acting on wifiId. goneId starts among the deleted items.
const std::string openAI = "7Q2K9M4XB3N6P8R1T5V0W2Y4ZA";
const std::string codesId = "C1D3F5H7J9K1M3N5P7Q9R1S3T5";
const std::string wifiId = "B4C6D8F0H2J4K6M8N0P2Q4R6S8";
const std::string goneId = "F4H6K8M0N2P4Q6R8S0T2V4W6X8";

// The clock and observer callbacks hold this bench's address, so it must stay where it was built.
// watch is declared last and so is destroyed first, ending the observation before changes goes
// away.
struct PouchBench {
    Date t = dateFromSeconds(1'800'000'000);
    std::shared_ptr<MemoryPasteboard> board = std::make_shared<MemoryPasteboard>("preview");
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    ManualExecutor executor;
    std::shared_ptr<PreviewPouch> pouch;
    // One entry per notification, so its size shows whether a batch was announced once or several
    // times.
    std::vector<PouchChange> changes;
    std::shared_ptr<PouchObservation> watch;

    // With empty set, the pouch has neither live nor deleted items; count keeps only that many
    // live samples from the front of the catalogue.
    explicit PouchBench(bool empty = false, std::optional<std::int64_t> count = std::nullopt) {
        pouch = std::make_shared<PreviewPouch>(std::make_shared<PreviewClipboard>(board), [this] { return t; }, empty,
                                               count);
        // Puts the pouch's delayed work, such as clearing the clipboard, under the test's control:
        // it runs when advance is called, not in real time.
        pouch->scheduler = scheduler;
        watch = pouch->observe([this](PouchChange c) { changes.push_back(c); });
    }

    template <class T>
    T run(Task<T> task) {
        return runUntilDone(executor, std::move(task));
    }
    // The argument is evaluated before the try block is entered, so this catches errors raised
    // while the task runs, not ones thrown by the call that creates it. If nothing is thrown, it
    // records a failure and returns internal, which also breaks the caller's comparison with any
    // other code.
    Code fails(auto task) {
        try {
            run(std::move(task));
        } catch (const PouchError& e) {
            return e.code;
        }
        ADD_FAILURE() << "did not fail";
        return Code::internal;
    }
    // The clock moves before the scheduler, so a job that falls due reads the new time. Adding to
    // t alone changes the time without running any job.
    void advance(double seconds) {
        t += Seconds(seconds);
        scheduler->advance(seconds);
    }
    // The marker text keeps a pasteboard with no string apart from one that holds an empty string.
    std::string clipboard() const {
        auto d = board->dataFor(Pasteboard::stringType);
        return d ? secretText(*d) : std::string("<empty>");
    }
};

Draft draft(std::string value, ItemKind kind = ItemKind::key, std::string title = "New") {
    DraftHead h;
    h.title = std::move(title);
    h.kind = kind;
    h.kindLabel = LocalizedText("Key", "키");
    return Draft(SecretBytes(std::string_view(value)), h);
}

// One-byte characters make the size in bytes exact, which the limit cases need.
Draft sized(std::size_t bytes, ItemKind kind) {
    return draft(std::string(bytes, 'a'), kind);
}

TEST(PreviewPouch, StartsWithTheSamples) {
    PouchBench b;
    auto& p = *b.pouch;
    ASSERT_EQ(p.items().size(), 26u);
    EXPECT_EQ(p.items()[0].id, openAI);
    EXPECT_EQ(p.deleted().size(), 1u);
    const auto s = p.state();
    EXPECT_TRUE(s.exists && !s.locked && !s.passwordOn && s.recoveryKeyMade);
    EXPECT_EQ(s.count, 26);
    EXPECT_EQ(s.limit, 100);
    EXPECT_EQ(s.setup, PouchSetup::ready);
    EXPECT_EQ(s.sync.lastSyncAt, b.t);
    EXPECT_EQ(s.thisMac, "mina-desktop");
    const auto macs = p.devices();
    ASSERT_EQ(macs.size(), 2u);
    EXPECT_TRUE(macs[0].id == "d1" && macs[0].isThisMac);
    // The other device was last seen 7200 seconds, or two hours, before the bench's clock.
    EXPECT_EQ(macs[1].lastSeenAt, b.t - Seconds(7200));
    const auto lines = p.history(10);
    // Later tests count from these two lines: a history still at 2 means that a call wrote
    // nothing.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].what, W::copied);
    EXPECT_EQ(lines[1].what, W::deleted);
    EXPECT_EQ(p.settings().hotkey, "ctrl+opt+cmd+v");
    EXPECT_TRUE(p.prompts().empty() && p.events().empty() && p.staleChecks() == 0);
    EXPECT_TRUE(b.changes.empty());

    // An empty pouch loses its items but keeps the sample history and devices.
    PouchBench none(true);
    EXPECT_TRUE(none.pouch->items().empty() && none.pouch->deleted().empty());
    EXPECT_EQ(none.pouch->state().count, 0);
    EXPECT_EQ(none.pouch->history(10).size(), 2u);
    EXPECT_EQ(none.pouch->devices().size(), 2u);

    // A limit of three drops the values past it as well as the heads: catalogue()[3] has none. The
    // deleted sample is outside the limit and keeps its value.
    PouchBench three(false, 3);
    ASSERT_EQ(three.pouch->items().size(), 3u);
    EXPECT_TRUE(three.pouch->valueForTests(three.pouch->items()[2].id));
    EXPECT_FALSE(three.pouch->valueForTests(PreviewData::catalogue()[3].id));
    EXPECT_TRUE(three.pouch->valueForTests(goneId));
}

TEST(PreviewPouch, TuckInIsAllOrNothing) {
    PouchBench b;
    std::vector<Draft> many;
    // 26 + 75 = 101, one past the limit of 100, so the entire batch has to be refused, not cut
    // down to the 74 that would fit.
    for (int i = 0; i < 75; ++i) many.push_back(draft("v" + std::to_string(i)));
    EXPECT_EQ(b.fails(b.pouch->tuckIn(std::move(many))), Code::full);
    EXPECT_EQ(b.pouch->items().size(), 26u);

    struct Case {
        std::string name;
        std::vector<std::pair<std::size_t, ItemKind>> drafts;
        std::optional<Code> error;
    };
    // Sizes are in bytes and depend on the kind: a note may have 262,144 (256 KiB) but not one
    // more, while 65,537 (64 KiB + 1) is already too much for codes or a password. In "second too
    // big" the first draft is fine, so storing it before looking at the second would leave 27
    // items. An empty batch is invalid rather than a success that does nothing.
    const std::vector<Case> cases = {
        {"note at its limit", {{262'144, ItemKind::note}}, std::nullopt},
        {"note one past", {{262'145, ItemKind::note}}, Code::tooBig},
        {"codes one past", {{65'537, ItemKind::codes}}, Code::tooBig},
        {"second too big", {{10, ItemKind::key}, {65'537, ItemKind::password}}, Code::tooBig},
        {"file of 10 MiB", {{10'485'760, ItemKind::file}}, std::nullopt},
        {"none", {}, Code::invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PouchBench one;
        std::vector<Draft> drafts;
        for (auto [n, kind] : c.drafts) drafts.push_back(sized(n, kind));
        // A refusal must leave no trace: same items, no history line and no notification.
        if (c.error) {
            EXPECT_EQ(one.fails(one.pouch->tuckIn(std::move(drafts))), *c.error);
            EXPECT_EQ(one.pouch->items().size(), 26u);
            EXPECT_EQ(one.pouch->history(100).size(), 2u);
            EXPECT_TRUE(one.changes.empty());
        } else {
            one.run(one.pouch->tuckIn(std::move(drafts)));
            EXPECT_EQ(one.pouch->items().size(), 27u);
        }
    }

    std::vector<Draft> fill;
    // 26 + 74 = 100 fills the pouch exactly. It also shows that the refused batch above took up no
    // room.
    for (int i = 0; i < 74; ++i) fill.push_back(draft("v" + std::to_string(i)));
    auto out = b.run(b.pouch->tuckIn(std::move(fill)));
    EXPECT_EQ(out.heads.size(), 74u);
    EXPECT_EQ(b.pouch->state().count, 100);
}

TEST(PreviewPouch, TuckedInItemAndItsUndo) {
    PouchBench b;
    // Moves the clock off its starting value, so createdAt can only match if it was read at the
    // time of the call.
    b.t += Seconds(5);
    auto one = b.run(b.pouch->tuckIn(draft("abc")));
    EXPECT_EQ(one.head.length, 3);
    EXPECT_FALSE(one.head.codes);
    EXPECT_FALSE(one.head.pinned);
    EXPECT_EQ(one.head.createdAt, b.t);
    EXPECT_EQ(one.head.lastUsedAt, one.head.createdAt);
    EXPECT_EQ(one.head.addedOn, "mina-desktop");
    EXPECT_EQ(one.head.id.size(), 26u);
    EXPECT_EQ(b.pouch->history(1)[0].what, W::added);
    EXPECT_EQ(b.pouch->history(1)[0].itemId, one.head.id);

    b.changes.clear();
    std::vector<Draft> three;
    three.push_back(draft("x1", ItemKind::key, "One"));
    three.push_back(draft("x2", ItemKind::key, "Two"));
    Draft codes = draft("a\nb\nc", ItemKind::codes, "Three");
    // The number of codes is given in the head; the three lines in the value do not set it here.
    // All three come back as unused.
    codes.head.codes = 3;
    three.push_back(std::move(codes));
    auto out = b.run(b.pouch->tuckIn(std::move(three)));
    ASSERT_EQ(out.heads.size(), 3u);
    // CodesInfo holds the total and then how many are left. An item of codes reports these in
    // place of a length.
    EXPECT_EQ(out.heads[2].codes, (CodesInfo{3, 3}));
    EXPECT_FALSE(out.heads[2].length);
    // The token is "u-" followed by 16 more characters.
    EXPECT_EQ(out.undo.size(), 18u);
    EXPECT_EQ(out.undo.substr(0, 2), "u-");
    // History is newest first, so a batch reads backwards: the last draft is at 0 and the first at
    // 2.
    const auto lines = b.pouch->history(3);
    EXPECT_EQ(lines[0].itemTitle, "Three");
    EXPECT_EQ(lines[2].itemTitle, "One");
    // One batch gives one notification with all three flags, not one per item.
    ASSERT_EQ(b.changes.size(), 1u);
    EXPECT_EQ(b.changes[0], (PouchChange{PouchChange::items, PouchChange::state, PouchChange::history}));

    // This handle shares its bytes with the pouch's value, unlike one made with copy(), so the
    // wipe done by undo can be seen through it as zeros.
    auto kept = *b.pouch->valueForTests(out.heads[0].id);
    b.changes.clear();
    b.run(b.pouch->undo(out.undo));
    EXPECT_EQ(b.pouch->items().size(), 27u);
    EXPECT_EQ(b.pouch->items().back().id, one.head.id);
    EXPECT_FALSE(b.pouch->valueForTests(out.heads[0].id));
    EXPECT_EQ(secretText(kept), std::string(2, '\0'));  // wiped
    // Two sample lines, one for the single item and three for the batch make 6; undoing an
    // addition neither adds nor removes a line.
    EXPECT_EQ(b.pouch->history(100).size(), 6u);
    ASSERT_EQ(b.changes.size(), 1u);
    // A token works once. Using it again is notFound.
    EXPECT_EQ(b.fails(b.pouch->undo(out.undo)), Code::notFound);
}

TEST(PreviewPouch, NewIdsNeverTakeAnIdInUse) {
    PouchBench b;
    // 2 names the second sample; 2 again, then a free number.
    std::vector<std::uint64_t> seeds = {2, 2, 5000};
    // Each attempt at an id takes the next seed. Seed 2 collides twice and is passed over both
    // times, then 5000 is free and is used.
    b.pouch->idSeed = [&] {
        auto n = seeds.front();
        seeds.erase(seeds.begin());
        return n;
    };
    auto out = b.run(b.pouch->tuckIn(draft("fresh")));
    EXPECT_EQ(out.head.id, PreviewData::sampleId(5000));
    // Sample ids count from 1 and catalogue rows from 0, so id 2 belongs to row 1. Its value must
    // be untouched by the collisions.
    EXPECT_EQ(secretText(*b.pouch->valueForTests(PreviewData::sampleId(2))),
              secretText(PreviewData::value(PreviewData::catalogue()[1], 1)));
}

TEST(PreviewPouch, TuckInRefusals) {
    PouchBench b;
    Draft rk = draft("ABCD-EFGH");
    // An item with this rule is refused until the pouch has a password. The draft goes in as a
    // copy each time, so the same one can be tried before and after setPassword.
    rk.head.ruleId = "apple.account-recovery-key";
    EXPECT_EQ(b.fails(b.pouch->tuckIn(Draft(rk.value.copy(), rk.head))), Code::passwordNeeded);
    b.run(b.pouch->setPassword(SecretBytes(std::string_view("linen-orbit-maple-grid-7"))));
    b.run(b.pouch->tuckIn(Draft(rk.value.copy(), rk.head)));

    // While a new key is pending, adding fails as locked, with a message of its own. The gate
    // still runs first, so waiting there does not get round the refusal.
    b.pouch->newKeyPending = true;
    bool gateRan = false;
    b.pouch->gate = [&]() -> Task<void> {
        gateRan = true;
        co_return;
    };
    try {
        b.run(b.pouch->tuckIn(draft("x")));
        ADD_FAILURE();
    } catch (const PouchError& e) {
        EXPECT_EQ(e.code, Code::locked);
        ASSERT_TRUE(e.message);
        EXPECT_NE(e.message->en.find("new key"), std::string::npos);
    }
    EXPECT_TRUE(gateRan);
}

TEST(PreviewPouch, DuplicateLooksAtLiveItemsOnly) {
    PouchBench b;
    // duplicate takes over the bytes it is given, so it gets a separate copy and not the pouch's
    // own value.
    auto wifiValue = b.pouch->valueForTests(wifiId)->copy();
    EXPECT_EQ(b.run(b.pouch->duplicate(std::move(wifiValue)))->id, wifiId);
    auto goneValue = b.pouch->valueForTests(goneId)->copy();
    EXPECT_FALSE(b.run(b.pouch->duplicate(std::move(goneValue))));
}

TEST(PreviewPouch, ConfirmationIsReusedForThirtySeconds) {
    PouchBench b;
    b.run(b.pouch->copy(wifiId, CopyVariant::value, "copy it"));
    // Exactly 30 seconds after the prompt still counts as confirmed, so the limit is inclusive.
    b.advance(30);
    b.run(b.pouch->copy(wifiId, CopyVariant::value, "copy it"));
    EXPECT_EQ(b.pouch->prompts().size(), 1u);
    // Now 31 seconds after the last copy and 61 after the prompt, so a new prompt is due whether
    // or not the copy in between extended the time.
    b.advance(31);
    b.run(b.pouch->copy(wifiId, CopyVariant::value, "copy it"));
    EXPECT_EQ(b.pouch->prompts().size(), 2u);

    auto s = b.pouch->settings();
    s.lockMode = LockMode::always;
    b.run(b.pouch->setSettings(s));
    // No time has passed since the last confirmation, yet under LockMode::always the copy asks
    // again.
    b.run(b.pouch->copy(wifiId, CopyVariant::value, "copy it"));
    EXPECT_EQ(b.pouch->prompts().size(), 3u);

    PouchBench c;
    c.pouch->auth = PreviewAuth::cancel;
    try {
        c.run(c.pouch->copy(wifiId, CopyVariant::value, "copy Wi-Fi"));
        ADD_FAILURE();
    } catch (const PouchError& e) {
        EXPECT_EQ(e.code, Code::cancelled);
        ASSERT_TRUE(e.message);
        EXPECT_EQ(e.message->en, "The password prompt was cancelled. Nothing was copied.");
    }
    // The prompt is recorded even though it was cancelled, while the clipboard and history stay as
    // they were.
    EXPECT_EQ(c.pouch->prompts(), std::vector<std::string>{"copy Wi-Fi"});
    EXPECT_EQ(c.clipboard(), "<empty>");
    EXPECT_EQ(c.pouch->history(100).size(), 2u);
    c.pouch->auth = PreviewAuth::fail;
    try {
        c.run(c.pouch->copy(wifiId, CopyVariant::value, "again"));
        ADD_FAILURE();
    } catch (const PouchError& e) {
        EXPECT_EQ(e.code, Code::authFailed);
        EXPECT_FALSE(e.message);
    }
    // Once allowed, the next check still asks: failures keep no confirmation.
    c.pouch->auth = PreviewAuth::allow;
    c.run(c.pouch->copy(wifiId, CopyVariant::value, "third"));
    // One prompt each for the cancelled, the failed and the allowed attempt.
    EXPECT_EQ(c.pouch->prompts().size(), 3u);
}

TEST(PreviewPouch, CopyVariants) {
    PouchBench b;
    auto receipt = b.run(b.pouch->copy(wifiId, CopyVariant::value, "r"));
    // The last part is the number of seconds until the clipboard is cleared, 30 by default.
    EXPECT_EQ(receipt, CopyReceipt(wifiId, CopyVariant::value, 30));
    EXPECT_EQ(b.clipboard(), secretText(*b.pouch->valueForTests(wifiId)));
    // The copy is a single pasteboard item in three representations, marked to stay on this host.
    ASSERT_EQ(b.board->items().size(), 1u);
    EXPECT_EQ(b.board->items()[0].representations.size(), 3u);
    EXPECT_TRUE(b.board->currentHostOnly());
    EXPECT_EQ(b.pouch->items()[24].lastUsedAt, b.t);
    EXPECT_EQ(b.pouch->history(1)[0].what, W::copied);

    b.run(b.pouch->copy(openAI, CopyVariant::env, "r"));
    EXPECT_EQ(b.clipboard(), "OPENAI_API_KEY=" + secretText(*b.pouch->valueForTests(openAI)));

    // The account, or else the site, with no prompt even while locked.
    b.pouch->lock();
    const auto prompts = b.pouch->prompts().size();
    const auto synology = PreviewData::catalogue()[23].id;
    b.run(b.pouch->copy(synology, CopyVariant::account, "r"));
    EXPECT_EQ(b.clipboard(), "admin");
    EXPECT_EQ(b.pouch->prompts().size(), prompts);
    EXPECT_TRUE(b.pouch->state().locked);
    // A cleared field differs from one left out of the patch: clear() removes the account, while a
    // field that is not set stays as it was. With the account gone, the copy falls back to the
    // site.
    b.run(b.pouch->update(synology, [] {
        ItemPatch p;
        p.account = Patch<std::string>::clear();
        return p;
    }()));
    b.run(b.pouch->copy(synology, CopyVariant::account, "r"));
    EXPECT_EQ(b.clipboard(), "diskstation.local");
    // This sample has neither an account nor a site, so there is nothing to fall back to.
    EXPECT_EQ(b.fails(b.pouch->copy(PreviewData::catalogue()[25].id, CopyVariant::account, "r")), Code::invalid);
    // The confirmation comes before the check that the item has an env name. The copy is refused,
    // but the pouch is left unlocked.
    EXPECT_EQ(b.fails(b.pouch->copy(wifiId, CopyVariant::env, "r")), Code::invalid);
    EXPECT_FALSE(b.pouch->state().locked);  // the env copy's check unlocked it
    EXPECT_EQ(b.fails(b.pouch->copy(goneId, CopyVariant::value, "r")), Code::notFound);

    // Next code: the same until marked used; none left is invalid.
    const auto codes = secretText(*b.pouch->valueForTests(codesId));
    auto first = b.run(b.pouch->copy(codesId, CopyVariant::nextCode, "r"));
    EXPECT_EQ(first.codeNumber, 3);
    EXPECT_EQ(b.clipboard(), codes.substr(22, 10));
    EXPECT_EQ(b.run(b.pouch->copy(codesId, CopyVariant::nextCode, "r")).codeNumber, 3);
    auto head = b.run(b.pouch->markCodeUsed(codesId));
    // Of 16 codes two were used at the start, leaving 14; marking the third leaves 13. Copying
    // alone uses up nothing.
    EXPECT_EQ(head.codes, (CodesInfo{16, 13}));
    EXPECT_EQ(b.run(b.pouch->copy(codesId, CopyVariant::nextCode, "r")).codeNumber, 4);
    EXPECT_EQ(b.clipboard(), codes.substr(33, 10));
    // Marks the remaining 13, so the next mark and the next copy both have no code to give.
    for (int i = 0; i < 13; ++i) b.run(b.pouch->markCodeUsed(codesId));
    EXPECT_EQ(b.fails(b.pouch->markCodeUsed(codesId)), Code::invalid);
    EXPECT_EQ(b.fails(b.pouch->copy(codesId, CopyVariant::nextCode, "r")), Code::invalid);
}

TEST(PreviewPouch, CopyClearsTheClipboardOnlyIfStillOurs) {
    PouchBench b;
    b.run(b.pouch->copy(wifiId, CopyVariant::value, "r"));
    // One second short of the 30, the value must still be there; the next second clears it.
    b.advance(29);
    EXPECT_NE(b.clipboard(), "<empty>");
    b.advance(1);
    EXPECT_EQ(b.clipboard(), "<empty>");

    b.run(b.pouch->copy(wifiId, CopyVariant::value, "r"));
    // Another program's copy takes the clipboard over, so the clear that falls due must leave it
    // alone.
    b.board->userCopies("mine");
    b.advance(30);
    EXPECT_EQ(b.clipboard(), "mine");

    // A second copy before the first clears: only the second's time counts.
    b.run(b.pouch->copy(wifiId, CopyVariant::value, "r"));
    // The first copy would clear at 30 seconds and the second, made at 20, at 50. The check at 30
    // shows that the earlier clear no longer applies; the one at 50 shows that the later one does.
    b.advance(20);
    b.run(b.pouch->copy(openAI, CopyVariant::value, "r"));
    b.advance(10);
    EXPECT_EQ(b.clipboard(), secretText(*b.pouch->valueForTests(openAI)));
    b.advance(20);
    EXPECT_EQ(b.clipboard(), "<empty>");
}

// A clipboard that refuses the value (the X server gave the clipboard to
// another program first) is the real pouch's port failure: the same error
// for every kind of copy, no history line, nothing marked used, no clear
// armed; the next copy the clipboard takes goes through as ever.
TEST(PreviewPouch, ACopyTheClipboardRefusesFailsAsTheRealPouchDoes) {
    PouchBench b;
    // Built with the same conversion that turns a port failure into a PouchError, so the
    // comparison below covers the whole error, message included, and not just its code.
    const PouchError refused =
        pouchErrorFrom(std::make_exception_ptr(CoreError("port-failed", "the clipboard refused the value")));
    ASSERT_EQ(refused.code, Code::internal);
    ASSERT_TRUE(refused.message.has_value());

    // Puts a value of ours on the clipboard with a clear pending, so the checks below also show
    // what a refused copy does to an earlier one.
    b.run(b.pouch->copy(wifiId, CopyVariant::value, "r"));  // an earlier copy of ours
    const auto lines = b.pouch->history(100).size();
    const auto heads = b.pouch->items();
    b.changes.clear();
    b.board->refuseWrites = true;
    const auto synology = PreviewData::catalogue()[23].id;
    const struct {
        std::string id;
        CopyVariant variant;
    } cases[] = {{openAI, CopyVariant::value},
                 {openAI, CopyVariant::env},
                 {synology, CopyVariant::account},
                 {codesId, CopyVariant::nextCode}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.variant)));
        try {
            b.run(b.pouch->copy(c.id, c.variant, "r"));
            ADD_FAILURE() << "reported as copied";
        } catch (const PouchError& e) {
            EXPECT_EQ(e, refused);
        }
    }
    // The earlier copy is gone as well: after a refusal the clipboard holds nothing, not the old
    // value.
    EXPECT_EQ(b.clipboard(), "<empty>");
    EXPECT_EQ(b.pouch->history(100).size(), lines);
    EXPECT_EQ(b.pouch->items(), heads);
    EXPECT_TRUE(b.changes.empty());
    // With no change count remembered, no later clear can take the clipboard's content for ours.
    EXPECT_FALSE(b.pouch->clipboard->lastChangeCount().has_value());

    // Another program's copy after the refusal outlives every clear.
    b.board->refuseWrites = false;
    b.board->userCopies("theirs");
    // 60 seconds is well past the 30 of the earlier copy, and locking also clears what is ours, so
    // both ways of clearing get their chance to touch the other program's text.
    b.advance(60);
    b.pouch->lock();
    EXPECT_EQ(b.clipboard(), "theirs");

    auto receipt = b.run(b.pouch->copy(openAI, CopyVariant::env, "r"));
    EXPECT_EQ(receipt, CopyReceipt(openAI, CopyVariant::env, 30));
    EXPECT_EQ(b.clipboard(), "OPENAI_API_KEY=" + secretText(*b.pouch->valueForTests(openAI)));
    EXPECT_EQ(b.pouch->history(100).size(), lines + 1);
}

TEST(PreviewPouch, UpdateTitlesAndHistory) {
    PouchBench b;
    // An empty title on an accepted case means that the resulting title is not compared.
    struct Case {
        std::string name;
        ItemPatch patch;
        std::optional<W> what;  // none: refused with invalid
        std::string title;
    };
    auto patch = [](auto fill) {
        ItemPatch p;
        fill(p);
        return p;
    };
    const std::vector<Case> cases = {
        {"memo only", patch([](ItemPatch& p) { p.memo = Patch<std::string>::set("m"); }), W::renamed, "Wi-Fi at studio"},
        {"pinned and category", patch([](ItemPatch& p) {
             p.pinned = true;
             p.category = Category::dev;
         }),
         W::pinned, "Wi-Fi at studio"},
        {"unpinned", patch([](ItemPatch& p) { p.pinned = false; }), W::unpinned, "Wi-Fi at studio"},
        {"category", patch([](ItemPatch& p) { p.category = Category::other; }), W::moved, "Wi-Fi at studio"},
        {"override dropped", patch([](ItemPatch& p) { p.title = "  Office\u202E net "; }), W::renamed, "Office net"},
        {"spaces", patch([](ItemPatch& p) { p.title = "   "; }), std::nullopt, ""},
        {"61 characters", patch([](ItemPatch& p) { p.title = std::string(61, 'x'); }), std::nullopt, ""},
        {"60 Korean characters", patch([](ItemPatch& p) {
             std::string t;
             for (int i = 0; i < 60; ++i) t += "가";
             p.title = t;
         }),
         W::renamed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = b.pouch->items()[24];
        if (!c.what) {
            EXPECT_EQ(b.fails(b.pouch->update(wifiId, c.patch)), Code::invalid);
            EXPECT_EQ(b.pouch->items()[24], before);
            continue;
        }
        auto out = b.run(b.pouch->update(wifiId, c.patch));
        EXPECT_EQ(b.pouch->history(1)[0].what, *c.what);
        if (!c.title.empty()) {
            EXPECT_EQ(out.head.title, c.title);
        }
        // Undoing each accepted update lets every case start from the same item, and comparing the
        // whole head shows that undo brings back all of its fields.
        b.run(b.pouch->undo(out.undo));
        EXPECT_EQ(b.pouch->items()[24], before);
    }
}

TEST(PreviewPouch, ReplaceAndRestorePrevious) {
    PouchBench b;
    const auto original = secretText(*b.pouch->valueForTests(wifiId));
    EXPECT_EQ(b.fails(b.pouch->restorePrevious(wifiId)), Code::notFound);
    auto h = b.run(b.pouch->replaceValue(wifiId, SecretBytes(std::string_view("né-value"))));
    // Length counts characters: é takes two bytes in UTF-8, so "né-value" is 9 bytes but 8
    // characters.
    EXPECT_EQ(h.length, 8);
    EXPECT_EQ(h.previousValueAt, b.t);
    EXPECT_EQ(b.pouch->prompts().back(), "replace the value of Wi-Fi at studio");
    EXPECT_EQ(secretText(*b.pouch->previousForTests(wifiId)), original);
    // Shares its bytes with the pouch's stored previous value. Only one previous value is kept, so
    // the next replacement pushes this one out and must zero it.
    auto pushedOut = *b.pouch->previousForTests(wifiId);
    b.advance(31);
    b.run(b.pouch->replaceValue(wifiId, SecretBytes(std::string_view("third"))));
    EXPECT_EQ(secretText(pushedOut), std::string(original.size(), '\0'));
    EXPECT_EQ(secretText(*b.pouch->previousForTests(wifiId)), "né-value");

    // The earlier value becomes current again, and undo then returns to "third" with its length of
    // 5.
    auto back = b.run(b.pouch->restorePrevious(wifiId));
    EXPECT_EQ(secretText(*b.pouch->valueForTests(wifiId)), "né-value");
    EXPECT_EQ(back.head.length, 8);
    b.run(b.pouch->undo(back.undo));
    EXPECT_EQ(secretText(*b.pouch->valueForTests(wifiId)), "third");
    EXPECT_EQ(b.pouch->items()[24].length, 5);
    EXPECT_EQ(b.pouch->history(2)[0].what, W::edited);
}

TEST(PreviewPouch, DeleteRestorePurge) {
    PouchBench b;
    auto token = b.run(b.pouch->delete_(wifiId));
    EXPECT_EQ(b.pouch->deleted()[0].deletedAt, b.t);
    EXPECT_EQ(b.pouch->state().count, 25);
    b.run(b.pouch->undo(token));
    // An item brought back goes to the end of the list, not to its old row.
    EXPECT_EQ(b.pouch->items().back().id, wifiId);
    EXPECT_FALSE(b.pouch->items().back().deletedAt);
    EXPECT_EQ(b.pouch->history(1)[0].what, W::deleted);  // no restored line

    EXPECT_EQ(b.fails(b.pouch->deleteMany({"nope", "nada"})), Code::notFound);
    // Unknown and repeated ids are skipped as long as one matches. Two items go, which with the
    // sample already deleted makes three, the latest first. When no id matches, as in the call
    // above, it is notFound.
    auto many = b.run(b.pouch->deleteMany({openAI, "nope", openAI, codesId}));
    EXPECT_EQ(b.pouch->deleted().size(), 3u);
    EXPECT_EQ(b.pouch->deleted()[0].id, codesId);
    b.run(b.pouch->undo(many));
    // Undoing a deleteMany writes a restored line for each item, unlike undoing a single delete.
    EXPECT_EQ(b.pouch->history(2)[0].what, W::restored);
    EXPECT_EQ(b.pouch->history(2)[1].what, W::restored);
    EXPECT_EQ(b.pouch->items().size(), 26u);

    // Restore into a full pouch.
    std::vector<Draft> fill;
    // 26 + 74 = 100 leaves no room, so the restore is refused and the item stays among the
    // deleted.
    for (int i = 0; i < 74; ++i) fill.push_back(draft("v" + std::to_string(i)));
    b.run(b.pouch->tuckIn(std::move(fill)));
    EXPECT_EQ(b.fails(b.pouch->restore(goneId)), Code::full);
    EXPECT_EQ(b.pouch->deleted().size(), 1u);

    // Purge wipes the current and the previous value; it always asks.
    b.run(b.pouch->replaceValue(wifiId, SecretBytes(std::string_view("next"))));
    // Both handles share bytes with the pouch, so after the purge they read as zeros of the old
    // lengths: 4 for "next" and 16 for the sample value.
    auto current = *b.pouch->valueForTests(wifiId);
    auto previous = *b.pouch->previousForTests(wifiId);
    b.run(b.pouch->delete_(wifiId));
    const auto prompts = b.pouch->prompts().size();
    b.run(b.pouch->purge(wifiId));
    // The confirmation for replaceValue was given at this same clock time, so the extra prompt
    // shows that purge does not reuse it.
    EXPECT_EQ(b.pouch->prompts().size(), prompts + 1);
    EXPECT_EQ(b.pouch->prompts().back(), "open your pouch");
    EXPECT_EQ(secretText(current), std::string(4, '\0'));
    EXPECT_EQ(secretText(previous), std::string(16, '\0'));
    EXPECT_FALSE(b.pouch->valueForTests(wifiId));
    EXPECT_FALSE(b.pouch->previousForTests(wifiId));
    EXPECT_EQ(b.pouch->history(1)[0].what, W::purged);
    EXPECT_EQ(b.fails(b.pouch->purge(wifiId)), Code::notFound);

    b.run(b.pouch->emptyRecentlyDeleted());
    EXPECT_TRUE(b.pouch->deleted().empty());
    b.changes.clear();
    b.run(b.pouch->emptyRecentlyDeleted());
    // One prompt for the purge and one for the first emptying. The purge that found nothing and
    // the emptying of an empty list ask nothing.
    EXPECT_EQ(b.pouch->prompts().size(), prompts + 2);
    EXPECT_TRUE(b.changes.empty());
}

TEST(PreviewPouch, TidyUpAndHistoryLimits) {
    PouchBench b;
    b.advance(123 * 3600);  // row 7 has expired
    auto tidy = b.run(b.pouch->tidyUp());
    ASSERT_EQ(tidy.size(), 1u);
    EXPECT_EQ(tidy[0].reason, TidySuggestion::Reason::expired);
    b.advance(90 * 86400);
    // After 90 more days every item has a suggestion. Row 7, at index 6, is both expired and
    // unused, and expired is the reason given.
    tidy = b.run(b.pouch->tidyUp());
    EXPECT_EQ(tidy.size(), 26u);
    EXPECT_EQ(tidy[6].reason, TidySuggestion::Reason::expired);
    EXPECT_EQ(tidy[0].reason, TidySuggestion::Reason::unused90);
    // Using an item takes it off the list, 26 to 25; an unknown id is ignored without an error.
    b.pouch->noteUsed(openAI);
    b.pouch->noteUsed("nope");
    EXPECT_EQ(b.run(b.pouch->tidyUp()).size(), 25u);

    // A limit of zero or below gives no lines, and one past the end gives what there is. The count
    // of 2 also shows that tidyUp and noteUsed write no history.
    EXPECT_TRUE(b.pouch->history(0).empty());
    EXPECT_TRUE(b.pouch->history(-3).empty());
    EXPECT_EQ(b.pouch->history(1000).size(), 2u);
}

TEST(PreviewPouch, LockAndSystemEvents) {
    struct Case {
        SystemEvent event;
        bool locks;
        bool clears;
        PouchChange change;
    };
    const PouchChange stateLocked{PouchChange::state, PouchChange::locked};
    // Most locking events also clear our copy and announce state and locked. The end of a session
    // locks too, but leaves the clipboard alone and announces only state; the two waking events
    // change nothing.
    const std::vector<Case> cases = {
        {SystemEvent::sleep, true, true, stateLocked},
        {SystemEvent::screenLocked, true, true, stateLocked},
        {SystemEvent::screensaver, true, true, stateLocked},
        {SystemEvent::userSwitched, true, true, stateLocked},
        {SystemEvent::quit, true, true, stateLocked},
        {SystemEvent::sessionEnded, true, false, PouchChange::state},
        {SystemEvent::wake, false, false, PouchChange()},
        {SystemEvent::screenUnlocked, false, false, PouchChange()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.event));
        PouchBench b;
        // Leaves both a value on the clipboard and a fresh confirmation, so the event has
        // something to clear and something to forget.
        b.run(b.pouch->copy(wifiId, CopyVariant::value, "r"));
        b.changes.clear();
        b.pouch->handle(c.event);
        EXPECT_EQ(b.pouch->events(), std::vector<SystemEvent>{c.event});
        EXPECT_EQ(b.pouch->state().locked, c.locks);
        EXPECT_EQ(b.clipboard() == "<empty>", c.clears);
        if (c.change.isEmpty()) {
            EXPECT_TRUE(b.changes.empty());
        } else {
            EXPECT_EQ(b.changes, std::vector<PouchChange>{c.change});
        }
        // A locked pouch asks again, even within 30 s.
        b.run(b.pouch->copy(wifiId, CopyVariant::value, "r"));
        EXPECT_EQ(b.pouch->prompts().size(), c.locks ? 2u : 1u);
        EXPECT_FALSE(b.pouch->state().locked);
    }

    PouchBench b;
    b.pouch->lock();
    b.pouch->newKeyPending = true;
    b.pouch->auth = PreviewAuth::cancel;
    // A cancelled prompt must leave the pouch locked; only the allowed unlock below also ends the
    // wait for the new key.
    EXPECT_EQ(b.fails(b.pouch->unlock("open")), Code::cancelled);
    EXPECT_TRUE(b.pouch->state().locked);
    b.pouch->auth = PreviewAuth::allow;
    b.changes.clear();
    b.run(b.pouch->unlock("open"));
    EXPECT_FALSE(b.pouch->state().locked);
    EXPECT_FALSE(b.pouch->newKeyPending);
    EXPECT_EQ(b.changes.size(), 2u);
}

TEST(PreviewPouch, PasswordsAreCheckedForStrengthBeforeThePrompt) {
    PouchBench b;
    EXPECT_EQ(b.fails(b.pouch->setPassword(SecretBytes(std::string_view("short-pass1")))), Code::invalid);
    EXPECT_EQ(b.fails(b.pouch->setPassword(SecretBytes(std::string_view("aaaaaaaaaaaaaaaa")))), Code::invalid);
    EXPECT_TRUE(b.pouch->prompts().empty());
    // With no password set there is nothing to match, so removal fails, although opening with any
    // password succeeds.
    EXPECT_EQ(b.fails(b.pouch->removePassword(SecretBytes(std::string_view("x")))), Code::authFailed);

    // Any password opens while none is set.
    b.run(b.pouch->openWithPassword(SecretBytes(std::string_view("anything"))));
    const std::string first = "linen-orbit-maple-grid-7";
    b.run(b.pouch->setPassword(SecretBytes(std::string_view(first))));
    EXPECT_TRUE(b.pouch->state().passwordOn);
    b.run(b.pouch->setPassword(SecretBytes(std::string_view("walnut-ember-quarry-sauce-2"))));
    // The wording depends on whether a password was already set. The clock has not moved between
    // the two, so setPassword asks each time and does not reuse a confirmation.
    EXPECT_EQ(b.pouch->prompts(), (std::vector<std::string>{"add a pouch password", "change the pouch password"}));
    EXPECT_EQ(b.pouch->history(2)[0].what, W::passwordChanged);
    EXPECT_EQ(b.pouch->history(2)[1].what, W::passwordAdded);

    // The old password, a trailing line break and a change of case all fail: the text must match
    // exactly.
    for (const std::string& wrong : {first, std::string("walnut-ember-quarry-sauce-2\n"), std::string("WALNUT-ember-quarry-sauce-2")})
        EXPECT_EQ(b.fails(b.pouch->openWithPassword(SecretBytes(std::string_view(wrong)))), Code::authFailed);
    b.run(b.pouch->openWithPassword(SecretBytes(std::string_view("walnut-ember-quarry-sauce-2"))));

    b.run(b.pouch->removePassword(SecretBytes(std::string_view("walnut-ember-quarry-sauce-2"))));
    EXPECT_FALSE(b.pouch->state().passwordOn);
    EXPECT_EQ(b.pouch->prompts().back(), "turn off your pouch password");
    EXPECT_EQ(b.pouch->history(1)[0].what, W::passwordRemoved);

    auto words = secretText(*b.pouch->suggestedPassword());
    EXPECT_EQ(std::count(words.begin(), words.end(), '-'), 5);
    EXPECT_EQ(b.pouch->passwordStrength(SecretBytes(std::string_view(words))).characters,
              static_cast<std::int64_t>(words.size()));
}

TEST(PreviewPouch, RecoveryKeyIsStableAndOpens) {
    PouchBench b;
    const auto key = secretText(b.run(b.pouch->makeRecoveryKey(std::nullopt)));
    // Six groups of four characters with five hyphens: 24 + 5 = 29. Counting from 0, the hyphens
    // are at 4, 9, 14, 19 and 24, where i % 5 is 4.
    ASSERT_EQ(key.size(), 29u);
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i % 5 == 4) {
            EXPECT_EQ(key[i], '-');
        } else {
            // The key's alphabet leaves out I, O, 0 and 1.
            EXPECT_NE(std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(key[i]), std::string::npos);
        }
    }
    EXPECT_EQ(b.pouch->history(1)[0].what, W::recoveryKeyMade);
    const std::string password = "linen-orbit-maple-grid-7";
    b.run(b.pouch->setPassword(SecretBytes(std::string_view(password))));
    EXPECT_EQ(b.fails(b.pouch->makeRecoveryKey(std::nullopt)), Code::passwordNeeded);
    EXPECT_EQ(b.fails(b.pouch->makeRecoveryKey(SecretBytes(std::string_view("nope")))), Code::authFailed);
    // Once a password is set it must be given to see the key, and making the key again returns the
    // same one.
    EXPECT_EQ(secretText(b.run(b.pouch->makeRecoveryKey(SecretBytes(std::string_view(password))))), key);

    EXPECT_EQ(b.fails(b.pouch->openWithRecoveryKey(SecretBytes(std::string_view("AAAA")))), Code::authFailed);
    b.pouch->otherRootHere = true;
    try {
        b.run(b.pouch->openWithRecoveryKey(SecretBytes(std::string_view(key))));
        ADD_FAILURE();
    } catch (const PouchError& e) {
        EXPECT_EQ(e.code, Code::confirmNeeded);
        ASSERT_TRUE(e.message);
        // Only the first 47 characters are compared, so the rest of the message can change freely.
        EXPECT_EQ(e.message->en.substr(0, 47), "This computer's keyring already holds a differe");
    }
    // The second argument confirms going ahead despite the other root, and success clears the
    // flag.
    b.run(b.pouch->openWithRecoveryKey(SecretBytes(std::string_view(key)), true));
    EXPECT_FALSE(b.pouch->otherRootHere);
    b.pouch->otherRootHere = false;
    b.run(b.pouch->openWithRecoveryKey(SecretBytes(std::string_view(key))));
}

TEST(PreviewPouch, SettingsDevicesAndPausedPurges) {
    PouchBench b;
    auto s = b.pouch->settings();
    s.clipboardSeconds = 45;
    // 45 seconds is not an accepted choice, while 60 is. One bad field refuses the whole set.
    EXPECT_EQ(b.fails(b.pouch->setSettings(s)), Code::invalid);
    s.clipboardSeconds = 60;
    s.hotkey = "ctrl+nonsense";
    EXPECT_EQ(b.fails(b.pouch->setSettings(s)), Code::invalid);
    s.hotkey = "ctrl+shift+k";
    s.lockMode = LockMode::onSleep;
    b.run(b.pouch->setSettings(s));
    // onSleep is accepted but stored as withMac, so callers read back a different mode from the
    // one they set.
    EXPECT_EQ(b.pouch->settings().lockMode, LockMode::withMac);
    EXPECT_EQ(b.pouch->settings().clipboardSeconds, 60);
    EXPECT_EQ(b.pouch->state().lockMode, LockMode::withMac);

    // This device cannot be removed from here, and an unknown id gets the same error.
    EXPECT_EQ(b.fails(b.pouch->removeDevice("d1")), Code::invalid);
    EXPECT_EQ(b.fails(b.pouch->removeDevice("d9")), Code::invalid);
    EXPECT_EQ(b.pouch->devices().size(), 2u);
    b.run(b.pouch->setPassword(SecretBytes(std::string_view("linen-orbit-maple-grid-7"))));
    EXPECT_EQ(b.fails(b.pouch->removeDevice("d2", std::nullopt)), Code::passwordNeeded);
    b.run(b.pouch->removeDevice("d2", SecretBytes(std::string_view("linen-orbit-maple-grid-7"))));
    EXPECT_EQ(b.pouch->devices().size(), 1u);
    EXPECT_EQ(b.pouch->history(1)[0].what, W::macRemoved);
    EXPECT_EQ(b.pouch->history(1)[0].detail, LocalizedText("mina-laptop", "mina-laptop"));

    // Resolving without a pause does nothing, not even a prompt.
    const auto prompts = b.pouch->prompts().size();
    b.run(b.pouch->resolvePausedPurges(true));
    EXPECT_EQ(b.pouch->prompts().size(), prompts);

    // The unknown id is tolerated, both when pausing and when resolving.
    b.pouch->pausePurges({wifiId, goneId, "nothing"}, "mina-laptop");
    EXPECT_EQ(b.pouch->state().sync.status, SyncState::Status::paused);
    // Moves the clock, so a matching lastSyncAt proves that resolving set it anew. Answering false
    // keeps every item.
    b.advance(10);
    b.run(b.pouch->resolvePausedPurges(false));
    EXPECT_EQ(b.pouch->state().sync.status, SyncState::Status::upToDate);
    EXPECT_EQ(b.pouch->state().sync.lastSyncAt, b.t);
    EXPECT_EQ(b.pouch->items().size(), 26u);

    b.pouch->pausePurges({wifiId, goneId, "nothing"}, std::nullopt);
    auto value = *b.pouch->valueForTests(wifiId);
    // Applying the purges removes the live item and the deleted one alike and wipes their values.
    // Just two purged lines follow the device removal, so neither the unknown id nor the earlier
    // refusal was logged.
    b.run(b.pouch->resolvePausedPurges(true));
    EXPECT_EQ(b.pouch->items().size(), 25u);
    EXPECT_TRUE(b.pouch->deleted().empty());
    EXPECT_EQ(secretText(value), std::string(16, '\0'));
    EXPECT_EQ(b.pouch->history(2)[0].what, W::purged);
    EXPECT_EQ(b.pouch->history(2)[1].what, W::purged);
    EXPECT_EQ(b.pouch->history(3)[2].what, W::macRemoved);

    for (int i = 0; i < 3; ++i) b.pouch->syncIfStale();
    EXPECT_EQ(b.pouch->staleChecks(), 3);
}

TEST(PreviewPouch, ObserversAndStateMutations) {
    PouchBench b;
    std::vector<PouchChange> other;
    auto second = b.pouch->observe([&](PouchChange c) { other.push_back(c); });
    // The count is derived from the items, so the 99 written here does not last, while the other
    // field does.
    b.pouch->set([](PouchState& s) {
        s.secureInputApp = "Terminal";
        s.count = 99;
    });
    EXPECT_EQ(b.pouch->state().secureInputApp, "Terminal");
    EXPECT_EQ(b.pouch->state().count, 26);
    EXPECT_EQ(b.changes, std::vector<PouchChange>{PouchChange::state});
    // Dropping the handle ends that observation only: changes stays at one entry, while the second
    // observer sees both the set and the lock.
    b.watch.reset();
    b.pouch->lock();
    EXPECT_EQ(b.changes.size(), 1u);
    EXPECT_EQ(other.size(), 2u);
}

}  // namespace
}  // namespace morvane
