// A copy through the agent's live assembly on the real parts: the engine
// over the Secret Service (the private keyring of with-session.sh), the
// presence check through PAM (a test service that permits or denies), and
// the X11 clipboard under Xvfb read by a second X client. The last test
// asks over the agent's own socket server, from a signed client program,
// with the live password dialog typed into through XTest.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "MorvaneAgent/AgentServer.h"
#include "MorvaneAgent/Assembly.h"
#include "PouchCore/Ports/LocalAuthenticator.h"
#include "PouchCore/Ports/Pasteboard.h"
#include "PouchUI/Core/Socket/SocketServer.h"
#include "PouchUI/Core/Socket/WireDispatcher.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "PouchUI/Qt/Sheets/QtPasswordPrompter.h"
#include "PouchUI/Qt/Clipboard/X11Pasteboard.h"
#include "model/PouchState.h"
#include "model/PouchSurface.h"
#include "model/Wire.h"
#include "tests/ui/socket/SocketTestSupport.h"
#include "tests/agent/LiveAgentSupport.h"
#include "tests/uiqt/PrompterTestSupport.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/X11Client.h"
#include "tests/uiqt/XRoundTrip.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

class AgentCopy : public ::testing::Test, protected LiveAgent {
protected:
    AgentCopy() : LiveAgent("mvcopy") {}
    void SetUp() override { pasteboard = X11Pasteboard::installAsGeneral(); }

    // The live assembly with presence through the PAM service, holding one key.
    void assemble(const std::string& service) {
        LiveAgent::assemble(service, holdTimers);
        itemId = tuckIn("Deploy token", "tok-3141592653").id;
    }

    std::shared_ptr<X11Pasteboard> pasteboard;
    std::string itemId;
    bool holdTimers = false;
};

TEST_F(AgentCopy, PermittedCopyLandsMarkedAndIsClearedAfterTheChosenSeconds) {
    holdTimers = true;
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

    // Cleared when the chosen 15 seconds have passed, not before: the
    // clearing waits on the held timer, and whatever else the copy set going
    // (the server's notices, work posted to the main queue) has run by the
    // round trip's end.
    ASSERT_TRUE(testing::xRoundTrip());
    EXPECT_TRUE(testing::whileSpinning([&] { return other.convert("text/plain;charset=utf-8"); }).has_value());
    ASSERT_TRUE(held->runJobOf(15)) << "no clearing 15 seconds after the copy";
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
        EXPECT_EQ(e.code, PouchError::Code::cancelled);  // the prompt gave up on the password
    }
    EXPECT_TRUE(testing::whileSpinning([&] { return other.ownsSelection(); })) << "the clipboard changed hands";
}

// Types a password and Return through XTest, as the owner at the keyboard.
// PAM's test services do not look at it; it only has to reach the dialog.
bool typePassword(testing::X11Client& keyboard) {
    for (const char* key : {"o", "w", "n", "e", "r", "p", "w", "4", "2", "Return"}) {
        const unsigned code = keyboard.keycode(key);
        if (code == 0 || !keyboard.typeKey(code, {})) return false;
    }
    return true;
}

// Runs Qt's event loop until `finished` holds, typing into every password
// prompt that becomes active meanwhile, and into a prompt again once its
// last password was checked (`checks` counts the checks PAM made) and its
// field waits, empty and with the keyboard. Answers how many prompts were
// typed into.
int answerDialogsUntil(testing::X11Client& keyboard, const std::function<bool()>& finished,
                       const std::function<int()>& checks, std::chrono::milliseconds timeout = std::chrono::seconds(40)) {
    int dialogs = 0;
    int tries = 0;
    std::future<bool> typing;
    QPointer<QDialog> answered;
    testing::spinUntil(
        [&] {
            if (typing.valid()) {
                if (typing.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
                if (!typing.get()) ADD_FAILURE() << "the keys could not be typed";
            }
            QDialog* dialog = testing::openDialog();
            auto* field = dialog ? dialog->findChild<QLineEdit*>(QtPasswordPrompter::fieldName) : nullptr;
            const bool fresh = dialog && dialog != answered && dialog->isActiveWindow();
            const bool again = dialog && dialog == answered && checks() >= tries && field && field->hasFocus() &&
                               field->text().isEmpty() && !field->isReadOnly();
            if (fresh || again) {
                if (fresh) ++dialogs;
                answered = dialog;
                tries = checks() + 1;
                typing = std::async(std::launch::async, [&keyboard] { return typePassword(keyboard); });
                return false;
            }
            return finished();
        },
        timeout);
    if (typing.valid()) typing.wait();
    return dialogs;
}

// The agent's socket server over the live assembly, as the agent starts it,
// with a client program signed as the window app by a test team key.
class AgentCopyOverSocket : public AgentCopy {
protected:
    void SetUp() override {
        AgentCopy::SetUp();
        signedProbe = (dir / "morvane-window").string();
        socketPath = (dir / "agent.sock").string();
        testing::copyProgram(testing::probeProgram(), signedProbe);
        team.sign(signedProbe, "dev.morvane.app");
    }

    // Locks the assembled pouch, puts the live password dialog in front of
    // the presence check and starts the server on this test's socket.
    void serve() {
        built->pouch->lock();
        ASSERT_TRUE(built->pouch->state().locked);
        authenticator->setPrompter(std::make_shared<QtPasswordPrompter>(main));
        dispatcher = std::make_shared<WireDispatcher>(built->service, std::weak_ptr<NativeHost>(),
                                                      [] { return Language::en; });
        const auto starter = liveServerStarter(
            [this] { return ServerSettings{socketPath, PeerPolicy(), team.identity()}; }, main);
        server = starter(dispatcher);
    }

    // The first line `program` receives after sending `line`, without its
    // line feed; the dialogs that open meanwhile are typed into and counted.
    std::string ask(const std::string& program, const std::string& line, int* dialogs = nullptr) {
        auto answer = std::async(std::launch::async, [&] {
            testing::Child client({program, "greet", socketPath, "1", line});
            std::string received = client.readLine(std::chrono::seconds(35));
            // Without its answer the client is still waiting; it is killed as it goes.
            if (received.empty() || received.back() != '\n') return received + "<no answer>";
            const int status = client.wait();
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) received += "<client failed>";
            return received;
        });
        const int typed = answerDialogsUntil(
            keyboard, [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            [this] { return checksDenied(); });
        if (dialogs) *dialogs = typed;
        std::string received = answer.get();
        if (!received.empty() && received.back() == '\n') received.pop_back();
        return received;
    }

    // The answer a line holds; a failure naming the line when it holds none.
    static WireResponse answerIn(const std::string& line) {
        try {
            return WireResponse::fromLine(line);
        } catch (const std::exception&) {
            ADD_FAILURE() << "not an answer: " << line;
            return WireResponse(0, PouchError(PouchError::Code::internal));
        }
    }

    // The pouch's state as the window's requests see it.
    PouchState windowView() {
        SurfaceScope scope(PouchSurface::window);
        return built->pouch->state();
    }

    std::string copyLine() const {
        return R"({"v":1,"id":2,"op":"copy","args":{"id":")" + itemId + R"("}})";
    }

    void TearDown() override {
        if (server) server->stop();
        server.reset();
        dispatcher.reset();
        AgentCopy::TearDown();
    }

    static constexpr const char* unlockLine = R"({"v":1,"id":1,"op":"unlock","args":{}})";
    testing::TestTeamKey team;
    std::string signedProbe;
    std::string socketPath;
    testing::X11Client keyboard;
    std::shared_ptr<WireDispatcher> dispatcher;
    std::unique_ptr<WireServer> server;
};

TEST_F(AgentCopyOverSocket, SignedWindowUnlocksThroughTheDialogAndCopiesOverTheSocket) {
    if (!testing::X11Client::canType()) GTEST_SKIP() << "this build cannot type through XTest";
    ASSERT_TRUE(keyboard.ok());
    assemble("permit");
    ASSERT_NO_FATAL_FAILURE(serve());

    // The peer check is live: the same program unsigned is refused.
    const std::string unsignedProbe = (dir / "unsigned-probe").string();
    testing::copyProgram(testing::probeProgram(), unsignedProbe);
    EXPECT_EQ(ask(unsignedProbe, unlockLine), WireServer::refusalLine());
    EXPECT_TRUE(windowView().locked);

    int dialogs = 0;
    const std::string unlocked = ask(signedProbe, unlockLine, &dialogs);
    EXPECT_EQ(dialogs, 1) << "the unlock was not answered by exactly one dialog";
    const PouchState windowState = windowView();
    EXPECT_FALSE(windowState.locked);
    EXPECT_EQ(unlocked, WireDispatcher::encode(WireResponse(1, Wire::from(windowState))));
    const auto unlockAnswer = answerIn(unlocked);
    ASSERT_TRUE(unlockAnswer.ok && unlockAnswer.result) << unlocked;
    EXPECT_FALSE(PouchState::fromJSON(*unlockAnswer.result).locked);

    // The window's session is open: the copy asks nothing more.
    const std::string copied = ask(signedProbe, copyLine(), &dialogs);
    EXPECT_EQ(dialogs, 0);
    EXPECT_EQ(copied,
              R"({"id":2,"ok":true,"result":{"clearsInSeconds":15,"itemId":")" + itemId + R"(","variant":"value"},"v":1})");

    testing::X11Client other;
    ASSERT_TRUE(other.ok());
    const auto targets = testing::whileSpinning([&] { return other.targets(); });
    for (const char* marker : {"x-kde-passwordManagerHint", Pasteboard::concealedType, Pasteboard::transientType}) {
        EXPECT_NE(std::find(targets.begin(), targets.end(), marker), targets.end()) << marker;
    }
    const auto text = testing::whileSpinning([&] { return other.convert("text/plain;charset=utf-8"); });
    EXPECT_TRUE(text && *text == "tok-3141592653") << "the copied value did not arrive";
}

TEST_F(AgentCopyOverSocket, DeniedUnlockOverTheSocketEndsCancelledAfterThreeTriesAndCopiesNothing) {
    if (!testing::X11Client::canType()) GTEST_SKIP() << "this build cannot type through XTest";
    ASSERT_TRUE(keyboard.ok());
    assemble("deny");
    ASSERT_NO_FATAL_FAILURE(serve());
    testing::X11Client other;
    ASSERT_TRUE(other.ok());
    testing::whileSpinning([&] {
        other.takeSelection();
        return 0;
    });

    int dialogs = 0;
    const auto unlock = answerIn(ask(signedProbe, unlockLine, &dialogs));
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(checksDenied(), 3) << "one prompt, three tries";
    EXPECT_EQ(unlock.id, 1);
    EXPECT_FALSE(unlock.ok);
    ASSERT_TRUE(unlock.error);
    EXPECT_EQ(unlock.error->code, PouchError::Code::cancelled);
    EXPECT_TRUE(windowView().locked);

    const auto copy = answerIn(ask(signedProbe, copyLine(), &dialogs));
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(checksDenied(), 6);
    EXPECT_EQ(copy.id, 2);
    ASSERT_TRUE(copy.error);
    EXPECT_EQ(copy.error->code, PouchError::Code::cancelled);
    EXPECT_TRUE(testing::whileSpinning([&] { return other.ownsSelection(); })) << "the clipboard changed hands";
}

TEST_F(AgentCopyOverSocket, AThousandUnlocksFromAClientThatGoesOpenOneDialogThatClosesAndUnlockNothing) {
    assemble("permit");
    ASSERT_NO_FATAL_FAILURE(serve());
    std::vector<std::string> args{signedProbe, "greet", socketPath, "1"};
    for (int id = 1; id <= 1000; ++id) args.push_back(R"({"v":1,"id":)" + std::to_string(id) + R"(,"op":"unlock","args":{}})");
    auto client = std::make_unique<testing::Child>(args);

    // Dialogs on screen now; the most at once, and how often one appeared.
    std::size_t mostAtOnce = 0;
    int appeared = 0;
    bool wasOpen = false;
    const auto look = [&] {
        std::size_t open = 0;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(widget);
            open += dialog && dialog->objectName() == QtPasswordPrompter::dialogName && dialog->isVisible();
        }
        mostAtOnce = std::max(mostAtOnce, open);
        if (open > 0 && !wasOpen) ++appeared;
        wasOpen = open > 0;
        return open;
    };
    ASSERT_TRUE(testing::spinUntil([&] { return look() > 0; }, std::chrono::seconds(20))) << "no dialog opened";
    // The requests the server took in wait for that one dialog.
    testing::spinUntil([&] { return look() > 1; }, std::chrono::milliseconds(300));

    // The client goes without an answer: its dialog closes and none follows.
    client.reset();
    EXPECT_TRUE(testing::spinUntil([&] { return look() == 0; }, std::chrono::seconds(10)))
        << "the dialog stayed open for nobody";
    testing::spinUntil([&] { return look() > 0; }, std::chrono::milliseconds(500));
    EXPECT_EQ(look(), 0u);
    EXPECT_EQ(mostAtOnce, 1u);
    EXPECT_EQ(appeared, 1);
    EXPECT_TRUE(windowView().locked);
    EXPECT_TRUE(built->pouch->state().locked);
}

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
