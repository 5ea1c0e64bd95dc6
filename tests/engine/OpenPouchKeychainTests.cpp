// Once the pouch is made, the operations a person uses most read the
// keyring too: a write reads this machine's signing key, a copy the keys
// that open the pouch key, a change of the keys the root key as well. Those reads run on a worker: while the keyring
// holds them the main thread goes on, and once it answers the operation
// ends as it would have; when it gives up, the operation fails with
// nothing written, and works once the keyring answers again. What was read
// once is not read again while the keys are held.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "PouchCore/Ports/PlatformError.h"
#include "PouchCore/Ports/KeychainItem.h"
#include "PouchCore/Ports/SecureEnclaveKeys.h"
#include "tests/engine/ItemTestSupport.h"
#include "tests/engine/PouchTestSupport.h"
#include "tests/engine/SyncTestSupport.h"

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

// `env` with its keychain, and this machine's keys kept in it, read
// through `held`.
PouchEnvironment readingThrough(PouchEnvironment env, const std::shared_ptr<HeldReads>& held) {
    env.keychain = held;
    env.deviceKeys = std::make_shared<SecureEnclaveKeys>(held, PouchKeychain::group, false);
    return env;
}

// A keychain whose reads the test holds, in front of `mac`'s, and `mac`'s
// engine built on it with its main queue; not started.
std::shared_ptr<HeldReads> buildHeld(SyncMac& mac) {
    auto held = std::make_shared<HeldReads>(mac.keychain);
    mac.pouch = Pouch::create(readingThrough(mac.syncEnvironment(), held));
    mac.pouch->setMainExecutor(&mac.executor);
    return held;
}

// Runs `task` on the main queue; `outcome` is set when it ends.
void startOn(ManualExecutor& main, Task<void> task, std::optional<Outcome<void>>& outcome) {
    spawn(main, std::move(task), [&outcome](Outcome<void> o) { outcome.emplace(std::move(o)); });
}

// Holds the keyring's reads and runs `task` on the main queue until it
// waits for one, then lets the queue run dry: false unless the task then
// still waits (`outcome` unset).
bool startHeld(HeldReads& keychain, ManualExecutor& main, Task<void> task, std::optional<Outcome<void>>& outcome) {
    keychain.hold();
    startOn(main, std::move(task), outcome);
    if (!runMainUntil(main, [&] { return keychain.waiting() > 0; })) return false;
    main.drain();
    return !outcome.has_value();
}

// Some line of `lines` holds `text`.
bool logged(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(),
                       [text](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(OpenPouchKeychain, WritesAndCopiesReadTheKeyringOffTheMainThread) {
    EngineRig rig;
    auto keychain = std::make_shared<HeldReads>(rig.keychain);
    const PouchEnvironment env = readingThrough(rig.environment(), keychain);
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
        bool addsItem = false;
        bool copies = false;
        bool changesKeyring = false;
        // Its keys stay held after it: a second one reads nothing.
        bool readsOnce = true;
    };
    const std::vector<Operation> operations{
        {"a write",
         [](Pouch& p) -> Task<void> {
             Draft draft = draftOf(ItemKind::key, "Build token", "tok-2718281828");
             co_await p.tuckIn(std::move(draft));
         },
         true, false, false, true},
        {"a copy",
         [](Pouch& p) -> Task<void> {
             std::string id = p.items().front().id;
             std::string reason = "copy it";
             co_await p.copy(std::move(id), CopyVariant::value, std::move(reason));
         },
         false, true, false, true},
        // A change of the keys reads the root key each time.
        {"a new recovery key",
         [](Pouch& p) -> Task<void> {
             SecretBytes words = co_await p.makeRecoveryKey(std::nullopt);
             words.wipe();
         },
         false, false, true, false},
    };
    // What comes of the held read: the keyring answers, it gives up, or the
    // engine stops (the agent ends) before the answer comes.
    enum class Then { answers, givesUp, engineStops };
    const std::pair<Then, const char*> thens[] = {
        {Then::answers, ", the keyring answers"},
        {Then::givesUp, ", the keyring gives up"},
        {Then::engineStops, ", stopped meanwhile"},
    };
    const auto mainThread = std::this_thread::get_id();
    for (const Operation& operation : operations) {
        for (const auto& [then, label] : thens) {
            SCOPED_TRACE(std::string(operation.name) + label);
            // A new start: nothing of the keyring's is held yet.
            auto pouch = Pouch::create(env);
            pouch->setMainExecutor(&rig.executor);
            rig.run(pouch->start());
            const std::size_t items = pouch->items().size();
            const auto keyring = pouch->localState().keyring;
            rig.pasteboard->clearContents();

            keychain->hold();
            std::optional<Outcome<void>> done;
            startOn(rig.executor, operation.run(*pouch), done);
            ASSERT_TRUE(runMainUntil(rig.executor, [&] { return done || keychain->waiting() > 0; }));
            EXPECT_FALSE(done) << "ended without the keyring";
            // The main thread goes on meanwhile.
            EXPECT_EQ(pouch->items().size(), items);
            rig.executor.drain();
            if (then == Then::engineStops) pouch->stop();
            keychain->answer(then != Then::givesUp);
            ASSERT_TRUE(runMainUntil(rig.executor, [&] { return done.has_value(); }));
            EXPECT_GT(keychain->reads(), 0);
            EXPECT_FALSE(keychain->readOn(mainThread)) << "the keyring was read on the main thread";
            // An engine that stopped writes, copies and changes nothing
            // once the answer comes.
            const bool worked = then == Then::answers;
            EXPECT_EQ(done->ok(), worked);
            EXPECT_EQ(pouch->items().size(), items + (worked && operation.addsItem ? 1 : 0));
            EXPECT_EQ(rig.pasteboard->dataFor(Pasteboard::stringType).has_value(), worked && operation.copies)
                << "copied when it should not have";
            EXPECT_EQ(pouch->localState().keyring != keyring, worked && operation.changesKeyring);
            keychain->letGo();

            if (then == Then::engineStops) {
                // The next start finds the pouch as it was.
                pouch.reset();
                auto next = Pouch::create(env);
                next->setMainExecutor(&rig.executor);
                rig.run(next->start());
                EXPECT_EQ(next->items().size(), items);
                EXPECT_EQ(next->localState().keyring, keyring);
                next->stop();
                continue;
            }

            // Once the keyring answers, the same works; after one that
            // worked, a second needs no read of the keyring at all.
            if (then == Then::givesUp) {
                std::optional<Outcome<void>> again;
                startOn(rig.executor, operation.run(*pouch), again);
                ASSERT_TRUE(runMainUntil(rig.executor, [&] { return again.has_value(); }));
                EXPECT_TRUE(again->ok());
                keychain->letGo();
            }
            std::optional<Outcome<void>> next;
            startOn(rig.executor, operation.run(*pouch), next);
            ASSERT_TRUE(runMainUntil(rig.executor, [&] { return next.has_value(); }));
            EXPECT_TRUE(next->ok());
            if (operation.readsOnce) {
                EXPECT_EQ(keychain->reads(), 0) << "read again while held";
            }
            pouch->stop();
        }
    }
}

// The writes the pouch starts by itself (the six-hourly purge of what was
// deleted and of previous values a month old) need the signer too. When it
// is not held yet (a new start, a lock that let the keys go), the timer's
// run reads nothing on the main thread: the signer is read on the worker
// and the writes follow once it is there; when the keyring gives up, they
// wait for the next run and nothing is lost meanwhile.
TEST(OpenPouchKeychain, ThePouchsOwnWritesReadTheSignerOffTheMainThread) {
    const auto mainThread = std::this_thread::get_id();
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the keyring answers" : "the keyring gives up");
        EngineRig rig;
        auto keychain = std::make_shared<HeldReads>(rig.keychain);
        const PouchEnvironment env = readingThrough(rig.environment(), keychain);
        std::string deleted;
        std::string replaced;
        {
            auto first = Pouch::create(env);
            first->setMainExecutor(&rig.executor);
            rig.run(first->start());
            rig.run(first->createPouch());
            deleted = rig.run(first->tuckIn(draftOf(ItemKind::key, "Old token", "tok-1414213562"))).head.id;
            replaced = rig.run(first->tuckIn(draftOf(ItemKind::key, "Deploy token", "tok-3141592653"))).head.id;
            rig.run(first->delete_(deleted));
            rig.run(first->replaceValue(replaced, SecretBytes(std::string("tok-2718281828"))));
            first->stop();
        }
        const auto bothWritten = [&](Pouch& pouch) {
            const auto& heads = pouch.localState().heads;
            return heads.at(deleted).purgedAt.has_value() && !heads.at(replaced).prev;
        };

        // A new start holds no signer; its own run sees nothing due and
        // reads nothing.
        auto pouch = Pouch::create(env);
        pouch->setMainExecutor(&rig.executor);
        keychain->hold();
        rig.run(pouch->start());
        ASSERT_TRUE(pouch->localState().heads.at(deleted).deletedAt);
        ASSERT_TRUE(pouch->localState().heads.at(replaced).prev);
        EXPECT_EQ(keychain->reads(), 0);

        // A month on, the timer's run finds both due.
        rig.clock->advance(31.0 * 86'400);
        rig.scheduler->advance(21'600);
        ASSERT_TRUE(runMainUntil(rig.executor, [&] { return keychain->waiting() > 0; }));
        rig.executor.drain();
        EXPECT_FALSE(bothWritten(*pouch));
        EXPECT_FALSE(pouch->localState().heads.at(deleted).purgedAt) << "written before the signer was read";
        keychain->answer(answers);
        if (!answers) {
            ASSERT_TRUE(runMainUntil(
                rig.executor, [&] { return logged(rig.lines(), "the writes the pouch makes by itself wait for the keyring"); }));
            rig.executor.drain();
            EXPECT_FALSE(pouch->localState().heads.at(deleted).purgedAt);
            EXPECT_TRUE(pouch->localState().heads.at(replaced).prev)
                << "the previous value went before its head was stored";
            // The next run, with the keyring answering, writes both.
            keychain->letGo();
            rig.scheduler->advance(21'600);
        }
        ASSERT_TRUE(runMainUntil(rig.executor, [&] { return bothWritten(*pouch); }));
        EXPECT_GT(keychain->reads(), 0);
        EXPECT_FALSE(keychain->readOn(mainThread)) << "the keyring was read on the main thread";
        EXPECT_EQ(pouch->items().size(), 1u);
        pouch->stop();

        // What was written is what the next start finds.
        keychain->letGo();
        auto next = Pouch::create(env);
        next->setMainExecutor(&rig.executor);
        rig.run(next->start());
        EXPECT_TRUE(bothWritten(*next));
        next->stop();
    }
}

// Another computer joining changes the keyring record this one trusts, and
// judging the new record takes the root key and this machine's keys. Those
// are read on the worker: the record waits, held, while the keyring does
// not answer (the main thread goes on) and is applied once it does; when
// the keyring gives up, the next sync asks again.
TEST(OpenPouchKeychain, AKeyringRecordFromTheCloudIsJudgedWithReadsOffTheMainThread) {
    const auto mainThread = std::this_thread::get_id();
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the keyring answers" : "the keyring gives up");
        SyncAccount account(2);
        SyncMac& a = account[0];
        SyncMac& b = account[1];
        auto keychain = buildHeld(a);
        a.run(a.pouch->start());
        a.create();
        a.sync();
        b.open();
        b.create();
        b.sync();
        ASSERT_EQ(b.pouch->trusted()->inner.devices.size(), 2u) << "B did not join";
        const auto members = [&] { return a.pouch->trusted()->inner.devices.size(); };

        // The sync that fetches it waits for the keyring; the main thread
        // does not.
        std::optional<Outcome<void>> synced;
        ASSERT_TRUE(startHeld(*keychain, a.executor, a.pouch->syncNow(), synced));
        EXPECT_EQ(members(), 1u) << "judged before the keyring answered";
        EXPECT_EQ(a.titles().size(), 0u);
        keychain->answer(answers);
        ASSERT_TRUE(runMainUntil(a.executor, [&] { return synced.has_value(); }));
        if (!answers) {
            EXPECT_EQ(members(), 1u);
            EXPECT_TRUE(logged(a.lines(), "a keyring record waits for the keyring"));
            // The next sync fetches nothing new and reads the keyring again.
            keychain->letGo();
            a.sync();
        }
        EXPECT_EQ(members(), 2u);
        EXPECT_FALSE(keychain->readOn(mainThread)) << "the keyring was read on the main thread";
        EXPECT_EQ(a.historyCount(HistoryLine::What::macJoined), 1u);

        // Both computers hold the same keyring, and B's item reaches A.
        keychain->letGo();
        const ItemHead fromB = b.add("Joined token", "tok-1732050807");
        b.sync();
        a.sync();
        EXPECT_EQ(a.st().keyring, b.st().keyring);
        EXPECT_EQ(a.titles(), std::vector<std::string>{"Joined token"});
        EXPECT_EQ(a.valueOf(fromB.id), "tok-1732050807");
    }
}

// A second pouch on the same cloud account (two computers made one each
// before seeing the other's): this computer's empty pouch gives way to the
// other, which is in use. Weighing the other's keyring record takes the
// root key too: the sync that fetched it waits for the keyring on the
// worker, with nothing weighed or read on the main thread meanwhile.
TEST(OpenPouchKeychain, ASecondPouchOnTheAccountIsWeighedWithReadsOffTheMainThread) {
    const auto mainThread = std::this_thread::get_id();
    SyncAccount account(2);
    SyncMac& a = account[0];
    SyncMac& b = account[1];
    auto keychain = buildHeld(a);
    a.run(a.pouch->start());
    b.open();
    a.cloud->setSendBlocked(true);
    a.create();
    b.create();
    const ItemHead kept = b.add("Deploy token", "tok-1618033988");
    b.sync();
    a.cloud->setSendBlocked(false);
    const std::string own = a.st().pouchId.value_or("");
    ASSERT_NE(own, b.st().pouchId.value_or(""));

    std::optional<Outcome<void>> synced;
    ASSERT_TRUE(startHeld(*keychain, a.executor, a.pouch->syncNow(), synced));
    EXPECT_EQ(a.st().pouchId.value_or(""), own) << "weighed before the keyring answered";
    EXPECT_FALSE(keychain->readOn(mainThread)) << "the keyring was read on the main thread";
    keychain->answer(true);
    ASSERT_TRUE(runMainUntil(a.executor, [&] { return synced.has_value(); }));
    keychain->letGo();

    account.syncAll(3);
    EXPECT_EQ(a.st().pouchId, b.st().pouchId) << "the empty pouch did not give way";
    EXPECT_EQ(a.titles(), std::vector<std::string>{"Deploy token"});
    EXPECT_EQ(a.valueOf(kept.id), "tok-1618033988");
}

// A computer joining the pouch: weighing the keyring record it fetched,
// reading the root key and making this machine's keys for the join all
// happen on the worker, while its main thread goes on. When the keyring
// gives up, the join waits for the next sync.
TEST(OpenPouchKeychain, JoiningReadsTheKeyringOffTheMainThread) {
    const auto mainThread = std::this_thread::get_id();
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the keyring answers" : "the keyring gives up");
        SyncAccount account(2);
        SyncMac& a = account[0];
        SyncMac& b = account[1];
        a.open();
        a.create();
        a.sync();
        auto keychain = buildHeld(b);

        // Its start fetches the pouch's keyring record.
        std::optional<Outcome<void>> started;
        ASSERT_TRUE(startHeld(*keychain, b.executor, b.pouch->start(), started));
        EXPECT_NE(b.pouch->setup(), PouchSetup::ready);
        EXPECT_FALSE(keychain->readOn(mainThread)) << "the keyring was read on the main thread";
        keychain->answer(answers);
        ASSERT_TRUE(runMainUntil(b.executor, [&] { return started.has_value(); }));
        if (!answers) {
            EXPECT_NE(b.pouch->setup(), PouchSetup::ready);
            keychain->letGo();
            b.sync();
        }
        EXPECT_EQ(b.pouch->setup(), PouchSetup::ready);
        EXPECT_FALSE(keychain->readOn(mainThread)) << "the keyring was read on the main thread";

        // A lists B, and B's item reaches A.
        keychain->letGo();
        const ItemHead fromB = b.add("Joined token", "tok-1234567890");
        b.sync();
        a.sync();
        EXPECT_TRUE(a.pouch->trusted()->inner.device(b.pouch->deviceId()).has_value());
        EXPECT_EQ(a.valueOf(fromB.id), "tok-1234567890");
    }
}

}  // namespace
}  // namespace morvane::enginetest
