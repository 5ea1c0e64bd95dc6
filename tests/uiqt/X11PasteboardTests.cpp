#include "PouchUI/Qt/Clipboard/X11Pasteboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "PouchCore/Ports/ClipboardWriter.h"
#include "PouchCore/Ports/ManualScheduler.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/X11Client.h"
#include "tests/uiqt/XRoundTrip.h"

namespace morvane {
namespace {

using testing::has;
using testing::spinUntil;
using testing::whileSpinning;
using testing::X11Client;

PasteboardItem secretItem(std::string_view value) {
    PasteboardItem item;
    item.representations.emplace_back(Pasteboard::stringType, SecretBytes(value));
    item.representations.emplace_back(Pasteboard::concealedType, SecretBytes());
    item.representations.emplace_back(Pasteboard::transientType, SecretBytes());
    item.representations.emplace_back(Pasteboard::passwordManagerHintType, SecretBytes(std::string_view("secret")));
    return item;
}

class X11PasteboardTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(client.ok()) << "no X display"; }
    X11Client client;
    X11Pasteboard pasteboard;
};

TEST_F(X11PasteboardTest, AnotherClientSeesTheValueWithTheMarkersAndTheHint) {
    const std::string value = "pw-\xED\x8C\x8C\xEC\x9A\xB0\xEC\xB9\x98-42";  // UTF-8, not only ASCII
    pasteboard.prepareForNewContents(true);
    ASSERT_TRUE(pasteboard.writeItem(secretItem(value)));

    const auto targets = whileSpinning([&] { return client.targets(); });
    for (const char* t : {"text/plain;charset=utf-8", "UTF8_STRING", "org.nspasteboard.ConcealedType",
                          "org.nspasteboard.TransientType", "x-kde-passwordManagerHint"})
        EXPECT_TRUE(has(targets, t)) << t;

    const auto utf8 = whileSpinning([&] { return client.convert("UTF8_STRING"); });
    const auto typed = whileSpinning([&] { return client.convert("text/plain;charset=utf-8"); });
    const auto hint = whileSpinning([&] { return client.convert("x-kde-passwordManagerHint"); });
    ASSERT_TRUE(utf8 && typed);
    EXPECT_TRUE(*utf8 == value) << "UTF8_STRING differs";
    EXPECT_TRUE(*typed == value) << "text/plain;charset=utf-8 differs";
    EXPECT_EQ(hint, std::optional<std::string>("secret"));
}

TEST_F(X11PasteboardTest, TheChangeCountFollowsOurWritesAndOutsideChanges) {
    const auto start = pasteboard.changeCount();
    const auto prepared = pasteboard.prepareForNewContents(true);
    EXPECT_EQ(prepared, start + 1);
    EXPECT_EQ(pasteboard.changeCount(), prepared);
    ASSERT_TRUE(pasteboard.writeItem(secretItem("one")));
    // Our own write, and the signals Qt sends for it, leave the count alone:
    // the server's notice of the new owner has come and gone by the round
    // trip's end.
    ASSERT_TRUE(testing::xRoundTrip());
    EXPECT_EQ(pasteboard.changeCount(), prepared);

    // Another program copies: the count moves on without us.
    whileSpinning([&] {
        client.takeSelection();
        return 0;
    });
    EXPECT_TRUE(spinUntil([&] { return pasteboard.changeCount() > prepared; }));

    const auto before = pasteboard.changeCount();
    EXPECT_EQ(pasteboard.clearContents(), before + 1);
    EXPECT_EQ(pasteboard.changeCount(), before + 1);
}

TEST_F(X11PasteboardTest, TheClipboardWriterClearsItsCopyOnlyWhileItIsStillThere) {
    auto shared = std::make_shared<X11Pasteboard>();
    auto scheduler = std::make_shared<ManualScheduler>();
    auto writer = ClipboardWriter::create(shared, scheduler);

    writer->write(SecretBytes(std::string_view("first-value")), 30);
    EXPECT_TRUE(writer->holdsOurCopy());
    EXPECT_TRUE(writer->clearIfOurs());
    // Cleared: nobody owns the selection any more.
    EXPECT_FALSE(client.selectionHasOwner());

    writer->write(SecretBytes(std::string_view("second-value")), 30);
    whileSpinning([&] {
        client.takeSelection();
        return 0;
    });
    ASSERT_TRUE(spinUntil([&] { return !writer->holdsOurCopy(); }));
    EXPECT_FALSE(writer->clearIfOurs());
}

TEST_F(X11PasteboardTest, OurWriteOverAnotherProgramsCopyStaysOurs) {
    auto shared = std::make_shared<X11Pasteboard>();
    auto writer = ClipboardWriter::create(shared, std::make_shared<ManualScheduler>());
    whileSpinning([&] {
        client.takeSelection();
        return 0;
    });
    // The other program's copy has been heard of.
    ASSERT_TRUE(spinUntil([&] { return shared->changeCount() > 0; }));
    ASSERT_TRUE(testing::xRoundTrip());

    writer->write(SecretBytes(std::string_view("over-theirs")), 30);
    // Whatever the server reports about the hand-over arrives later; our
    // write must still count as the clipboard's contents once it has.
    ASSERT_TRUE(testing::xRoundTrip());
    EXPECT_TRUE(writer->holdsOurCopy());
    EXPECT_TRUE(has(whileSpinning([&] { return client.targets(); }), "x-kde-passwordManagerHint"));
    EXPECT_TRUE(writer->clearIfOurs());
}

TEST_F(X11PasteboardTest, AWriteTheServerRefusesIsNotReportedAsWritten) {
    // Qt stamps its hand-over with the time of the last event it handled. A
    // copy by another program that Qt has not heard of yet is newer, and the
    // server refuses the hand-over; Qt keeps its own record of owning the
    // clipboard all the same.
    ASSERT_TRUE(testing::xRoundTrip());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the server's clock moves past Qt's
    client.takeSelection();  // without the main loop: Qt has not heard of it

    EXPECT_FALSE(pasteboard.writeItem(secretItem("refused")));
    EXPECT_TRUE(client.ownsSelection());
    // Reading asks the program that owns the clipboard, not Qt's record.
    EXPECT_NE(pasteboard.offThreadReader(), nullptr);

    // Once Qt has heard of the copy, the same write goes through.
    ASSERT_TRUE(spinUntil([&] { return pasteboard.changeCount() > 0; }));
    ASSERT_TRUE(testing::xRoundTrip());
    ASSERT_TRUE(pasteboard.writeItem(secretItem("written")));
    EXPECT_EQ(pasteboard.offThreadReader(), nullptr);
    EXPECT_TRUE(has(whileSpinning([&] { return client.targets(); }), "x-kde-passwordManagerHint"));
    // The count the clearing answers is the one it leaves behind (read after
    // it: the two arguments of one call are evaluated in either order).
    const auto beforeClearing = pasteboard.changeCount();
    const auto cleared = pasteboard.clearContents();
    EXPECT_GT(cleared, beforeClearing);
    EXPECT_EQ(pasteboard.changeCount(), cleared);
    EXPECT_FALSE(client.selectionHasOwner());
}

TEST_F(X11PasteboardTest, ClearingTheSourceEmptiesAnotherProgramsCopy) {
    auto shared = std::make_shared<X11Pasteboard>();
    auto writer = ClipboardWriter::create(shared, std::make_shared<ManualScheduler>());
    whileSpinning([&] {
        client.takeSelection();
        return 0;
    });
    ASSERT_TRUE(client.ownsSelection());
    ASSERT_TRUE(spinUntil([&] { return shared->changeCount() > 0; }));
    ASSERT_TRUE(testing::xRoundTrip());  // every notice of the copy is in
    const auto source = shared->changeCount();

    EXPECT_FALSE(writer->clearSource(source + 7));  // a later copy: left alone
    EXPECT_TRUE(client.ownsSelection());
    ASSERT_TRUE(writer->clearSource(source));
    // Nobody owns the clipboard now: the user's copy is gone.
    EXPECT_TRUE(spinUntil([&] { return !client.selectionHasOwner(); }));
}

TEST_F(X11PasteboardTest, QuittingClearsOurValueButLeavesAnotherProgramsCopy) {
    pasteboard.prepareForNewContents(true);
    ASSERT_TRUE(pasteboard.writeItem(secretItem("still-here")));
    const auto before = pasteboard.changeCount();
    EXPECT_TRUE(pasteboard.releaseOnQuit());
    EXPECT_EQ(pasteboard.changeCount(), before + 1);
    EXPECT_FALSE(client.selectionHasOwner());

    whileSpinning([&] {
        client.takeSelection();
        return 0;
    });
    spinUntil([&] { return pasteboard.changeCount() > before + 1; });
    EXPECT_FALSE(pasteboard.releaseOnQuit());
}

TEST(X11PasteboardGeneral, InstallingRegistersTheLivePasteboard) {
    auto live = X11Pasteboard::installAsGeneral();
    EXPECT_EQ(Pasteboard::general(), live);
    Pasteboard::setGeneral(nullptr);
}

}  // namespace
}  // namespace morvane
