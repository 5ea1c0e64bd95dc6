// Once the pouch is made, the operations a person uses most read the
// keyring too: a write reads this machine's signing key, a copy the keys
// that open the pouch key. Those reads run on a worker: while the keyring
// holds them the main thread goes on, and once it answers the operation
// ends as it would have; when it gives up, the operation fails with
// nothing written, and works once the keyring answers again. What was read
// once is not read again while the keys are held.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "PouchCore/Ports/PlatformError.h"
#include "PouchCore/Ports/KeychainItem.h"
#include "PouchCore/Ports/SecureEnclaveKeys.h"
#include "tests/engine/ItemTestSupport.h"
#include "tests/engine/PouchTestSupport.h"

namespace morvane::enginetest {
namespace {

// A keychain whose reads the test can hold: each read notes its thread,
// and once held, waits until the test answers (read through, or the
// keyring's "does not answer"), as does every later read. A read on the
// test's own thread (the main one) is noted and never held: the test would
// wait for itself.
class HeldReads final : public KeychainStore {
public:
    explicit HeldReads(std::shared_ptr<MemoryKeychain> inner) : inner_(std::move(inner)) {}

    std::optional<SecretBytes> read(const KeychainItem& item) override {
        std::unique_lock lock(mutex_);
        threads_.insert(std::this_thread::get_id());
        ++reads_;
        if (held_ && std::this_thread::get_id() != main_) {
            ++waiting_;
            changed_.wait(lock, [this] { return answer_.has_value(); });
            --waiting_;
            if (!*answer_) throw securityError(KeychainStatus::notAvailable, "Secret Service: read item");
        }
        lock.unlock();
        return inner_->read(item);
    }
    void write(const KeychainItem& item, const SecretBytes& data) override { inner_->write(item, data); }
    void add(const KeychainItem& item, const SecretBytes& data) override { inner_->add(item, data); }
    void remove(const KeychainItem& item) override { inner_->remove(item); }

    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
        answer_.reset();
        threads_.clear();
        reads_ = 0;
    }
    void letGo() {
        std::lock_guard lock(mutex_);
        held_ = false;
        threads_.clear();
        reads_ = 0;
    }
    void answer(bool reads) {
        std::lock_guard lock(mutex_);
        answer_ = reads;
        changed_.notify_all();
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    int reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    bool readOn(std::thread::id thread) {
        std::lock_guard lock(mutex_);
        return threads_.count(thread) > 0;
    }

private:
    std::shared_ptr<MemoryKeychain> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::thread::id main_ = std::this_thread::get_id();
    std::set<std::thread::id> threads_;
    std::optional<bool> answer_;
    int waiting_ = 0;
    int reads_ = 0;
    bool held_ = false;
};

TEST(OpenPouchKeychain, WritesAndCopiesReadTheKeyringOffTheMainThread) {
    EngineRig rig;
    auto keychain = std::make_shared<HeldReads>(rig.keychain);
    PouchEnvironment env = rig.environment();
    env.keychain = keychain;
    env.deviceKeys = std::make_shared<SecureEnclaveKeys>(keychain, PouchKeychain::group, false);
    {
        auto first = Pouch::create(env);
        first->setMainExecutor(&rig.executor);
        rig.run(first->start());
        rig.run(first->createPouch());
        rig.run(first->tuckIn(draftOf(ItemKind::key, "Deploy token", "tok-3141592653")));
        first->stop();
    }

    struct Operation {
        const char* name;
        std::function<Task<void>(Pouch&)> run;
    };
    const std::vector<Operation> operations{
        {"a write", [](Pouch& p) -> Task<void> {
             Draft draft = draftOf(ItemKind::key, "Build token", "tok-2718281828");
             co_await p.tuckIn(std::move(draft));
         }},
        {"a copy", [](Pouch& p) -> Task<void> {
             std::string id = p.items().front().id;
             std::string reason = "copy it";
             co_await p.copy(std::move(id), CopyVariant::value, std::move(reason));
         }},
    };
    const auto mainThread = std::this_thread::get_id();
    for (const Operation& operation : operations) {
        for (const bool answers : {true, false}) {
            SCOPED_TRACE(std::string(operation.name) + (answers ? ", the keyring answers" : ", the keyring gives up"));
            // A new start: nothing of the keyring's is held yet.
            auto pouch = Pouch::create(env);
            pouch->setMainExecutor(&rig.executor);
            rig.run(pouch->start());
            const std::size_t items = pouch->items().size();
            rig.pasteboard->clearContents();

            keychain->hold();
            std::optional<Outcome<void>> done;
            spawn(rig.executor, operation.run(*pouch), [&](Outcome<void> o) { done.emplace(std::move(o)); });
            ASSERT_TRUE(runMainUntil(rig.executor, [&] { return done || keychain->waiting() > 0; }));
            EXPECT_FALSE(done) << "ended without the keyring";
            // The main thread goes on meanwhile.
            EXPECT_EQ(pouch->items().size(), items);
            rig.executor.drain();
            keychain->answer(answers);
            ASSERT_TRUE(runMainUntil(rig.executor, [&] { return done.has_value(); }));
            EXPECT_GT(keychain->reads(), 0);
            EXPECT_FALSE(keychain->readOn(mainThread)) << "the keyring was read on the main thread";
            EXPECT_EQ(done->ok(), answers);
            const bool wrote = std::string(operation.name) == "a write";
            EXPECT_EQ(pouch->items().size(), items + (answers && wrote ? 1 : 0));
            EXPECT_EQ(rig.pasteboard->dataFor(Pasteboard::stringType).has_value(), answers && !wrote);

            // Once the keyring answers, the same works; after one that
            // worked, a second needs no read of the keyring at all.
            keychain->letGo();
            if (!answers) {
                std::optional<Outcome<void>> again;
                spawn(rig.executor, operation.run(*pouch), [&](Outcome<void> o) { again.emplace(std::move(o)); });
                ASSERT_TRUE(runMainUntil(rig.executor, [&] { return again.has_value(); }));
                EXPECT_TRUE(again->ok());
                keychain->letGo();
            }
            std::optional<Outcome<void>> next;
            spawn(rig.executor, operation.run(*pouch), [&](Outcome<void> o) { next.emplace(std::move(o)); });
            ASSERT_TRUE(runMainUntil(rig.executor, [&] { return next.has_value(); }));
            EXPECT_TRUE(next->ok());
            EXPECT_EQ(keychain->reads(), 0) << "read again while held";
            pouch->stop();
        }
    }
}

}  // namespace
}  // namespace morvane::enginetest
