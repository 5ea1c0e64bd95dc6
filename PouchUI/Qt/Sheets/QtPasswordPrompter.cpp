#include "PouchUI/Qt/Sheets/QtPasswordPrompter.h"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "PouchUI/Core/Sheets/PresencePrompt.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/Desktop/CompositorWatch.h"
#include "PouchUI/Qt/FloatingPanels/ScreenUnderMouse.h"
#include "PouchUI/Qt/Sheets/SheetFields.h"
#include "PouchUI/Qt/Sheets/SheetViews.h"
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
    wipeString(text);
    return out;
}

// The prompt's window: a frameless dialog that stays on top and holds the
// prompt's sheet on a glass host. Escape (or closing it) rejects it; Enter
// in the field and the Confirm button run `confirm`.
class PresenceDialog final : public QDialog {
public:
    PresenceDialog(std::shared_ptr<PresencePrompt> model, Language language, GlassHost::Environment display,
                   std::function<void()> confirm)
        : QDialog(nullptr, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
          model_(std::move(model)),
          confirm_(std::move(confirm)) {
        setObjectName(QtPasswordPrompter::dialogName);
        setAttribute(Qt::WA_DeleteOnClose, false);
        setAttribute(Qt::WA_TranslucentBackground, true);
        const PresencePromptText text = presencePromptText(*model_, language);
        setWindowTitle(qs(text.title));
        field_ = makeSecureField(qs(text.fieldLabel));
        field_->setObjectName(QtPasswordPrompter::fieldName);
        field_->setAttribute(Qt::WA_InputMethodEnabled, false);
        field_->setAccessibleName(qs(text.fieldLabel));
        connect(field_, &QLineEdit::returnPressed, this, [this] { confirm_(); });
        // Before the glass host rebuilds its content for new display
        // options, the field steps out of the old content to live on in the new.
        connect(&DisplayOptionsNotifier::shared(), &DisplayOptionsNotifier::changed, this,
                [this] { detachForRebuild(field_); });
        host_ = std::make_unique<GlassHost>(
            kSheetRadius,
            [this, language, display](SurfaceMode mode) {
                PresencePromptSheet sheet{model_, field_, 0, [this] { reject(); }, [this] { confirm_(); }};
                QWidget* view = makePresencePromptView(sheet, language);
                // In the appearance the host is built for, read afresh as the
                // host does, as the sheets' content is.
                ThemeEnvironment env =
                    ThemeEnvironment{}.withScheme(display ? display().appearance : ColorScheme::light);
                env.language = language;
                env.surfaceMode = mode;
                ThemeScope::set(view, env);
                if (field_) field_->show();
                return view;
            },
            display);
        ThemeEnvironment env;
        env.language = language;
        ThemeScope::set(host_->container(), env);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(host_->container());
        fit();
        // The view redraws first (it observes from before), then the window
        // fits it; once more when the loop comes round, after whatever the
        // change left for it to lay out.
        token_ = model_->observers().observe([this] {
            fit();
            QTimer::singleShot(0, this, [this] { fit(); });
        });
    }
    ~PresenceDialog() override {
        model_->observers().unobserve(token_);
        if (field_) takePassword(field_).wipe();
        host_.reset();
    }

    QLineEdit* field() const { return field_; }

    // Fits the window to its content, keeping its top edge.
    void fit() {
        QSize size(400, 200);
        if (QWidget* view = host_->hostingView()) size = sheetViewSize(view);
        host_->container()->setFixedSize(size);
        setFixedSize(size);
    }

    // Shows the prompt centred near the top of the screen under the
    // pointer, in front, with the keyboard in its field.
    void present() {
        const QRect frame = screenFrameUnderMouse();
        move(frame.center().x() - width() / 2, frame.top() + static_cast<int>(frame.height() * 0.24));
        show();
        raise();
        activateWindow();
        if (field_) field_->setFocus(Qt::ActiveWindowFocusReason);
        // A window manager may map the window after Qt asked for the
        // keyboard: ask once more on the next turn.
        QTimer::singleShot(0, this, [this] {
            if (!isVisible()) return;
            if (!isActiveWindow()) activateWindow();
            if (field_) field_->setFocus(Qt::ActiveWindowFocusReason);
        });
    }

private:
    std::shared_ptr<PresencePrompt> model_;
    std::function<void()> confirm_;
    QPointer<QLineEdit> field_;
    std::unique_ptr<GlassHost> host_;
    std::size_t token_ = 0;
};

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
    Executor* main = nullptr;
    QPointer<QDialog> dialog;
    std::shared_ptr<PresencePrompt> model;
    std::string user;
    std::string checkKey;
    std::function<Task<PasswordCheck>(SecretBytes)> check;
    std::vector<Sharer> sharers;
    std::uint64_t nextId = 1;

    // Whether a request may share this prompt's answer.
    bool takes(const PasswordRequest& request) const {
        return request.user == user && request.checkKey == checkKey && sharers.size() < maxSharing;
    }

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

    // Checks the typed password (its buffer is wiped once the check is
    // done) and moves the prompt on, unless it ended meanwhile.
    static Task<void> runCheck(std::weak_ptr<Shown> weak, std::function<Task<PasswordCheck>(SecretBytes)> check,
                            SecretBytes password) {
        PasswordCheck result;
        try {
            result = co_await check(password);
        } catch (...) {
            result = PasswordCheck{PasswordCheck::Verdict::unavailable, {}};
        }
        password.wipe();
        const auto shown = weak.lock();
        if (!shown || !shown->dialog || shown->model->phase() != PresencePhase::checking) co_return;
        shown->model->checked(std::move(result));
        if (shown->model->phase() == PresencePhase::ended) {
            shown->dialog->done(QDialog::Accepted);
            co_return;
        }
        if (auto* field = shown->dialog->findChild<QLineEdit*>(fieldName)) {
            field->setReadOnly(false);
            field->setFocus(Qt::OtherFocusReason);
        }
    }
};

void QtPasswordPrompter::cancelAll() {
    ++cancels_;
    if (shown_ && shown_->dialog) {
        shown_->dialog->reject();
        return;
    }
    // Nothing on screen: those waiting (if any) learn of it now.
    wakeWaiting();
}

void QtPasswordPrompter::wakeWaiting() {
    std::deque<CompletionSource<void>> waiting;
    waiting.swap(waiting_);
    for (const auto& turn : waiting) turn.setValue();
}

void QtPasswordPrompter::confirm(const std::weak_ptr<Shown>& weak) {
    const auto shown = weak.lock();
    if (!shown || !shown->dialog) return;
    auto* field = shown->dialog->findChild<QLineEdit*>(fieldName);
    if (!field || !shown->model->submit(field->text().isEmpty())) return;
    SecretBytes password = takePassword(field);
    field->setReadOnly(true);
    spawn(*shown->main, Shown::runCheck(weak, shown->check, std::move(password)));
}

void QtPasswordPrompter::open(const std::shared_ptr<Shown>& shown, const std::string& reason) {
    shown->model = std::make_shared<PresencePrompt>(reason, shown->user);
    // Whether anything composites the desktop is the X server's to say, at
    // every look the prompt takes: without a compositor its corners would
    // show black, so it is solid and cut to its rounded shape, as every
    // surface is.
    GlassHost::Environment looks = [display = display] {
        DisplayEnvironment env = display ? display() : DisplayEnvironment{};
        env.compositing = env.compositing && CompositorWatch::shared().compositing();
        return env;
    };
    auto* dialog = new PresenceDialog(shown->model, language ? language() : Language::en, std::move(looks),
                                      [weak = std::weak_ptr<Shown>(shown)] { confirm(weak); });
    shown->dialog = dialog;
    open_.erase(std::remove_if(open_.begin(), open_.end(), [](const QPointer<QDialog>& d) { return d.isNull(); }),
                open_.end());
    open_.emplace_back(dialog);
    QObject::connect(dialog, &QDialog::finished, dialog, [this, dialog, shown](int) {
        // Escape, Cancel, closing it and a requester's leaving all cancel.
        shown->model->cancel();
        const PresenceEnding ending = shown->model->ending().value_or(PresenceEnding::cancelled);
        if (auto* field = dialog->findChild<QLineEdit*>(fieldName)) takePassword(field).wipe();
        if (shown_ == shown) shown_.reset();
        for (const auto& sharer : shown->sharers) {
            // A requester gone meanwhile is confirmed by nothing typed for it.
            PasswordAnswer answer = PasswordAnswer::cancelled();
            if (!sharer.left() && ending == PresenceEnding::confirmed) answer = PasswordAnswer::confirmed();
            if (!sharer.left() && ending == PresenceEnding::unavailable) answer = PasswordAnswer::unavailable();
            sharer.answer.setValue(answer);
        }
        shown->sharers.clear();
        // Those waiting try again: the first opens the next dialog.
        wakeWaiting();
        dialog->deleteLater();
    });
    dialog->present();
}

Task<PasswordAnswer> QtPasswordPrompter::askPassword(PasswordRequest request) {
    if (!interactive()) co_return PasswordAnswer::notInteractive();
    const std::shared_ptr<Cancellation> gone = co_await currentCancellation();
    const auto left = [&gone] { return gone && gone->cancelled(); };
    if (left()) co_return PasswordAnswer::cancelled();
    const std::uint64_t cancels = cancels_;

    // One dialog at a time: join the open one while it has room and checks
    // the same way, else wait for it to close (or for the requester to go).
    while (shown_ && !shown_->takes(request)) {
        CompletionSource<void> turn(main_);
        waiting_.push_back(turn);
        Cancellation::Watch watch;
        if (gone) watch = gone->watch([turn] { turn.setValue(); });
        co_await turn;
        if (left() || cancels_ != cancels) co_return PasswordAnswer::cancelled();
    }
    CompletionSource<PasswordAnswer> answer(main_);
    if (shown_) {
        const auto watch = Shown::join(shown_, answer, gone);
        co_return co_await answer;
    }

    auto shown = std::make_shared<Shown>();
    shown->main = &main_;
    shown->user = request.user;
    shown->checkKey = request.checkKey;
    shown->check = std::move(request.check);
    shown_ = shown;
    open(shown, request.reason);
    const auto watch = Shown::join(shown, answer, gone);
    co_return co_await answer;
}

}  // namespace morvane
