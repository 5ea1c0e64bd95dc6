// The design blocks against a real X server: clicks on the buttons (a dim
// or busy primary button ignores them), a secret note's Copy and Cut
// landing on CLIPBOARD with the secret markers and hint, the quiet views'
// accessibility answers with and without a screen reader, and the screen
// reader's switch read from a stand-in accessibility bus.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <QDBusConnection>
#include <QLineEdit>
#include <QObject>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>

#include "PouchCore/Ports/MemoryPasteboard.h"
#include "PouchUI/Core/Design/ScreenReader.h"
#include "PouchUI/Qt/Design/AtSpiScreenReader.h"
#include "PouchUI/Qt/Design/Buttons.h"
#include "PouchUI/Qt/Design/QuietTextView.h"
#include "PouchUI/Qt/Design/SecretNoteView.h"
#include "PouchUI/Qt/Design/Tick.h"
#include "PouchUI/Qt/Clipboard/X11Pasteboard.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/X11Client.h"

namespace morvane {
namespace {

using testing::has;

using testing::whileSpinning;
using testing::X11Client;

void showAndWait(QWidget& widget) {
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
}

TEST(ButtonClickTest, ADimOrBusyPrimaryButtonIgnoresClicksOthersAct) {
    struct Case {
        const char* what;
        bool dim, busy;
        int runs;
    };
    const Case cases[] = {{"normal", false, false, 1}, {"dim", true, false, 0}, {"busy", false, true, 0},
                          {"dim and busy", true, true, 0}};
    for (const Case& c : cases) {
        int runs = 0;
        PrimaryButton button("Save", QString("Ctrl+S"), c.dim, c.busy, [&runs] { ++runs; });
        button.resize(button.sizeHint());
        showAndWait(button);
        const QPoint middle = button.capsuleRect().center().toPoint();
        QTest::mouseClick(&button, Qt::LeftButton, {}, middle);
        EXPECT_EQ(runs, c.runs) << c.what;
        // Becoming available again makes the next click act.
        button.setDim(false);
        button.setBusy(false);
        QTest::mouseClick(&button, Qt::LeftButton, {}, button.capsuleRect().center().toPoint());
        EXPECT_EQ(runs, c.runs + 1) << c.what << " after it became available";
    }
}

TEST(ButtonClickTest, TheSecondaryButtonAlwaysActsAndOnlyInsideItsCapsule) {
    int runs = 0;
    SecondaryButton button("Cancel", QString("Esc"), std::nullopt, [&runs] { ++runs; });
    button.resize(button.sizeHint());
    showAndWait(button);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(5, button.height() / 2));  // in the padding
    EXPECT_EQ(runs, 1);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(1, 1));  // the corner lies outside the capsule
    EXPECT_EQ(runs, 1);
}

class SecretNoteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(client.ok()) << "no X display";
        note.setPasteboard(pasteboard);
        note.setPlainText(QStringLiteral("first line\nsecond 비밀 line"));
    }
    void select(int from, int to) {
        QTextCursor c = note.textCursor();
        c.setPosition(from);
        c.setPosition(to, QTextCursor::KeepAnchor);
        note.setTextCursor(c);
    }
    X11Client client;
    std::shared_ptr<X11Pasteboard> pasteboard = std::make_shared<X11Pasteboard>();
    SecretNoteView note;
};

TEST_F(SecretNoteTest, CopyPutsTheSelectionOnClipboardAsASecret) {
    select(6, 20);  // across the line break
    note.copy();
    const auto targets = whileSpinning([&] { return client.targets(); });
    for (const char* t : {"text/plain;charset=utf-8", "UTF8_STRING", "org.nspasteboard.ConcealedType",
                          "org.nspasteboard.TransientType", "x-kde-passwordManagerHint"})
        EXPECT_TRUE(has(targets, t)) << t;
    const auto text = whileSpinning([&] { return client.convert("UTF8_STRING"); });
    ASSERT_TRUE(text);
    EXPECT_TRUE(*text == "line\nsecond 비밀") << "the selected text with a plain newline";
    EXPECT_EQ(whileSpinning([&] { return client.convert("x-kde-passwordManagerHint"); }),
              std::optional<std::string>("secret"));
    EXPECT_EQ(whileSpinning([&] { return client.convert("org.nspasteboard.ConcealedType"); }),
              std::optional<std::string>(""));
}

TEST_F(SecretNoteTest, TheCopyKeyGoesThroughTheSecretCopyAndAnEmptySelectionLeavesTheClipboard) {
    showAndWait(note);
    select(0, 5);
    QTest::keyClick(note.viewport(), Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(&note, Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(has(whileSpinning([&] { return client.targets(); }), "x-kde-passwordManagerHint"));
    EXPECT_EQ(whileSpinning([&] { return client.convert("UTF8_STRING"); }), std::optional<std::string>("first"));

    const auto before = pasteboard->changeCount();
    select(3, 3);
    note.copy();
    note.cut();
    EXPECT_EQ(pasteboard->changeCount(), before) << "nothing selected: nothing written";
    EXPECT_EQ(note.toPlainText(), QStringLiteral("first line\nsecond 비밀 line"));
}

TEST_F(SecretNoteTest, CutCopiesThenRemovesTheSelectionUndoablyUnlessReadOnly) {
    select(0, 6);
    note.cut();
    EXPECT_EQ(note.toPlainText(), QStringLiteral("line\nsecond 비밀 line"));
    EXPECT_EQ(whileSpinning([&] { return client.convert("UTF8_STRING"); }), std::optional<std::string>("first "));
    note.undo();
    EXPECT_EQ(note.toPlainText(), QStringLiteral("first line\nsecond 비밀 line")) << "undo brings it back";

    note.setReadOnly(true);
    const auto before = pasteboard->changeCount();
    select(0, 6);
    note.cut();
    EXPECT_EQ(note.toPlainText(), QStringLiteral("first line\nsecond 비밀 line"));
    EXPECT_EQ(pasteboard->changeCount(), before) << "a read-only note does not cut";
}

TEST(SecretNoteMemoryTest, CopyWritesOneItemWithTheMarkersInOrderForThisMachineOnly) {
    auto pasteboard = std::make_shared<MemoryPasteboard>();
    SecretNoteView note;
    note.setPasteboard(pasteboard);
    note.setPlainText(QStringLiteral("abc"));
    note.selectAll();
    note.copy();
    const std::vector<PasteboardItem> items = pasteboard->items();
    ASSERT_EQ(items.size(), 1u);
    const auto& reps = items[0].representations;
    ASSERT_EQ(reps.size(), 4u);
    EXPECT_EQ(reps[0].first, Pasteboard::stringType);
    EXPECT_TRUE(reps[0].second.equalBytes(SecretBytes(std::string_view("abc"))));
    EXPECT_EQ(reps[1].first, Pasteboard::concealedType);
    EXPECT_EQ(reps[1].second.count(), 0u);
    EXPECT_EQ(reps[2].first, Pasteboard::transientType);
    EXPECT_EQ(reps[3].first, Pasteboard::passwordManagerHintType);
    EXPECT_TRUE(pasteboard->currentHostOnly());
}

// ---- Quiet answers ----

class QuietTest : public ::testing::Test {
protected:
    void TearDown() override { ScreenReader::setOverride(std::nullopt); }
};

TEST_F(QuietTest, WithoutAScreenReaderNothingGivesTheTextAway) {
    for (bool secretNote : {false, true}) {
        std::unique_ptr<QuietTextView> view =
            secretNote ? std::make_unique<SecretNoteView>() : std::make_unique<QuietTextView>();
        view->setPlainText(QStringLiteral("abc"));
        view->selectAll();
        QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(view.get());
        ASSERT_NE(a11y, nullptr);
        QAccessibleTextInterface* text = a11y->textInterface();
        ASSERT_NE(text, nullptr);
        int start = -1, end = -1;

        ScreenReader::setOverride(false);
        EXPECT_EQ(a11y->text(QAccessible::Value), QString());
        EXPECT_EQ(text->text(0, 3), QString());
        EXPECT_EQ(text->text(1, 2), QString());
        EXPECT_EQ(text->textAtOffset(1, QAccessible::WordBoundary, &start, &end), QString());
        EXPECT_EQ(text->textBeforeOffset(2, QAccessible::CharBoundary, &start, &end), QString());
        EXPECT_EQ(text->textAfterOffset(0, QAccessible::LineBoundary, &start, &end), QString());
        // What gives nothing away is answered as usual.
        EXPECT_EQ(text->characterCount(), 3);
        EXPECT_EQ(text->selectionCount(), 1);
        text->selection(0, &start, &end);
        EXPECT_EQ(start, 0);
        EXPECT_EQ(end, 3);
        EXPECT_EQ(a11y->role(), QAccessible::EditableText);

        ScreenReader::setOverride(true);
        EXPECT_EQ(a11y->text(QAccessible::Value), QStringLiteral("abc"));
        EXPECT_EQ(text->text(0, 3), QStringLiteral("abc"));
        EXPECT_EQ(text->text(1, 2), QStringLiteral("b"));
        EXPECT_EQ(text->textAtOffset(1, QAccessible::WordBoundary, &start, &end), QStringLiteral("abc"));
    }
}

TEST_F(QuietTest, TheQuietLineFieldIsAsQuietAsTheView) {
    QuietLineEdit field;
    field.setText(QStringLiteral("abc"));
    field.setSelection(1, 2);
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(&field);
    ASSERT_NE(a11y, nullptr);
    QAccessibleTextInterface* text = a11y->textInterface();
    ASSERT_NE(text, nullptr);
    int start = -1, end = -1;
    ScreenReader::setOverride(false);
    EXPECT_EQ(a11y->text(QAccessible::Value), QString());
    EXPECT_EQ(text->text(0, 3), QString());
    EXPECT_EQ(text->textAtOffset(0, QAccessible::LineBoundary, &start, &end), QString());
    EXPECT_EQ(text->characterCount(), 3);
    text->selection(0, &start, &end);
    EXPECT_EQ(start, 1);
    EXPECT_EQ(end, 3);
    EXPECT_FALSE(a11y->state().multiLine);
    ScreenReader::setOverride(true);
    EXPECT_EQ(a11y->text(QAccessible::Value), QStringLiteral("abc"));
    EXPECT_EQ(text->text(1, 3), QStringLiteral("bc"));
    EXPECT_EQ(QuietFieldEditor::editor(&field), QuietFieldEditor::shared()) << "the line field is a quiet field";
}

TEST(HiddenMarkTest, TheDrainRingIsHiddenFromAssistiveTechnologyAndTheTickIsNoButton) {
    DrainRingView ring(0.5);
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(&ring);
    ASSERT_NE(a11y, nullptr);
    EXPECT_TRUE(a11y->state().invisible);
    Tick tick(true, QStringLiteral("ticked"), QStringLiteral("not ticked"));
    QAccessibleInterface* tickA11y = QAccessible::queryAccessibleInterface(&tick);
    ASSERT_NE(tickA11y, nullptr);
    EXPECT_EQ(tickA11y->text(QAccessible::Name), QStringLiteral("ticked"));
    EXPECT_NE(tickA11y->role(), QAccessible::Button);
    tick.setOn(false);
    EXPECT_EQ(tickA11y->text(QAccessible::Name), QStringLiteral("not ticked"));
}

class MarkedField : public QLineEdit, public QuietField {};

TEST(QuietFieldEditorTest, OneSharedQuietEditorForMarkedFieldsOnly) {
    MarkedField marked;
    QLineEdit plain;
    EXPECT_EQ(QuietFieldEditor::editor(nullptr), nullptr);
    EXPECT_EQ(QuietFieldEditor::editor(&plain), nullptr);
    QuietTextView* first = QuietFieldEditor::editor(&marked);
    ASSERT_NE(first, nullptr);
    MarkedField other;
    EXPECT_EQ(QuietFieldEditor::editor(&other), first) << "one editor serves every quiet field";
    EXPECT_EQ(QuietFieldEditor::shared(), first);
}

// ---- The screen reader's switch on a stand-in accessibility bus ----

class FakeA11yStatus : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.a11y.Status")
    Q_PROPERTY(bool ScreenReaderEnabled READ screenReaderEnabled)

public:
    std::atomic<bool> enabled{false};
    bool screenReaderEnabled() const { return enabled; }
};

// The desktop's own accessibility bus may be started on this session by
// the toolkit; the stand-in serves the same object under a name of its own.
// The reader waits for the answer itself (a blocking call): the stand-in,
// a thread of this busy process, is given far longer than a desktop's
// 200 ms, and a name nobody serves is refused by the bus at once.
TEST(AtSpiScreenReaderTest, ReadsTheSwitchAfreshAndNoServiceGivesNone) {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
    const QString name = QStringLiteral("org.morvane.test.A11yBus");
    constexpr int answerMs = 30'000;
    AtSpiScreenReader reader({}, answerMs, name);
    EXPECT_EQ(reader.screenReaderEnabled(), std::nullopt) << "nobody serves the name";
    EXPECT_EQ(AtSpiScreenReader(QStringLiteral("no-such-connection")).screenReaderEnabled(), std::nullopt);

    QThread thread;
    thread.start();
    auto* status = new FakeA11yStatus;
    status->moveToThread(&thread);
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-a11y");
        ASSERT_TRUE(bus.isConnected());
        ASSERT_TRUE(bus.registerObject("/org/a11y/bus", status, QDBusConnection::ExportAllProperties));
        ASSERT_TRUE(bus.registerService(name));
    }
    EXPECT_EQ(reader.screenReaderEnabled(), false);
    status->enabled = true;
    EXPECT_EQ(reader.screenReaderEnabled(), true);

    auto source = std::make_shared<AtSpiScreenReader>(QString(), answerMs, name);
    ScreenReader::setSource(source);
    EXPECT_TRUE(ScreenReader::isOn());
    status->enabled = false;
    EXPECT_FALSE(ScreenReader::isOn()) << "asked afresh";
    ScreenReader::setSource(nullptr);

    {
        QDBusConnection bus("fake-a11y");
        bus.unregisterService(name);
        bus.unregisterObject("/org/a11y/bus");
    }
    QDBusConnection::disconnectFromBus("fake-a11y");
    status->deleteLater();
    thread.quit();
    thread.wait();
}

}  // namespace
}  // namespace morvane

#include "DesignBlockInputTests.moc"
