#include "PouchUI/Qt/QtPasswordPrompter.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "model/Async/Task.h"

namespace morvane {

namespace {

// Takes the field's text into SecretBytes and leaves no copy we can reach:
// the field is emptied first, so the text we hold is the only reference to
// its buffer and wiping it in place wipes the field's own characters.
SecretBytes takePassword(QLineEdit* field) {
    QString text = field->text();
    field->clear();
    QByteArray utf8 = text.toUtf8();
    SecretBytes out = SecretBytes::copying(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    if (!utf8.isEmpty()) secureZero(utf8.data(), static_cast<std::size_t>(utf8.size()));
    if (!text.isEmpty()) secureZero(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    return out;
}

QDialog* makeDialog(const std::string& reason) {
    auto* dialog = new QDialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint);
    dialog->setObjectName(QtPasswordPrompter::dialogName);
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setWindowTitle(QStringLiteral("Morvane"));
    auto* layout = new QVBoxLayout(dialog);
    auto* label = new QLabel(QString::fromUtf8(reason.data(), static_cast<qsizetype>(reason.size())), dialog);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
    auto* field = new QLineEdit(dialog);
    field->setObjectName(QtPasswordPrompter::fieldName);
    field->setEchoMode(QLineEdit::Password);
    field->setAttribute(Qt::WA_InputMethodEnabled, false);
    field->setContextMenuPolicy(Qt::NoContextMenu);
    field->setAccessibleName(QStringLiteral("Password"));
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    field->setFocus();
    return dialog;
}

}  // namespace

QtPasswordPrompter::QtPasswordPrompter(Executor& main) : main_(main) {}

QtPasswordPrompter::~QtPasswordPrompter() {
    for (auto& dialog : open_) {
        if (!dialog) continue;
        dialog->reject();
        delete dialog.data();
    }
}

bool QtPasswordPrompter::interactive() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

struct QtPasswordPrompter::Shown {
    std::vector<CompletionSource<PasswordAnswer>> sharers;
};

Task<PasswordAnswer> QtPasswordPrompter::askPassword(std::string reason) {
    if (!interactive()) co_return PasswordAnswer::notInteractive();

    // One dialog at a time: join the open one while it has room, else wait
    // for it to close.
    while (shown_ && shown_->sharers.size() >= maxSharing) {
        CompletionSource<void> turn(main_);
        waiting_.push_back(turn);
        co_await turn;
    }
    CompletionSource<PasswordAnswer> answer(main_);
    if (shown_) {
        shown_->sharers.push_back(answer);
        co_return co_await answer;
    }

    auto shown = std::make_shared<Shown>();
    shown->sharers.push_back(answer);
    shown_ = shown;
    QDialog* dialog = makeDialog(reason);
    open_.erase(std::remove_if(open_.begin(), open_.end(), [](const QPointer<QDialog>& d) { return d.isNull(); }),
                open_.end());
    open_.emplace_back(dialog);
    QObject::connect(dialog, &QDialog::finished, dialog, [this, dialog, shown](int result) {
        auto* field = dialog->findChild<QLineEdit*>(QtPasswordPrompter::fieldName);
        SecretBytes password = field ? takePassword(field) : SecretBytes();
        if (shown_ == shown) shown_.reset();
        for (const auto& sharer : shown->sharers) {
            // Each its own copy: one caller's wipe must not empty another's.
            sharer.setValue(result == QDialog::Accepted ? PasswordAnswer::entered(password.copy())
                                                        : PasswordAnswer::cancelled());
        }
        password.wipe();
        shown->sharers.clear();
        // Those waiting try again: the first opens the next dialog.
        std::deque<CompletionSource<void>> waiting;
        waiting.swap(waiting_);
        for (const auto& turn : waiting) turn.setValue();
        dialog->deleteLater();
    });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    co_return co_await answer;
}

}  // namespace morvane
