// The live login-password prompt on a real X server: each password typed
// goes to the request's check in SecretBytes and leaves the field; a wrong
// one keeps the prompt open with the reason and the field empty and
// focused, the third ends it as cancelled; Enter confirms and Escape
// cancels; one prompt at a time, shared by requests that check alike, and
// nothing confirmed for a requester that went away.

#include "PouchUI/Qt/Sheets/QtPasswordPrompter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Qt/QtMainExecutor.h"
#include "model/Async/Task.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/Desktop/CompositorWatch.h"
#include "PouchUI/Qt/Desktop/DisplayOptionsNotifier.h"
#include "tests/uiqt/DesktopHost.h"
#include "tests/uiqt/PrompterTestSupport.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/RootReader.h"

namespace morvane {
namespace {

using testing::openDialog;
using testing::shows;
using testing::spinUntil;
using Verdict = PasswordCheck::Verdict;

// Types text one character at a time, also characters outside ASCII.
void type(QWidget* field, const QString& text) {
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &release);
    }
}

std::size_t openDialogs() {
    std::size_t n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (dialog && dialog->objectName() == QtPasswordPrompter::dialogName && dialog->isVisible()) ++n;
    }
    return n;
}

QLineEdit* fieldOf(QDialog* dialog) {
    return dialog ? dialog->findChild<QLineEdit*>(QtPasswordPrompter::fieldName) : nullptr;
}

// Whether a visible text of the dialog reads `text` (painted labels carry
// their text as their accessible name).
// The check the tests give: "pw" matches, "locked" is refused with what a
// lockout module says, anything else is wrong. It keeps a copy of each try
// (compared as bytes, never printed) and can hold its verdict until told.
class Checker {
public:
    explicit Checker(Executor* main) : main(main) {}
    std::function<Task<PasswordCheck>(SecretBytes)> check() {
        return [this](SecretBytes password) -> Task<PasswordCheck> {
            tries.push_back(password.copy());
            if (hold) {
                CompletionSource<PasswordCheck> later(*main);
                held.push_back(later);
                co_return co_await later;
            }
            co_return verdictFor(password);
        };
    }
    static PasswordCheck verdictFor(const SecretBytes& password) {
        if (password.equalBytes(SecretBytes(std::string_view("pw")))) return {Verdict::matched, {}};
        if (password.equalBytes(SecretBytes(std::string_view("locked"))))
            return {Verdict::locked, {"The account is locked due to 3 failed logins."}};
        return {Verdict::wrong, {}};
    }
    bool triedExactly(const std::vector<std::string_view>& expected) const {
        if (tries.size() != expected.size()) return false;
        for (std::size_t i = 0; i < tries.size(); ++i)
            if (!tries[i].equalBytes(SecretBytes(expected[i]))) return false;
        return true;
    }

    Executor* main;
    bool hold = false;
    std::vector<CompletionSource<PasswordCheck>> held;
    std::vector<SecretBytes> tries;
};

class QtPasswordPrompterTest : public ::testing::Test {
protected:
    PasswordRequest request(const std::string& reason, const std::string& checkKey = "pam") {
        return PasswordRequest{reason, "owner", checkKey, checker.check()};
    }
    // Starts a prompt and waits for its dialog.
    QDialog* ask(const std::string& reason) {
        spawn(executor, prompter.askPassword(request(reason)),
              [this](Outcome<PasswordAnswer> o) { outcome.emplace(std::move(o)); });
        QDialog* dialog = nullptr;
        spinUntil([&] { return (dialog = openDialog()) != nullptr; });
        return dialog;
    }
    // A request answered with the right password.
    PasswordAnswer::Kind finishAsk(const std::string& reason) {
        QDialog* dialog = ask(reason);
        if (!dialog) return PasswordAnswer::Kind::unavailable;
        enter(dialog, QStringLiteral("pw"));
        return finish();
    }
    PasswordAnswer::Kind finish() {
        EXPECT_TRUE(spinUntil([&] { return outcome.has_value(); }));
        if (!outcome) return PasswordAnswer::Kind::cancelled;
        return outcome->value().kind;
    }
    // Types into the field and presses Enter there.
    static void enter(QDialog* dialog, const QString& text) {
        QLineEdit* field = fieldOf(dialog);
        ASSERT_NE(field, nullptr);
        type(field, text);
        QTest::keyClick(field, Qt::Key_Return);
    }

    // Runs the main loop until what was queued on it before, and what that
    // queued in turn, a few steps deep, has run: the prompter's answers,
    // dialogs and closings go through queued calls, so anything a key or
    // an answer set off has happened by then.
    bool mainCaughtUp(int depth = 6) {
        for (int turn = 0; turn < depth; ++turn) {
            bool reached = false;
            executor.post([&reached] { reached = true; });
            if (!spinUntil([&] { return reached; }, std::chrono::seconds(20))) return false;
        }
        return true;
    }

    QtMainExecutor executor;
    Checker checker{&executor};
    QtPasswordPrompter prompter{executor};
    std::optional<Outcome<PasswordAnswer>> outcome;
};

TEST_F(QtPasswordPrompterTest, AWrongPasswordKeepsThePromptOpenWithTheReasonAndAnEmptyFocusedField) {
    QPointer<QDialog> dialog = ask("copy GitHub token");
    ASSERT_NE(dialog, nullptr);
    QPointer<QLineEdit> field = fieldOf(dialog);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(shows(dialog, "Confirm it's you"));
    EXPECT_TRUE(shows(dialog, "Morvane wants to copy \u201CGitHub token\u201D."));
    EXPECT_TRUE(shows(dialog, "Type your login password for owner."));
    EXPECT_TRUE(spinUntil([&] { return field->hasFocus(); })) << "the field has no keyboard when it opens";

    enter(dialog, QString::fromUtf8("correct horse \xC3\xBC"));
    ASSERT_TRUE(spinUntil([&] { return shows(dialog, "That isn't your login password. Try again."); }));
    EXPECT_FALSE(outcome.has_value());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(field->isReadOnly());
    EXPECT_TRUE(spinUntil([&] { return field->hasFocus(); }));

    // The account's refusal is shown with what the system said.
    enter(dialog, QStringLiteral("locked"));
    ASSERT_TRUE(spinUntil([&] { return shows(dialog, "The account is locked due to 3 failed logins."); }));
    EXPECT_TRUE(shows(dialog, "Your account is locked, so the password can't be checked now."));

    enter(dialog, QStringLiteral("pw"));
    EXPECT_EQ(finish(), PasswordAnswer::Kind::confirmed);
    EXPECT_TRUE(checker.triedExactly({"correct horse \xC3\xBC", "locked", "pw"}));
    EXPECT_TRUE(field.isNull() || field->text().isEmpty());
    EXPECT_TRUE(spinUntil([] { return openDialog() == nullptr; }));
}

TEST_F(QtPasswordPrompterTest, ADisplayOptionsChangeWhileTypingKeepsTheFieldItsTextAndTheKeyboard) {
    QPointer<QDialog> dialog = ask("copy GitHub token");
    ASSERT_NE(dialog, nullptr);
    QPointer<QLineEdit> field = fieldOf(dialog);
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(spinUntil([&] { return field->hasFocus(); }));
    type(field, QStringLiteral("p"));
    // The desktop's look changes halfway: the sheet is built again.
    DisplayOptionsNotifier::shared().notify();
    ASSERT_FALSE(field.isNull());
    EXPECT_EQ(fieldOf(dialog), field.data());
    EXPECT_TRUE(field->isVisible());
    EXPECT_EQ(field->text(), QStringLiteral("p"));
    EXPECT_TRUE(spinUntil([&] { return field->hasFocus(); })) << "the field lost the keyboard";
    type(field, QStringLiteral("w"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(finish(), PasswordAnswer::Kind::confirmed);
    EXPECT_TRUE(checker.triedExactly({"pw"}));
}

TEST_F(QtPasswordPrompterTest, TheThirdWrongPasswordEndsThePromptAsCancelled) {
    QPointer<QDialog> dialog = ask("open your pouch");
    ASSERT_NE(dialog, nullptr);
    for (int i = 0; i < 2; ++i) {
        enter(dialog, QStringLiteral("nope"));
        ASSERT_TRUE(spinUntil([&] { return checker.tries.size() == static_cast<std::size_t>(i + 1); }));
        ASSERT_TRUE(mainCaughtUp());
        ASSERT_TRUE(dialog && dialog->isVisible()) << i;
    }
    enter(dialog, QStringLiteral("nope"));
    EXPECT_EQ(finish(), PasswordAnswer::Kind::cancelled);
    EXPECT_EQ(checker.tries.size(), 3u);
    EXPECT_TRUE(spinUntil([] { return openDialog() == nullptr; }));
}

TEST_F(QtPasswordPrompterTest, EscapeClosingAndAnEmptyEnter) {
    // Enter on an empty field is no try; Escape cancels without a check.
    QDialog* dialog = ask("open your pouch");
    ASSERT_NE(dialog, nullptr);
    QPointer<QLineEdit> field = fieldOf(dialog);
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(mainCaughtUp());
    EXPECT_TRUE(dialog->isVisible());
    QTest::keyClicks(field, "typed then abandoned");
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(finish(), PasswordAnswer::Kind::cancelled);
    EXPECT_TRUE(checker.tries.empty());
    EXPECT_TRUE(field.isNull() || field->text().isEmpty());

    outcome.reset();
    dialog = ask("open your pouch");
    ASSERT_NE(dialog, nullptr);
    dialog->close();
    EXPECT_EQ(finish(), PasswordAnswer::Kind::cancelled);
}

TEST_F(QtPasswordPrompterTest, WhileACheckRunsNothingMoreIsCheckedAndEscapeStillCancels) {
    checker.hold = true;
    QPointer<QDialog> dialog = ask("open your pouch");
    ASSERT_NE(dialog, nullptr);
    QPointer<QLineEdit> field = fieldOf(dialog);
    enter(dialog, QStringLiteral("pw"));
    ASSERT_TRUE(spinUntil([&] { return checker.held.size() == 1; }));
    EXPECT_TRUE(field->isReadOnly());
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(mainCaughtUp());
    EXPECT_EQ(checker.tries.size(), 1u);

    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_EQ(finish(), PasswordAnswer::Kind::cancelled);
    // The match that arrives late confirms nothing and opens nothing.
    checker.held[0].setValue(PasswordCheck{Verdict::matched, {}});
    ASSERT_TRUE(mainCaughtUp());
    EXPECT_EQ(outcome->value().kind, PasswordAnswer::Kind::cancelled);
    EXPECT_EQ(openDialogs(), 0u);
}

TEST_F(QtPasswordPrompterTest, OneDialogAtATimeSharedByUpToItsLimitAndOnlyByRequestsThatCheckAlike) {
    // Twice the sharing limit asks at once, and one that checks another way.
    constexpr std::size_t asks = 2 * QtPasswordPrompter::maxSharing;
    std::vector<std::optional<Outcome<PasswordAnswer>>> outcomes(asks + 1);
    for (std::size_t i = 0; i <= asks; ++i) {
        auto ask = prompter.askPassword(request("unlock " + std::to_string(i), i == 1 ? "other" : "pam"));
        spawn(executor, std::move(ask), [&outcomes, i](Outcome<PasswordAnswer> o) { outcomes[i].emplace(std::move(o)); });
    }
    auto answered = [&] {
        std::size_t n = 0;
        for (const auto& o : outcomes) n += o.has_value();
        return n;
    };
    ASSERT_TRUE(spinUntil([] { return openDialog() != nullptr; }));
    ASSERT_TRUE(mainCaughtUp());
    EXPECT_EQ(openDialogs(), 1u);

    // The right password answers the first requests that check alike.
    QPointer<QDialog> first = openDialog();
    enter(first, QStringLiteral("pw"));
    ASSERT_TRUE(spinUntil([&] { return answered() == QtPasswordPrompter::maxSharing; }));
    for (std::size_t i : {0u, 2u, 3u, 4u}) {
        ASSERT_TRUE(outcomes[i].has_value()) << i;
        EXPECT_EQ(outcomes[i]->value().kind, PasswordAnswer::Kind::confirmed) << i;
    }
    EXPECT_FALSE(outcomes[1].has_value()) << "a request that checks another way shared the answer";
    EXPECT_EQ(checker.tries.size(), 1u);

    // The rest get two more dialogs, one at a time: the one that checks
    // another way, then the last four; cancelling cancels those sharing it.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(spinUntil([&] { return openDialog() != nullptr && openDialog() != first.data(); })) << round;
        EXPECT_EQ(openDialogs(), 1u);
        first = openDialog();
        QTest::keyClick(fieldOf(first), Qt::Key_Escape);
        ASSERT_TRUE(spinUntil([&] { return first.isNull() || !first->isVisible(); }));
    }
    ASSERT_TRUE(spinUntil([&] { return answered() == asks + 1; }));
    for (std::size_t i = QtPasswordPrompter::maxSharing + 1; i <= asks; ++i)
        EXPECT_EQ(outcomes[i]->value().kind, PasswordAnswer::Kind::cancelled) << i;
    EXPECT_EQ(outcomes[1]->value().kind, PasswordAnswer::Kind::cancelled);
    ASSERT_TRUE(mainCaughtUp());
    EXPECT_EQ(openDialogs(), 0u);
}

TEST_F(QtPasswordPrompterTest, RequestersThatGoAreCancelledAndTheirDialogClosesWhenNobodyElseWaits) {
    // Twice the sharing limit from one requester that goes away, then one
    // from another requester, who has to wait for the next dialog.
    constexpr std::size_t fromGone = 2 * QtPasswordPrompter::maxSharing;
    const auto gone = Cancellation::make(executor);
    std::vector<std::optional<Outcome<PasswordAnswer>>> outcomes(fromGone + 1);
    for (std::size_t i = 0; i <= fromGone; ++i) {
        auto ask = prompter.askPassword(request("unlock " + std::to_string(i)));
        if (i < fromGone) ask = withCancellation(gone, std::move(ask));
        spawn(executor, std::move(ask), [&outcomes, i](Outcome<PasswordAnswer> o) { outcomes[i].emplace(std::move(o)); });
    }
    ASSERT_TRUE(spinUntil([] { return openDialog() != nullptr; }));
    QPointer<QDialog> first = openDialog();
    ASSERT_TRUE(mainCaughtUp());
    EXPECT_EQ(openDialogs(), 1u);

    gone->cancel();
    ASSERT_TRUE(spinUntil([&] {
        for (std::size_t i = 0; i < fromGone; ++i)
            if (!outcomes[i]) return false;
        return true;
    }));
    for (std::size_t i = 0; i < fromGone; ++i) EXPECT_EQ(outcomes[i]->value().kind, PasswordAnswer::Kind::cancelled) << i;
    EXPECT_FALSE(outcomes[fromGone].has_value());

    // The first dialog closed; the one left gets a dialog of its own.
    ASSERT_TRUE(spinUntil([&] { return openDialog() != nullptr && openDialog() != first.data(); }));
    EXPECT_TRUE(first.isNull() || !first->isVisible());
    EXPECT_EQ(openDialogs(), 1u);
    enter(openDialog(), QStringLiteral("pw"));
    ASSERT_TRUE(spinUntil([&] { return outcomes[fromGone].has_value(); }));
    EXPECT_EQ(outcomes[fromGone]->value().kind, PasswordAnswer::Kind::confirmed);
}

TEST_F(QtPasswordPrompterTest, CancellingAllEndsTheDialogAndTheRequestsWaitingForTheNext) {
    // One on screen with another sharing it, and one that checks another
    // way, waiting for its turn.
    std::vector<std::optional<Outcome<PasswordAnswer>>> outcomes(3);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        auto ask = prompter.askPassword(request("unlock " + std::to_string(i), i == 2 ? "other" : "pam"));
        spawn(executor, std::move(ask), [&outcomes, i](Outcome<PasswordAnswer> o) { outcomes[i].emplace(std::move(o)); });
    }
    ASSERT_TRUE(spinUntil([] { return openDialog() != nullptr; }));
    QPointer<QDialog> dialog = openDialog();
    type(fieldOf(dialog), QStringLiteral("pw"));  // typed, not yet entered

    prompter.cancelAll();
    ASSERT_TRUE(spinUntil([&] { return outcomes[0] && outcomes[1] && outcomes[2]; }));
    for (auto& o : outcomes) EXPECT_EQ(o->value().kind, PasswordAnswer::Kind::cancelled);
    ASSERT_TRUE(mainCaughtUp());
    EXPECT_EQ(openDialogs(), 0u) << "no dialog opens for a request that was waiting";
    EXPECT_TRUE(checker.tries.empty());

    // With nothing asked, it changes nothing for the next request.
    prompter.cancelAll();
    EXPECT_EQ(finishAsk("unlock again"), PasswordAnswer::Kind::confirmed);
}

TEST_F(QtPasswordPrompterTest, APasswordThatPassesAfterItsRequesterWentConfirmsOnlyThoseStillWaiting) {
    const auto gone = Cancellation::make(executor);
    std::optional<Outcome<PasswordAnswer>> stays;
    spawn(executor, withCancellation(gone, prompter.askPassword(request("unlock"))),
          [this](Outcome<PasswordAnswer> o) { outcome.emplace(std::move(o)); });
    spawn(executor, prompter.askPassword(request("unlock")), [&](Outcome<PasswordAnswer> o) { stays.emplace(std::move(o)); });
    ASSERT_TRUE(spinUntil([] { return openDialog() != nullptr; }));
    ASSERT_TRUE(mainCaughtUp());
    ASSERT_EQ(openDialogs(), 1u);

    // The requester goes and the password is typed before the main loop
    // has told the dialog.
    gone->cancel();
    enter(openDialog(), QStringLiteral("pw"));

    EXPECT_EQ(finish(), PasswordAnswer::Kind::cancelled);
    ASSERT_TRUE(spinUntil([&] { return stays.has_value(); }));
    EXPECT_EQ(stays->value().kind, PasswordAnswer::Kind::confirmed);

    // Gone before asking: no dialog at all.
    outcome.reset();
    spawn(executor, withCancellation(gone, prompter.askPassword(request("unlock"))),
          [this](Outcome<PasswordAnswer> o) { outcome.emplace(std::move(o)); });
    EXPECT_EQ(finish(), PasswordAnswer::Kind::cancelled);
    EXPECT_EQ(openDialogs(), 0u);
}

// The prompt's content takes the look of the display it is given, as its
// glass does: in the dark look, dark ink on a dark glass would be unreadable.
TEST_F(QtPasswordPrompterTest, ThePromptIsDrawnInTheLookItIsGiven) {
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark, ColorScheme::light}) {
        prompter.display = [scheme] {
            DisplayEnvironment env;
            env.appearance = scheme;
            return env;
        };
        outcome.reset();
        QPointer<QDialog> dialog = ask("unlock");
        ASSERT_TRUE(dialog);
        EXPECT_EQ(ThemeScope::of(fieldOf(dialog)).palette.isDark, scheme == ColorScheme::dark);
        QTest::keyClick(fieldOf(dialog), Qt::Key_Escape);
        EXPECT_EQ(finish(), PasswordAnswer::Kind::cancelled);
        ASSERT_TRUE(spinUntil([&] { return dialog.isNull() || !dialog->isVisible(); }));
    }
}

TEST_F(QtPasswordPrompterTest, ThePromptSpeaksTheLanguageItIsGiven) {
    prompter.language = [] { return Language::ko; };
    QDialog* dialog = ask("파우치 열기");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8("본인 확인"));
    EXPECT_TRUE(shows(dialog, "다음 작업을 하려면 본인 확인이 필요합니다: 파우치 열기"));
    EXPECT_TRUE(shows(dialog, "owner 계정의 로그인 암호를 입력하십시오."));
    QTest::keyClick(fieldOf(dialog), Qt::Key_Escape);
    EXPECT_EQ(finish(), PasswordAnswer::Kind::cancelled);
}

// A Korean reason that takes two lines, then a refusal with what the system
// said: the window grows to its laid-out text, so no line is clipped and the
// error keeps its distance from the field.
TEST_F(QtPasswordPrompterTest, AWrappedReasonAndTheSystemsWordsKeepTheirRoom) {
    prompter.language = [] { return Language::ko; };
    QDialog* dialog = ask("파우치를 열고 \u201CProduction database password for billing\u201D 항목을 .env 줄로 복사");
    ASSERT_NE(dialog, nullptr);
    enter(dialog, QStringLiteral("locked"));
    ASSERT_TRUE(spinUntil([&] { return shows(dialog, "The account is locked due to 3 failed logins."); }));
    QCoreApplication::processEvents();
    const QRect inside = dialog->rect();
    int texts = 0;
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->accessibleName().isEmpty() || !w->hasHeightForWidth()) continue;
        ++texts;
        SCOPED_TRACE(w->accessibleName().toStdString());
        EXPECT_GE(w->height(), w->heightForWidth(w->width()));
        const QRect box(w->mapTo(dialog, QPoint(0, 0)), w->size());
        EXPECT_TRUE(inside.contains(box));
    }
    EXPECT_GE(texts, 4);
    QLineEdit* field = fieldOf(dialog);
    QWidget* error = nullptr;
    for (QWidget* w : dialog->findChildren<QWidget*>())
        if (w->isVisible() && w->accessibleName() == QString::fromUtf8("계정이 잠겨 있어 지금은 암호를 확인할 수 없습니다."))
            error = w;
    ASSERT_NE(error, nullptr);
    const int fieldBottom = field->mapTo(dialog, QPoint(0, field->height())).y();
    EXPECT_GE(error->mapTo(dialog, QPoint(0, 0)).y() - fieldBottom, 6);
    if (const char* dir = std::getenv("MORVANE_TEST_OUTPUT"))
        dialog->grab().save(QString::fromUtf8(dir) + QStringLiteral("/presence-wrapped-ko.png"));
    QTest::keyClick(fieldOf(dialog), Qt::Key_Escape);
    EXPECT_EQ(finish(), PasswordAnswer::Kind::cancelled);
}

// Where every text of the prompt falls short: a text whose box is not
// inside the window and inside each box around it (clipped), is shorter
// than its lines, overlaps the field or another text, or an error that
// sits closer than 6 px under the field. Empty when all is well.
std::vector<std::string> textsOutOfPlace(QDialog* dialog) {
    std::vector<std::string> faults;
    QLineEdit* field = fieldOf(dialog);
    if (!field) return {"no field"};
    const QRect fieldBox(field->mapTo(dialog, QPoint(0, 0)), field->size());
    std::vector<std::pair<std::string, QRect>> texts;
    for (QWidget* w : dialog->findChildren<QWidget*>()) {
        if (!w->isVisible() || w->accessibleName().isEmpty() || !w->hasHeightForWidth()) continue;
        const std::string name = w->accessibleName().toStdString();
        const QRect box(w->mapTo(dialog, QPoint(0, 0)), w->size());
        // What shows of it: its box cut by every box around it.
        QRect shown = box;
        for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
            shown &= QRect(p->mapTo(dialog, QPoint(0, 0)), p->size());
            if (p == dialog) break;
        }
        if (shown != box) faults.push_back(name + ": clipped");
        if (w->height() < w->heightForWidth(w->width())) faults.push_back(name + ": shorter than its lines");
        if (box.intersects(fieldBox)) faults.push_back(name + ": over the field");
        for (const auto& [other, otherBox] : texts)
            if (box.intersects(otherBox)) faults.push_back(name + ": over " + other);
        // An error or the system's words under the field keep their distance.
        if (box.top() > fieldBox.top() && box.top() - fieldBox.bottom() - 1 < 6)
            faults.push_back(name + ": " + std::to_string(box.top() - fieldBox.bottom() - 1) + " px under the field");
        texts.emplace_back(name, box);
    }
    if (texts.size() < 4) faults.push_back("only " + std::to_string(texts.size()) + " texts shown");
    return faults;
}

// Two failures in either order, in both languages, with and without a
// compositor: after each, every line shows whole inside the window, the
// new error and the system's words included (a second failure once fitted
// the window to an empty error area, clipping them under the field).
TEST_F(QtPasswordPrompterTest, TwoFailuresInEitherOrderLeaveEveryTextWholeInsideTheWindow) {
    struct Try {
        const char* typed;
        std::vector<std::string> shown;  // English, Korean
    };
    const Try wrong{"nope", {"That isn't your login password. Try again.", "로그인 암호가 맞지 않습니다. 다시 시도하십시오."}};
    const Try locked{"locked",
                     {"Your account is locked, so the password can't be checked now.",
                      "계정이 잠겨 있어 지금은 암호를 확인할 수 없습니다."}};
    const std::string system = "The account is locked due to 3 failed logins.";
    testing::DesktopProgram compositor;
    for (const bool compositing : {false, true}) {
        if (compositing && !compositor.start("xcompmgr", {})) break;  // none installed
        ASSERT_TRUE(spinUntil([&] { return CompositorWatch::shared().compositing() == compositing; },
                              std::chrono::seconds(10)));
        for (const Language language : {Language::en, Language::ko}) {
            for (const bool lockedFirst : {false, true}) {
                SCOPED_TRACE(std::string(language == Language::ko ? "ko" : "en") +
                             (compositing ? ", compositing" : ", no compositor") +
                             (lockedFirst ? ", locked then wrong" : ", wrong then locked"));
                prompter.language = [language] { return language; };
                outcome.reset();
                checker.tries.clear();
                QPointer<QDialog> dialog =
                    ask(language == Language::ko
                            ? "파우치를 열고 \u201CProduction database password for billing\u201D 항목을 .env 줄로 복사"
                            : "copy \u201CProduction database password for billing\u201D as an .env line for the "
                              "staging deploy");
                ASSERT_TRUE(dialog);
                const int heightBefore = dialog->height();
                const std::size_t lang = language == Language::ko ? 1 : 0;
                int step = 0;
                for (const Try* t : lockedFirst ? std::vector<const Try*>{&locked, &wrong}
                                                : std::vector<const Try*>{&wrong, &locked}) {
                    ++step;
                    SCOPED_TRACE("failure " + std::to_string(step));
                    enter(dialog, QString::fromUtf8(t->typed));
                    ASSERT_TRUE(spinUntil([&] {
                        return checker.tries.size() == static_cast<std::size_t>(step) && shows(dialog, t->shown[lang]) &&
                               !fieldOf(dialog)->isReadOnly();
                    }));
                    EXPECT_EQ(shows(dialog, system), t == &locked);
                    // A window manager may answer the new size a moment
                    // late: the texts settle in place (a window fitted to
                    // an empty error area never does).
                    spinUntil([&] { return textsOutOfPlace(dialog).empty() && dialog->height() > heightBefore; });
                    const auto faults = textsOutOfPlace(dialog);
                    for (const auto& f : faults) ADD_FAILURE() << f;
                    EXPECT_GT(dialog->height(), heightBefore);
                    if (const char* dir = std::getenv("MORVANE_TEST_OUTPUT"); dir && faults.empty())
                        dialog->grab().save(QString::fromUtf8(dir) +
                                            QString::asprintf("/presence-%s-%s-%s-%d.png", lang ? "ko" : "en",
                                                              compositing ? "glass" : "solid",
                                                              lockedFirst ? "locked-wrong" : "wrong-locked", step));
                }
                QTest::keyClick(fieldOf(dialog), Qt::Key_Escape);
                EXPECT_EQ(finish(), PasswordAnswer::Kind::cancelled);
                ASSERT_TRUE(spinUntil([&] { return dialog.isNull() || !dialog->isVisible(); }));
            }
        }
    }
    compositor.stop();
    ASSERT_TRUE(spinUntil([] { return !CompositorWatch::shared().compositing(); }, std::chrono::seconds(10)));
}

// The prompt's rounded corners show what is behind the window from its
// first frame on the screen, with and without a compositor, in both looks:
// never the black of an unpainted corner, not even for one frame.
TEST_F(QtPasswordPrompterTest, TheCornersShowTheDesktopFromTheFirstFrame) {
    testing::DesktopProgram compositor;
    for (const bool compositing : {false, true}) {
        if (compositing && !compositor.start("xcompmgr", {})) break;  // none installed
        ASSERT_TRUE(spinUntil([&] { return CompositorWatch::shared().compositing() == compositing; },
                              std::chrono::seconds(10)));
        for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
            SCOPED_TRACE(std::string(scheme == ColorScheme::dark ? "dark" : "light") +
                         (compositing ? ", compositing" : ", no compositor"));
            prompter.display = [scheme] {
                DisplayEnvironment env;
                env.appearance = scheme;
                return env;
            };
            // The prompt opens centred, a quarter down the screen.
            const QRect screen = QApplication::primaryScreen()->geometry();
            testing::ScreenRecorder recorder(
                QRect(screen.center().x() - 320, screen.height() / 5, 640, screen.height() / 2));
            ASSERT_TRUE(recorder.ok());
            spinUntil([] { return false; }, std::chrono::milliseconds(300));  // a compositor's first frames
            const QImage before = recorder.grab();
            recorder.start();
            outcome.reset();
            QPointer<QDialog> dialog = ask("unlock");
            ASSERT_TRUE(dialog);
            // Recorded until the middle of the prompt is on the screen, and
            // a few frames after it (a compositor's first frames).
            const QRect onScreen(QPoint(0, 0), recorder.area().size());
            EXPECT_TRUE(spinUntil([&] {
                const QPoint centre = dialog->geometry().center() - recorder.area().topLeft();
                const QImage now = recorder.grab();
                return dialog->isVisible() && onScreen.contains(centre) && !now.isNull() &&
                       (now.pixel(centre) & 0xffffff) != (before.pixel(centre) & 0xffffff);
            }, std::chrono::seconds(10))) << "the prompt never reached the screen";
            spinUntil([] { return false; }, std::chrono::milliseconds(200));
            const std::vector<testing::ScreenRecorder::Frame>& frames = recorder.stop();
            const QRect window = dialog->geometry().translated(-recorder.area().topLeft());
            ASSERT_TRUE(QRect(QPoint(0, 0), before.size()).contains(window)) << "the prompt opened elsewhere";
            // A pixel inside each rounded corner, and one just outside the
            // window beyond it: a compositor may paint the desktop afresh
            // when the window comes, so the corner shows either what was
            // there before or what is beside it now.
            const QPoint corners[][2] = {{window.topLeft() + QPoint(1, 1), window.topLeft() + QPoint(-2, -2)},
                                         {window.topRight() + QPoint(-1, 1), window.topRight() + QPoint(2, -2)},
                                         {window.bottomLeft() + QPoint(1, -1), window.bottomLeft() + QPoint(-2, 2)},
                                         {window.bottomRight() + QPoint(-1, -1), window.bottomRight() + QPoint(2, 2)}};
            const QPoint middle = window.center();
            const auto rgb = [](const QImage& image, QPoint p) { return image.pixel(p) & 0xffffff; };
            int shown = 0;
            std::vector<std::string> wrong;
            for (const auto& frame : frames) {
                if (rgb(frame.image, middle) == rgb(before, middle)) continue;  // not on the screen yet
                ++shown;
                std::string at;
                for (const auto& [inside, beside] : corners) {
                    const QRgb seen = rgb(frame.image, inside);
                    if (seen != rgb(before, inside) && seen != rgb(frame.image, beside))
                        at += QString::asprintf(" (%d, %d) #%06x", inside.x() - window.x(), inside.y() - window.y(), seen)
                                  .toStdString();
                }
                if (!at.empty())
                    wrong.push_back(QString::asprintf("frame %d at %.1f ms:", shown, frame.ms).toStdString() + at);
            }
            for (const auto& w : wrong) ADD_FAILURE() << w << " (of " << shown << " frames)";
            EXPECT_GT(shown, 0) << "the prompt never reached the screen";
            QTest::keyClick(fieldOf(dialog), Qt::Key_Escape);
            EXPECT_EQ(finish(), PasswordAnswer::Kind::cancelled);
            ASSERT_TRUE(spinUntil([&] { return dialog.isNull() || !dialog->isVisible(); }));
        }
    }
    compositor.stop();
    ASSERT_TRUE(spinUntil([] { return !CompositorWatch::shared().compositing(); }, std::chrono::seconds(10)));
}

TEST(QtPasswordPrompterLife, APromptOpenWhenThePrompterGoesIsCancelled) {
    QtMainExecutor executor;
    Checker checker{&executor};
    std::optional<Outcome<PasswordAnswer>> outcome;
    {
        QtPasswordPrompter prompter(executor);
        spawn(executor, prompter.askPassword(PasswordRequest{"reason", "owner", "pam", checker.check()}),
              [&](Outcome<PasswordAnswer> o) { outcome.emplace(std::move(o)); });
        ASSERT_TRUE(spinUntil([] { return openDialog() != nullptr; }));
    }
    ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->value().kind, PasswordAnswer::Kind::cancelled);
    EXPECT_EQ(openDialog(), nullptr);
}

}  // namespace
}  // namespace morvane
