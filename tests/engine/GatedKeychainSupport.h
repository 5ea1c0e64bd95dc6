#pragma once
// A keychain in front of an in-memory one whose reads (and the store of a
// first start's items) the test answers one by one: once held, each call
// made on a worker waits until the test answers it, oldest or newest first,
// with the item or with the keyring's "does not answer". A call on the
// test's own thread (the main one) is never held: the test would wait for
// itself. A test lets it go before it ends (LetGoOnExit), so no worker is
// left waiting for an answer.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "PouchCore/Ports/KeychainItem.h"
#include "PouchCore/Ports/MemoryKeychain.h"
#include "PouchCore/Ports/PlatformError.h"
#include "PouchCore/Ports/PouchEnvironment.h"
#include "PouchCore/Ports/SecureEnclaveKeys.h"
#include "model/Async/Executor.h"

namespace morvane::enginetest {

class GatedKeychain final : public KeychainStore {
public:
    // `stored`: whether the first start's items are in the keyring already.
    explicit GatedKeychain(std::shared_ptr<MemoryKeychain> inner, bool stored = true)
        : inner_(std::move(inner)), stored_(stored) {}
    std::optional<SecretBytes> read(const KeychainItem& item) override {
        pass();
        return inner_->read(item);
    }
    void write(const KeychainItem& item, const SecretBytes& data) override { inner_->write(item, data); }
    void add(const KeychainItem& item, const SecretBytes& data) override { inner_->add(item, data); }
    void remove(const KeychainItem& item) override { inner_->remove(item); }
    // Before it is held, or on the main thread, the keyring refuses to store
    // them; held, the call waits for its answer as a read does.
    void requireStored() override {
        {
            std::lock_guard lock(mutex_);
            if (stored_) return;
            if (!held_ || std::this_thread::get_id() == main_)
                throw securityError(KeychainStatus::internalComponent, "Secret Service: create item");
        }
        pass();
        std::lock_guard lock(mutex_);
        stored_ = true;
    }
    bool holdsWhatItAnswered() override {
        std::lock_guard lock(mutex_);
        return stored_;
    }

    // From now on every call on a worker waits for an answer.
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
        calls_ = 0;
    }
    // Nothing waits any more; what waits goes on and reads.
    void letGo() {
        std::lock_guard lock(mutex_);
        held_ = false;
        for (const auto id : waiting_) answers_[id] = true;
        waiting_.clear();
        changed_.notify_all();
    }
    // Answers the oldest (or newest) call that waits: it reads, or fails as
    // a keyring that does not answer. False when none waits.
    bool answer(bool newest, bool reads = true) {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) return false;
        const std::uint64_t id = newest ? waiting_.back() : waiting_.front();
        if (newest) {
            waiting_.pop_back();
        } else {
            waiting_.pop_front();
        }
        answers_[id] = reads;
        changed_.notify_all();
        return true;
    }
    int waiting() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(waiting_.size());
    }
    // Calls made on workers since hold().
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void pass() {
        std::unique_lock lock(mutex_);
        if (std::this_thread::get_id() == main_) return;
        ++calls_;
        if (!held_) return;
        const std::uint64_t id = ++last_;
        waiting_.push_back(id);
        changed_.notify_all();
        changed_.wait(lock, [&] { return answers_.count(id) > 0; });
        const bool reads = answers_[id];
        answers_.erase(id);
        if (!reads) throw securityError(KeychainStatus::notAvailable, "Secret Service: read item");
    }

    std::shared_ptr<MemoryKeychain> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::thread::id main_ = std::this_thread::get_id();
    std::deque<std::uint64_t> waiting_;
    std::map<std::uint64_t, bool> answers_;
    std::uint64_t last_ = 0;
    int calls_ = 0;
    bool held_ = false;
    bool stored_ = true;
};

// Lets the keychain go when the test's scope ends, however it ends.
struct LetGoOnExit {
    explicit LetGoOnExit(GatedKeychain& gated) : keychain(gated) {}
    GatedKeychain& keychain;
    LetGoOnExit(const LetGoOnExit&) = delete;
    LetGoOnExit& operator=(const LetGoOnExit&) = delete;
    ~LetGoOnExit() { keychain.letGo(); }
};

// `env` with its keychain, and this machine's keys kept in it, read
// through `gated`.
inline PouchEnvironment readingThrough(PouchEnvironment env, const std::shared_ptr<GatedKeychain>& gated) {
    env.keychain = gated;
    env.deviceKeys = std::make_shared<SecureEnclaveKeys>(gated, PouchKeychain::group, false);
    return env;
}

// Runs `main`'s work until `done`, answering the keychain's calls as they
// come (the newest first when asked); false after 20 s.
template <class Done>
bool answerUntil(GatedKeychain& keychain, ManualExecutor& main, Done done, bool newestFirst, bool reads = true) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (main.drain() > 0) continue;
        if (keychain.answer(newestFirst, reads)) continue;
        if (std::chrono::steady_clock::now() > end) return false;
        main.waitForWork(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs `main`'s work until `count` calls wait, or until `patience` passed
// (what a fixed engine, which makes fewer wait at once, gets to).
inline int waitersAfter(GatedKeychain& keychain, ManualExecutor& main, int count, std::chrono::milliseconds patience) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (keychain.waiting() < count && std::chrono::steady_clock::now() < end) {
        if (main.drain() > 0) continue;
        main.waitForWork(std::chrono::milliseconds(5));
    }
    main.drain();
    return keychain.waiting();
}

}  // namespace morvane::enginetest
