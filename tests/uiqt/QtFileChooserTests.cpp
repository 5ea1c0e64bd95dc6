// The live save and open dialogs on a real X server: requests from many
// requesters share one open dialog, which closes when they have gone; each
// dialog speaks the app's language, with the toolkit's translation and
// without it, and a save asks our own question before it replaces a file.

#include "PouchUI/Qt/Host/QtFileChooser.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "PouchUI/Qt/QtMainExecutor.h"
#include "tests/ui/FakeLog.h"
#include "tests/ui/FakePouchService.h"
#include "tests/ui/TempFolder.h"
#include "tests/uiqt/DesktopHost.h"
#include "tests/uiqt/QtTestSupport.h"

namespace morvane {
namespace {

using testing::spinFor;
using testing::spinUntil;

std::size_t openFileDialogs() {
    std::size_t n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        n += dialog != nullptr && dialog->isVisible();
    }
    return n;
}

TEST(QtFileChooser, TwentyRequestersShareOneOpenDialogThatClosesWhenTheyLeave) {
    QtMainExecutor executor;
    testing::FakeLog log;
    testing::FakePouchService service(log);
    HostOperations host(service, std::make_shared<QtFileChooser>(), executor);
    std::vector<std::shared_ptr<Cancellation>> requesters;
    for (int i = 0; i < 20; ++i) {
        requesters.push_back(Cancellation::make(executor));
        host.addFile(requesters.back());
    }
    ASSERT_TRUE(spinUntil([] { return openFileDialogs() > 0; }));
    spinUntil([] { return openFileDialogs() > 1; }, std::chrono::milliseconds(300));
    EXPECT_EQ(openFileDialogs(), 1u);

    for (int i = 0; i < 19; ++i) requesters[i]->cancel();
    spinUntil([] { return openFileDialogs() == 0; }, std::chrono::milliseconds(300));
    EXPECT_EQ(openFileDialogs(), 1u) << "closed while a requester still waited";
    requesters[19]->cancel();
    EXPECT_TRUE(spinUntil([] { return openFileDialogs() == 0; })) << "the dialog outlived its requesters";
    // Closed dialogs are gone, not hidden.
    EXPECT_TRUE(spinUntil([] {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<QFileDialog*>(w)) return false;
        }
        return true;
    }));
}

bool hasHangul(const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0xAC00 && c.unicode() <= 0xD7A3; });
}

template <class W>
W* visibleChild(QWidget* parent, const char* name) {
    W* w = parent->findChild<W*>(QString::fromLatin1(name));
    return w && w->isVisible() ? w : nullptr;
}

QPushButton* dialogButton(QWidget* dialog, QDialogButtonBox::ButtonRole role) {
    for (auto* box : dialog->findChildren<QDialogButtonBox*>())
        for (QAbstractButton* b : box->buttons())
            if (box->buttonRole(b) == role) return qobject_cast<QPushButton*>(b);
    return nullptr;
}

// What a person reads on the save dialog: the title, the three labels, the
// two buttons, the file type, the tool buttons' tips.
struct DialogWords {
    QString title, lookIn, fileName, fileType, accept, reject, typeEntry;
    QStringList tips;
};

DialogWords wordsOn(QFileDialog* dialog) {
    DialogWords words;
    words.title = dialog->windowTitle();
    if (auto* l = visibleChild<QLabel>(dialog, "lookInLabel")) words.lookIn = l->text();
    if (auto* l = visibleChild<QLabel>(dialog, "fileNameLabel")) words.fileName = l->text();
    if (auto* l = visibleChild<QLabel>(dialog, "fileTypeLabel")) words.fileType = l->text();
    if (auto* b = dialogButton(dialog, QDialogButtonBox::AcceptRole)) words.accept = b->text();
    if (auto* b = dialogButton(dialog, QDialogButtonBox::RejectRole)) words.reject = b->text();
    if (auto* c = visibleChild<QComboBox>(dialog, "fileTypeCombo")) words.typeEntry = c->currentText();
    for (QToolButton* t : dialog->findChildren<QToolButton*>())
        if (t->isVisible() && !t->toolTip().isEmpty()) words.tips << t->toolTip();
    return words;
}

// Steps run one after the other on the event loop while a modal dialog
// runs its own; each step answers true when it is done. Bounded: a step
// that never ends fails the test and closes every dialog, so the modal
// loops return.
class Driver {
public:
    using Step = std::function<bool()>;
    explicit Driver(std::vector<Step> steps) : steps_(std::move(steps)) {
        timer_.setInterval(25);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        started_.start();
        timer_.start();
    }
    bool finished() const { return next_ == steps_.size(); }
    bool timedOut() const { return timedOut_; }

private:
    void tick() {
        // A step that runs the event loop itself is not entered again.
        if (busy_) return;
        busy_ = true;
        step();
        busy_ = false;
    }
    void step() {
        if (finished()) {
            timer_.stop();
            return;
        }
        if (started_.elapsed() > 30000) {
            timedOut_ = true;
            timer_.stop();
            while (QWidget* modal = QApplication::activeModalWidget()) {
                if (auto* d = qobject_cast<QDialog*>(modal)) d->reject();
                else modal->close();
                QCoreApplication::processEvents();
            }
            return;
        }
        if (steps_[next_]()) ++next_;
    }

    std::vector<Step> steps_;
    std::size_t next_ = 0;
    QTimer timer_;
    QElapsedTimer started_;
    bool timedOut_ = false;
    bool busy_ = false;
};

QFileDialog* shownFileDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
    return nullptr;
}

// Clicked from the event loop, after the step that asks returns: a click
// that opens a modal question runs that question's loop until it ends.
void clickLater(QAbstractButton* button) {
    QTimer::singleShot(0, button, [button] { button->click(); });
}

QMessageBox* shownQuestion() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMessageBox*>(w); m && m->isVisible()) return m;
    return nullptr;
}

QPushButton* buttonNamed(QMessageBox* box, const QString& text) {
    for (QAbstractButton* b : box->buttons())
        if (b->text() == text) return qobject_cast<QPushButton*>(b);
    return nullptr;
}

// The save dialog as a person meets it, in each language, with the
// toolkit's translation installed and without it: the words we set are the
// app's language's either way; with the translation, the toolkit's own
// tips are too. A name already in the folder is replaced only after our
// question, whose Cancel keeps the dialog open. Pictures of each dialog and
// question go to the test's pictures folder.
TEST(QtFileChooser, TheSaveDialogAndItsReplaceQuestionSpeakTheAppsLanguage) {
    const QString installed = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const bool haveKorean = QFile::exists(installed + "/qtbase_ko.qm");
    testing::TempFolder none("morvane-no-translations");
    struct Case {
        Language language;
        bool translation;
    };
    for (const Case c : {Case{Language::en, true}, Case{Language::ko, true}, Case{Language::ko, false}}) {
        const bool ko = c.language == Language::ko;
        const std::string picture = std::string("save-dialog-") + (ko ? "ko" : "en") + (c.translation ? "" : "-untranslated");
        SCOPED_TRACE(picture);
        if (ko && c.translation && !haveKorean) {
            ADD_FAILURE() << "the toolkit's Korean translation is not installed (scripts/setup.sh installs it)";
            continue;
        }
        testing::TempFolder folder;
        std::ofstream(folder.path / "token.txt") << "old";
        const QString folderPath = QString::fromStdString(folder.path.string());
        QtFileChooser chooser(c.translation ? installed : QString::fromStdString(none.path.string()));
        DialogWords seen;
        QString questionTitle, questionBody;
        QStringList questionButtons;
        bool stayedOpenAfterCancel = false;
        const QString replaceText = ko ? "바꾸기" : "Replace";
        const QString cancelText = ko ? "취소" : "Cancel";
        Driver driver({
            [&] {
                QFileDialog* d = shownFileDialog();
                if (!d) return false;
                d->setDirectory(folderPath);
                d->selectFile("token.txt");
                return true;
            },
            [&] {
                spinFor(std::chrono::milliseconds(300));  // drawn and placed by the window manager
                QFileDialog* d = shownFileDialog();
                seen = wordsOn(d);
                testing::screenshot(QString::fromStdString(picture));
                clickLater(dialogButton(d, QDialogButtonBox::AcceptRole));
                return true;
            },
            [&] {
                QMessageBox* box = shownQuestion();
                if (!box) return false;
                spinFor(std::chrono::milliseconds(300));
                questionTitle = box->windowTitle();
                questionBody = box->text();
                for (QAbstractButton* b : box->buttons()) questionButtons << b->text();
                testing::screenshot(QString::fromStdString(picture + "-replace"));
                if (QPushButton* cancel = buttonNamed(box, cancelText)) clickLater(cancel);
                else box->reject();
                return true;
            },
            [&] {
                if (shownQuestion()) return false;
                spinFor(std::chrono::milliseconds(100));
                QFileDialog* d = shownFileDialog();
                stayedOpenAfterCancel = d != nullptr;
                if (d) clickLater(dialogButton(d, QDialogButtonBox::AcceptRole));
                return true;
            },
            [&] {
                QMessageBox* box = shownQuestion();
                if (!box) return false;
                if (QPushButton* replace = buttonNamed(box, replaceText)) clickLater(replace);
                else box->reject();
                return true;
            },
        });
        const auto chosen = chooser.chooseSave("token.txt", c.language);
        ASSERT_FALSE(driver.timedOut());
        EXPECT_TRUE(driver.finished());

        const DialogWords want = ko ? DialogWords{"사본 저장", "찾는 위치:", "파일 이름:", "파일 형식:", "저장", "취소", "모든 파일 (*)", {}}
                                    : DialogWords{"Save a Copy", "Look in:", "File name:", "Files of type:", "Save", "Cancel", "All files (*)", {}};
        EXPECT_EQ(seen.title, want.title);
        EXPECT_EQ(seen.lookIn, want.lookIn);
        EXPECT_EQ(seen.fileName, want.fileName);
        EXPECT_EQ(seen.fileType, want.fileType);
        EXPECT_EQ(seen.accept, want.accept);
        EXPECT_EQ(seen.reject, want.reject);
        EXPECT_EQ(seen.typeEntry, want.typeEntry);
        EXPECT_FALSE(seen.tips.isEmpty());
        for (const QString& tip : seen.tips) {
            if (!ko) {
                EXPECT_FALSE(hasHangul(tip)) << tip.toStdString();
            } else if (c.translation) {
                EXPECT_TRUE(hasHangul(tip)) << "the toolkit's tip in English: " << tip.toStdString();
            }
        }
        EXPECT_EQ(questionTitle, ko ? "“token.txt” 파일을 바꿀까요?" : "Replace “token.txt”?");
        EXPECT_TRUE(questionBody.contains("“token.txt”")) << questionBody.toStdString();
        EXPECT_EQ(hasHangul(questionBody), ko) << questionBody.toStdString();
        EXPECT_EQ(questionButtons.size(), 2);
        EXPECT_TRUE(questionButtons.contains(replaceText));
        EXPECT_TRUE(questionButtons.contains(cancelText));
        EXPECT_TRUE(stayedOpenAfterCancel) << "Cancel on the question closed the dialog";
        ASSERT_TRUE(chosen);
        EXPECT_EQ(*chosen, folder.path / "token.txt");
        // The toolkit's catalogue went with the dialog.
        EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Back"), "Back");
    }
}

// The open dialog names what it is for, in the app's language.
TEST(QtFileChooser, TheOpenDialogSpeaksTheAppsLanguage) {
    for (const Language language : {Language::en, Language::ko}) {
        const bool ko = language == Language::ko;
        QtFileChooser chooser;
        bool answered = false;
        chooser.chooseOpen(language, [&](std::optional<std::filesystem::path> file) {
            answered = true;
            EXPECT_FALSE(file);
        });
        ASSERT_TRUE(spinUntil([] { return shownFileDialog() != nullptr; }));
        QFileDialog* d = shownFileDialog();
        const DialogWords seen = wordsOn(d);
        EXPECT_EQ(seen.title, ko ? "넣을 파일 선택" : "Choose a File to Tuck In");
        EXPECT_EQ(seen.accept, ko ? "열기" : "Open");
        EXPECT_EQ(seen.reject, ko ? "취소" : "Cancel");
        EXPECT_EQ(seen.fileName, ko ? "파일 이름:" : "File name:");
        chooser.closeOpen();
        EXPECT_TRUE(spinUntil([&] { return answered; }));
        EXPECT_EQ(QCoreApplication::translate("QFileDialog", "Back"), "Back");
    }
}

}  // namespace
}  // namespace morvane
