// The quiet answers come from an accessibility interface of our own,
// installed as a factory for every quiet view and quiet line field (and
// their subclasses). It answers from the widget's own text directly, so
// "normal" answers need nothing from the toolkit's own interfaces.

#include "PouchUI/Qt/Design/QuietTextView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <mutex>

#include "PouchUI/Core/Design/ScreenReader.h"

namespace morvane {
namespace {

// Everything but the widget's text is answered as usual; the text itself
// only while a screen reader runs.
class QuietAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    // Both kinds of widget report the editable-text role, read-only ones too; state() tells the
    // two cases apart.
    explicit QuietAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        // The object has two bases at different addresses. The cast moves the pointer to the text
        // base before it becomes void*; a bare `this` would make the caller read the wrong base.
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override {
        // The value is the whole text, so it is withheld like a range of it; names, descriptions
        // and the other kinds pass through.
        if (t == QAccessible::Value) return ScreenReader::isOn() ? content() : QString();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.editable = !readOnly();
        s.readOnly = readOnly();
        s.multiLine = multiLine();
        s.selectableText = true;
        return s;
    }

    // The reader is asked before content() is called, so no copy of the text is made while it is
    // off.
    QString text(int start, int end) const override {
        if (!ScreenReader::isOn()) return {};
        const QString all = content();
        start = std::clamp(start, 0, static_cast<int>(all.size()));
        // The end is held at or above the start because mid() takes a negative length as "to the
        // end of the text". With 5 characters, text(3, 1) becomes 3 to 3 and is empty, while
        // text(2, 99) becomes 2 to 5 and gives three characters.
        end = std::clamp(end, start, static_cast<int>(all.size()));
        return all.mid(start, end - start);
    }
    // The toolkit's default looks for the boundary in what text() returns. While quiet that is
    // empty although characterCount() is not, so the quiet case is settled here first, as it is in
    // the two methods below.
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
        if (!ScreenReader::isOn()) return nothingAt(offset, start, end);
        return QAccessibleTextInterface::textBeforeOffset(offset, type, start, end);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
        if (!ScreenReader::isOn()) return nothingAt(offset, start, end);
        return QAccessibleTextInterface::textAfterOffset(offset, type, start, end);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override {
        if (!ScreenReader::isOn()) return nothingAt(offset, start, end);
        return QAccessibleTextInterface::textAtOffset(offset, type, start, end);
    }
    QString attributes(int, int* start, int* end) const override {
        // No formatting is offered, quiet or not.
        *start = 0;
        *end = characterCount();
        return {};
    }

    // Counts UTF-16 units, the unit of the offsets in this interface; a character outside the
    // basic plane counts as two. The true length is given even while quiet, so caret and selection
    // offsets stay within range.
    int characterCount() const override { return static_cast<int>(content().size()); }
    int selectionCount() const override {
        const auto [a, b] = selectionRange();
        return a == b ? 0 : 1;
    }
    // The offsets are zeroed first, so an index other than 0, or an empty selection, leaves 0 and
    // 0 behind rather than unset values.
    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        const auto [a, b] = selectionRange();
        if (index != 0 || a == b) return;
        *start = a;
        *end = b;
    }
    // These widgets hold one selection, so adding one replaces what was selected.
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int index) override {
        // Collapses the selection onto the caret, which stays where it is.
        if (index == 0) select(cursorPosition(), cursorPosition());
    }
    void setSelection(int index, int start, int end) override {
        if (index != 0) return;
        const int n = characterCount();
        // The ends are clamped separately and not swapped, so a start above the end selects
        // backwards and leaves the caret at the lower offset. With 10 characters, 8 to 50 becomes
        // 8 to 10.
        select(std::clamp(start, 0, n), std::clamp(end, 0, n));
    }
    void setCursorPosition(int position) override {
        const int p = std::clamp(position, 0, characterCount());
        select(p, p);
    }
    // Scrolls by moving the caret to the start, which also drops the current selection.
    void scrollToSubstring(int start, int) override { setCursorPosition(start); }

protected:
    // This is the real text, with no check of the reader. A new method that hands any of it out
    // has to ask ScreenReader::isOn() itself.
    virtual QString content() const = 0;
    virtual bool readOnly() const = 0;
    virtual bool multiLine() const = 0;
    // (start, end) of the selection; equal when nothing is selected.
    virtual std::pair<int, int> selectionRange() const = 0;
    // Selects from anchor to position (the caret ends at position).
    virtual void select(int anchor, int position) = 0;

private:
    // Reports an empty range at the offset asked about, so both out values are set on the quiet
    // path too.
    static QString nothingAt(int offset, int* start, int* end) {
        *start = *end = offset;
        return {};
    }
};

class QuietViewAccessible final : public QuietAccessible {
public:
    explicit QuietViewAccessible(QuietTextView* view) : QuietAccessible(view) {}

    int cursorPosition() const override { return view()->textCursor().position(); }
    QRect characterRect(int offset) const override {
        QTextCursor c(view()->document());
        // QTextCursor refuses a position past the end of the document and stays where it was, so
        // the offset is clamped first; the count itself is valid and means the place after the
        // last character.
        c.setPosition(std::clamp(offset, 0, characterCount()));
        QRect r = view()->cursorRect(c);
        // cursorRect() answers in viewport coordinates, so the mapping goes through the viewport
        // and not through the view, whose frame would shift the result.
        r.moveTopLeft(view()->viewport()->mapToGlobal(r.topLeft()));
        return r;
    }
    int offsetAtPoint(const QPoint& point) const override {
        return view()->cursorForPosition(view()->viewport()->mapFromGlobal(point)).position();
    }

protected:
    QString content() const override { return view()->toPlainText(); }
    bool readOnly() const override { return view()->isReadOnly(); }
    bool multiLine() const override { return true; }
    std::pair<int, int> selectionRange() const override {
        const QTextCursor c = view()->textCursor();
        // The start is the lower offset whichever way the text was selected; with no selection
        // both equal the caret.
        return {c.selectionStart(), c.selectionEnd()};
    }
    void select(int anchor, int position) override {
        QTextCursor c = view()->textCursor();
        // The first move takes anchor and caret together; the second moves the caret alone.
        // textCursor() returned a copy, so nothing shows until setTextCursor().
        c.setPosition(anchor);
        c.setPosition(position, QTextCursor::KeepAnchor);
        view()->setTextCursor(c);
        view()->ensureCursorVisible();
    }

private:
    QuietTextView* view() const { return static_cast<QuietTextView*>(widget()); }
};

class QuietLineAccessible final : public QuietAccessible {
public:
    explicit QuietLineAccessible(QuietLineEdit* field) : QuietAccessible(field) {}

    int cursorPosition() const override { return field()->cursorPosition(); }
    QRect characterRect(int) const override {
        QRect r = field()->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        r.moveTopLeft(field()->mapToGlobal(r.topLeft()));
        return r;
    }
    int offsetAtPoint(const QPoint& point) const override {
        return field()->cursorPositionAt(field()->mapFromGlobal(point));
    }

protected:
    // text() ignores the echo mode, so a masked field yields its real characters here too.
    QString content() const override { return field()->text(); }
    bool readOnly() const override { return field()->isReadOnly(); }
    bool multiLine() const override { return false; }
    std::pair<int, int> selectionRange() const override {
        // selectionStart() is -1 without a selection; the caret given twice keeps the rule that
        // equal ends mean nothing is selected.
        if (!field()->hasSelectedText()) return {field()->cursorPosition(), field()->cursorPosition()};
        return {field()->selectionStart(), field()->selectionEnd()};
    }
    void select(int anchor, int position) override {
        if (anchor == position) {
            field()->deselect();
            field()->setCursorPosition(position);
        } else {
            // QLineEdit takes a start and a length, not an end. Anchor 2 and position 6 give
            // length 4; anchor 6 and position 2 give -4, which leaves the caret at 2.
            field()->setSelection(anchor, position - anchor);
        }
    }

private:
    QuietLineEdit* field() const { return static_cast<QuietLineEdit*>(widget()); }
};

// The casts match subclasses as well, so a SecretNoteView gets the view's interface. Null leaves
// other objects to the toolkit's remaining factories.
QAccessibleInterface* quietFactory(const QString&, QObject* object) {
    if (auto* view = qobject_cast<QuietTextView*>(object)) return new QuietViewAccessible(view);
    if (auto* field = qobject_cast<QuietLineEdit*>(object)) return new QuietLineAccessible(field);
    return nullptr;
}

}  // namespace

void installQuietAccessibility() {
    // Both widget constructors come through here; the flag keeps the factory to one installation
    // per process.
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(quietFactory); });
}

QuietTextView::QuietTextView(QWidget* parent) : QPlainTextEdit(parent) { installQuietAccessibility(); }

QuietLineEdit::QuietLineEdit(QWidget* parent) : QLineEdit(parent) { installQuietAccessibility(); }

namespace QuietFieldEditor {

QuietTextView* shared() {
    // Being a widget, it needs the QApplication to exist at the first call. It is never deleted,
    // so no destructor runs at exit after the application is gone.
    static QuietTextView* view = new QuietTextView();  // lives for the process
    return view;
}

QuietTextView* editor(const QObject* client) {
    // QuietField is not a QObject, so qobject_cast cannot find it; dynamic_cast crosses from the
    // QObject base to the marker base of the same object.
    if (!client || !dynamic_cast<const QuietField*>(client)) return nullptr;
    return shared();
}

}  // namespace QuietFieldEditor
}  // namespace morvane
