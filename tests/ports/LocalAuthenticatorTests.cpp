// The live presence confirmation against real PAM stacks kept in a private
// folder of service files (nothing is written to /etc).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "PouchCore/Ports/LocalAuthenticator.h"
#include "TestSupport.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::pouchErrorOf;
using Verdict = PasswordCheck::Verdict;

// Types the passwords it is given, one a try, into the request's check until
// one matches (confirmed) or none is left (cancelled), as a person at the
// prompt would; or answers `ends` without asking. Records what it saw.
class ScriptedPrompter final : public PasswordPrompter {
public:
    Task<PasswordAnswer> askPassword(PasswordRequest request) override {
        requests.push_back(request);
        if (ends) co_return *ends;
        for (const auto& typed : passwords) {
            const PasswordCheck check = co_await request.check(SecretBytes(std::string_view(typed)));
            verdicts.push_back(check.verdict);
            if (check.verdict == Verdict::matched) co_return PasswordAnswer::confirmed();
            if (check.verdict == Verdict::unavailable) co_return PasswordAnswer::unavailable();
        }
        co_return PasswordAnswer::cancelled();
    }
    std::vector<std::string> passwords{"correct horse"};
    std::optional<PasswordAnswer> ends;
    std::vector<PasswordRequest> requests;
    std::vector<Verdict> verdicts;
};

constexpr const char* kOwner = "owner";

class LocalAuthenticatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        confDir = new fs::path(fs::temp_directory_path() / ("morvane-pam-" + std::to_string(::getpid())));
        fs::create_directories(*confDir);
        auto write = [](const std::string& name, const std::string& text) {
            std::ofstream(*confDir / name) << text;
        };
        const std::string account = "account required pam_permit.so\n";
        write("permit", "auth required pam_permit.so\n" + account);
        write("deny", "auth required pam_deny.so\n" + account);
        // The password and its user are handed to the script; the stack
        // jumps over pam_deny only when the script accepts both.
        const fs::path script = *confDir / "check-password.sh";
        write("check-password.sh",
              "#!/bin/sh\npw=$(tr -d '\\000')\n[ \"$PAM_USER\" = owner ] && [ \"$pw\" = \"correct horse\" ]\n");
        ::chmod(script.c_str(), 0700);
        write("password",
              "auth [success=1 default=ignore] pam_exec.so quiet expose_authtok " + script.string() +
                  "\nauth requisite pam_deny.so\nauth required pam_permit.so\n" + account);
        // A stack that tells why it refuses, as a lockout module does.
        write("told", "auth required pam_echo.so The account is locked due to 3 failed logins.\n"
                      "auth required pam_deny.so\n" + account);
        // The password passes but the account's rules refuse it, saying why.
        write("refused", "auth required pam_permit.so\n"
                         "account required pam_echo.so Your account has expired; please contact your system administrator.\n"
                         "account required pam_deny.so\n");
        // Waits half a second after a failure, as login stacks do.
        write("slow", "auth optional pam_faildelay.so delay=500000\nauth required pam_deny.so\n" + account);
        write("other", "auth required pam_deny.so\n");
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(*confDir, ec);
        delete confDir;
    }

    LocalAuthenticator authenticatorFor(const std::string& service) {
        LocalAuthenticator a(executor, prompter, PamCheckSettings{service, confDir->string()});
        a.user = kOwner;
        return a;
    }

    // The password service starts a script for each check, and on a busy
    // machine a started program has waited over half a minute for the
    // processor: the bound is for a check that never ends.
    std::shared_ptr<AuthContext> confirm(LocalAuthenticator& a) {
        return runUntilDone(executor, a.authenticate("reveal a thing"), std::chrono::seconds(90));
    }

    static fs::path* confDir;
    ManualExecutor executor;
    std::shared_ptr<ScriptedPrompter> prompter = std::make_shared<ScriptedPrompter>();
};

fs::path* LocalAuthenticatorTest::confDir = nullptr;

TEST_F(LocalAuthenticatorTest, PamVerdictsAndWhatTheStacksSaid) {
    struct Case {
        const char* service;
        const char* user;
        const char* password;
        PasswordCheck expected;
    };
    const Case cases[] = {
        {"permit", kOwner, "anything", {Verdict::matched, {}}},
        {"password", kOwner, "correct horse", {Verdict::matched, {}}},
        {"password", kOwner, "wrong horse", {Verdict::wrong, {}}},
        {"password", kOwner, "", {Verdict::wrong, {}}},
        {"password", "someone-else", "correct horse", {Verdict::wrong, {}}},  // the password of another user
        {"deny", kOwner, "correct horse", {Verdict::wrong, {}}},
        {"no-such-service", kOwner, "correct horse", {Verdict::wrong, {}}},  // falls to "other": deny
        {"told", kOwner, "correct horse", {Verdict::wrong, {"The account is locked due to 3 failed logins."}}},
        {"refused", kOwner, "correct horse",
         {Verdict::locked, {"Your account has expired; please contact your system administrator."}}},
    };
    for (const auto& c : cases) {
        const PasswordCheck check = pamCheckPassword(PamCheckSettings{c.service, confDir->string()}, c.user,
                                                     SecretBytes(std::string_view(c.password)));
        EXPECT_EQ(check, c.expected) << c.service << " as " << c.user;
    }
    // The stack's own wait after a failure applies: libpam draws it between
    // half and one and a half times the stack's 500 ms.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(pamCheckPassword(PamCheckSettings{"slow", confDir->string()}, kOwner, SecretBytes(std::string_view("x")))
                  .verdict,
              Verdict::wrong);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
    // A folder without any usable stack: PAM cannot check at all.
    EXPECT_EQ(pamCheckPassword(PamCheckSettings{"permit", "/nonexistent/morvane-pam"}, kOwner,
                               SecretBytes(std::string_view("x")))
                  .verdict,
              Verdict::unavailable);
}

TEST_F(LocalAuthenticatorTest, TheDialogChecksEachTryWithPamForTheUserAndTheContextIsEvaluated) {
    prompter->passwords = {"wrong horse", "correct horse"};
    LocalAuthenticator a = authenticatorFor("password");
    auto ctx = confirm(a);
    auto* local = dynamic_cast<LocalAuthContext*>(ctx.get());
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(local->isValid());
    local->invalidate();
    EXPECT_FALSE(local->isValid());
    EXPECT_TRUE(local->invalidated());
    EXPECT_EQ(prompter->verdicts, (std::vector<Verdict>{Verdict::wrong, Verdict::matched}));
    ASSERT_EQ(prompter->requests.size(), 1u);
    EXPECT_EQ(prompter->requests[0].reason, "reveal a thing");
    EXPECT_EQ(prompter->requests[0].user, kOwner);

    // Another stack is another check: its requests never share a prompt.
    LocalAuthenticator b = authenticatorFor("permit");
    EXPECT_NE(confirm(b), nullptr);
    ASSERT_EQ(prompter->requests.size(), 2u);
    EXPECT_NE(prompter->requests[0].checkKey, prompter->requests[1].checkKey);
    EXPECT_EQ(prompter->requests[1].user, kOwner);
}

TEST_F(LocalAuthenticatorTest, HowThePromptEndedBecomesTheError) {
    struct Case {
        std::optional<PasswordAnswer> ends;
        std::vector<std::string> typed;
        PouchError::Code error;
    };
    const Case cases[] = {
        {PasswordAnswer::cancelled(), {}, PouchError::Code::cancelled},
        {std::nullopt, {"wrong", "wrong again", "still wrong"}, PouchError::Code::cancelled},  // gave up
        {PasswordAnswer::notInteractive(), {}, PouchError::Code::locked},
        {PasswordAnswer::unavailable(), {}, PouchError::Code::unsupported},
    };
    for (const auto& c : cases) {
        prompter->ends = c.ends;
        prompter->passwords = c.typed;
        LocalAuthenticator a = authenticatorFor("password");
        const PouchError e = pouchErrorOf([&] { confirm(a); });
        EXPECT_EQ(e.code, c.error) << static_cast<int>(c.error);
    }
    // A folder without any usable stack: the check cannot run.
    prompter->ends.reset();
    prompter->passwords = {"correct horse"};
    LocalAuthenticator broken(executor, prompter, PamCheckSettings{"permit", "/nonexistent/morvane-pam"});
    EXPECT_EQ(pouchErrorOf([&] { confirm(broken); }).code, PouchError::Code::unsupported);
}

TEST_F(LocalAuthenticatorTest, NoPromptAndNoSuchConfirmation) {
    LocalAuthenticator a(executor, nullptr, PamCheckSettings{"permit", confDir->string()});
    EXPECT_EQ(pouchErrorOf([&] { confirm(a); }).code, PouchError::Code::locked);  // nobody to ask
    a.setPrompter(prompter);
    EXPECT_NE(confirm(a), nullptr);
    a.biometricsOrWatchOnly = true;  // nothing of the kind here
    EXPECT_EQ(pouchErrorOf([&] { confirm(a); }).code, PouchError::Code::unsupported);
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
