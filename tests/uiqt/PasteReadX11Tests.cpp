// Reading what another X client copied: xclip owns CLIPBOARD with one target
// at a time, the way a program offering that type would.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PouchCore/Ports/PasteRead.h"
#include "PouchUI/Qt/Clipboard/X11Pasteboard.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/X11Client.h"

namespace morvane {
namespace {

using testing::has;
using testing::spinUntil;

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out.empty() ? "none" : out;
}

// What an owner served, for a failure's message.
std::string served(const std::optional<std::string>& bytes) {
    return bytes ? std::to_string(bytes->size()) + " bytes" : "nothing";
}

class PasteReadX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(client.ok()) << "no X display";
        if (QStandardPaths::findExecutable("xclip").isEmpty()) GTEST_SKIP() << "xclip is not installed";
    }
    void TearDown() override {
        for (auto& p : copies) {
            p->kill();
            p->waitForFinished(2000);
        }
    }

    // Another program copies `data` as `target`; waits until our clipboard
    // has seen the change and offers the type (Qt's name for it).
    void otherCopies(const char* target, const QByteArray& data, const std::string& seenAs) {
        const auto before = pasteboard.changeCount();
        auto p = std::make_unique<QProcess>();
        p->start("xclip", {"-quiet", "-selection", "clipboard", "-t", target, "-i"});
        ASSERT_TRUE(p->waitForStarted(5000));
        p->write(data);
        p->closeWriteChannel();
        copies.push_back(std::move(p));
        // The new owner is serving (an older copy may still be answering
        // until it sees the selection go).
        const std::string want = data.toStdString();
        ASSERT_TRUE(spinUntil([&] { return testing::whileSpinning([&] { return client.convert(target); }) == want; }))
            << target;
        ASSERT_TRUE(spinUntil([&] { return pasteboard.changeCount() > before && has(pasteboard.types(), seenAs); }))
            << target << ": the change count went from " << before << " to " << pasteboard.changeCount()
            << "; the types offered: " << joined(pasteboard.types()) << "; the owner serves "
            << served(testing::whileSpinning([&] { return client.convert(target); }));
    }

    testing::X11Client client;
    X11Pasteboard pasteboard;
    std::vector<std::unique_ptr<QProcess>> copies;
};

TEST_F(PasteReadX11Test, TextCopiedByAnotherClientIsReadBack) {
    // Text under each name programs offer it by alone: the X11 targets and
    // the MIME types of Wayland-native and Electron programs. STRING is
    // Latin-1 and comes back as UTF-8.
    const QByteArray utf8("p\xC3\xA4ss-\xD0\xB6-42");
    const struct {
        const char* target;
        QByteArray offered;
        QByteArray read;
    } cases[] = {
        {"UTF8_STRING", utf8, utf8},
        {"text/plain;charset=utf-8", utf8, utf8},
        {"text/plain", utf8, utf8},
        {"STRING", QByteArray("p\xE4ss-42"), QByteArray("p\xC3\xA4ss-42")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        otherCopies(c.target, c.offered, "text/plain");
        auto capture = PasteRead::read(pasteboard);
        ASSERT_TRUE(capture.value);
        EXPECT_TRUE(capture.value->withBytes([&](std::span<const std::uint8_t> b) {
            return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size())) == c.read;
        }));
        EXPECT_EQ(capture.facts.bytes, static_cast<std::size_t>(c.read.size()));
        EXPECT_EQ(capture.facts.changeCount, pasteboard.changeCount());
        capture.value->wipe();
    }
}

TEST_F(PasteReadX11Test, AFileListIsReadAsFileURLs) {
    otherCopies("text/uri-list", "file:///tmp/one.txt\r\nfile:///tmp/two%20words\r\n", "text/uri-list");
    auto capture = PasteRead::read(pasteboard);
    EXPECT_FALSE(capture.value);
    EXPECT_EQ(capture.facts.refused, PasteFacts::Refused::filesOnly);
    EXPECT_EQ(capture.facts.fileURLs, (std::vector<std::string>{"file:///tmp/one.txt", "file:///tmp/two%20words"}));
}

TEST_F(PasteReadX11Test, MarkerTypesOfAnotherClientAreRecorded) {
    otherCopies(Pasteboard::passwordManagerHintType, "secret", Pasteboard::passwordManagerHintType);
    EXPECT_TRUE(PasteRead::read(pasteboard).facts.passwordHint);
    otherCopies(Pasteboard::concealedType, "", Pasteboard::concealedType);
    EXPECT_TRUE(PasteRead::read(pasteboard).facts.concealed);
    otherCopies(Pasteboard::transientType, "", Pasteboard::transientType);
    EXPECT_TRUE(PasteRead::read(pasteboard).facts.transient);
}

TEST_F(PasteReadX11Test, TheClearLeavesANewerClipboardAlone) {
    otherCopies("UTF8_STRING", "older", "text/plain");
    const auto read = PasteRead::read(pasteboard).facts.changeCount;
    otherCopies("UTF8_STRING", "newer", "text/plain");
    EXPECT_FALSE(ClipboardClearer::clear(pasteboard, read));
    EXPECT_EQ(testing::whileSpinning([&] { return client.convert("UTF8_STRING"); }),
              std::optional<std::string>("newer"));

    // With the current count the newer copy goes; while we empty it the
    // selection carries only the secret markers, never a value.
    ASSERT_TRUE(ClipboardClearer::clear(pasteboard, pasteboard.changeCount()));
    EXPECT_TRUE(spinUntil([&] { return !client.selectionHasOwner(); }));
}

}  // namespace
}  // namespace morvane
