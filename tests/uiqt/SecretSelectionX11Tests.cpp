// Fields that show or take a secret never leave it in the X11 primary
// selection, whichever way the person selects: Select All, Shift with an
// arrow, a double click or a drag. Each gesture is first made on a plain
// field of the same kind: only the gestures that put the plain field's
// selection in the primary selection count, and each field must have at
// least two of them, so the test cannot pass on gestures that reach nothing.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "PouchUI/Qt/Card/CardFields.h"
#include "PouchUI/Qt/Host/QtPreviewWindow.h"
#include "PouchUI/Qt/Sheets/SheetFields.h"
#include "tests/uiqt/QtTestSupport.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::spinUntil;

// The widget that takes the field's mouse events.
QWidget* mouseTarget(QWidget* field) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(field)) return area->viewport();
    return field;
}

bool selects(QWidget* field) {
    if (auto* line = qobject_cast<QLineEdit*>(field)) return line->hasSelectedText();
    return static_cast<QPlainTextEdit*>(field)->textCursor().hasSelection();
}

void deselect(QWidget* field) {
    if (auto* line = qobject_cast<QLineEdit*>(field)) {
        line->deselect();
        line->setCursorPosition(0);
        return;
    }
    auto* text = static_cast<QPlainTextEdit*>(field);
    QTextCursor c = text->textCursor();
    c.movePosition(QTextCursor::Start);
    text->setTextCursor(c);
}

struct Gesture {
    const char* name;
    std::function<void(QWidget*)> make;
};

const Gesture gestures[] = {
    {"Select All", [](QWidget* f) { QTest::keyClick(f, Qt::Key_A, Qt::ControlModifier); }},
    {"Shift with an arrow",
     [](QWidget* f) {
         QTest::keyClick(f, Qt::Key_End);
         QTest::keyClick(f, Qt::Key_Left, Qt::ShiftModifier);
         QTest::keyClick(f, Qt::Key_Left, Qt::ShiftModifier);
     }},
    {"a double click", [](QWidget* f) { QTest::mouseDClick(mouseTarget(f), Qt::LeftButton, {}, QPoint(12, 10)); }},
    {"a drag",
     [](QWidget* f) {
         QWidget* t = mouseTarget(f);
         QTest::mousePress(t, Qt::LeftButton, {}, QPoint(4, 10));
         QTest::mouseMove(t, QPoint(60, 10));
         QTest::mouseRelease(t, Qt::LeftButton, {}, QPoint(60, 10));
     }},
};

// Whether the gesture left this process holding the primary selection
// (and the field its own selection).
struct After {
    bool fieldSelects = false;
    bool ownsPrimary = false;
};

After afterGesture(QWidget* field, const Gesture& gesture) {
    QClipboard* clip = QGuiApplication::clipboard();
    clip->clear(QClipboard::Selection);
    deselect(field);
    gesture.make(field);
    QCoreApplication::processEvents();
    return {selects(field), clip->ownsSelection()};
}

struct Field {
    const char* name;
    std::function<QWidget*()> make;  // a field holding some text
    std::function<QWidget*()> plain;  // a plain field of the same kind
};

TEST(SecretSelection, NoFieldThatHoldsASecretLeavesItInThePrimarySelection) {
    if (!QGuiApplication::clipboard()->supportsSelection()) GTEST_SKIP() << "no primary selection";
    const fs::path file = fs::temp_directory_path() / ("secret-selection-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(file) << "alpha-FAKE-secret beta gamma\nsecond line";
    ItemHead head;
    head.id = "f1";
    head.title = "Stored";
    head.kind = ItemKind::file;
    head.file = FileInfo{"notes.txt", "public.plain-text", 40};

    const auto lineText = QStringLiteral("alpha-FAKE-secret beta gamma");
    const auto plainLine = [&] { return new QLineEdit(lineText); };
    const auto plainText = [&] { return new QPlainTextEdit(lineText); };
    const auto plainShown = [&] {
        auto* text = new QPlainTextEdit(lineText);
        text->setReadOnly(true);
        return text;
    };
    const Field fields[] = {
        {"the recovery-key field",
         [&] {
             auto* f = makeRecoveryKeyField({});
             f->setText(lineText);
             return f;
         },
         plainLine},
        {"the card's shown value",
         [&] {
             auto* f = new PlainValueField;
             f->setText(lineText);
             return f;
         },
         plainLine},
        {"the note editor",
         [&] {
             auto* f = makeSecretTextView();
             f->setPlainText(lineText);
             return f;
         },
         plainText},
        {"a text file's preview", [&] { return QtPreviewWindow::makeContent(file, head, Language::en); }, plainShown},
    };

    const auto shown = [](QWidget* field) {
        field->setGeometry(100, 100, 420, 120);
        field->show();
        if (!QTest::qWaitForWindowExposed(field)) return false;
        field->activateWindow();
        field->setFocus();
        return spinUntil([&] { return field->hasFocus(); });
    };
    for (const Field& f : fields) {
        std::unique_ptr<QWidget> plain(f.plain());
        std::unique_ptr<QWidget> guarded(f.make());
        ASSERT_TRUE(guarded) << f.name;
        int counted = 0;
        for (const Gesture& g : gestures) {
            ASSERT_TRUE(shown(plain.get())) << f.name;
            if (!afterGesture(plain.get(), g).ownsPrimary) continue;
            ++counted;
            ASSERT_TRUE(shown(guarded.get())) << f.name;
            const After after = afterGesture(guarded.get(), g);
            EXPECT_TRUE(after.fieldSelects) << f.name << ", " << g.name << ": the field keeps its selection";
            EXPECT_FALSE(after.ownsPrimary) << f.name << ", " << g.name;
        }
        EXPECT_GE(counted, 2) << f.name;
    }
    fs::remove(file);
}

}  // namespace
}  // namespace morvane
