// The login-password prompt as a person at the keyboard meets it, on bare
// Xvfb and under a window manager (openbox): the live authenticator asks
// through the live prompt, whose field has the keyboard when it opens; a
// wrong password typed through XTest and Return leaves it open with the
// reason and the field empty and focused, and the right one, checked by a
// real PAM stack that accepts one password for one user, confirms. The
// screen is saved at each step (presence-<where>-*.png beside the test).

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>

#include <fcntl.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PouchCore/Ports/LocalAuthenticator.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "PouchUI/Qt/Sheets/QtPasswordPrompter.h"
#include "tests/uiqt/DesktopHost.h"
#include "tests/uiqt/PrompterTestSupport.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/X11Client.h"
#include "tests/uiqt/X11Windows.h"

extern char** environ;

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::openDialog;
using testing::shows;
using testing::spinUntil;

constexpr const char* kPassword = "letmein2";
// The service starts a script for each check, and on a busy machine a
// started program has waited over half a minute for the processor: the
// bound is for a check that never ends.
constexpr std::chrono::seconds kCheckBound{90};

// A private folder with one PAM service: its script accepts one password
// for the user "owner", and nothing else.
class OnePasswordStack {
public:
    OnePasswordStack() : dir_(fs::temp_directory_path() / ("morvane-pam-one-" + std::to_string(::getpid()))) {
        fs::create_directories(dir_);
        const fs::path script = dir_ / "check.sh";
        std::ofstream(script) << "#!/bin/sh\npw=$(tr -d '\\000')\n[ \"$PAM_USER\" = owner ] && [ \"$pw\" = \""
                              << kPassword << "\" ]\n";
        ::chmod(script.c_str(), 0700);
        std::ofstream(dir_ / "one-password") << "auth [success=1 default=ignore] pam_exec.so quiet expose_authtok "
                                             << script.string()
                                             << "\nauth requisite pam_deny.so\nauth required pam_permit.so\n"
                                                "account required pam_permit.so\n";
    }
    ~OnePasswordStack() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    PamCheckSettings settings() const { return PamCheckSettings{"one-password", dir_.string()}; }

private:
    fs::path dir_;
};

// Types the characters (letters and digits) and Return, as the person at
// the keyboard, on a connection of its own while Qt's loop runs.
std::future<bool> typeAndReturn(testing::X11Client& keyboard, std::string text) {
    return std::async(std::launch::async, [&keyboard, text] {
        std::vector<std::string> keys;
        for (char c : text) keys.emplace_back(1, c);
        keys.emplace_back("Return");
        for (const auto& key : keys) {
            const unsigned code = keyboard.keycode(key.c_str());
            if (code == 0 || !keyboard.typeKey(code, {})) return false;
        }
        return true;
    });
}

bool typed(std::future<bool>& typing) {
    while (typing.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) testing::spinFor(std::chrono::milliseconds(10));
    return typing.get();
}

void saveScreen(const std::string& name) {
    testing::spinFor(std::chrono::milliseconds(300));  // the window has painted what changed
    if (QScreen* screen = QGuiApplication::primaryScreen())
        screen->grabWindow(0).save(testing::desktopPicturesDir() + "/" + QString::fromStdString(name) + ".png", "PNG");
}

// The field of the prompt on screen has the keyboard: Qt's and X's.
bool fieldHasTheKeyboard(QDialog* dialog) {
    auto* field = dialog->findChild<QLineEdit*>(QtPasswordPrompter::fieldName);
    return field && dialog->isActiveWindow() && field->hasFocus() &&
           testing::x11InputFocus() == static_cast<unsigned long>(dialog->winId());
}

void wrongThenRight(const std::string& where) {
    ASSERT_TRUE(testing::X11Client::canType()) << "this build cannot type through XTest";
    testing::X11Client keyboard;
    ASSERT_TRUE(keyboard.ok());
    OnePasswordStack stack;
    QtMainExecutor executor;
    auto prompter = std::make_shared<QtPasswordPrompter>(executor);
    LocalAuthenticator authenticator(executor, prompter, stack.settings());
    authenticator.user = "owner";
    std::optional<Outcome<std::shared_ptr<AuthContext>>> outcome;
    spawn(executor, authenticator.authenticate("open your pouch and copy Staging OpenAI key"),
          [&](Outcome<std::shared_ptr<AuthContext>> o) { outcome.emplace(std::move(o)); });

    QPointer<QDialog> dialog;
    ASSERT_TRUE(spinUntil([&] { return (dialog = openDialog()) != nullptr; }));
    ASSERT_TRUE(spinUntil([&] { return fieldHasTheKeyboard(dialog); }, std::chrono::seconds(10)))
        << "the prompt's field does not have the keyboard when it opens";
    EXPECT_TRUE(shows(dialog, "Morvane wants to open your pouch and copy \u201CStaging OpenAI key\u201D."));
    saveScreen("presence-" + where + "-asking");

    auto typing = typeAndReturn(keyboard, "guess");
    ASSERT_TRUE(typed(typing));
    ASSERT_TRUE(spinUntil([&] { return dialog && shows(dialog, "That isn't your login password. Try again."); },
                          kCheckBound))
        << "no error after a wrong password";
    EXPECT_FALSE(outcome.has_value());
    auto* field = dialog->findChild<QLineEdit*>(QtPasswordPrompter::fieldName);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(spinUntil([&] { return fieldHasTheKeyboard(dialog); }));
    saveScreen("presence-" + where + "-wrong");

    typing = typeAndReturn(keyboard, kPassword);
    ASSERT_TRUE(typed(typing));
    ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }, kCheckBound));
    const auto context = outcome->value();
    ASSERT_NE(context, nullptr);
    EXPECT_TRUE(context->isValid());
    EXPECT_TRUE(spinUntil([] { return openDialog() == nullptr; }));
}

TEST(PresenceAtTheKeyboard, OnBareXvfb) {
    ASSERT_FALSE(testing::x11WindowManagerRuns());
    wrongThenRight("xvfb");
}

// Runs in a session of its own (see CMakeLists.txt): openbox manages the
// display for this test only.
TEST(PresenceUnderOpenbox, AWrongThenTheRightPassword) {
    pid_t openbox = 0;
    const char* argv[] = {"openbox", "--sm-disable", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&openbox, "openbox", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << "openbox is not installed (scripts/setup.sh installs it)";
    // Named its check window, and taking windows on: a prompt mapped before
    // then would stay outside its care.
    const bool managed = spinUntil([] { return testing::x11WindowManagerRuns(); }, std::chrono::seconds(10)) &&
                         testing::x11WindowManagerTakesWindows();
    if (managed) wrongThenRight("openbox");
    ::kill(openbox, SIGTERM);
    int status = 0;
    ::waitpid(openbox, &status, 0);
    EXPECT_TRUE(managed) << "openbox did not take the display";
}

}  // namespace
}  // namespace morvane
