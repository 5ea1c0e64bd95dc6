// QFileDialog for saving a copy (modal) and adding a file (not modal), in
// the app's language.

#include "PouchUI/Qt/Host/QtFileChooser.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

#include "PouchUI/Core/Host/FileDialogTexts.h"
#include "PouchUI/Core/Host/UserFolders.h"

namespace morvane {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// The dialog's own widgets (not the desktop's), so every text on it is one
// we set or the toolkit's translation gives.
void speak(QFileDialog& dialog, FileDialogTexts::Purpose purpose, Language language) {
    const FileDialogTexts texts = FileDialogTexts::of(purpose, language);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setWindowTitle(q(texts.title));
    dialog.setLabelText(QFileDialog::LookIn, q(texts.lookIn));
    dialog.setLabelText(QFileDialog::FileName, q(texts.fileName));
    dialog.setLabelText(QFileDialog::FileType, q(texts.fileType));
    dialog.setLabelText(QFileDialog::Accept, q(texts.accept));
    dialog.setLabelText(QFileDialog::Reject, q(texts.reject));
    dialog.setNameFilter(q(texts.allFiles));
}

// Asks our own question before a save replaces what is at the chosen path.
class SaveDialog final : public QFileDialog {
public:
    explicit SaveDialog(Language language) : language_(language) {
        setAcceptMode(QFileDialog::AcceptSave);
        setFileMode(QFileDialog::AnyFile);
        setOption(QFileDialog::DontConfirmOverwrite, true);
        speak(*this, FileDialogTexts::Purpose::saveCopy, language);
    }

    void accept() override {
        const QStringList files = selectedFiles();
        if (!files.isEmpty() && !files.front().isEmpty()) {
            if (const auto question = replaceQuestion(std::filesystem::path(files.front().toStdString()), language_)) {
                QMessageBox box(QMessageBox::Warning, q(question->title), q(question->body), QMessageBox::NoButton,
                                this);
                QPushButton* replace = box.addButton(q(question->replace), QMessageBox::AcceptRole);
                QPushButton* cancel = box.addButton(q(question->cancel), QMessageBox::RejectRole);
                box.setDefaultButton(cancel);
                box.setEscapeButton(cancel);
                box.exec();
                if (box.clickedButton() != replace) return;
            }
        }
        QFileDialog::accept();
    }

private:
    Language language_;
};

}  // namespace

class QtFileChooser::ToolkitWords {
public:
    explicit ToolkitWords(QString folder) : folder_(std::move(folder)) {}
    ~ToolkitWords() {
        if (translator_) QCoreApplication::removeTranslator(translator_.get());
    }
    ToolkitWords(const ToolkitWords&) = delete;
    ToolkitWords& operator=(const ToolkitWords&) = delete;

    void hold(Language language) {
        ++holders_;
        if (language_ == language) return;
        unload();
        language_ = language;
        if (language == Language::en) return;  // the toolkit's own words are English
        auto translator = std::make_unique<QTranslator>();
        // The catalogue of the toolkit's widgets for the language; none
        // installed leaves the toolkit's English beside the words we set.
        if (!translator->load(QLocale(QLocale::Korean), QStringLiteral("qtbase"), QStringLiteral("_"), folder_))
            return;
        QCoreApplication::installTranslator(translator.get());
        translator_ = std::move(translator);
    }

    void release() {
        if (holders_ > 0) --holders_;
        if (holders_ > 0) return;
        // Every other window of the agent speaks through the words table;
        // the toolkit's catalogue is not left behind for them.
        unload();
        language_.reset();
    }

private:
    void unload() {
        if (translator_) QCoreApplication::removeTranslator(translator_.get());
        translator_.reset();
    }

    QString folder_;
    std::unique_ptr<QTranslator> translator_;
    std::optional<Language> language_;
    int holders_ = 0;
};

QtFileChooser::QtFileChooser() : QtFileChooser(QLibraryInfo::path(QLibraryInfo::TranslationsPath)) {}

QtFileChooser::QtFileChooser(QString translations)
    : words_(std::make_shared<ToolkitWords>(std::move(translations))) {}

QtFileChooser::~QtFileChooser() = default;

std::optional<std::filesystem::path> QtFileChooser::chooseSave(const std::string& suggestedName, Language language) {
    words_->hold(language);
    std::optional<std::filesystem::path> chosen;
    {
        SaveDialog dialog(language);
        // It starts in the person's documents folder, else at home; never in
        // the folder the agent happens to run in.
        if (const auto start = UserFolders::documents()) dialog.setDirectory(q(start->string()));
        dialog.selectFile(q(suggestedName));
        // The writer refuses links itself; the dialog asks before it
        // replaces anything either way.
        if (dialog.exec() == QDialog::Accepted) {
            const QStringList files = dialog.selectedFiles();
            if (!files.isEmpty() && !files.front().isEmpty()) chosen = std::filesystem::path(files.front().toStdString());
        }
    }
    words_->release();
    return chosen;
}

void QtFileChooser::chooseOpen(Language language, std::function<void(std::optional<std::filesystem::path>)> done) {
    words_->hold(language);
    auto* dialog = new QFileDialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setOption(QFileDialog::DontResolveSymlinks, true);
    speak(*dialog, FileDialogTexts::Purpose::addFile, language);
    QObject::connect(dialog, &QDialog::finished, dialog, [words = words_, dialog, done = std::move(done)](int result) {
        std::optional<std::filesystem::path> chosen;
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty() && !files.front().isEmpty())
            chosen = std::filesystem::path(files.front().toStdString());
        words->release();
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
