// The live and preview environments and their small helpers.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>

#include "PouchCore/Ports/LocalAuthenticator.h"
#include "PouchCore/Ports/MainQueueScheduler.h"
#include "PouchCore/Ports/MemoryAuthenticator.h"
#include "PouchCore/Ports/MemoryDeviceKeys.h"
#include "PouchCore/Ports/MemoryKeychain.h"
#include "PouchCore/Ports/MemoryPasteboard.h"
#include "PouchCore/Ports/PouchEnvironment.h"
#include "PouchCore/Ports/CloudKitTransport.h"
#include "PouchCore/Ports/SecureEnclaveKeys.h"
#include "PouchCore/Ports/SystemKeychain.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Gives a test a scratch folder for the files it feeds to the readers. The folder name depends
// only on the process ID, so two instances in one process would share a path and the first to be
// destroyed would delete the other's files; each test here keeps just one.
class EnvFolder {
public:
    EnvFolder() : path_(fs::temp_directory_path() / ("morvane-env-" + std::to_string(::getpid()))) {
        fs::create_directories(path_);
    }
    ~EnvFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the process.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path file(const std::string& name, std::string_view bytes) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the bytes are on disk before the path is returned. Binary mode and a string_view let NUL
        // and invalid UTF-8 bytes through unchanged.
        std::ofstream(path_ / name, std::ios::binary) << bytes;
        return path_ / name;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(PouchEnvironmentTest, DefaultDirectory) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        const char* expected;
    };
    // An absolute XDG_DATA_HOME wins. A relative, empty or absent one falls back to .local/share
    // under HOME, and with HOME absent as well the path starts at the root.
    const Case cases[] = {
        {{{"XDG_DATA_HOME", "/data/me"}, {"HOME", "/home/me"}}, "/data/me/Morvane/Pouch"},
        {{{"XDG_DATA_HOME", "relative/data"}, {"HOME", "/home/me"}}, "/home/me/.local/share/Morvane/Pouch"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/me"}}, "/home/me/.local/share/Morvane/Pouch"},
        {{{"HOME", "/home/me"}}, "/home/me/.local/share/Morvane/Pouch"},
        {{}, "/.local/share/Morvane/Pouch"},
    };
    for (const auto& c : cases) {
        // Returns nullopt for an absent name but an empty string for a variable set to nothing, so
        // the table can test the two states separately.
        auto getenv = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(PouchEnvironment::defaultDirectory(getenv), fs::path(c.expected));
    }
    // Without a lookup function the result depends on the machine running the test, so only its
    // being absolute can be checked.
    EXPECT_TRUE(PouchEnvironment::defaultDirectory().is_absolute());
}

TEST(PouchEnvironmentTest, HardwareModel) {
    EnvFolder dir;
    struct Case {
        std::string bytes;
        std::optional<std::string> model;
    };
    // The line end is dropped and the text stops at the first NUL. An empty file gives no model,
    // while a file starting with NUL gives an empty one. In the last row FF and the unfinished C3
    // each become one replacement character, and the parenthesis after them survives. The strings
    // holding NUL need explicit lengths, because construction from a plain literal would stop at
    // the NUL.
    const Case cases[] = {
        {"ThinkPad X1 Carbon Gen 9\n", "ThinkPad X1 Carbon Gen 9"},
        {"", std::nullopt},
        {std::string("\0abc", 4), ""},
        {std::string("Model\0junk", 10), "Model"},
        {"Bad\xFF\xC3(\n", "Bad\xEF\xBF\xBD\xEF\xBF\xBD("},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path file = dir.file("product_name_" + std::to_string(n++), c.bytes);
        EXPECT_EQ(PouchEnvironment::hardwareModel(file), c.model) << c.bytes;
    }
    EXPECT_EQ(PouchEnvironment::hardwareModel(dir.path() / "missing"), std::nullopt);
}

TEST(PouchEnvironmentTest, MachineName) {
    EnvFolder dir;
    // Zero-filled and passed as one byte shorter, so the name stays terminated even if gethostname
    // cuts it off.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    struct Case {
        std::string machineInfo;
        std::string name;
    };
    // Double quotes with backslash escapes, single quotes and bare values are all accepted, and
    // comment lines are skipped. A missing or empty PRETTY_HOSTNAME falls back to the host name.
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Jin's \\\"work\\\" laptop\"\nCHASSIS=laptop\n", "Jin's \"work\" laptop"},
        {"# a comment\nPRETTY_HOSTNAME='작업용 노트북'\n", "작업용 노트북"},
        {"PRETTY_HOSTNAME=plain\n", "plain"},
        {"CHASSIS=desktop\n", host},
        {"PRETTY_HOSTNAME=\"\"\n", host},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path file = dir.file("machine-info-" + std::to_string(n++), c.machineInfo);
        EXPECT_EQ(PouchEnvironment::machineName(file), c.name) << c.machineInfo;
    }
    EXPECT_EQ(PouchEnvironment::machineName(dir.path() / "missing"), host);
}

TEST(PouchEnvironmentTest, OpenFailureFromAnyError) {
    using F = PouchEnvironment::OpenFailure;
    struct Case {
        std::exception_ptr error;
        F failure;
    };
    auto core = [](const char* code) { return std::make_exception_ptr(CoreError(code, "m")); };
    // A CoreError is sorted by its code string, and a system_error by its category: EIO in the
    // generic category means folder, while a future error means other. A PouchError gives other
    // even when its code is locked, unlike a CoreError "locked". The null pointer holds nothing to
    // rethrow and must still give other.
    const Case cases[] = {
        {core("not-entitled"), F::keychain},
        {core("auth-failed"), F::keychain},
        {core("unavailable"), F::keychain},
        {core("keychain-error"), F::keychain},
        {core("locked"), F::locked},
        {core("not-interactive"), F::locked},
        {core("disk"), F::folder},
        {core("bad-record"), F::folder},
        {core("bad-envelope"), F::other},
        {std::make_exception_ptr(fs::filesystem_error("x", std::make_error_code(std::errc::permission_denied))),
         F::folder},
        {std::make_exception_ptr(std::system_error(EIO, std::generic_category())), F::folder},
        {std::make_exception_ptr(std::system_error(std::make_error_code(std::future_errc::no_state))), F::other},
        {std::make_exception_ptr(PouchError(PouchError::Code::locked)), F::other},
        {std::make_exception_ptr(std::runtime_error("x")), F::other},
        {nullptr, F::other},
    };
    for (const auto& c : cases) EXPECT_EQ(PouchEnvironment::openFailure(c.error), c.failure);
    EXPECT_STREQ(PouchEnvironment::code(F::keychain), "keychain");
    EXPECT_STREQ(PouchEnvironment::code(F::locked), "locked");
    EXPECT_STREQ(PouchEnvironment::code(F::folder), "folder");
    EXPECT_STREQ(PouchEnvironment::code(F::other), "other");
}

TEST(PouchEnvironmentTest, LiveHoldsTheRealPorts) {
    ManualExecutor main;
    // The cloud setting of a configuration folder of this test's own.
    const fs::path config = fs::temp_directory_path() / ("morvane-live-config-" + std::to_string(::getpid()));
    fs::create_directories(config / "Morvane");
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv, since changing the variable may invalidate the pointer from getenv.
    // The optional also remembers whether the variable was set at all.
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    struct Case {
        bool cloud;
        const char* line;  // none: no setting file
        bool transport;
    };
    // A transport needs both syncing switched on and a cloud line; either one alone gives none.
    const Case cases[] = {{true, "/srv/cloud", true}, {true, nullptr, false}, {false, "/srv/cloud", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cloud ? "sync, " : "no sync, ") + (c.line ? c.line : "no cloud line"));
        // Clears the file left by the previous row; otherwise the second row would still find the
        // first row's cloud line.
        fs::remove(config / "Morvane" / "cloud");
        if (c.line) std::ofstream(config / "Morvane" / "cloud") << c.line << "\n";
        const bool cloud = c.transport;
        PouchEnvironment env = PouchEnvironment::live("/tmp/morvane-live/Pouch", c.cloud, main);
        EXPECT_EQ(env.directory, fs::path("/tmp/morvane-live/Pouch"));
        // The cast checks which concrete port was chosen, and the assertion stops the test before
        // a null result is dereferenced.
        auto keychain = std::dynamic_pointer_cast<SystemKeychain>(env.keychain);
        ASSERT_TRUE(keychain);
        EXPECT_EQ(keychain->accessGroup(), "KX7WQ2PJ4N.dev.morvane.app.agent");
        EXPECT_EQ(keychain->folder(), "/tmp/morvane-live/Pouch");
        auto keys = std::dynamic_pointer_cast<SecureEnclaveKeys>(env.deviceKeys);
        ASSERT_TRUE(keys);
        EXPECT_FALSE(keys->allowWatch);
        auto auth = std::dynamic_pointer_cast<LocalAuthenticator>(env.authenticator);
        ASSERT_TRUE(auth);
        EXPECT_FALSE(auth->biometricsOrWatchOnly);
        // Syncing uses the cloud database transport; otherwise there is
        // none, and without a cloud line that reads as no account.
        EXPECT_EQ(env.cloud != nullptr, cloud);
        if (cloud) {
            EXPECT_TRUE(std::dynamic_pointer_cast<CloudKitTransport>(env.cloud));
        }
        // True just for the second row: syncing was asked for but no line exists. With syncing
        // off, the missing transport is not reported as a missing account.
        EXPECT_EQ(env.noCloudAccount, c.cloud && !c.line);
        EXPECT_EQ(env.pasteboard, Pasteboard::general());
        EXPECT_TRUE(std::dynamic_pointer_cast<MainQueueScheduler>(env.scheduler));
        EXPECT_EQ(env.passwordParams, (Argon2Params{262144, 3, 4}));
        EXPECT_EQ(env.minimumPasswordParams, (Argon2Params{65536, 3, 4}));
        // Both times are read at slightly different moments, so they are compared with a
        // tolerance.
        EXPECT_LE(std::abs((env.clock() - systemNow()).count()), 5.0);
        EXPECT_FALSE(env.macName().empty());
        ASSERT_TRUE(env.log);
    }
    // A variable that was unset before is removed again rather than left empty, so later tests see
    // the same environment.
    if (before)
        ::setenv("XDG_CONFIG_HOME", before->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    fs::remove_all(config, ec);
}

TEST(PouchEnvironmentTest, PreviewIsSelfContained) {
    ManualExecutor main;
    PouchEnvironment a = PouchEnvironment::preview(std::nullopt, main);
    PouchEnvironment b = PouchEnvironment::preview(std::nullopt, main);
    // Two previews made with the same arguments must not share a folder or, below, a pasteboard
    // name.
    EXPECT_NE(a.directory, b.directory);
    EXPECT_TRUE(a.directory.filename().string().starts_with("morvane-preview-"));
    EXPECT_EQ(a.directory.parent_path(), fs::temp_directory_path());
    // Making a preview only picks a path; nothing is created on disk.
    EXPECT_FALSE(fs::exists(a.directory));
    auto pa = std::dynamic_pointer_cast<MemoryPasteboard>(a.pasteboard);
    auto pb = std::dynamic_pointer_cast<MemoryPasteboard>(b.pasteboard);
    ASSERT_TRUE(pa && pb);
    EXPECT_TRUE(pa->name().starts_with("dev.morvane.pouch.preview."));
    EXPECT_NE(pa->name(), pb->name());

    auto keychain = std::dynamic_pointer_cast<MemoryKeychain>(a.keychain);
    ASSERT_TRUE(keychain);
    EXPECT_TRUE(keychain->synced()->isEmpty());
    EXPECT_FALSE(keychain->unavailable);
    auto keys = std::dynamic_pointer_cast<MemoryDeviceKeys>(a.deviceKeys);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->signer(false), nullptr);
    EXPECT_FALSE(keys->screenLocked);
    auto auth = std::dynamic_pointer_cast<MemoryAuthenticator>(a.authenticator);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->outcome, MemoryAuthenticator::Outcome::allow);
    EXPECT_TRUE(auth->reasons.empty());
    EXPECT_EQ(a.cloud, nullptr);
    EXPECT_EQ(a.macModel(), std::nullopt);
    EXPECT_EQ(a.passwordParams, (Argon2Params{64, 1, 1}));
    EXPECT_EQ(a.minimumPasswordParams, (Argon2Params{64, 1, 1}));

    // A directory passed in is used as it stands, without the generated name.
    PouchEnvironment given = PouchEnvironment::preview(fs::path("/tmp/given"), main);
    EXPECT_EQ(given.directory, fs::path("/tmp/given"));
}

TEST(RepairedUTF8Test, Cases) {
    struct Case {
        std::string in, out;
    };
    // U+FFFD, the replacement character, encoded in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    // Valid sequences pass through, up to U+10FFFF (F4 8F BF BF). Otherwise each bad byte gets its
    // own replacement: two for the overlong C0 80, three for the surrogate ED A0 80, four for F4
    // 90 80 80 beyond the Unicode range, and two for the cut-off E2 82 after the "a".
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"\xC0\x80", r + r},
        {"\xED\xA0\x80", r + r + r},
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"a\xE2\x82", "a" + r + r},
    };
    for (const auto& c : cases) EXPECT_EQ(repairedUTF8(c.in), c.out);
}

}  // namespace
}  // namespace morvane
