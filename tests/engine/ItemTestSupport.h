#pragma once
// A ready pouch for the item operations' tests: this machine is the one
// member of a trusted keyring without a password, the names key and values
// public key of its generation are held, and the root key is in the synced
// keychain (so a value opens through the root key once presence is
// confirmed). Plus a presence prompt that a test holds open, and small
// makers of drafts.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "PouchCore/Crypto/KEnvelopeOpen.h"
#include "PouchCore/Engine/Pouch.h"
#include "model/CoreError.h"
#include "tests/engine/PouchTestSupport.h"

namespace morvane::enginetest {

inline constexpr const char* kThisDeviceId = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";

class ItemRig : public EngineRig {
public:
    explicit ItemRig(bool password = false) {
        keychain->write(KeychainItem::deviceId(), SecretBytes(std::string_view(kThisDeviceId)));
        KSystemRandom system;
        keychain->write(KeychainItem::thisMacKey(), system.secret(32));
        LocalState st = LocalState::fresh(kThisDeviceId);
        const Keyring keyring = ring.build({{kThisDeviceId, 1}}, password, false);
        ring.trustIn(st, keyring);
        st.names.emplace("1", ring.names.copy());
        st.valuesPublic.emplace("1", PouchKDF::valuesKeyPair(ring.pouchKey));
        st.signKeys.emplace(kThisDeviceId, deviceKeys->signer(true)->publicKey());
        st.fetchedOnce = true;
        writeState(st, 1);
        setKeychainCounter(1);
        ring.putRootKeyIn(*keychain);
        pouch = build();
    }

    // Builds the engine again on the saved state, with ports changed by `adjust`.
    template <class Adjust>
    void rebuild(Adjust adjust) {
        pouch.reset();
        PouchEnvironment env = environment();
        adjust(env);
        pouch = Pouch::create(env);
        pouch->setPreferredLanguages([this] { return languages; });
    }

    LocalState& st() { return pouch->localState(); }
    const HeadDoc& head(const std::string& id) { return st().heads.at(id); }

    // Tucks one draft in and gives its head.
    ItemHead add(Draft draft) { return run(pouch->tuckIn(std::move(draft))).head; }

    // The error code a failing task throws (fails the test when it succeeds).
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

    std::string clipboardText() {
        auto data = pasteboard->dataFor(Pasteboard::stringType);
        if (!data) return "<empty>";
        return data->withBytes([](auto b) { return std::string(b.begin(), b.end()); });
    }

    std::size_t historyCount(HistoryLine::What what) {
        return static_cast<std::size_t>(std::count_if(st().history.begin(), st().history.end(),
                                                      [what](const HistoryLine& l) { return l.what == what; }));
    }

    TestKeyring ring;
    std::shared_ptr<Pouch> pouch;
};

// While this lives the state file cannot be replaced (a folder stands in
// its place and refuses the new file, as a full disk would); afterwards the
// file that was there is back, as a failed save leaves it.
class StateFileBlocked {
public:
    explicit StateFileBlocked(std::filesystem::path file) : file_(std::move(file)), kept_(file_.string() + ".kept") {
        std::filesystem::rename(file_, kept_);
        std::filesystem::create_directories(file_ / "in-the-way");
    }
    ~StateFileBlocked() {
        std::error_code ec;
        std::filesystem::remove_all(file_, ec);
        std::filesystem::rename(kept_, file_, ec);
    }
    StateFileBlocked(const StateFileBlocked&) = delete;
    StateFileBlocked& operator=(const StateFileBlocked&) = delete;

private:
    std::filesystem::path file_;
    std::filesystem::path kept_;
};

// The record files on disk, whatever the store still counts as there.
inline std::vector<std::string> recordFilesOnDisk(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder / "records"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline Draft draftOf(ItemKind kind, std::string title, std::string_view value) {
    DraftHead head;
    head.title = std::move(title);
    head.kind = kind;
    head.category = Category::dev;
    head.kindLabel = LocalizedText("API key", "API 키");
    return Draft(SecretBytes(value), head);
}

inline Draft draftOfSize(ItemKind kind, std::string title, std::size_t size, char fill = 'x') {
    return draftOf(kind, std::move(title), std::string(size, fill));
}

// A presence prompt that stays open until the test answers it.
class HeldAuthenticator final : public Authenticator {
public:
    explicit HeldAuthenticator(ManualExecutor& executor) : executor_(executor) {}
    Task<std::shared_ptr<AuthContext>> authenticate(std::string reason) override {
        reasons.push_back(reason);
        CompletionSource<void> source(executor_);
        pending_.push_back(source);
        co_await source;
        co_return std::make_shared<MemoryAuthContext>();
    }
    // Answers the oldest open prompt with a confirmation.
    void confirm() {
        auto source = pending_.front();
        pending_.erase(pending_.begin());
        source.setValue();
    }
    std::size_t open() const { return pending_.size(); }
    // Every open prompt ends as cancelled, as the live prompter's do.
    void cancelPending() override {
        auto pending = std::exchange(pending_, {});
        for (const auto& source : pending)
            source.setException(std::make_exception_ptr(PouchError(PouchError::Code::cancelled)));
    }
    std::vector<std::string> reasons;

private:
    ManualExecutor& executor_;
    std::vector<CompletionSource<void>> pending_;
};

// Holds every buffer the engine reports through watchSecrets, to check
// later that each one was wiped.
class SecretWatch {
public:
    void attach(Pouch& pouch) {
        pouch.watchSecrets([this](const SecretBytes& s) { held_.push_back(s); });
    }
    std::size_t count() const { return held_.size(); }
    // The number of buffers still holding a non-zero byte.
    std::size_t unwiped() const {
        return static_cast<std::size_t>(std::count_if(held_.begin(), held_.end(), [](const SecretBytes& s) {
            return s.withBytes([](auto b) { return std::any_of(b.begin(), b.end(), [](auto c) { return c != 0; }); });
        }));
    }
    void clear() { held_.clear(); }

private:
    std::vector<SecretBytes> held_;
};

// Device keys whose signer starts failing after a number of signatures.
class FailingSignerKeys final : public DeviceKeyStore {
public:
    FailingSignerKeys(std::shared_ptr<DeviceKeyStore> inner, int signaturesLeft)
        : inner_(std::move(inner)), left_(std::make_shared<int>(signaturesLeft)) {}
    std::shared_ptr<DeviceSigner> signer(bool create) override {
        auto real = inner_->signer(create);
        return real ? std::make_shared<Signer>(real, left_) : nullptr;
    }
    std::shared_ptr<DeviceAgreement> agreement(bool create) override { return inner_->agreement(create); }
    void deleteKeys() override { inner_->deleteKeys(); }
    void allow(int signatures) { *left_ = signatures; }

private:
    class Signer final : public DeviceSigner {
    public:
        Signer(std::shared_ptr<DeviceSigner> real, std::shared_ptr<int> left)
            : real_(std::move(real)), left_(std::move(left)) {}
        std::vector<std::uint8_t> publicKey() const override { return real_->publicKey(); }
        std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) override {
            if (*left_ <= 0) throw CoreError("port-failed", "the signing key is gone");
            --*left_;
            return real_->sign(message);
        }

    private:
        std::shared_ptr<DeviceSigner> real_;
        std::shared_ptr<int> left_;
    };
    std::shared_ptr<DeviceKeyStore> inner_;
    std::shared_ptr<int> left_;
};

}  // namespace morvane::enginetest
