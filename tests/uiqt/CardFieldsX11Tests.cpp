// The card's text fields against a real X server. The secure value field
// takes typed characters one at a time and refuses "ab" as one edit by
// every road: a key carrying both, the paste key (with CLIPBOARD owned by
// another client), the paste action, an input-method commit, a drop and a
// middle-click paste of PRIMARY (owned by another client, clicked through
// XTest). The name field keeps 60 characters and places its selection on
// focus; every field counts characters as a person does and draws in the
// field colours of its scheme.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "PouchUI/Core/Card/CardFieldRules.h"
#include "PouchUI/Qt/Card/CardFields.h"
#include "PouchUI/Qt/Design/Snapshot.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "tests/uiqt/X11Client.h"

namespace morvane {
namespace {

using testing::spinUntil;
using testing::whileSpinning;
using testing::X11Client;

std::string text(const SecretBytes& s) {
    // Test values only; never a real secret.
    return s.withBytes([](std::span<const std::uint8_t> b) {
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    });
}

// A window holding one secure field, shown, active and focused.
class ValueFieldTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(client.ok()) << "no X display";
        window.setGeometry(120, 120, 420, 80);
        field = new ValueField("Paste, drop a file, or type", &window);
        field->setGeometry(10, 10, 400, 50);
        field->onPaste = [this] { ++pastes; };
        field->onEditorPaste = [this](SecretBytes s) { refused.push_back(text(s)); };
        field->onTyped = [this](int n) { typed.push_back(n); };
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        field->setFocus();
        ASSERT_TRUE(spinUntil([&] { return field->hasFocus() && QApplication::activeWindow() == &window; }));
    }
    void TearDown() override {
        for (auto& p : owners) {
            p->kill();
            p->waitForFinished(2000);
        }
    }

    // Another program takes `selection` ("clipboard" or "primary") with
    // the text, and our side sees it.
    void otherOwns(const char* selection, const QByteArray& data) {
        if (QStandardPaths::findExecutable("xclip").isEmpty()) GTEST_SKIP() << "xclip is not installed";
        auto p = std::make_unique<QProcess>();
        p->start("xclip", {"-quiet", "-selection", selection, "-i"});
        ASSERT_TRUE(p->waitForStarted(5000));
        p->write(data);
        p->closeWriteChannel();
        owners.push_back(std::move(p));
        const QClipboard::Mode mode =
            std::string(selection) == "primary" ? QClipboard::Selection : QClipboard::Clipboard;
        ASSERT_TRUE(spinUntil([&] { return QGuiApplication::clipboard()->text(mode) == QString::fromUtf8(data); }))
            << selection;
    }

    void typeKey(const char* key, const std::vector<std::string>& held = {}) {
        ASSERT_TRUE(client.typeKey(client.keycode(key), held));
    }

    X11Client client;
    QWidget window;
    ValueField* field = nullptr;
    int pastes = 0;
    std::vector<std::string> refused;
    std::vector<int> typed;
    std::vector<std::unique_ptr<QProcess>> owners;
};

TEST_F(ValueFieldTest, TypingTakesOneCharacterAtATimeAndRefusesAKeyCarryingTwo) {
    if (!X11Client::canType()) GTEST_SKIP() << "built without XTest";
    typeKey("a");
    typeKey("b");
    ASSERT_TRUE(spinUntil([&] { return field->text().size() == 2; }));
    EXPECT_EQ(typed, (std::vector<int>{1, 2}));
    EXPECT_TRUE(refused.empty());

    // A key event whose text holds two characters (as a compose table or
    // an input method without preedit may send) is one edit: refused.
    QKeyEvent two(QEvent::KeyPress, 0, Qt::NoModifier, "ab");
    QCoreApplication::sendEvent(field, &two);
    EXPECT_EQ(field->text().size(), 2);
    EXPECT_EQ(refused, (std::vector<std::string>{"ab"}));
    EXPECT_EQ(typed.size(), 2u);

    typeKey("BackSpace");
    ASSERT_TRUE(spinUntil([&] { return field->text().size() == 1; }));
    EXPECT_EQ(typed.back(), 1);
}

TEST_F(ValueFieldTest, ThePasteKeyAndThePasteActionNeverInsert) {
    if (!X11Client::canType()) GTEST_SKIP() << "built without XTest";
    otherOwns("clipboard", "ab");
    typeKey("v", {"Control_L"});
    ASSERT_TRUE(spinUntil([&] { return pastes == 1; }));
    EXPECT_TRUE(field->text().isEmpty());
    typeKey("Insert", {"Shift_L"});
    ASSERT_TRUE(spinUntil([&] { return pastes == 2; }));
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(refused.empty());
    EXPECT_TRUE(typed.empty());

    // The paste action itself (not reachable through a key or a menu of
    // ours) is caught by the last check on the edit.
    field->paste();
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(refused, (std::vector<std::string>{"ab"}));

    // A single character pasted is like typing it.
    otherOwns("clipboard", "z");
    field->paste();
    EXPECT_EQ(field->text(), "z");
    EXPECT_EQ(typed, (std::vector<int>{1}));
}

TEST_F(ValueFieldTest, AnInputMethodCommitOfTwoCharactersIsRefused) {
    QInputMethodEvent composing("a", {});
    QCoreApplication::sendEvent(field, &composing);
    QInputMethodEvent commit;
    commit.setCommitString("ab");
    QCoreApplication::sendEvent(field, &commit);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(refused, (std::vector<std::string>{"ab"}));

    // One character committed (a Hangul syllable) goes in.
    QInputMethodEvent one;
    one.setCommitString(QString::fromUtf8("\xED\x95\x9C"));
    QCoreApplication::sendEvent(field, &one);
    EXPECT_EQ(field->text(), QString::fromUtf8("\xED\x95\x9C"));
    EXPECT_EQ(typed, (std::vector<int>{1}));
}

TEST_F(ValueFieldTest, AMiddleClickPasteOfTheSelectionIsRefused) {
    if (!X11Client::canType()) GTEST_SKIP() << "built without XTest";
    if (!QGuiApplication::clipboard()->supportsSelection()) GTEST_SKIP() << "no primary selection";
    otherOwns("primary", "ab");
    const QPoint at = field->mapToGlobal(field->rect().center());
    ASSERT_TRUE(client.click(at.x(), at.y(), 2));
    ASSERT_TRUE(spinUntil([&] { return !refused.empty(); }));
    EXPECT_EQ(refused, (std::vector<std::string>{"ab"}));
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(typed.empty());
}

// Drops reach a widget only from a drag the toolkit runs itself, so the
// drop is handed to the field's own handler.
class DropTarget : public ValueField {
public:
    using ValueField::dropEvent;
};

TEST_F(ValueFieldTest, DroppedTextIsRefusedAndTheProgramSetsAnyText) {
    DropTarget target;
    std::vector<std::string> dropped;
    target.onEditorPaste = [&](SecretBytes s) { dropped.push_back(text(s)); };
    QMimeData data;
    data.setText("ab");
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    target.dropEvent(&drop);
    EXPECT_TRUE(target.text().isEmpty());
    EXPECT_EQ(dropped, (std::vector<std::string>{"ab"}));
    EXPECT_TRUE(drop.isAccepted());

    // What the program sets is never checked and tells nobody.
    field->setContent("sk_live_0123456789abcdef");
    EXPECT_EQ(field->text().size(), 24);
    field->clear();
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(typed.empty());
    EXPECT_FALSE(field->settingContent);

    // No paste callback: the paste key still inserts nothing.
    field->onPaste = nullptr;
    QKeyEvent paste(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, "v");
    QCoreApplication::sendEvent(field, &paste);
    EXPECT_TRUE(field->text().isEmpty());
}

TEST(CardFieldsTest, ADropLongerThanTheCardTakesIsRefusedOnItsLengthInUTF8) {
    const qsizetype most = static_cast<qsizetype>(CardFieldRules::editorPasteMax);
    const QString twoBytes(most / 2, QChar(0x00E9));
    QString fourBytes;
    for (qsizetype i = 0; i < most / 4; ++i) fourBytes += QString::fromUtf8("\xF0\x9F\x94\x91");
    struct Case {
        const char* what;
        QString text;
        bool tooMuch;
    };
    const std::vector<Case> cases = {
        {"ASCII at the limit", QString(most, u'a'), false},
        {"ASCII one byte over", QString(most + 1, u'a'), true},
        {"two-byte characters at the limit", twoBytes, false},
        {"two-byte characters one byte over", "a" + twoBytes, true},
        {"four-byte characters at the limit", fourBytes, false},
        {"four-byte characters one byte over", "a" + fourBytes, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DropTarget target;
        std::size_t handed = 0;
        int tooMuch = 0;
        target.onEditorPaste = [&](SecretBytes s) {
            handed = s.count();
            s.wipe();
        };
        target.onTooMuchText = [&] { ++tooMuch; };
        QMimeData data;
        data.setText(c.text);
        QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        target.dropEvent(&drop);
        EXPECT_TRUE(drop.isAccepted());
        EXPECT_TRUE(target.text().isEmpty());
        EXPECT_EQ(tooMuch, c.tooMuch ? 1 : 0);
        EXPECT_EQ(handed, c.tooMuch ? 0u : CardFieldRules::editorPasteMax);
    }
}

TEST(CardFieldsTest, CountsAreInCharactersAsAPersonSeesThem) {
    PlainValueField plain;
    std::vector<int> counts;
    plain.onTyped = [&](int n) { counts.push_back(n); };
    plain.insert(QString::fromUtf8("\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7"));  // a flag
    plain.insert(QString::fromUtf8("e\xCC\x81"));                        // e and a combining accent
    EXPECT_EQ(counts, (std::vector<int>{1, 2}));
    EXPECT_EQ(characterCount(QString::fromUtf8("\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7" "e\xCC\x81" "x")), 3);

    // A count that stops early reads a long text only in part, and a
    // character longer than the part read, or cut where the part ends, is
    // still one.
    const QString flag = QString::fromUtf8("\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7");
    const QString tone = QString::fromUtf8("\xF0\x9F\x8F\xBB");  // a skin tone: extends what stands before it
    const QString accented = "e" + QString(300, QChar(0x0301));
    struct Case {
        const char* what;
        QString text;
        int characters;  // counted to 2 at most
    };
    const std::vector<Case> cases = {
        {"one letter and 300 accents", accented, 1},
        {"then a letter", accented + "x", 2},
        {"a tone cut where the first part ends", "e" + QString(62, QChar(0x0301)) + tone, 1},
        {"then a letter", "e" + QString(62, QChar(0x0301)) + tone + "x", 2},
        {"40 flags", flag.repeated(40), 2},
        {"one flag", flag, 1},
        {"a megabyte of letters", QString(1 << 20, u'a'), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(characterCount(c.text, 2), c.characters);
        EXPECT_EQ(std::min(characterCount(c.text), 2), c.characters);
    }
}

TEST(CardFieldsTest, TheNameKeepsSixtyCharactersAndPlacesTheSelectionOnFocus) {
    QWidget window;
    window.setGeometry(120, 260, 420, 120);
    auto* other = new QLineEdit(&window);
    other->setGeometry(10, 70, 100, 30);
    auto* name = new NameField("Name it", &window);
    name->setGeometry(10, 10, 400, 50);
    std::vector<std::string> changes;
    name->onChange = [&](const std::string& s) { changes.push_back(s); };
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    ASSERT_TRUE(spinUntil([&] { return QApplication::activeWindow() == &window; }));

    name->setFocus();
    ASSERT_TRUE(spinUntil([&] { return name->hasFocus(); }));
    name->insert(QString(59, u'n'));
    name->insert("xy");
    EXPECT_EQ(name->text(), QString(59, u'n') + "x");
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), std::string(59, 'n') + "x");
    name->insert("z");  // exactly 60 stays whole
    EXPECT_EQ(name->text().size(), 60);

    // Focus with the insertion point after the last character, an emoji.
    const QString withEmoji = QString::fromUtf8("Wi-Fi \xF0\x9F\x8F\xA0");
    name->setText(withEmoji);
    other->setFocus();
    ASSERT_TRUE(spinUntil([&] { return other->hasFocus(); }));
    name->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(spinUntil([&] { return name->hasFocus(); }));
    EXPECT_FALSE(name->hasSelectedText());
    EXPECT_EQ(name->cursorPosition(), withEmoji.size());

    name->selectOnFocus = true;
    other->setFocus();
    ASSERT_TRUE(spinUntil([&] { return other->hasFocus(); }));
    name->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(spinUntil([&] { return name->hasFocus(); }));
    EXPECT_EQ(name->selectedText(), withEmoji);

    // Focus turns predictive text and automatic capitals off.
    EXPECT_TRUE(name->inputMethodHints() & Qt::ImhNoPredictiveText);
    EXPECT_TRUE(name->inputMethodHints() & Qt::ImhNoAutoUppercase);
}

TEST(CardFieldsTest, FieldsDrawInTheFieldColoursOfTheirScheme) {
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        QWidget host;
        host.resize(300, 50);
        auto* value = new ValueField("Paste", &host);
        value->setGeometry(0, 0, 300, 50);
        ThemeEnvironment env;
        ThemeScope::set(&host, env.withScheme(scheme));
        Snapshot::render(host);  // paints, which takes the scheme's colours
        const QColor ink = scheme == ColorScheme::dark ? QColor(0xF4, 0xEE, 0xF1) : QColor(0x1E, 0x19, 0x1C);
        const QColor muted = scheme == ColorScheme::dark ? QColor(0xB5, 0xA9, 0xAF) : QColor(0x66, 0x5A, 0x61);
        EXPECT_EQ(value->palette().color(QPalette::Text), ink);
        EXPECT_EQ(value->palette().color(QPalette::PlaceholderText), muted);
        EXPECT_EQ(fieldInk(scheme), ink);
        EXPECT_EQ(fieldMuted(scheme), muted);
    }
}

}  // namespace
}  // namespace morvane
