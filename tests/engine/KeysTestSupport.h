#pragma once
// Machines for the key and membership tests: each has its own folder,
// local keychain, device keys and executor; machines made with one synced
// keychain share the root key as the user's machines share their synced
// keyring. Records travel between machines by hand, where the sync pass
// would carry them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "PouchCore/Crypto/Keyring.h"
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Ports/KeychainItem.h"
#include "tests/engine/PouchTestSupport.h"

namespace morvane::enginetest {

class Machine : public EngineRig {
public:
    explicit Machine(std::shared_ptr<MemorySyncedKeychain> shared = std::make_shared<MemorySyncedKeychain>(),
                     std::string name = "Test Mac")
        : name_(std::move(name)) {
        synced = std::move(shared);
        keychain = std::make_shared<MemoryKeychain>(synced);
    }

    PouchEnvironment machineEnvironment() {
        PouchEnvironment env = environment();
        env.macName = [n = name_] { return n; };
        if (adjust) adjust(env);
        return env;
    }

    // Builds (or builds again, on the saved state) and starts the engine.
    Pouch& start() {
        pouch.reset();
        pouch = Pouch::create(machineEnvironment());
        pouch->setPreferredLanguages([this] { return languages; });
        pouch->setMainExecutor(&executor);
        run(pouch->start());
        return *pouch;
    }

    template <class T>
    T runFor(Task<T> task, std::chrono::milliseconds timeout) {
        return runUntilDone(executor, std::move(task), timeout);
    }

    LocalState& st() { return pouch->localState(); }
    const Keyring& keyring() { return pouch->trusted()->keyring; }
    const KeyringInner& inner() { return pouch->trusted()->inner; }
    std::string id() { return pouch->deviceId(); }

    // The error a failing task throws (fails the test when it succeeds).
    template <class T>
    PouchError failure(Task<T> task) {
        try {
            run(std::move(task));
        } catch (const PouchError& e) {
            return e;
        }
        ADD_FAILURE() << "the operation succeeded";
        return PouchError(PouchError::Code::internal);
    }

    // Puts another machine's keyring record here as the candidate, as the
    // sync does when it fetches one this machine may join.
    void receiveCandidate(Machine& from) { st().candidate = from.st().keyring; }

    // Takes another machine's keyring as trusted, as keyring acceptance does.
    void acceptKeyringOf(Machine& from) {
        const Keyring k = Keyring::parse(*from.st().keyring);
        auto root = keychain->read(KeychainItem::root());
        ASSERT_TRUE(root.has_value());
        pouch->persistKeyring(k, k.openInner(*root), nullptr);
        pouch->refreshSetup();
    }

    std::size_t historyCount(HistoryLine::What what) {
        return static_cast<std::size_t>(std::count_if(st().history.begin(), st().history.end(),
                                                      [what](const HistoryLine& l) { return l.what == what; }));
    }
    bool inOutboxSaves(const std::string& name) {
        const auto& v = st().outboxSaves;
        return std::find(v.begin(), v.end(), name) != v.end();
    }
    std::size_t countInOutboxDeletes(const std::string& name) {
        const auto& v = st().outboxDeletes;
        return static_cast<std::size_t>(std::count(v.begin(), v.end(), name));
    }
    std::optional<SecretBytes> rootKey() { return keychain->read(KeychainItem::root()); }

    std::function<void(PouchEnvironment&)> adjust;
    std::shared_ptr<Pouch> pouch;

private:
    std::string name_;
};

// A valid confirmation for calls that take one directly.
inline std::shared_ptr<AuthContext> confirmed() { return std::make_shared<MemoryAuthContext>(); }

// A password the strength rules accept.
inline SecretBytes goodPassword() { return SecretBytes(std::string_view("violet-Harbor-71-quietly-Fern")); }
inline SecretBytes otherGoodPassword() { return SecretBytes(std::string_view("Copper#Lantern-58-river-Mist")); }

// A password stretching that waits on its worker until the test releases it,
// then runs the real Argon2id: what happens on the main thread meanwhile no
// longer depends on how long the stretching takes. Plug it in with
// `pouch->setPasswordStretch(held.stretch())`. Releases on destruction, so a
// failed test never leaves a worker waiting.
class HeldStretch {
public:
    HeldStretch() = default;
    HeldStretch(const HeldStretch&) = delete;
    HeldStretch& operator=(const HeldStretch&) = delete;
    ~HeldStretch() { release(); }

    Pouch::PasswordStretch stretch() const {
        return [gate = gate_](const SecretBytes& password, std::span<const std::uint8_t> salt,
                              const Argon2Params& params) {
            {
                std::unique_lock lock(gate->mutex);
                ++gate->started;
                gate->changed.notify_all();
                gate->changed.wait(lock, [&gate] { return gate->released; });
            }
            return PouchKDF::passwordKey(password, salt, params);
        };
    }
    // True once a stretching waits on its worker (false after `timeout`).
    bool waitUntilStarted(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(gate_->mutex);
        return gate_->changed.wait_for(lock, timeout, [this] { return gate_->started > 0; });
    }
    // The same, running `main`'s work meanwhile: what comes before the
    // stretching (a keyring read on its own worker) hands back to it.
    bool waitUntilStarted(ManualExecutor& main, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!waitUntilStarted(std::chrono::milliseconds(10))) {
            main.drain();
            if (std::chrono::steady_clock::now() > end) return false;
        }
        return true;
    }
    void release() {
        std::lock_guard lock(gate_->mutex);
        gate_->released = true;
        gate_->changed.notify_all();
    }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int started = 0;
        bool released = false;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// The English text of a refusal's message, "<none>" without one.
inline std::string textOf(const std::optional<LocalizedText>& t) { return t ? t->en : std::string("<none>"); }

}  // namespace morvane::enginetest
