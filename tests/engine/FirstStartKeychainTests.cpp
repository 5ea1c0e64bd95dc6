// A first start's keychain answers this machine's key and device id before
// the keyring stores them; whatever is sealed with them or names them is
// written only once the keyring holds them. Against a keyring that refuses
// to store them a number of times, nothing the engine acknowledges is lost
// and the next start accepts the state it finds.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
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
    bool holdsWhatItAnswered() override { return stored_; }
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

// A keychain whose keyring stores the start's items only when the test lets
// it: once held, requireStored waits on the thread that calls it until
// then, and then stores them or refuses (the keyring's error); before, it
// refuses at once.
class HeldKeychain final : public KeychainStore {
public:
    explicit HeldKeychain(std::shared_ptr<MemoryKeychain> inner) : inner_(std::move(inner)) {}

    std::optional<SecretBytes> read(const KeychainItem& item) override { return inner_->read(item); }
    void write(const KeychainItem& item, const SecretBytes& data) override { inner_->write(item, data); }
    void add(const KeychainItem& item, const SecretBytes& data) override { inner_->add(item, data); }
    void remove(const KeychainItem& item) override { inner_->remove(item); }
    void requireStored() override {
        std::unique_lock lock(mutex_);
        if (stored_) return;
        if (!held_) throw securityError(KeychainStatus::internalComponent, "Secret Service: create item");
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return answer_.has_value(); });
        --waiting_;
        if (*answer_) stored_ = true;
        if (!stored_) throw securityError(KeychainStatus::internalComponent, "Secret Service: create item");
    }
    bool holdsWhatItAnswered() override {
        std::lock_guard lock(mutex_);
        return stored_;
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    // How many callers wait in requireStored.
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    // The keyring answers every caller that waits, and every later one:
    // stored, or not answering.
    void answer(bool stores) {
        std::lock_guard lock(mutex_);
        answer_ = stores;
        changed_.notify_all();
    }

private:
    std::shared_ptr<MemoryKeychain> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<bool> answer_;
    int waiting_ = 0;
    bool held_ = false;
    bool stored_ = false;
};

PouchError::Code failureCode(const Outcome<void>& outcome) {
    try {
        outcome.value();
    } catch (const PouchError& e) {
        return e.code;
    }
    return PouchError::Code::internal;
}

// Creating the pouch waits for the keyring to store the start's items on a
// worker, not on the main thread: meanwhile the main thread answers (a
// second creation is busy; a setting waits for the same step), and nothing
// is written. Once the keyring stores them the pouch is made and the
// setting saved; once it gives up, neither is, nothing half-made is left,
// and a later creation on a keyring that answers makes the pouch.
TEST(FirstStartKeychain, CreatingThePouchWaitsForTheKeyringOffTheMainThread) {
    for (const bool stores : {true, false}) {
        SCOPED_TRACE(stores ? "the keyring stores the items" : "the keyring gives up");
        EngineRig rig;
        rig.keychain->write(KeychainItem::thisMacKey(), KSystemRandom().secret(32));
        rig.keychain->write(KeychainItem::deviceId(), SecretBytes(std::string_view(Pouch::newDeviceId())));
        auto keychain = std::make_shared<HeldKeychain>(rig.keychain);
        PouchEnvironment env = rig.environment();
        env.keychain = keychain;
        auto pouch = Pouch::create(env);
        pouch->setMainExecutor(&rig.executor);
        rig.run(pouch->start());
        keychain->hold();

        std::optional<Outcome<void>> created, second, set;
        spawn(rig.executor, pouch->createPouch(), [&](Outcome<void> o) { created.emplace(std::move(o)); });
        ASSERT_TRUE(runMainUntil(rig.executor, [&] { return keychain->waiting() == 1; }));
        spawn(rig.executor, pouch->createPouch(), [&](Outcome<void> o) { second.emplace(std::move(o)); });
        PouchSettings next = pouch->settings();
        next.hotkey = "ctrl+shift+k";
        spawn(rig.executor, pouch->setSettings(next), [&](Outcome<void> o) { set.emplace(std::move(o)); });
        ASSERT_TRUE(runMainUntil(rig.executor, [&] { return second && keychain->waiting() == 2; }));
        EXPECT_EQ(failureCode(*second), PouchError::Code::busy);
        EXPECT_FALSE(created || set);
        EXPECT_NE(pouch->setup(), PouchSetup::ready);
        EXPECT_FALSE(rig.stateFileExists());

        keychain->answer(stores);
        ASSERT_TRUE(runMainUntil(rig.executor, [&] { return created && set; }));
        EXPECT_EQ(created->ok(), stores);
        EXPECT_EQ(set->ok(), stores);
        EXPECT_EQ(pouch->setup() == PouchSetup::ready, stores);
        EXPECT_EQ(pouch->settings().hotkey == "ctrl+shift+k", stores);
        EXPECT_EQ(rig.stateFileExists(), stores);
        EXPECT_EQ(pouch->store().read("d-keyring").has_value(), stores);
        if (!stores) {
            EXPECT_EQ(failureCode(*created), PouchError::Code::internal);
            // The keyring answers again: the next creation makes the pouch.
            auto again = std::make_shared<NotYetStored>(rig.keychain, 0);
            env.keychain = again;
            pouch->stop();
            pouch = Pouch::create(env);
            pouch->setMainExecutor(&rig.executor);
            rig.run(pouch->start());
            EXPECT_TRUE(succeeds(rig, pouch->createPouch()));
            EXPECT_EQ(pouch->setup(), PouchSetup::ready);
        }
        pouch->stop();
        auto nextStart = rig.build();
        const auto lines = rig.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), kRefusedLine), 0) << "the state was refused";
        EXPECT_EQ(nextStart->settings().hotkey == "ctrl+shift+k", stores);
        EXPECT_TRUE(nextStart->localState().keyring.has_value());
    }
}

}  // namespace
}  // namespace morvane::enginetest
