// Previous values and one-time codes: the set-aside date, the exchange and
// its undo, marking codes used, and when previous values expire.

#include <gtest/gtest.h>

#include "tests/engine/ItemTestSupport.h"

namespace morvane::enginetest {
namespace {

// Exercises the engine's second, set-aside copy of an item's value, and the counter that hands out
// one-time codes. A replacement moves the old value into the head's prev field with an until time,
// and an exchange swaps it with the current value. Tests drive the pouch through a rig whose clock
// and scheduler move only when told to, then read the stored heads, history and authenticator
// prompts back. Order matters throughout: time readings must be taken before a helper moves the
// clock, and the expiry tests need start() to record the first sight before time is moved on.
constexpr std::int64_t kThirtyDaysMs = 2'592'000'000;

class PreviousTest : public ::testing::Test {
protected:
    ItemRig rig;
    SecretWatch watch;
    void SetUp() override { watch.attach(*rig.pouch); }

    // Copies the value out inside the callback, where the SecretBytes is at hand, and moves the
    // clock 60 seconds first. Compare stored times with nowMs() before calling this, not after.
    std::string revealed(const std::string& item) {
        std::string out;
        rig.clock->advance(60);
        rig.run(rig.pouch->withValue(item, "r", HistoryLine::What::revealed, [&](const SecretBytes& v) {
            out = v.withBytes([](auto b) { return std::string(b.begin(), b.end()); });
        }));
        return out;
    }
    // Leaves the clock at the moment of the replacement, so a caller that reads nowMs() straight
    // afterwards gets the set-aside time of the first value.
    std::string withPrevious(ItemKind kind, std::string first, std::string second) {
        const std::string item = rig.add(draftOf(kind, "Item", first)).id;
        rig.clock->advance(60);
        rig.run(rig.pouch->replaceValue(item, SecretBytes(std::string_view(second))));
        return item;
    }
};

// The date stays readable while the item is merely deleted and goes with the purge. An item that
// never had a second value and an unknown id both give an empty result rather than an error.
TEST_F(PreviousTest, PreviousValueDate) {
    const std::string id = withPrevious(ItemKind::key, "first-value", "second-value");
    const std::int64_t setAside = rig.pouch->nowMs();
    const std::string plain = rig.add(draftOf(ItemKind::key, "Plain", "value")).id;
    rig.run(rig.pouch->delete_(id));
    ASSERT_TRUE(rig.pouch->previousValueDate(id));
    EXPECT_DOUBLE_EQ(secondsSince1970(*rig.pouch->previousValueDate(id)), static_cast<double>(setAside) / 1000.0);
    EXPECT_FALSE(rig.pouch->previousValueDate(plain));
    EXPECT_FALSE(rig.pouch->previousValueDate("missing"));
    rig.run(rig.pouch->purge(id));
    EXPECT_FALSE(rig.pouch->previousValueDate(id));
}

TEST_F(PreviousTest, TwoExchangesBringTheFirstValueBack) {
    const std::string id = withPrevious(ItemKind::key, "first-value", "second-value");
    rig.clock->advance(100);
    const ItemHead once = rig.run(rig.pouch->restorePreviousValue(id));
    EXPECT_EQ(rig.authenticator->reasons.back(), "put back the previous value of Item");
    // An exchange starts a new thirty-day period for the value it sets aside. This has to come
    // before revealed(), whose 60-second step would put nowMs() ahead of the stored time.
    EXPECT_EQ(rig.head(id).prev->until, rig.pouch->nowMs() + kThirtyDaysMs);
    EXPECT_EQ(revealed(id), "first-value");
    // The length follows the value: "first-value" has 11 characters and "second-value" has 12, so
    // the returned head already describes the value put back.
    EXPECT_EQ(once.length, 11);
    rig.clock->advance(100);
    rig.run(rig.pouch->restorePreviousValue(id));
    EXPECT_EQ(rig.head(id).prev->until, rig.pouch->nowMs() + kThirtyDaysMs);
    EXPECT_EQ(revealed(id), "second-value");
    EXPECT_EQ(rig.head(id).length, 12);
    // Checked last so that it covers the replacement, both exchanges and both reveals.
    EXPECT_EQ(watch.unwiped(), 0u);
}

// The code marked used belongs to the two-code list "x\ny". After the exchange the four-code list
// is current, and its used list is present but empty, not absent.
TEST_F(PreviousTest, AnExchangeEmptiesUsedCodes) {
    const std::string id = withPrevious(ItemKind::codes, "a\nb\nc\nd", "x\ny");
    rig.run(rig.pouch->markCodeUsed(id));
    rig.run(rig.pouch->restorePreviousValue(id));
    EXPECT_EQ(rig.head(id).codesTotal, 4);
    EXPECT_EQ(rig.head(id).codesUsed, std::vector<std::int64_t>{});
}

// The refusal comes before any confirmation is asked for, which the empty list of reasons shows.
TEST_F(PreviousTest, NoPreviousValueIsNotFound) {
    const std::string id = rig.add(draftOf(ItemKind::key, "Item", "value")).id;
    const PouchError e = rig.failure(rig.pouch->restorePreviousValue(id));
    EXPECT_EQ(e.code, PouchError::Code::notFound);
    EXPECT_TRUE(rig.authenticator->reasons.empty());
}

TEST_F(PreviousTest, UndoOfARestore) {
    const std::string id = withPrevious(ItemKind::key, "first-value", "second-value");
    // A copy of the head, kept so that body and prev can be compared after the undo.
    const HeadDoc before = rig.head(id);
    const auto restored = rig.run(rig.pouch->restorePrevious(id));
    ItemPatch rename;
    rename.title = "Renamed meanwhile";
    rig.run(rig.pouch->update(id, rename));
    rig.clock->advance(60);  // past the reuse of the last confirmation
    const std::size_t prompts = rig.authenticator->reasons.size();
    rig.run(rig.pouch->undo(restored.undo));
    EXPECT_EQ(rig.authenticator->reasons.size(), prompts + 1) << "the undo asks all the same";
    HeadDoc after = rig.head(id);
    EXPECT_EQ(after.body, before.body);
    // Equality includes until. The undo runs 60 seconds after the restore, so starting a new
    // thirty-day period here would differ from the old one by 60,000 ms and fail.
    EXPECT_EQ(after.prev, before.prev);
    EXPECT_EQ(after.title, "Renamed meanwhile") << "other fields stay";
    EXPECT_EQ(revealed(id), "second-value");

    // Replaced again after the restore: too late.
    const auto again = rig.run(rig.pouch->restorePrevious(id));
    // The undo holds only while the restored value is still current. A rename in between was
    // harmless above, but a new value makes the same kind of undo invalid.
    rig.run(rig.pouch->replaceValue(id, SecretBytes(std::string_view("third-value"))));
    const PouchError e = rig.failure(rig.pouch->undo(again.undo));
    EXPECT_EQ(e.code, PouchError::Code::invalid);
    EXPECT_EQ(e.message->en, "It's too late to undo that. Change it back in Morvane.");
}

TEST_F(PreviousTest, LockModeAlwaysEndsTheConfirmationAfterAnExchange) {
    const std::string id = withPrevious(ItemKind::key, "first-value", "second-value");
    // The lambda starts from the current settings, so only the lock mode changes. It must be in
    // force before the exchange, because the checks look at what is left once that call ends.
    rig.run(rig.pouch->setSettings([&] {
        PouchSettings s = rig.pouch->settings();
        s.lockMode = LockMode::always;
        return s;
    }()));
    rig.run(rig.pouch->restorePreviousValue(id));
    EXPECT_FALSE(rig.pouch->session(PouchSurface::agent)->context());
    // Holds when the pouch is locked or when none exists; only an open pouch fails it.
    EXPECT_FALSE(rig.pouch->state().exists && !rig.pouch->state().locked);
}

TEST(MarkCodeUsedTest, Table) {
    // An empty refusal marks a row that must succeed, and after is compared only for those rows.
    struct Case {
        ItemKind kind;
        std::optional<std::int64_t> total;
        std::optional<std::vector<std::int64_t>> used;
        std::optional<std::vector<std::int64_t>> after;
        std::string refusal;
    };
    // The lowest unused index is appended, not sorted in: with 0 and 2 used, the next is 1 and the
    // list becomes 0, 2, 1. An absent used list counts as nothing used, while an absent total is
    // refused like a finished list.
    const Case cases[] = {
        {ItemKind::codes, 5, std::vector<std::int64_t>{0, 2}, std::vector<std::int64_t>{0, 2, 1}, ""},
        {ItemKind::codes, 5, std::nullopt, std::vector<std::int64_t>{0}, ""},
        {ItemKind::codes, 5, std::vector<std::int64_t>{0, 1, 2, 3, 4}, std::nullopt,
         "Every code in this list is used. Make new codes on the site, then tuck them in."},
        {ItemKind::codes, std::nullopt, std::nullopt, std::nullopt,
         "Every code in this list is used. Make new codes on the site, then tuck them in."},
        {ItemKind::key, 5, std::nullopt, std::nullopt, "Only recovery codes have a next code."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        ItemRig rig;
        const std::string id = rig.add(draftOf(c.kind, "Codes", "a\nb\nc\nd\ne")).id;
        // Written straight into the stored head, replacing what the add worked out from the text,
        // so that a row can set up states such as a missing total.
        rig.st().heads.at(id).codesTotal = c.total;
        rig.st().heads.at(id).codesUsed = c.used;
        if (c.refusal.empty()) {
            const ItemHead head = rig.run(rig.pouch->markCodeUsed(id));
            EXPECT_EQ(rig.head(id).codesUsed, c.after);
            // The 5 is the total of both succeeding rows: three used leave 2, one used leaves 4. A
            // succeeding row with another total needs this changed.
            EXPECT_EQ(head.codes->left, 5 - static_cast<std::int64_t>(c.after->size()));
            EXPECT_TRUE(rig.authenticator->reasons.empty());
            EXPECT_EQ(rig.st().history.size(), 1u) << "no history line";
        } else {
            // A copy of the whole state, so the comparison below shows that a refusal changes
            // nothing at all.
            const auto before = rig.st();
            const PouchError e = rig.failure(rig.pouch->markCodeUsed(id));
            EXPECT_EQ(e.code, PouchError::Code::invalid);
            EXPECT_EQ(e.message->en, c.refusal);
            EXPECT_TRUE(rig.st() == before);
        }
    }
}

TEST(PreviousExpiryTest, TheClampOfFirstSight) {
    // `aside` is the set-aside moment, relative to this computer's first sight.
    struct Case {
        const char* name;
        std::int64_t aside;
        std::int64_t dropsAfter;  // relative to first sight
    };
    // The expected ends fit a set-aside moment held between one day before first sight and first
    // sight itself. Six days before counts as one, giving 29 days; three days ahead counts as
    // zero, giving 30; ten hours before lies inside and is used as it is.
    const Case cases[] = {
        {"set aside six days before first sight", -6 * kDayMs, 29 * kDayMs},
        {"set aside after first sight (a clock ahead)", 3 * kDayMs, 30 * kDayMs},
        {"set aside ten hours before first sight", -10 * 3'600'000, 30 * kDayMs - 10 * 3'600'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ItemRig rig;
        const std::string id = rig.add(draftOf(ItemKind::key, "Key", "first-value")).id;
        rig.run(rig.pouch->replaceValue(id, SecretBytes(std::string_view("second-value"))));
        const std::string oldBody = rig.head(id).prev->body;
        const std::int64_t seen = rig.pouch->nowMs();
        // Must be set before start(), which records the first sight that the limit is measured
        // from.
        rig.st().heads.at(id).prev->until = seen + c.aside + kThirtyDaysMs;
        rig.run(rig.pouch->start());  // first run: this is the first sight
        ASSERT_TRUE(rig.st().prevSeen);
        ASSERT_EQ(rig.st().prevSeen->at(oldBody), seen);

        // Exactly at the end it stays; one run later it goes.
        rig.clock->advance(static_cast<double>(c.dropsAfter) / 1000.0);
        // Six hours on the scheduler let the periodic run happen. The clock is moved separately,
        // which is what allows a check exactly on the limit and another one millisecond later.
        rig.scheduler->advance(21'600);
        EXPECT_TRUE(rig.head(id).prev) << "kept at exactly 30 days";
        rig.clock->advance(0.001);
        rig.scheduler->advance(21'600);
        EXPECT_FALSE(rig.head(id).prev);
        EXPECT_FALSE(rig.pouch->store().read(oldBody));
        // Dropping the value also queues its record for deletion, besides removing the local body
        // and the first-sight entry.
        EXPECT_NE(std::find(rig.st().outboxDeletes.begin(), rig.st().outboxDeletes.end(), oldBody),
                  rig.st().outboxDeletes.end());
        EXPECT_EQ(rig.st().prevSeen->count(oldBody), 0u);
        // The add and the replacement share one clock reading, so the two times are equal unless
        // the expiry run, weeks later, touched updatedAt.
        EXPECT_EQ(rig.head(id).updatedAt, rig.head(id).createdAt + 0) << "clearing prev changes nothing else";
    }
}

TEST(PreviousExpiryTest, TheOldValueStaysUntilTheHeadWithoutItIsStored) {
    ItemRig rig;
    auto keys = std::make_shared<FailingSignerKeys>(rig.deviceKeys, 1000);
    // The pouch has to be rebuilt before the item is added so that its signing goes through the
    // wrapper whose allowance the test controls.
    rig.rebuild([&](PouchEnvironment& env) { env.deviceKeys = keys; });
    const std::string id = rig.add(draftOf(ItemKind::key, "Key", "first-value")).id;
    rig.run(rig.pouch->replaceValue(id, SecretBytes(std::string_view("second-value"))));
    const std::string oldBody = rig.head(id).prev->body;
    rig.run(rig.pouch->start());
    rig.clock->advance(31.0 * 86'400);
    auto queuedForDeletion = [&] {
        const auto& d = rig.st().outboxDeletes;
        return std::find(d.begin(), d.end(), oldBody) != d.end();
    };

    // The head cannot be sealed: the old value and its records stay.
    keys->allow(0);
    rig.scheduler->advance(21'600);
    ASSERT_TRUE(rig.head(id).prev);
    EXPECT_EQ(rig.head(id).prev->body, oldBody);
    EXPECT_TRUE(rig.pouch->store().read(oldBody));
    EXPECT_FALSE(queuedForDeletion());
    EXPECT_EQ(rig.st().prevSeen->count(oldBody), 1u);

    // The clock has not moved since the failed run. With signing allowed again, the next run
    // finishes the same expiry, so a failure only delays it.
    keys->allow(1000);
    rig.scheduler->advance(21'600);
    EXPECT_FALSE(rig.head(id).prev);
    EXPECT_FALSE(rig.pouch->store().read(oldBody));
    EXPECT_TRUE(queuedForDeletion());
}

}  // namespace
}  // namespace morvane::enginetest
