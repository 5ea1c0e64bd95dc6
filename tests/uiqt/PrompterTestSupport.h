#pragma once
// What the password prompter's tests share: finding its dialog on screen
// and what it shows.

#include <QApplication>
#include <QDialog>
#include <QString>
#include <QWidget>

#include <string>

#include "PouchUI/Qt/Sheets/QtPasswordPrompter.h"

namespace morvane::testing {

// The prompter's dialog while it is shown; null otherwise.
inline QDialog* openDialog() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (dialog && dialog->objectName() == QtPasswordPrompter::dialogName && dialog->isVisible()) return dialog;
    }
    return nullptr;
}

// Whether the dialog shows a visible part named `text` for screen readers.
inline bool shows(QDialog* dialog, const std::string& text) {
    const QString wanted = QString::fromStdString(text);
    for (QWidget* w : dialog->findChildren<QWidget*>())
        if (w->accessibleName() == wanted && w->isVisible()) return true;
    return false;
}

}  // namespace morvane::testing
