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
    struct Sharer {
        std::uint64_t id;
        CompletionSource<PasswordAnswer> answer;
        std::shared_ptr<Cancellation> gone;
        bool left() const { return gone && gone->cancelled(); }
    };
    QPointer<QDialog> dialog;
    std::vector<Sharer> sharers;
    std::uint64_t nextId = 1;

    // Adds a request; its cancellation, if any, takes it out again while
    // the returned watch is kept.
    static Cancellation::Watch join(const std::shared_ptr<Shown>& self, CompletionSource<PasswordAnswer> answer,
                                    const std::shared_ptr<Cancellation>& gone) {
        const std::uint64_t id = self->nextId++;
        self->sharers.push_back(Sharer{id, std::move(answer), gone});
        if (!gone) return {};
        return gone->watch([weak = std::weak_ptr<Shown>(self), id] {
            if (const auto shown = weak.lock()) shown->leave(id);
        });
    }

    // A requester went away: it is answered "cancelled"; the dialog closes
    // once nobody waits for it.
    void leave(std::uint64_t id) {
        const auto it = std::find_if(sharers.begin(), sharers.end(), [id](const Sharer& s) { return s.id == id; });
        if (it == sharers.end()) return;
        const auto answer = it->answer;
        sharers.erase(it);
        answer.setValue(PasswordAnswer::cancelled());
        if (sharers.empty() && dialog) dialog->reject();
    }
};

Task<PasswordAnswer> QtPasswordPrompter::askPassword(std::string reason) {
    if (!interactive()) co_return PasswordAnswer::notInteractive();
    const std::shared_ptr<Cancellation> gone = co_await currentCancellation();
    const auto left = [&gone] { return gone && gone->cancelled(); };
    if (left()) co_return PasswordAnswer::cancelled();

    // One dialog at a time: join the open one while it has room, else wait
    // for it to close (or for the requester to go).
    while (shown_ && shown_->sharers.size() >= maxSharing) {
        CompletionSource<void> turn(main_);
        waiting_.push_back(turn);
        Cancellation::Watch watch;
        if (gone) watch = gone->watch([turn] { turn.setValue(); });
        co_await turn;
        if (left()) co_return PasswordAnswer::cancelled();
    }
    CompletionSource<PasswordAnswer> answer(main_);
    if (shown_) {
        const auto watch = Shown::join(shown_, answer, gone);
        co_return co_await answer;
    }

    auto shown = std::make_shared<Shown>();
    shown_ = shown;
    QDialog* dialog = makeDialog(reason);
    shown->dialog = dialog;
    open_.erase(std::remove_if(open_.begin(), open_.end(), [](const QPointer<QDialog>& d) { return d.isNull(); }),
                open_.end());
    open_.emplace_back(dialog);
    QObject::connect(dialog, &QDialog::finished, dialog, [this, dialog, shown](int result) {
        auto* field = dialog->findChild<QLineEdit*>(QtPasswordPrompter::fieldName);
        SecretBytes password = field ? takePassword(field) : SecretBytes();
        if (shown_ == shown) shown_.reset();
        for (const auto& sharer : shown->sharers) {
            // Each its own copy: one caller's wipe must not empty another's.
            // A requester gone meanwhile gets nothing of it.
            sharer.answer.setValue(result == QDialog::Accepted && !sharer.left()
                                       ? PasswordAnswer::entered(password.copy())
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
    const auto watch = Shown::join(shown, answer, gone);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    co_return co_await answer;
}

}  // namespace morvane
