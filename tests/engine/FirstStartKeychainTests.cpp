// A first start's keychain answers this machine's key and device id before
// the keyring stores them; whatever is sealed with them or names them is
// written only once the keyring holds them. Against a keyring that refuses
// to store them a number of times, nothing the engine acknowledges is lost
// and the next start accepts the state it finds.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "PouchCore/Ports/PlatformError.h"
#include "tests/engine/PouchTestSupport.h"

namespace morvane::enginetest {
namespace {

// A keychain holding this machine's items in memory only (as a first
// start's does, before its adds), whose keyring refuses to store them the
// first `refusals` times it is asked (-1: always). Each change, like
// requireStored, needs them stored first, as the live keychain's does.
class NotYetStored final : public KeychainStore {
public:
    NotYetStored(std::shared_ptr<MemoryKeychain> inner, int refusals) : inner_(std::move(inner)), refusals_(refusals) {}

    std::optional<SecretBytes> read(const KeychainItem& item) override { return inner_->read(item); }
    void write(const KeychainItem& item, const SecretBytes& data) override {
        requireStored();
        inner_->write(item, data);
    }
    void add(const KeychainItem& item, const SecretBytes& data) override {
        requireStored();
        inner_->add(item, data);
    }
    void remove(const KeychainItem& item) override { inner_->remove(item); }
    void requireStored() override {
        if (stored_) return;
        if (refusals_ != 0) {
            if (refusals_ > 0) --refusals_;
            throw securityError(KeychainStatus::internalComponent, "Secret Service: create item");
        }
        stored_ = true;
    }
    bool stored() const { return stored_; }

private:
    std::shared_ptr<MemoryKeychain> inner_;
    int refusals_;
    bool stored_ = false;
};

bool succeeds(EngineRig& rig, Task<void> task) {
    try {
        rig.run(std::move(task));
        return true;
    } catch (const PouchError& e) {
        EXPECT_EQ(e.code, PouchError::Code::internal) << "the keychain's error";
        return false;
    }
}

TEST(FirstStartKeychain, NothingAcknowledgedIsLostWhileTheKeyringRefusesTheStartsItems) {
    struct Case {
        int refusals;
        bool created;  // whether createPouch succeeds
        bool set;      // and setSettings after it
    };
    for (const Case c : {Case{0, true, true}, Case{1, false, true}, Case{4, false, false}, Case{-1, false, false}}) {
        SCOPED_TRACE(c.refusals);
        EngineRig rig;
        // The start made the key and id and answered them; the keyring has
        // not stored them (the memory keychain holds what was answered).
        rig.keychain->write(KeychainItem::thisMacKey(), KSystemRandom().secret(32));
        rig.keychain->write(KeychainItem::deviceId(), SecretBytes(std::string_view(Pouch::newDeviceId())));
        auto keychain = std::make_shared<NotYetStored>(rig.keychain, c.refusals);
        PouchSettings next;
        {
            PouchEnvironment env = rig.environment();
            env.keychain = keychain;
            auto pouch = Pouch::create(env);
            rig.run(pouch->start());
            EXPECT_EQ(succeeds(rig, pouch->createPouch()), c.created);
            EXPECT_EQ(pouch->setup() == PouchSetup::ready, c.created);
            next = pouch->settings();
            next.hotkey = "ctrl+shift+k";
            EXPECT_EQ(succeeds(rig, pouch->setSettings(next)), c.set);
            EXPECT_EQ(pouch->settings().hotkey == "ctrl+shift+k", c.set) << "a refused change is taken back";
            if (!keychain->stored()) {
                EXPECT_FALSE(rig.stateFileExists()) << "a state file sealed with a key the keyring does not hold";
                EXPECT_FALSE(pouch->store().read("d-keyring").has_value());
            }
            pouch->stop();
        }
        // The next start: what the keyring never stored is gone from it.
        if (!keychain->stored()) {
            rig.keychain->remove(KeychainItem::thisMacKey());
            rig.keychain->remove(KeychainItem::deviceId());
        }
        auto again = rig.build();
        const auto lines = rig.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), kRefusedLine), 0) << "the state was refused";
        EXPECT_FALSE(std::filesystem::exists(rig.folder / "state.sealed.refused"));
        if (c.set) {
            EXPECT_EQ(again->settings().hotkey, "ctrl+shift+k");
        }
        if (c.created) {
            EXPECT_TRUE(again->localState().keyring.has_value());
        }
    }
}

}  // namespace
}  // namespace morvane::enginetest
