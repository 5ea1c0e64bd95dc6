#pragma once
// The capture card's three text fields and the helpers other surfaces share.
//
// `ValueField` is the secure field where a secret is typed without being
// shown. It takes at most one character per edit: a paste key goes to
// `onPaste` (the card then reads the clipboard itself); several characters
// arriving at once (an input-method commit, dropped text, a middle-click
// paste of the primary selection, a key carrying several characters) go to
// `onEditorPaste` as a new capture and never into the field. A last check
// on every user edit refuses any edit that inserted more than one character
// by a path not listed here. Text the program sets passes unchecked.
//
// `PlainValueField` shows the typed value in clear while the user asked to
// see it, and keeps its selection out of the primary selection; it is a
// quiet field (no text for assistive technology unless a screen reader
// runs). `NameField` holds the title and keeps it to 60 characters.
//
// All three are frameless and transparent, turn off predictive text and
// automatic capitals when they take the focus, and draw their text in
// `fieldInk` and placeholders in `fieldMuted` for the scheme they sit in.

#include <QLineEdit>
#include <QString>

#include <climits>
#include <functional>
#include <string>

#include "PouchUI/Core/Design/Theme.h"
#include "PouchUI/Qt/Design/QuietTextView.h"
#include "model/SecretBytes.h"

namespace morvane {

// The field colours for a scheme.
QColor fieldInk(ColorScheme scheme);
QColor fieldMuted(ColorScheme scheme);

// Sets a placeholder drawn in `fieldMuted` in the field's own font; the
// size is the field's font size in points.
void placeholderString(QLineEdit& field, const QString& text, double size);

// Turns off the automatic text services of a field's input: predictive
// text, automatic capitals and the edit menu of touch input.
void quietEditorSetup(QWidget& field);

// The number of user-perceived characters of a text, counted no further
// than `most` (a long text is then read only as far as the count needs).
int characterCount(const QString& text, int most = INT_MAX);

class ValueField : public QLineEdit {
public:
    explicit ValueField(const QString& placeholder = {}, QWidget* parent = nullptr);
    ~ValueField() override;

    std::function<void()> onPaste;
    std::function<void(SecretBytes)> onEditorPaste;
    // Instead of onEditorPaste for a text of more than
    // CardFieldRules::editorPasteMax UTF-8 bytes, which is refused on its
    // length, neither copied nor converted.
    std::function<void()> onTooMuchText;
    std::function<void(int)> onTyped;
    bool settingContent = false;

    // Empties the field as the program (no check, no onTyped).
    void clear();
    // Sets the field's text as the program (no check, no onTyped).
    void setContent(const QString& text);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Whether an edit inserting `text` gets into the field.
    bool accepts(const QString& text) const;
    void refuse(QString text);
    void edited();

    QString before_;  // the text when the current user input began
};

class PlainValueField : public QuietLineEdit {
public:
    explicit PlainValueField(QWidget* parent = nullptr);

    std::function<void(int)> onTyped;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
};

class NameField : public QLineEdit {
public:
    explicit NameField(const QString& placeholder = {}, QWidget* parent = nullptr);

    std::function<void(const std::string&)> onChange;
    bool selectOnFocus = false;

protected:
    void focusInEvent(QFocusEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void edited();
};

}  // namespace morvane
