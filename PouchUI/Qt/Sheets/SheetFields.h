#pragma once
// The fields the sheets type secrets into: the secure field (password echo,
// the interface font at 13), the recovery-key field (quiet, the monospaced
// face at 13) and the note editor (a secret note view with every correction
// off and undo on). None of them takes a middle-click paste, and none leaves
// its text in the X11 primary selection. QtSheetField hands a field to the
// sheet controllers: reading gives SecretBytes, clearing empties the field
// and forgets its undo and redo history.

#include <QLineEdit>
#include <QPointer>
#include <QString>

#include <memory>
#include <utility>

#include "PouchUI/Core/Sheets/SheetWindow.h"
#include "PouchUI/Qt/Design/QuietTextView.h"
#include "PouchUI/Qt/Design/SecretNoteView.h"

class QScrollArea;

namespace morvane {

// Takes a value as long as the longest text a value may hold, and one
// character more.
class SecureField : public QLineEdit {
public:
    explicit SecureField(QWidget* parent = nullptr);
};

class RecoveryKeyField : public QuietLineEdit {
public:
    explicit RecoveryKeyField(QWidget* parent = nullptr);
};

SecureField* makeSecureField(const QString& placeholder);
RecoveryKeyField* makeRecoveryKeyField(const QString& placeholder);
// The note editor: a secret note view 440 × 180 with a vertical scroller.
SecretNoteView* makeSecretTextView();

// Overwrites a string's characters in place (after it was made the only
// holder of its buffer) and empties it.
void wipeString(QString& text);

class QtSheetField final : public SheetField {
public:
    explicit QtSheetField(QLineEdit* line);
    explicit QtSheetField(QPlainTextEdit* text);
    ~QtSheetField() override;

    SecretBytes text() const override;
    bool isEmpty() const override;
    void setText(const SecretBytes& text) override;
    void clear() override;

    QWidget* widget() const;

private:
    QPointer<QLineEdit> line_;
    QPointer<QPlainTextEdit> text_;
};

}  // namespace morvane
