// The sheets on the real engine under Xvfb, with a PAM service that
// permits: a pouch password typed into the password sheet with XTest, then
// the locked pouch opened with it; a reveal that is gone ten seconds
// later; and a recovery key of 24 words, made after the password sheet
// confirmed the password, that opens the pouch when typed back in.

// The engine's headers come before Qt's, whose `emit` keyword would clash.
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Ports/LocalAuthenticator.h"
#include "PouchCore/Ports/PouchEnvironment.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>

#include "PouchUI/Core/Sheets/PasswordController.h"
#include "PouchUI/Core/Sheets/RecoveryKeyController.h"
#include "PouchUI/Core/Sheets/RevealController.h"
#include "PouchUI/Core/Words/Words.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "PouchUI/Qt/Sheets/QtSheetPanel.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/X11Client.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::run;
using testing::spinUntil;
using testing::X11Client;

class Answering final : public PasswordPrompter {
public:
    Task<PasswordAnswer> askPassword(PasswordRequest request) override {
        const PasswordCheck check = co_await request.check(SecretBytes(std::string_view("owner's login password")));
        co_return check.verdict == PasswordCheck::Verdict::matched ? PasswordAnswer::confirmed()
                                                                    : PasswordAnswer::cancelled();
    }
};

// How a spawned flow ended.
struct Ended {
    bool done = false;
    std::optional<PouchError::Code> error;
    bool other = false;
    std::string said;
    // The error, for a failure's message.
    std::string what() const {
        return error ? "error " + std::to_string(static_cast<int>(*error)) + ": " + said : other ? "another error" : "";
    }
};

template <class T>
void start(Executor& main, Task<T> task, Ended& ended) {
    spawn(main, std::move(task), [&ended](Outcome<T> outcome) {
        ended.done = true;
        try {
            outcome.value();
        } catch (const PouchError& e) {
            ended.error = e.code;
            ended.said = std::string(e.what()) + (e.message ? " (" + e.message->en + ")" : "");
        } catch (...) {
            ended.other = true;
        }
    });
}

class SheetsLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (!X11Client::canType()) GTEST_SKIP() << "built without XTest";
        char tmpl[] = "/tmp/mvsheets-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::create_directories(dir / "pam");
        std::ofstream(dir / "pam/permit") << "auth required pam_permit.so\naccount required pam_permit.so\n";
        auto env = PouchEnvironment::live(dir / "Pouch", false, main, PamCheckSettings{"permit", (dir / "pam").string()});
        if (auto auth = std::dynamic_pointer_cast<LocalAuthenticator>(env.authenticator))
            auth->setPrompter(std::make_shared<Answering>());
        pouch = Pouch::create(std::move(env));
        pouch->setMainExecutor(&main);
        run(main, pouch->start());
        run(main, pouch->createPouch());
    }
    void TearDown() override {
        if (pouch) pouch->stop();
        pouch.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Types the text into whatever has the keyboard.
    void type(const std::string& text) {
        for (const char c : text) {
            std::string name(1, c);
            if (c == ' ') name = "space";
            if (c == '-') name = "minus";
            ASSERT_TRUE(keyboard.typeKey(keyboard.keycode(name.c_str()), {})) << name;
            testing::spinFor(std::chrono::milliseconds(5));
        }
    }
    void press(const char* key) {
        ASSERT_TRUE(keyboard.typeKey(keyboard.keycode(key), {}));
        testing::spinFor(std::chrono::milliseconds(20));
    }
    // Waits until the sheet's window is shown and has the keyboard, and a
    // moment more: under a window manager the focus settles after the
    // window is called active, and a person starts typing later still.
    bool sheetReady(QtSheetPanel& sheet) {
        const bool ready =
            spinUntil([&] { return sheet.visible() && sheet.panel().isActiveWindow(); }, std::chrono::seconds(10));
        testing::spinFor(std::chrono::milliseconds(300));
        return ready && sheet.panel().isActiveWindow();
    }

    fs::path dir;
    QtMainExecutor main;
    std::shared_ptr<Pouch> pouch;
    X11Client keyboard;
    const std::string password = "quiet harbor lantern 2731";
};

TEST_F(SheetsLive, APasswordTypedIntoTheSheetOpensTheLockedPouch) {
    auto panel = std::make_shared<QtSheetPanel>();
    PasswordController sheet(panel, main);
    Ended added;
    start(main, sheet.run(PasswordAction::add, *pouch, Language::en), added);
    ASSERT_TRUE(sheetReady(*panel));
    if (sheet.model()->showsSuggestion()) sheet.switchSuggestion();  // the link "Use My Own"
    ASSERT_TRUE(spinUntil([&] { return QApplication::focusWidget() != nullptr; }));
    type(password);
    press("Tab");
    type(password);
    press("Return");
    ASSERT_TRUE(spinUntil([&] { return added.done; }, std::chrono::seconds(60)));
    EXPECT_FALSE(added.error.has_value()) << added.what();
    EXPECT_FALSE(panel->visible());

    pouch->lock();
    ASSERT_TRUE(pouch->state().locked);
    // The opening runs on a second sheet window: under Xvfb, with no window
    // manager, a window hidden and shown again straight away may not get
    // the keyboard back (the server ignores a focus request whose time is
    // older than its last focus change).
    auto openPanel = std::make_shared<QtSheetPanel>();
    PasswordController openSheet(openPanel, main);
    Ended opened;
    start(main, openSheet.present(PasswordMode::enter, pouch.get(), Language::en), opened);
    ASSERT_TRUE(sheetReady(*openPanel));
    type("not the password at all");
    press("Return");
    ASSERT_TRUE(spinUntil([&] { return openSheet.model()->error().has_value(); }, std::chrono::seconds(60)));
    EXPECT_EQ(*openSheet.model()->error(), Words(Language::en).t(WordKey::pwWrong));
    EXPECT_TRUE(openPanel->visible());
    // Select what was typed and type the right one over it.
    ASSERT_TRUE(keyboard.typeKey(keyboard.keycode("a"), {"Control_L"}));
    type(password);
    press("Return");
    ASSERT_TRUE(spinUntil([&] { return opened.done; }, std::chrono::seconds(60)));
    // The engine took the password typed into the sheet: the pouch's key
    // opened with it (the session's lock itself ends with a presence check).
    EXPECT_FALSE(opened.error.has_value()) << opened.what();
    EXPECT_FALSE(openPanel->visible());
}

TEST_F(SheetsLive, ARevealIsGoneTenSecondsLater) {
    DraftHead head;
    head.title = "Deploy token";
    head.kind = ItemKind::key;
    head.kindLabel = LocalizedText("Key", "키");
    const std::string id =
        run(main, pouch->tuckIn(Draft(SecretBytes(std::string_view("tok-3141592653")), head))).head.id;
    auto panel = std::make_shared<QtSheetPanel>();
    auto locks = std::make_shared<LockGeneration>();
    RevealController reveal(panel, main, locks);
    // The ten seconds start inside the reveal: timed from before it is
    // asked for, they can only look longer, and from once it is shown,
    // only shorter, however late a busy machine lets this see either.
    QElapsedTimer asked;
    asked.start();
    EXPECT_TRUE(run(main, reveal.reveal(id, *pouch, Language::en)));
    QElapsedTimer shown;
    shown.start();
    ASSERT_TRUE(panel->visible());
    ASSERT_TRUE(panel->panel().isVisible());
    const SecretBytes held = *reveal.held();
    ASSERT_TRUE(spinUntil([&] { return !panel->panel().isVisible(); }, std::chrono::seconds(13)));
    EXPECT_GE(asked.elapsed(), 9500);
    EXPECT_LE(shown.elapsed(), 11500);
    EXPECT_FALSE(reveal.held().has_value());
    EXPECT_TRUE(held.withBytes([](std::span<const std::uint8_t> b) {
        for (auto x : b)
            if (x) return false;
        return true;
    }));
}

TEST_F(SheetsLive, TheRecoveryKeyShowsTwentyFourWordsThatOpenThePouch) {
    run(main, pouch->setPassword(SecretBytes(std::string_view(password))));
    auto passwordPanel = std::make_shared<QtSheetPanel>();
    PasswordController passwordSheet(passwordPanel, main);
    auto keyPanel = std::make_shared<QtSheetPanel>();
    auto locks = std::make_shared<LockGeneration>();
    RecoveryKeyController keys(keyPanel, locks);
    Ended made;
    start(main,
          keys.show(*pouch, Language::en, [&]() -> Task<SecretBytes> { return passwordSheet.confirm(Language::en); }),
          made);
    ASSERT_TRUE(sheetReady(*passwordPanel));
    type(password);
    press("Return");
    ASSERT_TRUE(spinUntil([&] { return made.done; }, std::chrono::seconds(60)));
    ASSERT_FALSE(made.error.has_value()) << made.what();
    ASSERT_TRUE(keyPanel->visible());
    const std::string words = keys.held()->withBytes(
        [](std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); });
    int count = 0;
    bool inWord = false;
    for (const char c : words) {
        if (c != ' ' && !inWord) ++count;
        inWord = c != ' ';
    }
    EXPECT_EQ(count, 24);
    keys.close();
    EXPECT_FALSE(keys.held().has_value());

    pouch->lock();
    Ended opened;
    start(main, passwordSheet.enterRecoveryKey(*pouch, Language::en), opened);
    ASSERT_TRUE(sheetReady(*passwordPanel));
    type(words);
    press("Return");
    ASSERT_TRUE(spinUntil([&] { return opened.done || passwordSheet.model()->confirmReplace(); }, std::chrono::seconds(60)));
    if (!opened.done) press("Return");  // the key replacement, confirmed
    ASSERT_TRUE(spinUntil([&] { return opened.done; }, std::chrono::seconds(60)));
    EXPECT_FALSE(opened.error.has_value()) << opened.what();
}

}  // namespace
}  // namespace morvane
