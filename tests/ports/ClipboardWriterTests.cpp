// The clipboard writer's timelines on a hand-driven scheduler and an
// in-memory pasteboard.

#include <gtest/gtest.h>

#include "PouchCore/Ports/ClipboardWriter.h"
#include "PouchCore/Ports/ManualScheduler.h"
#include "PouchCore/Ports/MemoryPasteboard.h"
#include "TestSupport.h"

namespace morvane {
namespace {

using testing::coreErrorOf;
using testing::textOf;

// Puts a real ClipboardWriter over a pasteboard and scheduler held in memory. The writer is built
// from both, so they must stay declared before it. cleared counts onCleared calls, which separates
// a clear by the writer from the clipboard changing in other ways.
class ClipboardWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        writer->onCleared = [this] { ++cleared; };
    }
    // Returns the pasteboard's change count after the write, the number by which the writer later
    // recognises its own copy.
    std::int64_t copy(std::string_view value, int seconds = 30) { return writer->write(SecretBytes(value), seconds); }
    std::string clipboardText() const { return textOf(pasteboard->dataFor(Pasteboard::stringType)); }

    std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<ClipboardWriter> writer = ClipboardWriter::create(pasteboard, scheduler);
    int cleared = 0;
};

TEST_F(ClipboardWriterTest, WritesOneMarkedItemForThisMachineOnly) {
    const std::int64_t count = copy("sk-live-123");
    EXPECT_EQ(count, pasteboard->changeCount());
    EXPECT_EQ(writer->ownChangeCount(), count);
    EXPECT_TRUE(writer->holdsOurCopy());
    EXPECT_TRUE(pasteboard->currentHostOnly());
    auto items = pasteboard->items();
    ASSERT_EQ(items.size(), 1u);
    const auto& reps = items[0].representations;
    // One item carries the text and three markers for clipboard tools. The two nspasteboard
    // markers have no data, as the type name alone is the signal, while the KDE hint needs the
    // body "secret".
    ASSERT_EQ(reps.size(), 4u);
    EXPECT_EQ(reps[0].first, "text/plain;charset=utf-8");
    EXPECT_EQ(textOf(reps[0].second), "sk-live-123");
    EXPECT_EQ(reps[1].first, "org.nspasteboard.ConcealedType");
    EXPECT_EQ(reps[1].second.count(), 0u);
    EXPECT_EQ(reps[2].first, "org.nspasteboard.TransientType");
    EXPECT_EQ(reps[2].second.count(), 0u);
    EXPECT_EQ(reps[3].first, "x-kde-passwordManagerHint");
    EXPECT_EQ(textOf(reps[3].second), "secret");
}

TEST_F(ClipboardWriterTest, ClearsAfterTheDelayWhenStillOurs) {
    copy("value", 30);
    scheduler->advance(29.9);
    EXPECT_EQ(clipboardText(), "value");
    // Reaches exactly 30 s. Clearing also forgets the change count, so the writer claims nothing
    // afterwards.
    scheduler->advance(0.1);
    EXPECT_TRUE(pasteboard->items().empty());
    EXPECT_EQ(cleared, 1);
    EXPECT_FALSE(writer->holdsOurCopy());
    EXPECT_FALSE(writer->ownChangeCount());
    EXPECT_EQ(scheduler->pending(), 0u);
}

TEST_F(ClipboardWriterTest, LeavesWhatTheUserCopiedMeanwhile) {
    copy("value", 30);
    scheduler->advance(10);
    // The user's copy raises the change count, so at 30 s the job finds a count that is not its
    // own and leaves the text alone. It still forgets its old count, and gives no notice.
    pasteboard->userCopies("the user's own text");
    EXPECT_FALSE(writer->holdsOurCopy());
    scheduler->advance(20);
    EXPECT_EQ(clipboardText(), "the user's own text");
    EXPECT_EQ(cleared, 0);
    EXPECT_FALSE(writer->ownChangeCount());
}

TEST_F(ClipboardWriterTest, ASecondWriteRestartsTheTimer) {
    copy("first", 30);
    scheduler->advance(10);
    const std::int64_t second = copy("second", 30);
    EXPECT_EQ(writer->ownChangeCount(), second);
    // The first write's deadline, 30 s, has passed without effect; the second write at 10 s set
    // the new one to 40 s. One pending job shows that the first was cancelled, not merely ignored.
    scheduler->advance(29);  // 39 s after the first write: not cleared
    EXPECT_EQ(clipboardText(), "second");
    EXPECT_EQ(scheduler->pending(), 1u);
    scheduler->advance(1);
    EXPECT_TRUE(pasteboard->items().empty());
    EXPECT_EQ(cleared, 1);
    scheduler->advance(60);
    EXPECT_EQ(cleared, 1);
}

TEST_F(ClipboardWriterTest, ExplicitClearAndZeroDelay) {
    copy("value", 30);
    EXPECT_TRUE(writer->clearIfOurs());  // e.g. the pouch locks
    EXPECT_EQ(cleared, 1);
    EXPECT_EQ(scheduler->pending(), 0u);
    // The first call forgot the copy and cancelled its timer, so a second has nothing to clear and
    // must not notify again.
    EXPECT_FALSE(writer->clearIfOurs());
    EXPECT_EQ(cleared, 1);

    copy("value", 0);  // runs at the scheduler's next turn
    // Even with no delay, the clear does not happen inside write().
    EXPECT_EQ(clipboardText(), "value");
    scheduler->advance(0);
    EXPECT_TRUE(pasteboard->items().empty());
    EXPECT_EQ(cleared, 2);
}

TEST_F(ClipboardWriterTest, ClearSourceComparesOnlyTheGivenCount) {
    const std::int64_t source = pasteboard->userCopies("copied source");
    // A count that no longer matches means something newer is on the clipboard, so nothing is
    // cleared.
    EXPECT_FALSE(writer->clearSource(source - 1));  // stale
    EXPECT_EQ(clipboardText(), "copied source");
    EXPECT_TRUE(writer->clearSource(source));
    EXPECT_TRUE(pasteboard->items().empty());

    copy("ours", 30);
    const auto own = writer->ownChangeCount();
    // clearSource looks at the given count alone, so it can wipe the writer's own copy too. The
    // clear moves the pasteboard's count on, which is why holdsOurCopy turns false while the
    // remembered count, the timer and onCleared stay as they were.
    EXPECT_TRUE(writer->clearSource(pasteboard->changeCount()));
    EXPECT_EQ(writer->ownChangeCount(), own);  // untouched, but no longer ours
    EXPECT_FALSE(writer->holdsOurCopy());
    EXPECT_EQ(scheduler->pending(), 1u);
    EXPECT_EQ(cleared, 0);
}

TEST_F(ClipboardWriterTest, ARefusedWriteThrowsAndArmsNothing) {
    copy("earlier", 30);
    pasteboard->refuseWrites = true;
    // The earlier copy does not survive the failed attempt: the clipboard ends up empty, and its
    // timer and change count are dropped, so no later job acts on a stale count.
    CoreError e = coreErrorOf([&] { copy("value", 30); });
    EXPECT_EQ(e.code(), "port-failed");
    EXPECT_EQ(e.message(), "the clipboard refused the value");
    EXPECT_FALSE(writer->ownChangeCount());
    EXPECT_FALSE(writer->holdsOurCopy());
    EXPECT_EQ(scheduler->pending(), 0u);
    EXPECT_TRUE(pasteboard->items().empty());
    scheduler->advance(60);
    EXPECT_EQ(cleared, 0);
}

TEST_F(ClipboardWriterTest, AReleasedWriterLeavesTheClipboard) {
    copy("value", 30);
    // A pending job must do nothing once its writer is gone. A copy that has to disappear needs
    // clearIfOurs before the writer is released.
    writer.reset();
    scheduler->advance(30);
    EXPECT_EQ(clipboardText(), "value");
    EXPECT_EQ(cleared, 0);
}

TEST(PasteboardTest, GeneralIsRegisteredOnce) {
    auto fallback = Pasteboard::general();
    EXPECT_EQ(Pasteboard::general(), fallback);
    auto own = std::make_shared<MemoryPasteboard>("registered");
    // The registration is static and outlasts the test, so the null at the end takes this
    // pasteboard out again.
    Pasteboard::setGeneral(own);
    EXPECT_EQ(Pasteboard::general(), own);
    Pasteboard::setGeneral(nullptr);
}

}  // namespace
}  // namespace morvane
