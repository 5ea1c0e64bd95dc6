#include "PouchUI/Qt/Sheets/SheetFields.h"

#include <QPlainTextEdit>
#include <QTextDocument>

#include <span>

#include "PouchUI/Qt/Design/FieldTheme.h"
#include "PouchUI/Qt/Design/SecretFieldGuard.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "model/Limits.h"

namespace morvane {
namespace {

QFont fieldFont(FontDesign design, double size) {
    FontSpec spec;
    spec.size = size;
    spec.design = design;
    return themeFont(spec);
}

void quietLine(QLineEdit* field, const QString& placeholder, FontDesign design) {
    field->setFrame(false);
    field->setAttribute(Qt::WA_MacShowFocusRect, false);
    field->setAutoFillBackground(false);
    field->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    field->setFont(fieldFont(design, 13));
    field->setPlaceholderText(placeholder);
    field->setContextMenuPolicy(Qt::NoContextMenu);
    field->setDragEnabled(false);
    field->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    guardSecretField(field);
    themeField(*field);
}

}  // namespace

void wipeString(QString& text) {
    if (!text.isEmpty()) secureZero(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    text.clear();
}

SecureField::SecureField(QWidget* parent) : QLineEdit(parent) {
    setEchoMode(QLineEdit::Password);
    // The toolkit's own cap (32,767 characters) would cut a longer value
    // without a word. Past the largest text a value may hold nothing is
    // cut that fits: a character is at least a byte, and what is longer
    // stays too long, so the pouch refuses it with its size text.
    setMaxLength(static_cast<int>(Limits::noteBytes) + 1);
}

RecoveryKeyField::RecoveryKeyField(QWidget* parent) : QuietLineEdit(parent) {}

SecureField* makeSecureField(const QString& placeholder) {
    auto* field = new SecureField;
    quietLine(field, placeholder, FontDesign::standard);
    return field;
}

RecoveryKeyField* makeRecoveryKeyField(const QString& placeholder) {
    auto* field = new RecoveryKeyField;
    quietLine(field, placeholder, FontDesign::monospaced);
    return field;
}

SecretNoteView* makeSecretTextView() {
    auto* view = new SecretNoteView;
    view->resize(440, 180);
    view->setFrameShape(QFrame::NoFrame);
    view->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; border: none; }"));
    view->viewport()->setAutoFillBackground(false);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setUndoRedoEnabled(true);
    view->setTabChangesFocus(false);
    view->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                              Qt::ImhMultiLine);
    view->setFont(fieldFont(FontDesign::monospaced, 12.5));
    view->setAcceptDrops(true);
    guardSecretField(view);
    return view;
}

QtSheetField::QtSheetField(QLineEdit* line) : line_(line) {
    QObject::connect(line, &QLineEdit::returnPressed, line, [this] {
        if (onEnter) onEnter();
    });
    QObject::connect(line, &QLineEdit::textChanged, line, [this] {
        if (onChanged) onChanged();
    });
}

QtSheetField::QtSheetField(QPlainTextEdit* text) : text_(text) {
    QObject::connect(text, &QPlainTextEdit::textChanged, text, [this] {
        if (onChanged) onChanged();
    });
}

QtSheetField::~QtSheetField() {
    clear();
    // The widget goes with the field: its text, history and layout.
    if (line_) line_->disconnect();
    if (text_) text_->disconnect();
    delete line_.data();
    delete text_.data();
}

QWidget* QtSheetField::widget() const { return line_ ? static_cast<QWidget*>(line_.data()) : text_.data(); }

SecretBytes QtSheetField::text() const {
    QString text = line_ ? line_->text() : text_ ? text_->toPlainText() : QString();
    QByteArray utf8 = text.toUtf8();
    SecretBytes out = SecretBytes::copying(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    if (!utf8.isEmpty()) secureZero(utf8.data(), static_cast<std::size_t>(utf8.size()));
    // The line field hands out its own buffer, shared (writing to it would
    // only make and wipe one more copy); the note editor builds a fresh
    // string, which is ours alone and is wiped.
    if (text.isDetached()) wipeString(text);
    return out;
}

bool QtSheetField::isEmpty() const {
    if (line_) return line_->text().isEmpty();
    if (text_) return text_->document()->isEmpty();
    return true;
}

void QtSheetField::setText(const SecretBytes& value) {
    QString text = value.withBytes([](std::span<const std::uint8_t> b) {
        return QString::fromUtf8(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
    });
    if (line_) line_->setText(text);
    if (text_) {
        text_->setPlainText(text);
        text_->document()->clearUndoRedoStacks();
    }
    wipeString(text);
}

void QtSheetField::clear() {
    if (line_) {
        // The field's own buffer is the only holder once the widget lets go of
        // it: take it, empty the field (which also drops the undo history),
        // then overwrite it.
        QString text = line_->text();
        line_->setText(QString());
        wipeString(text);
    }
    if (text_) {
        text_->setPlainText(QString());
        text_->document()->clearUndoRedoStacks();
    }
}

}  // namespace morvane
