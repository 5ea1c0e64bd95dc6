#include "PouchUI/Qt/Card/CardFields.h"

#include <QClipboard>
#include <QDropEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMimeData>
#include <QMouseEvent>
#include <QTextBoundaryFinder>

#include <algorithm>

#include "PouchUI/Core/Card/CardFieldRules.h"
#include "PouchUI/Core/Card/FieldColors.h"
#include "PouchUI/Qt/Design/FieldTheme.h"
#include "PouchUI/Qt/Design/SecretFieldGuard.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane {
namespace {

QColor resolved(const NativeColor& color, ColorScheme scheme) { return toQColor(color.resolve(scheme)); }

ColorScheme schemeOf(const QWidget* widget) {
    return ThemeScope::of(widget).palette.isDark ? ColorScheme::dark : ColorScheme::light;
}

// Gives the field the ink and placeholder colours of the scheme it sits in
// and a transparent ground; changes the palette only when they differ.
void applyFieldColors(QLineEdit& field) {
    const ColorScheme scheme = schemeOf(&field);
    QPalette pal = field.palette();
    const QColor ink = fieldInk(scheme), muted = fieldMuted(scheme);
    if (pal.color(QPalette::Text) == ink && pal.color(QPalette::PlaceholderText) == muted &&
        pal.color(QPalette::Base) == Qt::transparent)
        return;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Text, ink);
        pal.setColor(group, QPalette::PlaceholderText, muted);
        pal.setColor(group, QPalette::Base, Qt::transparent);
        pal.setColor(group, QPalette::Window, Qt::transparent);
    }
    field.setPalette(pal);
}

// The set-up every field shares: no frame, no ground, no focus ring, one
// line that scrolls, the field ink.
void frameless(QLineEdit& field, const FontSpec& font) {
    field.setFrame(false);
    field.setAutoFillBackground(false);
    field.setAttribute(Qt::WA_MacShowFocusRect, false);
    field.setFont(themeFont(font));
    field.setContextMenuPolicy(Qt::NoContextMenu);
    applyFieldColors(field);
    themeField(field);
}

// Moves the text into a secret buffer and blanks the string's own storage.
SecretBytes takeSecret(QString& text) {
    QByteArray utf8 = text.toUtf8();
    SecretBytes out(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(utf8.constData()),
                                                  static_cast<std::size_t>(utf8.size())));
    secureZero(utf8.data(), static_cast<std::size_t>(utf8.size()));
    text.fill(QChar(u'\0'));
    text.clear();
    return out;
}

// The size of the text in UTF-8, read without converting it (a lone
// surrogate counts two, no more than it takes converted).
std::size_t utf8Size(const QString& text) {
    std::size_t n = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        n += u < 0x80 ? 1 : (u < 0x800 || QChar::isSurrogate(u)) ? 2 : 3;
    }
    return n;
}

// What one edit put between the common start and common end of the texts
// before and after it.
QString insertedBetween(const QString& before, const QString& after) {
    const qsizetype most = std::min(before.size(), after.size());
    qsizetype prefix = 0;
    while (prefix < most && before[prefix] == after[prefix]) ++prefix;
    if (prefix > 0 && prefix < after.size() && after[prefix].isLowSurrogate()) --prefix;
    qsizetype suffix = 0;
    while (suffix < most - prefix && before[before.size() - 1 - suffix] == after[after.size() - 1 - suffix]) ++suffix;
    if (suffix > 0 && after[after.size() - suffix].isLowSurrogate()) --suffix;
    return after.mid(prefix, after.size() - prefix - suffix);
}

bool isUserInput(QEvent::Type type) {
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Drop:
    case QEvent::ShortcutOverride: return true;
    default: return false;
    }
}

}  // namespace

QColor fieldInk(ColorScheme scheme) { return resolved(FieldColors::fieldInk, scheme); }
QColor fieldMuted(ColorScheme scheme) { return resolved(FieldColors::fieldMuted, scheme); }

void placeholderString(QLineEdit& field, const QString& text, double size) {
    QFont font = field.font();
    font.setPointSizeF(qtPointSize(size));
    field.setFont(font);
    field.setPlaceholderText(text);
    applyFieldColors(field);
}

void quietEditorSetup(QWidget& field) {
    field.setInputMethodHints(field.inputMethodHints() | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                              Qt::ImhNoEditMenu | Qt::ImhNoTextHandles);
}

int characterCount(const QString& text, int most) {
    if (text.isEmpty()) return 0;
    // The finder reads its whole text when it is made. Whether there is a
    // boundary between two characters depends only on what comes before it
    // and on the code point right after it, so every boundary inside a
    // prefix that ends on a whole code point is one of the whole text: a
    // count that stops early reads a long text only as far as it needs.
    for (qsizetype prefix = 64; most < INT_MAX && prefix < text.size(); prefix *= 4) {
        const qsizetype cut = text.at(prefix - 1).isHighSurrogate() ? prefix - 1 : prefix;
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.constData(), cut);
        int inside = 0;
        for (qsizetype at = finder.toNextBoundary(); at > 0 && at < cut; at = finder.toNextBoundary()) ++inside;
        if (inside + 1 >= most) return most;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int n = 0;
    while (n < most && finder.toNextBoundary() > 0) ++n;
    return n;
}

// ---- ValueField ----

ValueField::ValueField(const QString& placeholder, QWidget* parent) : QLineEdit(parent) {
    frameless(*this, FontSpec{22});
    setEchoMode(QLineEdit::Password);
    setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    setDragEnabled(false);
    if (!placeholder.isEmpty()) placeholderString(*this, placeholder, 22);
    connect(this, &QLineEdit::textEdited, this, [this](const QString&) { edited(); });
}

ValueField::~ValueField() {
    before_.fill(QChar(u'\0'));
}

void ValueField::clear() { setContent(QString()); }

void ValueField::setContent(const QString& text) {
    settingContent = true;
    setText(text);
    settingContent = false;
    before_.fill(QChar(u'\0'));
    before_ = text;
}

bool ValueField::event(QEvent* event) {
    if (isUserInput(event->type())) {
        before_.fill(QChar(u'\0'));
        before_ = text();
    }
    return QLineEdit::event(event);
}

void ValueField::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Paste)) {
        event->accept();
        if (onPaste) onPaste();
        return;
    }
    const QString typed = event->text();
    const bool plain = !(event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier));
    if (plain && !typed.isEmpty() && typed.at(0).isPrint() &&
        !accepts(typed)) {
        event->accept();
        refuse(typed);
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void ValueField::inputMethodEvent(QInputMethodEvent* event) {
    const QString commit = event->commitString();
    if (accepts(commit)) {
        QLineEdit::inputMethodEvent(event);
        return;
    }
    // Let the input method's composition end, without the commit.
    QInputMethodEvent without(event->preeditString(), event->attributes());
    QLineEdit::inputMethodEvent(&without);
    event->accept();
    refuse(commit);
}

void ValueField::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton) {
        // A middle click pastes the primary selection; only a single
        // character may go in that way.
        const QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard->supportsSelection()) {
            QString text = clipboard->text(QClipboard::Selection);
            if (!accepts(text)) {
                event->accept();
                refuse(text);
                return;
            }
            text.fill(QChar(u'\0'));
        }
    }
    QLineEdit::mouseReleaseEvent(event);
}

void ValueField::dropEvent(QDropEvent* event) {
    QString text = event->mimeData() ? event->mimeData()->text() : QString();
    if (!accepts(text)) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
        refuse(text);
        return;
    }
    text.fill(QChar(u'\0'));
    QLineEdit::dropEvent(event);
}

void ValueField::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    quietEditorSetup(*this);
}

void ValueField::paintEvent(QPaintEvent* event) {
    applyFieldColors(*this);
    QLineEdit::paintEvent(event);
}

bool ValueField::accepts(const QString& text) const {
    // Two characters are as many as a refusal needs: a long text is not
    // walked to its end.
    return CardFieldRules::valueFieldAccepts(static_cast<std::size_t>(characterCount(text, 2)), settingContent);
}

void ValueField::refuse(QString text) {
    if (utf8Size(text) > CardFieldRules::editorPasteMax) {
        text.fill(QChar(u'\0'));
        text.clear();
        if (onTooMuchText) onTooMuchText();
        return;
    }
    SecretBytes refused = takeSecret(text);
    if (onEditorPaste) onEditorPaste(std::move(refused));
}

void ValueField::edited() {
    if (!settingContent) {
        QString now = text();
        QString inserted = insertedBetween(before_, now);
        const bool accepted = accepts(inserted);
        now.fill(QChar(u'\0'));
        if (!accepted) {
            // An edit of several characters got past the input checks:
            // undo it and hand the text over like any refused insertion.
            const int cursor = std::min(cursorPosition(), static_cast<int>(before_.size()));
            setContent(QString(before_));
            setCursorPosition(cursor);
            refuse(inserted);
            return;
        }
        inserted.fill(QChar(u'\0'));
        before_.fill(QChar(u'\0'));
        before_ = text();
    }
    if (onTyped) onTyped(characterCount(text()));
}

// ---- PlainValueField ----

PlainValueField::PlainValueField(QWidget* parent) : QuietLineEdit(parent) {
    frameless(*this, FontSpec{20, FontWeight::regular, FontDesign::monospaced});
    setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    keepOutOfPrimarySelection(this);
    connect(this, &QLineEdit::textEdited, this, [this](const QString& now) {
        if (onTyped) onTyped(characterCount(now));
    });
}

void PlainValueField::focusInEvent(QFocusEvent* event) {
    QuietLineEdit::focusInEvent(event);
    quietEditorSetup(*this);
}

void PlainValueField::paintEvent(QPaintEvent* event) {
    applyFieldColors(*this);
    QuietLineEdit::paintEvent(event);
}

// ---- NameField ----

NameField::NameField(const QString& placeholder, QWidget* parent) : QLineEdit(parent) {
    frameless(*this, FontSpec{22});
    if (!placeholder.isEmpty()) placeholderString(*this, placeholder, 22);
    connect(this, &QLineEdit::textEdited, this, [this](const QString&) { edited(); });
}

void NameField::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    quietEditorSetup(*this);
    if (selectOnFocus)
        selectAll();
    else
        setCursorPosition(static_cast<int>(text().size()));  // also deselects
}

void NameField::paintEvent(QPaintEvent* event) {
    applyFieldColors(*this);
    QLineEdit::paintEvent(event);
}

void NameField::edited() {
    const std::string now = text().toStdString();
    const std::string limited = CardFieldRules::limitedName(now);
    if (limited.size() != now.size()) {
        const int cursor = cursorPosition();
        setText(QString::fromStdString(limited));
        setCursorPosition(std::min(cursor, static_cast<int>(text().size())));
    }
    if (onChange) onChange(limited);
}

}  // namespace morvane
