#pragma once
// Text views that keep their text out of what assistive technology can
// ask: while no screen reader runs (ScreenReader::isOn, asked at every
// request), a quiet view answers every question that would give its text
// away (its value, its selected text, the text of any range or around any
// offset) with nothing; role, geometry, focus, the number of characters,
// the caret and the selection's offsets are answered as usual. With a
// screen reader on, it answers everything normally.
//
// `QuietLineEdit` is the one-line field that is as quiet as the view (the
// plain value field and the recovery-key field build on it).
// `QuietFieldEditor` hands one shared quiet view to every field that is
// marked `QuietField`; other fields get none and keep their own editor.

#include <QLineEdit>
#include <QPlainTextEdit>

namespace morvane {

class QuietTextView : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit QuietTextView(QWidget* parent = nullptr);
};

// Marks a field class whose text must stay quiet.
class QuietField {
public:
    virtual ~QuietField() = default;
};

class QuietLineEdit : public QLineEdit, public QuietField {
    Q_OBJECT

public:
    explicit QuietLineEdit(QWidget* parent = nullptr);
};

namespace QuietFieldEditor {

// One view for the whole process, made on first use and never released.
QuietTextView* shared();
// The shared view for a client marked QuietField; none for any other
// client or none.
QuietTextView* editor(const QObject* client);

}  // namespace QuietFieldEditor

// Makes sure the quiet views' accessibility answers are installed (done by
// every quiet view when it is made).
void installQuietAccessibility();

}  // namespace morvane
