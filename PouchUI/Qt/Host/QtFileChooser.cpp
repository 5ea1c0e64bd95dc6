// QFileDialog for saving a copy (modal) and adding a file (not modal).

#include "PouchUI/Qt/Host/QtFileChooser.h"

#include <QFileDialog>
#include <QPointer>

#include "PouchUI/Core/Host/UserFolders.h"
#include "PouchUI/Core/Words/Words.h"

namespace morvane {

std::optional<std::filesystem::path> QtFileChooser::chooseSave(const std::string& suggestedName, Language language) {
    QFileDialog dialog;
    dialog.setWindowTitle(QString::fromStdString(Words(language).t(WordKey::saveCopyTitle)));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // It starts in the person's documents folder, else at home; never in
    // the folder the agent happens to run in.
    if (const auto start = UserFolders::documents()) dialog.setDirectory(QString::fromStdString(start->string()));
    dialog.selectFile(QString::fromStdString(suggestedName));
    // The writer refuses links itself; the dialog must not overwrite
    // silently either way, so it asks as usual.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty() || files.front().isEmpty()) return std::nullopt;
    return std::filesystem::path(files.front().toStdString());
}

void QtFileChooser::chooseOpen(Language, std::function<void(std::optional<std::filesystem::path>)> done) {
    auto* dialog = new QFileDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setOption(QFileDialog::DontResolveSymlinks, true);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
        std::optional<std::filesystem::path> chosen;
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty() && !files.front().isEmpty())
            chosen = std::filesystem::path(files.front().toStdString());
        if (done) done(chosen);
    });
    open_ = dialog;
    dialog->open();
}

void QtFileChooser::raiseOpen() {
    if (!open_) return;
    open_->raise();
    open_->activateWindow();
}

void QtFileChooser::closeOpen() {
    if (open_) open_->reject();
}

}  // namespace morvane
