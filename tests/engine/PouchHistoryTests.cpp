// The history and its length limit, the Macs of the pouch, tidy-up
// suggestions and noting a use.

#include <gtest/gtest.h>

#include "tests/engine/PouchTestSupport.h"

namespace morvane::enginetest {
namespace {

// Pins down how the engine records and reports what happened in a pouch: history lines and their
// cap, the Macs it knows, tidy-up suggestions and notes of use. A test either drives a freshly
// built engine or prepares a LocalState, writes it to the state file and builds an engine that
// loads it. Prepared states must carry the device id already in the rig's keychain, so the fixture
// obtains that id before a state is written. Time comes from the rig's clock, which begins at
// kStartSeconds; this constant is the same instant in milliseconds, the unit the stored documents
// use.
const std::int64_t kNowMs = static_cast<std::int64_t>(kStartSeconds * 1000);

class PouchHistoryTest : public ::testing::Test {
protected:
    // Building an engine is what puts a device id into the rig's keychain, so the first call
    // builds one just for that and remembers the id. Later builds on the same rig find the same
    // id.
    std::string thisId() {
        if (id_.empty()) id_ = rig.build()->deviceId();
        return id_;
    }
    // Counter 0 is enough here because the keychain of a new rig also stands at 0, and a state
    // file is accepted when its counter is not below the keychain's. The state must be made for
    // thisId(), or the engine refuses it and starts fresh.
    std::shared_ptr<Pouch> withState(const LocalState& state) {
        rig.writeState(state, 0);
        return rig.build();
    }

    EngineRig rig;

private:
    std::string id_;
};

TEST_F(PouchHistoryTest, HistoryKeepsTheNewest500Lines) {
    auto pouch = rig.build();
    // One line more than the limit, with the clock moved after each append: line i is stamped i
    // seconds after the start, so the last one, item500, is at 500 s and item0 is the one dropped.
    for (int i = 0; i < 501; ++i) {
        pouch->appendHistory(HistoryLine::What::copied, "item" + std::to_string(i), "Title");
        rig.clock->advance(1);
    }
    const auto& lines = pouch->localState().history;
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines.front().itemId, "item1") << "the first line added is gone";
    EXPECT_EQ(lines.back().itemId, "item500");

    const auto& line = lines.back();
    EXPECT_EQ(line.id.size(), 26u);
    // No character may fall outside this 32-letter alphabet; npos means none was found.
    EXPECT_EQ(line.id.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
    EXPECT_EQ(line.mac, "Test Mac");
    EXPECT_EQ(line.at, dateFromSeconds(kStartSeconds + 500));
    EXPECT_NE(lines[0].id, lines[1].id);
}

TEST_F(PouchHistoryTest, LineShape) {
    auto pouch = rig.build();
    // The last argument replaces the Mac name that would otherwise be this computer's own, "Test
    // Mac" in the previous test.
    pouch->appendHistory(HistoryLine::What::renamed, "id", "", LocalizedText("from “a”", "이전 이름: “a”"), "Studio");
    const auto& line = pouch->localState().history.back();
    EXPECT_EQ(line.itemTitle, std::nullopt) << "an empty title is left out";
    EXPECT_EQ(line.mac, "Studio");
    ASSERT_TRUE(line.detail);
    EXPECT_EQ(line.detail->ko, "이전 이름: “a”");
    EXPECT_FALSE(rig.stateFileExists()) << "the caller saves";
}

TEST_F(PouchHistoryTest, ReadingTheHistoryNewestFirstWithLimits) {
    auto pouch = rig.build();
    pouch->appendHistory(HistoryLine::What::added, "a");
    rig.clock->advance(10);
    pouch->appendHistory(HistoryLine::What::added, "b");
    pouch->appendHistory(HistoryLine::What::added, "c");  // same time as b, added later
    rig.clock->advance(-100);
    pouch->appendHistory(HistoryLine::What::added, "d");  // an earlier time, added last

    const auto ids = [&](std::int64_t limit) {
        std::vector<std::string> out;
        for (const auto& l : pouch->history(limit)) out.push_back(*l.itemId);
        return out;
    };
    // With a at second 0, b and c stand at 10 and d at -90. Reading sorts by time, newest first,
    // and a tie goes to the line added later, so c comes before b and d ends up last although it
    // was added last.
    EXPECT_EQ(ids(10), (std::vector<std::string>{"c", "b", "a", "d"}));
    EXPECT_EQ(ids(4), ids(10));
    // The limit is applied after sorting: two lines are the two newest by time, not the last two
    // appended (c and d).
    EXPECT_EQ(ids(2), (std::vector<std::string>{"c", "b"}));
    // Zero and negative limits both give an empty list rather than an error or the whole history.
    EXPECT_TRUE(ids(0).empty());
    EXPECT_TRUE(ids(-3).empty());
    EXPECT_EQ(pouch->localState().history.front().itemId, "a") << "the stored order is not changed";
}

TEST_F(PouchHistoryTest, MacsComeFromTheTrustedKeyring) {
    const std::string id = thisId();
    {
        auto pouch = rig.build();
        EXPECT_TRUE(pouch->devices().empty()) << "no trusted keyring";
    }
    const std::string known = "5e6f7a8b-0000-4000-8000-000000000001";
    const std::string unknown = "5e6f7a8b-0000-4000-8000-000000000002";
    TestKeyring keyring;
    // Three members, but only the first gets a DeviceDoc below. The other two show what the list
    // falls back to when the keyring names a Mac that has no document.
    const Keyring built = keyring.build({{known, 1000}, {id, 2000}, {unknown, 3000}}, false, false);
    LocalState state = LocalState::fresh(id);
    keyring.trustIn(state, built);
    DeviceDoc doc;
    doc.id = known;
    doc.name = "Studio";
    doc.model = "Mac14,13";
    doc.joinedAt = 1000;
    doc.lastSeenAt = 4500;
    state.devices[known] = doc;
    auto pouch = withState(state);

    const auto macs = pouch->devices();
    ASSERT_EQ(macs.size(), 3u);
    EXPECT_EQ(macs[0].id, known);
    EXPECT_EQ(macs[0].name, "Studio");
    EXPECT_EQ(macs[0].model, "Mac14,13");
    // Stored times are milliseconds and the list gives dates: 4500 becomes 4.5 s.
    EXPECT_EQ(macs[0].lastSeenAt, dateFromSeconds(4.5));
    EXPECT_EQ(macs[0].joinedAt, dateFromSeconds(1.0));
    EXPECT_FALSE(macs[0].isThisMac);

    EXPECT_EQ(macs[1].id, id);
    // This computer has no document in the state either, yet it shows its own name; model and
    // last-seen time stay empty instead of being made up.
    EXPECT_EQ(macs[1].name, "Test Mac");
    EXPECT_EQ(macs[1].model, std::nullopt);
    EXPECT_EQ(macs[1].lastSeenAt, std::nullopt);
    EXPECT_TRUE(macs[1].isThisMac);

    // A member with neither a document nor this computer's id still gets a row, under the general
    // name "Computer".
    EXPECT_EQ(macs[2].name, "Computer");
    EXPECT_EQ(macs[2].model, std::nullopt);
    EXPECT_EQ(macs[2].lastSeenAt, std::nullopt);
}

// A head with no expiry, deletion or shared-value tag. Alone it can only earn the unused90 reason,
// so a test adds just the field it is about.
HeadDoc liveHead(const std::string& id, std::int64_t createdAt) {
    HeadDoc h;
    h.id = id;
    h.body = "b-" + id;
    h.parts = 1;
    h.title = id;
    h.createdAt = createdAt;
    h.updatedAt = createdAt;
    h.addedBy = "author";
    return h;
}

TEST_F(PouchHistoryTest, TidyUpSuggestions) {
    LocalState state = LocalState::fresh(thisId());
    auto add = [&](HeadDoc h) { state.heads[h.id] = std::move(h); };

    add(liveHead("old-unused", kNowMs - 91 * kDayMs));
    // The last use counts in place of the creation date: 400 days old, but used 89 days ago, so
    // not idle long enough.
    add(liveHead("old-used-lately", kNowMs - 400 * kDayMs));
    state.lastUsed["old-used-lately"] = kNowMs - 89 * kDayMs;
    // The 90 days must be exceeded: exactly 90 gives nothing, while 91 days above gives unused90.
    add(liveHead("exactly-90-days", kNowMs - 90 * kDayMs));
    HeadDoc expiresNow = liveHead("expires-now", kNowMs - kDayMs);
    // An expiry equal to now has not passed yet; the "expired" head below, one millisecond
    // earlier, has.
    expiresNow.expiresAt = kNowMs;
    add(expiresNow);
    HeadDoc expired = liveHead("expired", kNowMs - 2 * kDayMs);
    expired.expiresAt = kNowMs - 1;
    add(expired);
    for (int i = 0; i < 3; ++i) {
        // Created 10, 9 and 8 days ago, so same0 is the oldest holder of the value and only same1
        // and same2 are suggested.
        HeadDoc twin = liveHead("same" + std::to_string(i), kNowMs - (10 - i) * kDayMs);
        twin.dup = "1:tag";
        add(twin);
    }
    // Old, expired and a twin at once: every reason, in order.
    HeadDoc all = liveHead("all-three", kNowMs - 100 * kDayMs);
    all.expiresAt = kNowMs - 5;
    all.dup = "1:other";
    add(all);
    HeadDoc first = liveHead("first-other", kNowMs - 200 * kDayMs);
    first.dup = "1:other";
    // Created 200 days ago, this head would be unused90 as well; the use just now leaves only its
    // role as the older holder of "1:other", which makes "all-three" (100 days) the repeated one.
    state.lastUsed["first-other"] = kNowMs;
    add(first);
    // Not live: never suggested.
    HeadDoc gone = liveHead("deleted", kNowMs - 300 * kDayMs);
    gone.deletedAt = kNowMs - kDayMs;
    add(gone);

    auto pouch = withState(state);
    const auto got = rig.run(pouch->tidyUp());
    using R = TidySuggestion::Reason;
    std::vector<std::pair<std::string, R>> pairs;
    for (const auto& s : got) pairs.emplace_back(s.id, s.reason);
    // Live order is by creation; used 89 days ago, exactly 90 days idle and
    // expiring exactly now give nothing; the oldest of a shared value
    // ("first-other", "same0") gets no sameValueTwice.
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, R>>{
                         {"all-three", R::expired},
                         {"all-three", R::unused90},
                         {"all-three", R::sameValueTwice},
                         {"old-unused", R::unused90},
                         {"same1", R::sameValueTwice},
                         {"same2", R::sameValueTwice},
                         {"expired", R::expired},
                     }));
    EXPECT_EQ(pouch->seq(), 0u) << "tidy-up saves nothing";
}

TEST_F(PouchHistoryTest, NoteUsedSavesAndNotifiesOnlyForAKnownHead) {
    LocalState state = LocalState::fresh(thisId());
    HeadDoc deleted = liveHead("deleted", kNowMs - kDayMs);
    deleted.deletedAt = kNowMs;
    state.heads["deleted"] = deleted;
    auto pouch = withState(state);

    std::vector<PouchChange> changes;
    auto token = pouch->observe([&](PouchChange c) { changes.push_back(c); });
    // An id without a head leaves no trace: no notification, no save and no lastUsed entry.
    pouch->noteUsed("unknown");
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(pouch->seq(), 0u);
    EXPECT_TRUE(pouch->localState().lastUsed.empty());

    rig.clock->advance(2);
    pouch->noteUsed("deleted");
    // A deleted head is still a known head, so its use is recorded. The clock moved 2 s, hence
    // 2000 ms, and the one save takes seq from 0 to 1.
    EXPECT_EQ(pouch->localState().lastUsed.at("deleted"), kNowMs + 2000);
    EXPECT_EQ(pouch->seq(), 1u);
    EXPECT_EQ(changes, std::vector<PouchChange>{PouchChange::items});
    EXPECT_TRUE(pouch->localState().history.empty()) << "a use writes no history line";
}

}  // namespace
}  // namespace morvane::enginetest
