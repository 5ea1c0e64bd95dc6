// The live presence confirmation against real PAM stacks kept in a private
// folder of service files (nothing is written to /etc).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "PouchCore/Ports/LocalAuthenticator.h"
#include "TestSupport.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::pouchErrorOf;

// Answers every prompt with what it is set to, and records the reasons.
class ScriptedPrompter final : public PasswordPrompter {
public:
    Task<PasswordAnswer> askPassword(std::string reason) override {
        reasons.push_back(std::move(reason));
        co_return PasswordAnswer{answer.kind, answer.password.copy()};
    }
    PasswordAnswer answer = PasswordAnswer::entered(SecretBytes(std::string_view("correct horse")));
    std::vector<std::string> reasons;
};

class LocalAuthenticatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        confDir = new fs::path(fs::temp_directory_path() / ("morvane-pam-" + std::to_string(::getpid())));
        fs::create_directories(*confDir);
        auto write = [](const std::string& name, const std::string& text) {
            std::ofstream(*confDir / name) << text;
        };
        write("permit", "auth required pam_permit.so\n");
        write("deny", "auth required pam_deny.so\n");
        // The password is handed to the script on its standard input; the
        // stack jumps over pam_deny only when the script accepts it.
        const fs::path script = *confDir / "check-password.sh";
        write("check-password.sh", "#!/bin/sh\npw=$(tr -d '\\000')\n[ \"$pw\" = \"correct horse\" ]\n");
        ::chmod(script.c_str(), 0700);
        write("password",
              "auth [success=1 default=ignore] pam_exec.so quiet expose_authtok " + script.string() +
                  "\nauth requisite pam_deny.so\nauth required pam_permit.so\n");
        write("other", "auth required pam_deny.so\n");
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(*confDir, ec);
        delete confDir;
    }

    LocalAuthenticator authenticatorFor(const std::string& service) {
        LocalAuthenticator a(executor, prompter, PamCheckSettings{service, confDir->string()});
        return a;
    }

    std::shared_ptr<AuthContext> confirm(LocalAuthenticator& a) {
        return runUntilDone(executor, a.authenticate("reveal a thing"));
    }

    static fs::path* confDir;
    ManualExecutor executor;
    std::shared_ptr<ScriptedPrompter> prompter = std::make_shared<ScriptedPrompter>();
};

fs::path* LocalAuthenticatorTest::confDir = nullptr;

TEST_F(LocalAuthenticatorTest, PermittingStackGivesAnEvaluatedContext) {
    LocalAuthenticator a(executor, prompter, PamCheckSettings{"permit", confDir->string()});
    auto ctx = confirm(a);
    auto* local = dynamic_cast<LocalAuthContext*>(ctx.get());
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(local->isValid());
    local->invalidate();
    EXPECT_FALSE(local->isValid());
    EXPECT_TRUE(local->invalidated());
    EXPECT_EQ(prompter->reasons, std::vector<std::string>{"reveal a thing"});
}

TEST_F(LocalAuthenticatorTest, PasswordOutcomes) {
    struct Case {
        const char* service;
        const char* password;
        std::optional<PouchError::Code> error;
    };
    const Case cases[] = {
        {"password", "correct horse", std::nullopt},
        {"password", "wrong horse", PouchError::Code::authFailed},
        {"password", "", PouchError::Code::authFailed},
        {"deny", "correct horse", PouchError::Code::authFailed},
        {"no-such-service", "correct horse", PouchError::Code::authFailed},  // falls to "other": deny
    };
    for (const auto& c : cases) {
        prompter->answer = PasswordAnswer::entered(SecretBytes(std::string_view(c.password)));
        LocalAuthenticator a(executor, prompter, PamCheckSettings{c.service, confDir->string()});
        if (!c.error) {
            EXPECT_NE(confirm(a), nullptr) << c.service << " " << c.password;
            continue;
        }
        PouchError e = pouchErrorOf([&] { confirm(a); });
        EXPECT_EQ(e.code, *c.error) << c.service;
        EXPECT_EQ(e.message->en, "Your password didn't match. Try again.");
    }
}

TEST_F(LocalAuthenticatorTest, NoPromptCancelAndNoStack) {
    {
        LocalAuthenticator a(executor, nullptr, PamCheckSettings{"permit", confDir->string()});
        PouchError e = pouchErrorOf([&] { confirm(a); });
        EXPECT_EQ(e.code, PouchError::Code::locked);  // nobody to ask
        a.setPrompter(prompter);
        EXPECT_NE(confirm(a), nullptr);
    }
    LocalAuthenticator a(executor, prompter, PamCheckSettings{"permit", confDir->string()});
    prompter->answer = PasswordAnswer::cancelled();
    PouchError e = pouchErrorOf([&] { confirm(a); });
    EXPECT_EQ(e.code, PouchError::Code::cancelled);
    EXPECT_FALSE(e.message);
    prompter->answer = PasswordAnswer::notInteractive();
    EXPECT_EQ(pouchErrorOf([&] { confirm(a); }).code, PouchError::Code::locked);

    prompter->answer = PasswordAnswer::entered(SecretBytes(std::string_view("x")));
    a.biometricsOrWatchOnly = true;  // nothing of the kind here
    EXPECT_EQ(pouchErrorOf([&] { confirm(a); }).code, PouchError::Code::unsupported);

    // A folder without any usable stack: PAM cannot check at all.
    LocalAuthenticator broken(executor, prompter, PamCheckSettings{"permit", "/nonexistent/morvane-pam"});
    EXPECT_EQ(pouchErrorOf([&] { confirm(broken); }).code, PouchError::Code::unsupported);
}

TEST(LocalAuthenticatorCodes, MapOfCodes) {
    using C = PouchError::Code;
    const LocalizedText failed("Your password didn't match. Try again.",
                               "암호가 맞지 않습니다. 다시 시도하십시오.");
    const LocalizedText locked("Morvane is locked. Your password opens it when you copy something.",
                               "모르베인이 잠겨 있습니다. 무언가를 복사할 때 암호로 엽니다.");
    struct Case {
        int code;
        PouchError expected;
    };
    const Case cases[] = {
        {-1, PouchError(C::authFailed, failed)}, {-2, PouchError(C::cancelled)},   {-3, PouchError(C::cancelled)},
        {-4, PouchError(C::cancelled)},          {-9, PouchError(C::cancelled)},   {-8, PouchError(C::locked, locked)},
        {-1004, PouchError(C::locked, locked)},  {-5, PouchError(C::unsupported)}, {-6, PouchError(C::unsupported)},
        {-7, PouchError(C::unsupported)},        {0, PouchError(C::unsupported)},
    };
    for (const auto& c : cases) EXPECT_EQ(LocalAuthenticator::errorForCode(c.code), c.expected) << c.code;
}

TEST_F(LocalAuthenticatorTest, StatusReportsWhatTheLayerCanAsk) {
    // The password only, and only once there is a dialog to ask it in.
    LocalAuthenticator bare(executor);
    EXPECT_EQ(bare.status(), (AuthCapabilities{false, false, false, true}));
    bare.setPrompter(prompter);
    EXPECT_EQ(bare.status(), (AuthCapabilities{true, false, false, true}));
    bare.setPrompter(nullptr);
    EXPECT_FALSE(bare.status().available);
}

TEST(AuthCapabilitiesTest, PasswordOnlyAndJSON) {
    const AuthCapabilities status{true, false, false, true};
    EXPECT_EQ(AuthCapabilities::fromJSON(status.toJSON()), status);
    JSONValue missing = status.toJSON();
    missing.asObject().erase("watch");
    EXPECT_THROW(AuthCapabilities::fromJSON(missing), JSONError);
    JSONValue wrongType = status.toJSON();
    wrongType.asObject()["touchID"] = JSONValue("no");
    EXPECT_THROW(AuthCapabilities::fromJSON(wrongType), JSONError);
}

}  // namespace
}  // namespace morvane
