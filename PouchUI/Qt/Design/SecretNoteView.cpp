// The selection is taken as UTF-8 straight into SecretBytes; the toolkit's
// temporary copies are overwritten before they are released.

#include "PouchUI/Qt/Design/SecretNoteView.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QTextCursor>

#include <string_view>
#include <utility>

#include "PouchCore/Ports/Pasteboard.h"
#include "model/SecretBytes.h"

namespace morvane {
namespace {

// The selection with paragraph breaks as newlines.
SecretBytes selectedSecret(const QTextCursor& cursor) {
    QString text = cursor.selectedText();
    // selectedText() marks paragraph ends with U+2029 and line breaks within a paragraph with
    // U+2028; both become a plain newline.
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    QByteArray utf8 = text.toUtf8();
    SecretBytes secret = SecretBytes::copying(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    // Wiping comes after the bytes are copied into the result. Both buffers are implicitly shared
    // types: if another variable held the same data, fill() would detach and zero a new copy, so
    // keep no second reference here.
    utf8.fill('\0');
    text.fill(QChar(u'\0'));
    return secret;
}

}  // namespace

SecretNoteView::SecretNoteView(QWidget* parent) : QuietTextView(parent), pasteboard_(Pasteboard::general()) {}

void SecretNoteView::setPasteboard(std::shared_ptr<Pasteboard> pasteboard) { pasteboard_ = std::move(pasteboard); }

void SecretNoteView::copy() {
    const QTextCursor cursor = textCursor();
    // Leaves before prepareForNewContents(), so the clipboard is not touched when there is nothing
    // to put on it.
    if (!cursor.hasSelection() || !pasteboard_) return;
    PasteboardItem item;
    item.representations.emplace_back(Pasteboard::stringType, selectedSecret(cursor));
    item.representations.emplace_back(Pasteboard::concealedType, SecretBytes());
    item.representations.emplace_back(Pasteboard::transientType, SecretBytes());
    item.representations.emplace_back(Pasteboard::passwordManagerHintType, SecretBytes(std::string_view("secret")));
    pasteboard_->prepareForNewContents(true);
    pasteboard_->writeItem(item);
    // The item still holds the selected text after the write, so it is wiped here, once
    // writeItem() has returned.
    for (auto& [type, data] : item.representations) data.wipe();
}

void SecretNoteView::cut() {
    if (isReadOnly() || !textCursor().hasSelection()) return;
    // The copy comes first because the insertion below removes the selected text.
    copy();
    QTextCursor cursor = textCursor();
    cursor.insertText(QString());
    setTextCursor(cursor);
}

void SecretNoteView::keyPressEvent(QKeyEvent* event) {
    // The base view's copy() and cut() are not virtual, so its own key handling would bypass ours
    // and write the text without the markers. matches() covers all the platform's bindings for the
    // command.
    if (event->matches(QKeySequence::Copy)) {
        copy();
        event->accept();
        return;
    }
    if (event->matches(QKeySequence::Cut)) {
        cut();
        event->accept();
        return;
    }
    QuietTextView::keyPressEvent(event);
}

void SecretNoteView::contextMenuEvent(QContextMenuEvent* event) {
    // The standard menu, with Copy and Cut routed through ours.
    QMenu* menu = createStandardContextMenu(event->pos());
    for (QAction* action : menu->actions()) {
        const QString name = action->objectName();
        if (name == QLatin1String("edit-copy") || name == QLatin1String("edit-cut")) {
            // Drops the toolkit's own connection before ours is made; otherwise both would run and
            // the plain copy would reach the clipboard too.
            action->disconnect();
            const bool isCopy = name == QLatin1String("edit-copy");
            connect(action, &QAction::triggered, this, [this, isCopy] { isCopy ? copy() : cut(); });
        }
    }
    // popup() returns while the menu is still open, so the menu deletes itself on closing instead
    // of being deleted here.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

}  // namespace morvane
