// The card's drop target driven by made-up drags: what it accepts, what it
// reports while a drag hovers, and what it hands over on the drop.
#include "PouchUI/Qt/Capture/DropView.h"
#include "PouchUI/Qt/Capture/MimePasteboard.h"
#include "PouchUI/Qt/Capture/SyntheticDrag.h"

#include <gtest/gtest.h>

#include <QMimeData>
#include <QUrl>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Plays the card's part for the view: it keeps what each callback was handed, and its take flag is
// the answer onDrop gives back. With take false, the view must report the drop as not accepted.
struct DropRecorder {
    std::vector<DragFacts> entered;
    int exits = 0;
    std::vector<Drop> drops;
    bool take = true;

    // The callbacks hold a pointer to this recorder, so it must not be moved or copied once
    // attached.
    void attach(DropView& view) {
        view.onEnter = [this](const DragFacts& f) { entered.push_back(f); };
        view.onExit = [this] { ++exits; };
        view.onDrop = [this](Drop d) {
            // Stored before the answer is given, so a refused drop counts in drops as well.
            drops.push_back(std::move(d));
            return take;
        };
    }
};

class DropViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/morvane-dropview.XXXXXX";
        // mkdtemp fills in the X's in place, so the template has to be a writable array, and dir
        // is read from it only afterwards.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        recorder.attach(view);
        view.resize(200, 100);
        view.show();
    }
    // remove_all deletes a symlink itself and does not follow it, so the link a test makes in dir
    // needs no special care.
    void TearDown() override { fs::remove_all(dir); }

    std::string file(const std::string& name, std::size_t size) {
        const fs::path path = dir / name;
        // The stream is a temporary, closed at the end of this statement, so the full size is on
        // disk before a drag can ask for it.
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        return path.string();
    }
    static std::unique_ptr<QMimeData> files(const std::vector<std::string>& paths) {
        auto data = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p));
        data->setUrls(urls);
        return data;
    }
    static std::unique_ptr<QMimeData> text(const QString& s) {
        auto data = std::make_unique<QMimeData>();
        data->setText(s);
        return data;
    }

    fs::path dir;
    DropView view;
    DropRecorder recorder;
};

TEST_F(DropViewTest, OnlyACopyIsTaken) {
    struct Case {
        const char* what;
        Qt::DropActions allowed;
        Qt::DropAction action;
    };
    const Case cases[] = {
        {"move only", Qt::MoveAction, Qt::IgnoreAction},
        {"link only", Qt::LinkAction, Qt::IgnoreAction},
        {"copy", Qt::CopyAction, Qt::CopyAction},
        {"copy and move", Qt::CopyAction | Qt::MoveAction, Qt::CopyAction},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each row, so the count below is 0 or 1 for this drag alone.
        recorder.entered.clear();
        SyntheticDrag drag(text(QStringLiteral("sk-test")), c.allowed);
        const auto entered = drag.enter(&view);
        EXPECT_EQ(entered.action, c.action);
        EXPECT_EQ(entered.accepted, c.action != Qt::IgnoreAction);
        // A refused drag must not reach onEnter at all; the card would otherwise react to
        // something it cannot take.
        EXPECT_EQ(recorder.entered.size(), c.action != Qt::IgnoreAction ? 1u : 0u);
        // A move over the view must repeat the answer given on entering: copy and move allowed
        // together still gives copy.
        EXPECT_EQ(drag.move(&view).action, c.action);
    }
    // Nothing the card reads (an image only) is refused too.
    recorder.entered.clear();
    auto image = std::make_unique<QMimeData>();
    image->setData(QStringLiteral("image/png"), QByteArray("\x89PNG", 4));
    SyntheticDrag drag(std::move(image), Qt::CopyAction);
    EXPECT_FALSE(drag.enter(&view).accepted);
    EXPECT_TRUE(recorder.entered.empty());
}

TEST_F(DropViewTest, FactsWhileHovering) {
    const std::string a = file("a.txt", 100);
    const std::string b = file("b.txt", 200);
    fs::create_directory(dir / "folder");
    fs::create_symlink(a, dir / "link.txt");

    SyntheticDrag(files({a, b}), Qt::CopyAction).enter(&view);
    SyntheticDrag(files({a, (dir / "folder").string()}), Qt::CopyAction).enter(&view);
    SyntheticDrag(files({(dir / "link.txt").string(), b}), Qt::CopyAction).enter(&view);
    SyntheticDrag(text(QStringLiteral("hello")), Qt::CopyAction).enter(&view);
    // Stops the test here on a wrong count, as the lines below index all four entries.
    ASSERT_EQ(recorder.entered.size(), 4u);
    // Two plain files of 100 and 200 bytes: a count of 2 and a total of 300.
    EXPECT_EQ(recorder.entered[0], (DragFacts{2, 300, false}));
    // One folder or symlink leaves the whole total unset, though a.txt alone has a known 100
    // bytes; both items still count.
    EXPECT_EQ(recorder.entered[1], (DragFacts{2, std::nullopt, false}));
    EXPECT_EQ(recorder.entered[2], (DragFacts{2, std::nullopt, false}));
    EXPECT_EQ(recorder.entered[3], (DragFacts{0, std::nullopt, true}));

    // This drag never entered itself: it ends the hover left by the text drag above. One exit in
    // all also shows that the four enters, each following the last without a leave, reported none.
    SyntheticDrag(text(QStringLiteral("hello")), Qt::CopyAction).leave(&view);
    EXPECT_EQ(recorder.exits, 1);
}

TEST_F(DropViewTest, DropsHandOverFilesOrText) {
    const std::string a = file("a.txt", 10);
    // Files and text together: the files win.
    auto both = files({a});
    both->setText(QStringLiteral("ignored"));
    const SyntheticDrag drag(std::move(both), Qt::CopyAction | Qt::MoveAction);
    ASSERT_TRUE(drag.enter(&view).accepted);
    const auto dropped = drag.drop(&view);
    EXPECT_TRUE(dropped.accepted);
    EXPECT_EQ(dropped.action, Qt::CopyAction);
    ASSERT_EQ(recorder.drops.size(), 1u);
    // Files are handed over as file URLs, not paths, so the expected string goes through the same
    // QUrl conversion.
    EXPECT_EQ(recorder.drops[0].files, (std::vector<std::string>{QUrl::fromLocalFile(QString::fromStdString(a))
                                                                     .toString()
                                                                     .toStdString()}));
    EXPECT_FALSE(recorder.drops[0].text.has_value());

    const SyntheticDrag secret(text(QStringLiteral("sk-live-123")), Qt::CopyAction);
    secret.enter(&view);
    EXPECT_TRUE(secret.drop(&view).accepted);
    ASSERT_EQ(recorder.drops.size(), 2u);
    ASSERT_TRUE(recorder.drops[1].text.has_value());
    // Two optionals are nested here: whether there was text at all, and whether its value was
    // read.
    ASSERT_TRUE(recorder.drops[1].text->value.has_value());
    EXPECT_TRUE(recorder.drops[1].text->value->equalBytes(SecretBytes(std::string_view("sk-live-123"))));
    EXPECT_EQ(recorder.drops[1].text->facts.bytes, 11u);

    // A drop the card does not take is refused; a drop of nothing readable
    // ends the hover.
    recorder.take = false;
    const SyntheticDrag refused(text(QStringLiteral("x")), Qt::CopyAction);
    refused.enter(&view);
    EXPECT_FALSE(refused.drop(&view).accepted);
    // Two drops taken earlier plus this refused one, which the recorder stored before answering
    // false.
    EXPECT_EQ(recorder.drops.size(), 3u);
    // A drop that reached onDrop does not also call onExit, whether it was taken or refused.
    EXPECT_EQ(recorder.exits, 0);
    auto image = std::make_unique<QMimeData>();
    image->setData(QStringLiteral("image/png"), QByteArray("\x89PNG", 4));
    // (The drag entered as text; what is dropped is only an image.)
    refused.enter(&view);
    // The view is still hovering from the enter above, so with nothing to hand over it calls
    // onExit instead of onDrop: drops stays at 3 and exits goes from 0 to 1.
    EXPECT_FALSE(SyntheticDrag(std::move(image), Qt::CopyAction).drop(&view).accepted);
    EXPECT_EQ(recorder.drops.size(), 3u);
    EXPECT_EQ(recorder.exits, 1);
}

TEST(MimePasteboard, OffersTextAsUtf8AndRefusesWrites) {
    QMimeData data;
    data.setText(QStringLiteral("caf\u00e9"));
    data.setData(QString::fromLatin1(Pasteboard::passwordManagerHintType), QByteArray("secret"));
    // The pasteboard is given the address of data, which is declared first and so outlives it.
    MimePasteboard pasteboard(&data);
    const auto types = pasteboard.types();
    EXPECT_NE(std::find(types.begin(), types.end(), Pasteboard::stringType), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), Pasteboard::passwordManagerHintType), types.end());
    const PasteboardData read = pasteboard.read(Pasteboard::stringType, 100);
    ASSERT_TRUE(read.bytes.has_value());
    EXPECT_TRUE(read.bytes->equalBytes(SecretBytes(std::string_view("caf\u00e9"))));
    // In UTF-8 the text takes 5 bytes, three letters and two for the accented one. Over a limit of
    // 3 it is reported as present with its full length but without bytes, not cut short.
    const PasteboardData tooLong = pasteboard.read(Pasteboard::stringType, 3);
    EXPECT_TRUE(tooLong.present);
    EXPECT_EQ(tooLong.length, 5u);
    EXPECT_FALSE(tooLong.bytes.has_value());
    // A type that is not offered reads as not present, which keeps it apart from one that is
    // merely too long.
    EXPECT_FALSE(pasteboard.read("image/png", 100).present);
    EXPECT_FALSE(pasteboard.writeItem(PasteboardItem{}));
}

}  // namespace
}  // namespace morvane
