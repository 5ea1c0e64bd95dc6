// The engine built and started on the real Secret Service and a real pouch
// folder (run inside with-keyring.sh, which gives a private session bus and
// an unlocked keyring of its own).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "PouchCore/Crypto/KHybridClock.h"
#include "PouchCore/Engine/LocalState.h"
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Ports/KeychainItem.h"
#include "PouchCore/Ports/ManualScheduler.h"
#include "PouchCore/Ports/MemoryAuthenticator.h"
#include "PouchCore/Ports/MemoryPasteboard.h"
#include "PouchCore/Ports/PouchEntitlements.h"
#include "PouchCore/Ports/PouchLog.h"
#include "PouchCore/Ports/SecureEnclaveKeys.h"
#include "PouchCore/Ports/SystemKeychain.h"
#include "PouchCore/Ports/TestClock.h"
#include "model/Async/Executor.h"

namespace morvane {
namespace {

// Runs the engine against a real keyring and a real folder, with the clock, scheduler, log,
// confirmation and clipboard held in memory by the test. environment() gives each Pouch the same
// keychain, folder and clock, so a new Pouch finds what the one before it left behind. The test
// plays restarts that way, in three blocks whose order matters: the first saves a state, the
// second reads it back, and the third moves the keychain's counter ahead and then forgets
// everything.
class PouchLiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvane-engine-live-XXXXXX").string();
        // mkdtemp writes the real name over the X's in the string's own buffer, so pattern is the
        // folder's path afterwards.
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        root = pattern;
        folder = root / "Morvane" / "Pouch";
        keychain = std::make_shared<SystemKeychain>(PouchKeychain::group, [] { return Language::en; }, folder);
    }
    void TearDown() override {
        // Items in the Secret Service do not go away with the folder, so they are removed one by
        // one.
        for (const auto& item : KeychainItem::thisMacItems()) keychain->remove(item);
        std::error_code ec;
        // The error_code form keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(root, ec);
    }

    PouchEnvironment environment() {
        PouchEnvironment env;
        env.directory = folder;
        env.keychain = keychain;
        env.deviceKeys = std::make_shared<SecureEnclaveKeys>(keychain, PouchKeychain::group, false);
        env.authenticator = std::make_shared<MemoryAuthenticator>();
        env.pasteboard = std::make_shared<MemoryPasteboard>();
        env.scheduler = scheduler;
        env.clock = TestClock::function(clock);
        env.macName = [] { return std::string("Live Mac"); };
        env.macModel = [] { return std::optional<std::string>(); };
        env.passwordParams = Argon2Params::testing;
        // The minimum is lowered together with the parameters, so that the testing values do not
        // fall below it.
        env.minimumPasswordParams = Argon2Params::testing;
        env.log = log.sink();
        return env;
    }

    std::filesystem::path root;
    std::filesystem::path folder;
    std::shared_ptr<SystemKeychain> keychain;
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(dateFromSeconds(1772357400));
    CapturingLog log;
    ManualExecutor executor;
};

TEST_F(PouchLiveTest, StartSaveRestartAndForgetOnTheSecretService) {
    std::string id;
    {
        auto pouch = Pouch::create(environment());
        id = pouch->deviceId();
        EXPECT_TRUE(isLowercaseUUID(id));
        auto key = keychain->read(KeychainItem::thisMacKey());
        ASSERT_TRUE(key);
        EXPECT_EQ(key->count(), 32u);
        // Creating a Pouch does not move the counter; the first saveState() below takes it from 0
        // to 1.
        EXPECT_EQ(readStateCounter(*keychain), 0u);
        runUntilDone(executor, pouch->start());
        EXPECT_FALSE(std::filesystem::exists(folder / "state.sealed")) << "no file until the first change";
        EXPECT_EQ(pouch->setup(), PouchSetup::noPouch);
        // The mask leaves just the read, write and execute bits, which must be 0700: nothing for
        // group or others.
        EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);

        pouch->localState().settings.clipboardSeconds = 60;
        pouch->saveState();
        EXPECT_EQ(readStateCounter(*keychain), 1u);
        pouch->stop();
    }
    {
        // The next run reads key, id and counter back and accepts the file.
        auto pouch = Pouch::create(environment());
        EXPECT_EQ(pouch->deviceId(), id);
        // The sequence number goes on from the single save of the first block.
        EXPECT_EQ(pouch->seq(), 1u);
        EXPECT_EQ(pouch->localState().settings.clipboardSeconds, 60);
        // A refused file would leave a line here, as the last block shows, so an empty log means
        // the file was accepted.
        EXPECT_TRUE(log.lines().empty());
        pouch->saveState();
    }
    {
        // An older copy put back (the keychain counter is ahead) is refused.
        keychain->write(KeychainItem::stateCounter(), SecretBytes(std::span<const std::uint8_t>(bigEndianBytes(7))));
        auto pouch = Pouch::create(environment());
        const auto lines = log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "local state refused (older than its counter, another computer's, or unreadable); rebuilding"),
                  lines.end());
        // 30 and not the saved 60: nothing of the refused file's settings is taken over.
        EXPECT_EQ(pouch->localState().settings.clipboardSeconds, 30);
        // The rebuilt state takes its number from the keychain's counter, so the numbering does
        // not start again at 0.
        EXPECT_EQ(pouch->seq(), 7u);

        pouch->forgetThisMac();
        EXPECT_FALSE(std::filesystem::exists(folder));
        for (const auto& item : KeychainItem::thisMacItems()) EXPECT_FALSE(keychain->read(item)) << item.account;
    }
}

}  // namespace
}  // namespace morvane
