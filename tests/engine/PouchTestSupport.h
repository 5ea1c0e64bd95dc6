#pragma once
// A rig for engine tests: a private pouch folder and the in-memory ports
// (keychain, device keys, authenticator, pasteboard, manual scheduler, test
// clock, capturing log), plus a small keyring maker for the states that need
// a trusted keyring or a candidate.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "PouchCore/Crypto/KAesGcm.h"
#include "PouchCore/Crypto/KEcWrap.h"
#include "PouchCore/Crypto/KSoftwareKey.h"
#include "PouchCore/Crypto/Keyring.h"
#include "PouchCore/Crypto/PouchKDF.h"
#include "PouchCore/Crypto/RecoveryWords.h"
#include "PouchCore/Engine/LocalState.h"
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Ports/KeychainItem.h"
#include "PouchCore/Ports/ManualScheduler.h"
#include "PouchCore/Ports/MemoryAuthenticator.h"
#include "PouchCore/Ports/MemoryDeviceKeys.h"
#include "PouchCore/Ports/MemoryKeychain.h"
#include "PouchCore/Ports/MemoryPasteboard.h"
#include "PouchCore/Ports/PouchLog.h"
#include "PouchCore/Ports/TestClock.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"

namespace morvane::enginetest {

inline constexpr const char* kRefusedLine =
    "local state refused (older than its counter, another computer's, or unreadable); rebuilding";
// 2026-03-01T09:30:00Z
inline constexpr double kStartSeconds = 1772357400;

// Confirms presence through the in-memory authenticator, after running
// `during` once: something that happens while the prompt is up.
class PromptWithHook final : public Authenticator {
public:
    explicit PromptWithHook(std::shared_ptr<MemoryAuthenticator> inner) : inner_(std::move(inner)) {}
    Task<std::shared_ptr<AuthContext>> authenticate(std::string reason) override {
        if (during) std::exchange(during, nullptr)();
        Task<std::shared_ptr<AuthContext>> asked = inner_->authenticate(std::move(reason));
        std::shared_ptr<AuthContext> context = co_await std::move(asked);
        co_return context;
    }
    std::function<void()> during;

private:
    std::shared_ptr<MemoryAuthenticator> inner_;
};

class EngineRig {
public:
    EngineRig() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvane-engine-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root = pattern;
        folder = root / "Morvane" / "Pouch";
    }
    ~EngineRig() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    EngineRig(const EngineRig&) = delete;
    EngineRig& operator=(const EngineRig&) = delete;

    PouchEnvironment environment() {
        PouchEnvironment env;
        env.directory = folder;
        env.keychain = keychain;
        env.deviceKeys = deviceKeys;
        env.authenticator = prompt ? std::shared_ptr<Authenticator>(prompt) : authenticator;
        env.cloud = nullptr;
        env.pasteboard = pasteboard;
        env.scheduler = scheduler;
        env.clock = TestClock::function(clock);
        env.macName = [] { return std::string("Test Mac"); };
        env.macModel = [] { return std::optional<std::string>("Test Model"); };
        env.passwordParams = Argon2Params::testing;
        env.minimumPasswordParams = Argon2Params::testing;
        env.log = log.sink();
        return env;
    }

    std::shared_ptr<Pouch> build() {
        auto pouch = Pouch::create(environment());
        pouch->setPreferredLanguages([this] { return languages; });
        return pouch;
    }

    template <class T>
    T run(Task<T> task) {
        return runUntilDone(executor, std::move(task));
    }

    // The keychain's state counter (0 when absent).
    std::uint64_t keychainCounter() { return readStateCounter(*keychain); }
    void setKeychainCounter(std::uint64_t value) {
        const auto bytes = bigEndianBytes(value);
        keychain->write(KeychainItem::stateCounter(), SecretBytes(std::span<const std::uint8_t>(bytes)));
    }
    SecretBytes thisMacKey() { return *keychain->read(KeychainItem::thisMacKey()); }
    std::string keychainDeviceId() {
        auto id = keychain->read(KeychainItem::deviceId());
        return id ? id->withBytes([](auto b) { return std::string(b.begin(), b.end()); }) : std::string();
    }
    std::filesystem::path stateFile() const { return folder / "state.sealed"; }
    bool stateFileExists() const { return std::filesystem::exists(stateFile()); }

    // Seals `state` under this machine's key (as in the keychain) and the
    // given counter, and puts it in place as the state file.
    void writeState(const LocalState& state, std::uint64_t counter) {
        std::filesystem::create_directories(folder);
        KSystemRandom random;
        const auto bytes = sealLocalState(state, thisMacKey(), counter, random);
        LocalStore store(folder);
        store.writeFile(bytes, stateFile(), true);
    }

    std::vector<std::string> lines() const { return log.lines(); }

    std::filesystem::path root;
    std::filesystem::path folder;
    std::shared_ptr<MemorySyncedKeychain> synced = std::make_shared<MemorySyncedKeychain>();
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>(synced);
    std::shared_ptr<MemoryDeviceKeys> deviceKeys = std::make_shared<MemoryDeviceKeys>();
    std::shared_ptr<MemoryAuthenticator> authenticator = std::make_shared<MemoryAuthenticator>();
    // When set before the engine is built, the engine's authenticator.
    std::shared_ptr<PromptWithHook> prompt;
    std::shared_ptr<MemoryPasteboard> pasteboard = std::make_shared<MemoryPasteboard>();
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(dateFromSeconds(kStartSeconds));
    CapturingLog log;
    ManualExecutor executor;
    std::vector<std::string> languages{"en_US.UTF-8"};
};

// Signs with a software key.
class SoftwareSigner final : public KSigner {
public:
    explicit SoftwareSigner(KSoftwareKey& key) : key_(key) {}
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> b) override { return key_.sign(b); }

private:
    KSoftwareKey& key_;
};

// A keyring of one pouch: its members, password mode and recovery wrap are
// chosen by the test; the root key is the one given (put it in the synced
// keychain to let the engine open the inner part).
struct TestKeyring {
    struct Member {
        std::string id;
        std::int64_t joinedAt = 0;
    };

    KSeededRandom random{"engine-tests"};
    std::string pouchId = "3f2b6c1e-9a4d-4e7b-8c21-5d0f6a7b8c9d";
    SecretBytes rootKey = random.secret(32);
    SecretBytes pouchKey = random.secret(32);
    SecretBytes names = PouchKDF::namesKey(pouchKey);
    KSoftwareKey signKey = KSoftwareKey::generate(random);
    KSoftwareKey agreeKey = KSoftwareKey::generate(random);
    std::int64_t gen = 1;

    PouchKDF::SymmetricWrap seal(const SecretBytes& key, const SecretBytes& secret,
                                 const std::vector<std::uint8_t>& aad) {
        PouchKDF::SymmetricWrap w;
        w.n = random.bytes(12);
        w.c = secret.withBytes([&](std::span<const std::uint8_t> s) { return aesGcmSeal(key, w.n, s, aad); });
        return w;
    }

    Keyring build(const std::vector<Member>& members, bool password, bool recovery,
                  std::vector<std::string> removed = {}) {
        KeyringParts p;
        p.pouchId = pouchId;
        p.gen = gen;
        p.mode = password ? PouchKDF::Mode::pw : PouchKDF::Mode::nopw;
        if (password) p.kdf = KeyringKDF{Argon2Params{65536, 3, 4}, random.bytes(16)};
        SecretBytes passwordKey = random.secret(32);
        SecretBytes kek = PouchKDF::kek(rootKey, password ? &passwordKey : nullptr, pouchId);
        p.kek = seal(kek, pouchKey, keyringKekWrapAAD(pouchId, gen, p.mode, p.kdf));
        for (const auto& m : members) {
            KeyringDevice d;
            d.id = m.id;
            d.signPublic = signKey.publicKey();
            d.agreePublic = agreeKey.publicKey();
            d.joinedAt = m.joinedAt;
            d.wrap = ecWrap(random, d.agreePublic, pouchKey, PouchKDF::deviceWrapAAD(pouchId, gen, m.id));
            p.devices.push_back(d);
        }
        p.valuesPublic = PouchKDF::valuesKeyPair(pouchKey);
        if (recovery) {
            SecretBytes recoveryKey = random.secret(32);
            auto [scalar, recoveryPublic] = recoveryKeyPair(recoveryKey);
            p.recoveryPublic = recoveryPublic;
            p.recovery = ecWrap(random, recoveryPublic, pouchKey, PouchKDF::recoveryWrapAAD(pouchId, gen));
            p.recoveryBy = members.empty() ? std::nullopt : std::optional<std::string>(members.front().id);
        }
        p.removed = std::move(removed);
        p.rootWrap = seal(PouchKDF::rootWrapKey(pouchKey), rootKey, PouchKDF::rootWrapAAD(pouchId, gen));
        SoftwareSigner signer(signKey);
        const std::string author = members.empty() ? std::string("author") : members.front().id;
        return Keyring::build(p, 1, "018bcfe56800-0001-0a1b2c3d4e5f4061", author, rootKey, names, signer, random);
    }

    // Makes `state` trust the keyring (record and inner part).
    void trustIn(LocalState& state, const Keyring& keyring) {
        state.keyring = keyring.recordBytes();
        state.keyringInner = keyring.openInner(rootKey).kjson().canonicalUTF8();
        state.pouchId = pouchId;
    }

    void putRootKeyIn(KeychainStore& keychain) { keychain.write(KeychainItem::root(), rootKey); }
};

inline constexpr std::int64_t kDayMs = 86'400'000;

// The root key as the keyring holds it: what a change of the pouch's keys
// reads before it rotates.
inline SecretBytes rootKeyIn(KeychainStore& keychain) { return *keychain.read(KeychainItem::root()); }

// Runs the main executor's work until `done`, waiting for work handed back
// from workers; false after 20 s.
template <class Done>
bool runMainUntil(ManualExecutor& main, Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (main.drain() > 0) continue;
        if (std::chrono::steady_clock::now() > end) return false;
        main.waitForWork(std::chrono::milliseconds(20));
    }
    return true;
}

// Whether a list of names or log lines holds `item`.
inline bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace morvane::enginetest
