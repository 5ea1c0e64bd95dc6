// A copy through the agent's live assembly on the real parts: the engine
// over the Secret Service (the private keyring of with-session.sh), the
// presence check through PAM (a test service that permits or denies), and
// the X11 clipboard under Xvfb read by a second X client.

#include <gtest/gtest.h>

#include <QApplication>

#include <filesystem>
#include <fstream>

#include "MorvaneAgent/Assembly.h"
#include "PouchCore/Ports/LocalAuthenticator.h"
#include "PouchCore/Ports/Pasteboard.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "PouchUI/Qt/X11Pasteboard.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/X11Client.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Answers every presence question with a password, as the owner typing it.
class TypingPrompter final : public PasswordPrompter {
public:
    Task<PasswordAnswer> askPassword(std::string) override {
        ++asked;
        co_return PasswordAnswer::entered(SecretBytes(std::string_view("owner's password")));
    }
    int asked = 0;
};

template <class T>
Outcome<T> runTask(Executor& main, Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::optional<Outcome<T>> outcome;
    spawn(main, std::move(task), [&](Outcome<T> o) { outcome.emplace(std::move(o)); });
    testing::spinUntil([&] { return outcome.has_value(); }, timeout);
    if (!outcome) throw std::runtime_error("the task did not finish");
    return std::move(*outcome);
}

class AgentCopy : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mvcopy-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fs::create_directories(dir / "pam");
        std::ofstream(dir / "pam/permit") << "auth required pam_permit.so\naccount required pam_permit.so\n";
        std::ofstream(dir / "pam/deny") << "auth required pam_deny.so\naccount required pam_deny.so\n";
        pasteboard = X11Pasteboard::installAsGeneral();
    }
    void TearDown() override {
        if (built && built->pouch) built->pouch->stop();
        built.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The agent's live assembly over this test's folder and PAM service.
    void assemble(const std::string& service) {
        AssemblyContext context;
        context.main = &main;
        context.writeError = [](std::string_view) {};
        context.log = [](const PouchLogLine&) {};
        context.liveEnvironment = [&](const fs::path&, bool) {
            auto env = PouchEnvironment::live(dir / "Pouch", false, main,
                                              PamCheckSettings{service, (dir / "pam").string()});
            std::dynamic_pointer_cast<LocalAuthenticator>(env.authenticator)->setPrompter(prompter);
            return env;
        };
        built = Built::live(context);
        ASSERT_TRUE(built->pouch);
        runTask(main, built->pouch->start());
        runTask(main, built->pouch->createPouch()).value();
        PouchSettings settings = built->pouch->settings();
        settings.clipboardSeconds = 15;  // shorter than the default: no presence asked
        runTask(main, built->pouch->setSettings(settings)).value();
        DraftHead head;
        head.title = "Deploy token";
        head.kind = ItemKind::key;
        head.kindLabel = LocalizedText("Key", "키");
        itemId = runTask(main, built->pouch->tuckIn(Draft(SecretBytes(std::string_view("tok-3141592653")), head)))
                     .value()
                     .head.id;
    }

    fs::path dir;
    QtMainExecutor main;
    std::shared_ptr<TypingPrompter> prompter = std::make_shared<TypingPrompter>();
    std::shared_ptr<X11Pasteboard> pasteboard;
    std::optional<Built> built;
    std::string itemId;
};

TEST_F(AgentCopy, PermittedCopyLandsMarkedAndIsClearedAfterTheChosenSeconds) {
    assemble("permit");
    const auto receipt = runTask(main, built->pouch->copy(itemId, CopyVariant::value, "copy Deploy token")).value();
    EXPECT_EQ(receipt.clearsInSeconds, 15);
    EXPECT_GE(prompter->asked, 1);

    testing::X11Client other;
    ASSERT_TRUE(other.ok());
    const auto targets = testing::whileSpinning([&] { return other.targets(); });
    for (const char* marker : {"x-kde-passwordManagerHint", Pasteboard::concealedType, Pasteboard::transientType}) {
        EXPECT_NE(std::find(targets.begin(), targets.end(), marker), targets.end()) << marker;
    }
    EXPECT_EQ(testing::whileSpinning([&] { return other.convert("x-kde-passwordManagerHint"); }), "secret");
    const auto text = testing::whileSpinning([&] { return other.convert("text/plain;charset=utf-8"); });
    EXPECT_TRUE(text && *text == "tok-3141592653") << "the copied value did not arrive";

    // Cleared after the chosen 15 seconds.
    testing::spinFor(std::chrono::milliseconds(14000));
    EXPECT_TRUE(testing::whileSpinning([&] { return other.convert("text/plain;charset=utf-8"); }).has_value());
    EXPECT_TRUE(testing::spinUntil(
        [&] { return !testing::whileSpinning([&] { return other.convert("text/plain;charset=utf-8"); }); },
        std::chrono::seconds(4)))
        << "the value stayed on the clipboard";
}

TEST_F(AgentCopy, UnlockFollowsThePamAnswer) {
    assemble("permit");
    built->pouch->lock();
    EXPECT_TRUE(built->pouch->state().locked);
    runTask(main, built->pouch->unlock("open your pouch")).value();
    EXPECT_FALSE(built->pouch->state().locked);
}

TEST_F(AgentCopy, DeniedCopyPutsNothingOnTheClipboard) {
    assemble("deny");
    testing::X11Client other;
    ASSERT_TRUE(other.ok());
    testing::whileSpinning([&] {
        other.takeSelection();
        return 0;
    });
    auto outcome = runTask(main, built->pouch->copy(itemId, CopyVariant::value, "copy Deploy token"));
    try {
        (void)outcome.value();
        ADD_FAILURE() << "a denied presence check copied";
    } catch (const PouchError& e) {
        EXPECT_EQ(e.code, PouchError::Code::authFailed);
    }
    EXPECT_TRUE(testing::whileSpinning([&] { return other.ownsSelection(); })) << "the clipboard changed hands";
}

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
