// The quiet answers come from an accessibility interface of our own,
// installed as a factory for every QuietTextView (and subclass). It answers
// from the view's document directly, so "normal" answers need nothing from
// the toolkit's own plain-text interface.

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

class QuietTextAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit QuietTextAccessible(QuietTextView* view) : QAccessibleWidget(view, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return ScreenReader::isOn() ? view()->toPlainText() : QString();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.editable = !view()->isReadOnly();
        s.readOnly = view()->isReadOnly();
        s.multiLine = true;
        s.selectableText = true;
        return s;
    }

    // Text of ranges and around offsets: empty while quiet.
    QString text(int start, int end) const override {
        if (!ScreenReader::isOn()) return {};
        const QString all = view()->toPlainText();
        start = std::clamp(start, 0, static_cast<int>(all.size()));
        end = std::clamp(end, start, static_cast<int>(all.size()));
        return all.mid(start, end - start);
    }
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
    QString attributes(int offset, int* start, int* end) const override {
        // No formatting is offered, quiet or not.
        *start = 0;
        *end = characterCount();
        (void)offset;
        return {};
    }

    // Everything that gives no text away.
    int characterCount() const override { return view()->document()->characterCount() - 1; }
    int cursorPosition() const override { return view()->textCursor().position(); }
    void setCursorPosition(int position) override {
        QTextCursor c = view()->textCursor();
        c.setPosition(std::clamp(position, 0, characterCount()));
        view()->setTextCursor(c);
    }
    int selectionCount() const override { return view()->textCursor().hasSelection() ? 1 : 0; }
    void selection(int index, int* start, int* end) const override {
        *start = *end = 0;
        const QTextCursor c = view()->textCursor();
        if (index != 0 || !c.hasSelection()) return;
        *start = c.selectionStart();
        *end = c.selectionEnd();
    }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    void removeSelection(int index) override {
        if (index != 0) return;
        QTextCursor c = view()->textCursor();
        c.clearSelection();
        view()->setTextCursor(c);
    }
    void setSelection(int index, int start, int end) override {
        if (index != 0) return;
        const int n = characterCount();
        QTextCursor c = view()->textCursor();
        c.setPosition(std::clamp(start, 0, n));
        c.setPosition(std::clamp(end, 0, n), QTextCursor::KeepAnchor);
        view()->setTextCursor(c);
    }
    QRect characterRect(int offset) const override {
        QTextCursor c(view()->document());
        c.setPosition(std::clamp(offset, 0, characterCount()));
        QRect r = view()->cursorRect(c);
        r.moveTopLeft(view()->viewport()->mapToGlobal(r.topLeft()));
        return r;
    }
    int offsetAtPoint(const QPoint& point) const override {
        return view()->cursorForPosition(view()->viewport()->mapFromGlobal(point)).position();
    }
    void scrollToSubstring(int start, int) override {
        QTextCursor c = view()->textCursor();
        c.setPosition(std::clamp(start, 0, characterCount()));
        view()->setTextCursor(c);
        view()->ensureCursorVisible();
    }

private:
    QuietTextView* view() const { return static_cast<QuietTextView*>(widget()); }
    static QString nothingAt(int offset, int* start, int* end) {
        *start = *end = offset;
        return {};
    }
};

QAccessibleInterface* quietFactory(const QString&, QObject* object) {
    if (auto* view = qobject_cast<QuietTextView*>(object)) return new QuietTextAccessible(view);
    return nullptr;
}

}  // namespace

void installQuietAccessibility() {
    static std::once_flag once;
    std::call_once(once, [] { QAccessible::installFactory(quietFactory); });
}

QuietTextView::QuietTextView(QWidget* parent) : QPlainTextEdit(parent) { installQuietAccessibility(); }

namespace QuietFieldEditor {

QuietTextView* shared() {
    static QuietTextView* view = new QuietTextView();  // lives for the process
    return view;
}

QuietTextView* editor(const QObject* client) {
    if (!client || !dynamic_cast<const QuietField*>(client)) return nullptr;
    return shared();
}

}  // namespace QuietFieldEditor
}  // namespace morvane
