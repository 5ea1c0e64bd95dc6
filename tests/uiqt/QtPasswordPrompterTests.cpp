#include "PouchUI/Qt/QtPasswordPrompter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Qt/QtMainExecutor.h"
#include "model/Async/Task.h"
#include "tests/uiqt/QtTestSupport.h"

namespace morvane {
namespace {

using testing::spinUntil;

// Types text one character at a time, also characters outside ASCII.
void type(QWidget* field, const QString& text) {
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &release);
    }
}

QDialog* openDialog() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (dialog && dialog->objectName() == QtPasswordPrompter::dialogName && dialog->isVisible()) return dialog;
    }
    return nullptr;
}

class QtPasswordPrompterTest : public ::testing::Test {
protected:
    // Starts a prompt and waits for its dialog.
    QDialog* ask(const std::string& reason) {
        spawn(executor, prompter.askPassword(reason),
              [this](Outcome<PasswordAnswer> o) { outcome.emplace(std::move(o)); });
        QDialog* dialog = nullptr;
        spinUntil([&] { return (dialog = openDialog()) != nullptr; });
        return dialog;
    }
    PasswordAnswer finish() {
        EXPECT_TRUE(spinUntil([&] { return outcome.has_value(); }));
        if (!outcome) return PasswordAnswer::cancelled();
        return std::move(outcome->value());
    }

    QtMainExecutor executor;
    QtPasswordPrompter prompter{executor};
    std::optional<Outcome<PasswordAnswer>> outcome;
};

TEST_F(QtPasswordPrompterTest, TheTypedPasswordComesBackInSecretBytesAndLeavesTheField) {
    QDialog* dialog = ask("copy GitHub token");
    ASSERT_NE(dialog, nullptr);
    QPointer<QLineEdit> field = dialog->findChild<QLineEdit*>(QtPasswordPrompter::fieldName);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    type(field, QString::fromUtf8("correct horse \xC3\xBC"));
    QTest::keyClick(field, Qt::Key_Return);

    PasswordAnswer answer = finish();
    ASSERT_EQ(answer.kind, PasswordAnswer::Kind::entered);
    EXPECT_TRUE(answer.password.equalBytes(SecretBytes(std::string_view("correct horse \xC3\xBC"))));
    // The field was emptied when the dialog closed (if it still exists).
    EXPECT_TRUE(field.isNull() || field->text().isEmpty());
}

TEST_F(QtPasswordPrompterTest, CancelAndClosingGiveCancelled) {
    QDialog* dialog = ask("open your pouch");
    ASSERT_NE(dialog, nullptr);
    QPointer<QLineEdit> field = dialog->findChild<QLineEdit*>(QtPasswordPrompter::fieldName);
    QTest::keyClicks(field, "typed then abandoned");
    QTest::keyClick(field, Qt::Key_Escape);
    PasswordAnswer answer = finish();
    EXPECT_EQ(answer.kind, PasswordAnswer::Kind::cancelled);
    EXPECT_EQ(answer.password.count(), 0u);
    EXPECT_TRUE(field.isNull() || field->text().isEmpty());

    outcome.reset();
    dialog = ask("open your pouch");
    ASSERT_NE(dialog, nullptr);
    dialog->close();
    EXPECT_EQ(finish().kind, PasswordAnswer::Kind::cancelled);
}

TEST_F(QtPasswordPrompterTest, AnEmptyEntryIsAnEmptyPassword) {
    QDialog* dialog = ask("copy a note");
    ASSERT_NE(dialog, nullptr);
    QTest::keyClick(dialog->findChild<QLineEdit*>(QtPasswordPrompter::fieldName), Qt::Key_Return);
    PasswordAnswer answer = finish();
    ASSERT_EQ(answer.kind, PasswordAnswer::Kind::entered);
    EXPECT_EQ(answer.password.count(), 0u);
}

std::size_t openDialogs() {
    std::size_t n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (dialog && dialog->objectName() == QtPasswordPrompter::dialogName && dialog->isVisible()) ++n;
    }
    return n;
}

TEST_F(QtPasswordPrompterTest, OneDialogAtATimeSharedByUpToItsLimit) {
    // Twice the sharing limit asks at once.
    constexpr std::size_t asks = 2 * QtPasswordPrompter::maxSharing;
    std::vector<std::optional<Outcome<PasswordAnswer>>> outcomes(asks);
    for (std::size_t i = 0; i < asks; ++i) {
        spawn(executor, prompter.askPassword("unlock " + std::to_string(i)),
              [&outcomes, i](Outcome<PasswordAnswer> o) { outcomes[i].emplace(std::move(o)); });
    }
    auto answered = [&] {
        std::size_t n = 0;
        for (const auto& o : outcomes) n += o.has_value();
        return n;
    };
    ASSERT_TRUE(spinUntil([] { return openDialog() != nullptr; }));
    testing::spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(openDialogs(), 1u);

    // Typing into it answers the first requests, each with its own copy.
    QPointer<QDialog> first = openDialog();
    type(first->findChild<QLineEdit*>(QtPasswordPrompter::fieldName), QStringLiteral("pw"));
    QTest::keyClick(first->findChild<QLineEdit*>(QtPasswordPrompter::fieldName), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return answered() == QtPasswordPrompter::maxSharing; }));
    for (std::size_t i = 0; i < QtPasswordPrompter::maxSharing; ++i) {
        ASSERT_EQ(outcomes[i]->value().kind, PasswordAnswer::Kind::entered) << i;
        EXPECT_TRUE(outcomes[i]->value().password.equalBytes(SecretBytes(std::string_view("pw")))) << i;
    }
    outcomes[0]->value().password.wipe();
    EXPECT_TRUE(outcomes[1]->value().password.equalBytes(SecretBytes(std::string_view("pw"))));

    // The rest get the next dialog, alone on screen; cancelling it cancels them all.
    ASSERT_TRUE(spinUntil([&] { return openDialog() != nullptr && openDialog() != first.data(); }));
    EXPECT_EQ(openDialogs(), 1u);
    QTest::keyClick(openDialog()->findChild<QLineEdit*>(QtPasswordPrompter::fieldName), Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return answered() == asks; }));
    for (std::size_t i = QtPasswordPrompter::maxSharing; i < asks; ++i)
        EXPECT_EQ(outcomes[i]->value().kind, PasswordAnswer::Kind::cancelled) << i;
    testing::spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(openDialogs(), 0u);
}

TEST_F(QtPasswordPrompterTest, RequestersThatGoAreCancelledAndTheirDialogClosesWhenNobodyElseWaits) {
    // Twice the sharing limit from one requester that goes away, then one
    // from another requester, who has to wait for the next dialog.
    constexpr std::size_t fromGone = 2 * QtPasswordPrompter::maxSharing;
    const auto gone = Cancellation::make(executor);
    std::vector<std::optional<Outcome<PasswordAnswer>>> outcomes(fromGone + 1);
    for (std::size_t i = 0; i <= fromGone; ++i) {
        auto ask = prompter.askPassword("unlock " + std::to_string(i));
        if (i < fromGone) ask = withCancellation(gone, std::move(ask));
        spawn(executor, std::move(ask), [&outcomes, i](Outcome<PasswordAnswer> o) { outcomes[i].emplace(std::move(o)); });
    }
    ASSERT_TRUE(spinUntil([] { return openDialog() != nullptr; }));
    QPointer<QDialog> first = openDialog();
    testing::spinFor(std::chrono::milliseconds(50));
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
    auto* field = openDialog()->findChild<QLineEdit*>(QtPasswordPrompter::fieldName);
    type(field, QStringLiteral("pw"));
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return outcomes[fromGone].has_value(); }));
    ASSERT_EQ(outcomes[fromGone]->value().kind, PasswordAnswer::Kind::entered);
    EXPECT_TRUE(outcomes[fromGone]->value().password.equalBytes(SecretBytes(std::string_view("pw"))));
}

TEST_F(QtPasswordPrompterTest, APasswordTypedAfterItsRequesterWentGoesOnlyToThoseStillWaiting) {
    const auto gone = Cancellation::make(executor);
    std::optional<Outcome<PasswordAnswer>> stays;
    spawn(executor, withCancellation(gone, prompter.askPassword("unlock")),
          [this](Outcome<PasswordAnswer> o) { outcome.emplace(std::move(o)); });
    spawn(executor, prompter.askPassword("unlock"), [&](Outcome<PasswordAnswer> o) { stays.emplace(std::move(o)); });
    ASSERT_TRUE(spinUntil([] { return openDialog() != nullptr; }));
    testing::spinFor(std::chrono::milliseconds(50));
    ASSERT_EQ(openDialogs(), 1u);

    // The requester goes and the password is typed before the main loop
    // has told the dialog.
    gone->cancel();
    auto* field = openDialog()->findChild<QLineEdit*>(QtPasswordPrompter::fieldName);
    type(field, QStringLiteral("pw"));
    QTest::keyClick(field, Qt::Key_Return);

    PasswordAnswer left = finish();
    EXPECT_EQ(left.kind, PasswordAnswer::Kind::cancelled);
    EXPECT_EQ(left.password.count(), 0u);
    ASSERT_TRUE(spinUntil([&] { return stays.has_value(); }));
    ASSERT_EQ(stays->value().kind, PasswordAnswer::Kind::entered);
    EXPECT_TRUE(stays->value().password.equalBytes(SecretBytes(std::string_view("pw"))));

    // Gone before asking: no dialog at all.
    outcome.reset();
    spawn(executor, withCancellation(gone, prompter.askPassword("unlock")),
          [this](Outcome<PasswordAnswer> o) { outcome.emplace(std::move(o)); });
    EXPECT_EQ(finish().kind, PasswordAnswer::Kind::cancelled);
    EXPECT_EQ(openDialogs(), 0u);
}

TEST(QtPasswordPrompterLife, APromptOpenWhenThePrompterGoesIsCancelled) {
    QtMainExecutor executor;
    std::optional<Outcome<PasswordAnswer>> outcome;
    {
        QtPasswordPrompter prompter(executor);
        spawn(executor, prompter.askPassword("reason"),
              [&](Outcome<PasswordAnswer> o) { outcome.emplace(std::move(o)); });
        ASSERT_TRUE(spinUntil([] { return openDialog() != nullptr; }));
    }
    ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->value().kind, PasswordAnswer::Kind::cancelled);
    EXPECT_EQ(openDialog(), nullptr);
}

}  // namespace
}  // namespace morvane
