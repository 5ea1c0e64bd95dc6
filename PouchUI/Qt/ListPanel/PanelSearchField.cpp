// The panel's search field; see PanelSearchField.h.

#include "PouchUI/Qt/ListPanel/PanelSearchField.h"

#include <QEvent>
#include <QPalette>

#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane {

PanelSearchField::PanelSearchField(QWidget* parent) : QLineEdit(parent) {
    setFrame(false);
    setAttribute(Qt::WA_MacShowFocusRect, false);
    setFont(themeFont(FontSpec{13}));
    setContextMenuPolicy(Qt::NoContextMenu);
    setAutoFillBackground(false);
    setStyleSheet("QLineEdit { background: transparent; border: none; padding: 0; }");
    // Qt sends textEdited for the user's edits only, so setTextQuietly cannot loop back through
    // onChange. The callback is looked up at each edit, so it may be set later or left empty.
    connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (onChange) onChange(text.toStdString());
    });
    applyColours();
}

void PanelSearchField::setTextQuietly(const std::string& text) {
    const QString value = QString::fromStdString(text);
    // Setting equal text would still move the caret to the end and drop the selection, so it is
    // skipped.
    if (value != this->text()) setText(value);  // setText never sends textEdited
}

void PanelSearchField::setPlaceholderUtf8(const std::string& text) { setPlaceholderText(QString::fromStdString(text)); }

FieldSelection PanelSearchField::selectionRange() const {
    // Without a selection selectionStart() is -1, which would turn into a huge unsigned offset;
    // the caret with length 0 stands in for it.
    if (hasSelectedText())
        return FieldSelection{static_cast<std::size_t>(selectionStart()), static_cast<std::size_t>(selectionLength())};
    return FieldSelection{static_cast<std::size_t>(cursorPosition()), 0};
}

void PanelSearchField::changeEvent(QEvent* event) {
    // A new parent can bring another theme, so the palette is looked up again once the field is
    // embedded.
    if (event->type() == QEvent::ParentChange) applyColours();
    QLineEdit::changeEvent(event);
}

void PanelSearchField::applyColours() {
    const Palette p = ThemeScope::of(this).palette;
    QPalette pal = palette();
    pal.setColor(QPalette::Text, toQColor(p.ink));
    pal.setColor(QPalette::PlaceholderText, toQColor(p.muted));
    pal.setColor(QPalette::Highlight, toQColor(p.accent));
    setPalette(pal);
}

}  // namespace morvane
