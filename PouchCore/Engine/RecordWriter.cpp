// The record writer and the pouch keys in memory: the keys that sealing and
// opening reach through the engine.

#include "PouchCore/Engine/RecordWriter.h"

#include <string>

#include "PouchCore/Crypto/KEcWrap.h"
#include "PouchCore/Crypto/KP256.h"
#include "PouchCore/Crypto/PouchKDF.h"
#include "PouchCore/Engine/ItemSupport.h"
#include "PouchCore/Engine/Pouch.h"

namespace morvane {

using itemMessages::couldNotDoThat;
using itemMessages::noPouchYet;

KWrapTargets RecordWriter::wrapTargets() const {
    KWrapTargets targets;
    targets.vault = KGenerationKey{gen, names};
    return targets;
}

std::shared_ptr<DeviceSigner> Pouch::deviceSigner() {
    if (creationSigner_) return creationSigner_;
    if (heldSigner_) return heldSigner_;
    auto signer = env_.deviceKeys->signer(true);
    if (!signer)
        throw PouchError(PouchError::Code::unsupported,
                         LocalizedText("This computer has no secure key store, which Morvane needs to keep its keys.",
                                       "이 컴퓨터에는 모르베인이 키를 보관하는 데 필요한 보안 키 저장소가 없습니다."));
    heldSigner_ = signer;
    return signer;
}

Task<void> Pouch::signerReady() {
    // Taken as the request starts, so in the order the requests came; left
    // when this returns, after which the caller's change runs on without a
    // wait before the next change is resumed.
    ChangeTurn turn = takeChangeTurn();
    co_await turn.reached();
    co_await readSigner();
}

Task<void> Pouch::readSigner() {
    if (creationSigner_ || heldSigner_ || !mainExecutor_ || !trusted_ || !s_.pouchId) co_return;
    // A change that waited for its turn while the engine stopped would
    // write nothing: it asks the keyring nothing either.
    refuseOnceStopped();
    auto self = shared_from_this();
    auto found = std::make_shared<std::shared_ptr<DeviceSigner>>();
    // Named before it is awaited (see createPouch).
    std::function<void()> read = [this, self, found] {
        *found = env_.deviceKeys->signer(true);
    };
    const std::uint64_t letGo = keysLetGo_;
    try {
        co_await onKeyringWorker(std::move(read));
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
    refuseOnceStopped();
    // Locked while the keyring answered: the signer is not held again, and
    // the write that waited for it ends as on a locked pouch.
    refuseIfKeysLetGoSince(letGo);
    // The pouch went meanwhile: the next write reads it again.
    if (*found && !heldSigner_ && trusted_ && !forgotten_) heldSigner_ = *found;
}

bool Pouch::signerHeldForOwnWrites() {
    // Without a main executor everything runs inline, the keyring read too.
    if (creationSigner_ || heldSigner_ || !mainExecutor_) return true;
    if (!readingSignerForOwnWrites_ && trusted_ && s_.pouchId && !forgotten_ && !stopped_) {
        readingSignerForOwnWrites_ = true;
        spawn(*mainExecutor_, readSignerThenWrite(weak_from_this()));
    }
    return false;
}

Task<void> Pouch::readSignerThenWrite(std::weak_ptr<Pouch> weak) {
    auto pouch = weak.lock();
    if (!pouch) co_return;
    try {
        co_await pouch->readSigner();
    } catch (...) {
        pouch->log({"the writes the pouch makes by itself wait for the keyring: ", codeOf(std::current_exception())});
    }
    pouch->readingSignerForOwnWrites_ = false;
    // Not read (the keyring refused or ran past its bound, or the keys went
    // meanwhile): the next timer or sync round asks again.
    if (!pouch->heldSigner_ || pouch->stopped_ || pouch->forgotten_) co_return;
    const std::string before = pouch->s_.hlc.value_or("");
    try {
        pouch->purgeExpired();
        pouch->sealPendingMerges();
    } catch (...) {
        pouch->log({"the pouch's own writes failed: ", codeOf(std::current_exception())});
    }
    // Every record sealed ticks the clock: save and send what was written.
    if (pouch->s_.hlc.value_or("") == before) co_return;
    pouch->saveState();
    pouch->flushOutbox();
    pouch->notify(PouchChange{PouchChange::items, PouchChange::state});
    pouch->scheduleSync();
}

std::optional<RecordWriter> Pouch::recordWriter() {
    refuseOnceStopped();
    if (!trusted_ || !s_.pouchId) return std::nullopt;
    const std::int64_t gen = trusted_->keyring.gen;
    const std::string genText = std::to_string(gen);
    auto names = s_.names.find(genText);
    if (names == s_.names.end()) return std::nullopt;
    s_.valuesPublic.insert_or_assign(genText, trusted_->inner.valuesPublic);
    RecordWriter writer;
    writer.pouchId = *s_.pouchId;
    writer.deviceId = s_.deviceId;
    writer.signer = std::make_shared<DeviceKSigner>(deviceSigner());
    writer.random = random_.get();
    writer.gen = gen;
    writer.names = names->second;
    return writer;
}

PouchError Pouch::noWriterError() const {
    if (!trusted_) return noPouchYet();
    return PouchError(PouchError::Code::locked,
                      LocalizedText("Your pouch has a new key since a change on another computer. Open Morvane with "
                                    "your password once, then try again.",
                                    "다른 컴퓨터에서 변경이 있어 파우치에 새 키가 생겼습니다. 암호로 모르베인을 한 번 연 "
                                    "뒤 다시 시도하십시오."));
}

SecretBytes Pouch::currentPouchKey(const Keyring& keyring, const KeyringInner& inner, AuthContext* context) {
    return currentPouchKey(keyring, inner, context, s_.deviceId);
}

SecretBytes Pouch::currentPouchKey(const Keyring& keyring, const KeyringInner& inner, AuthContext* context,
                                   const std::string& deviceId) {
    return currentPouchKey(
        keyring, inner, context, deviceId, [this] { return env_.deviceKeys->agreement(false); },
        [this] { return readRootKey(); });
}

SecretBytes Pouch::currentPouchKey(const Keyring& keyring, const KeyringInner& inner, AuthContext* context,
                                   const std::string& deviceId,
                                   const std::function<std::shared_ptr<DeviceAgreement>()>& agreementKey,
                                   const std::function<std::optional<SecretBytes>()>& rootKey) {
    // A keyring that failed a read is what the answer names when nothing
    // else opened the key: the person is told the keyring did not answer,
    // not that the pouch is locked.
    std::exception_ptr keyringFailed;
    if (auto member = inner.device(deviceId); member && context) {
        std::shared_ptr<DeviceAgreement> agreement;
        try {
            agreement = agreementKey();
        } catch (...) {
            keyringFailed = std::current_exception();
        }
        try {
            if (agreement && agreement->publicKey() == member->agreePublic) {
                return ecUnwrapWithAgreement(member->wrap, member->agreePublic,
                                             PouchKDF::deviceWrapAAD(keyring.pouchId, keyring.gen, deviceId),
                                             "device wrap", *agreement, context);
            }
        } catch (...) {
            // Falls through to the root key.
        }
    }
    if (inner.mode == PouchKDF::Mode::nopw) {
        std::optional<SecretBytes> root;
        try {
            root = rootKey();
        } catch (...) {
            root.reset();
            keyringFailed = std::current_exception();
        }
        if (root) {
            SecretBytes kek;
            try {
                kek = PouchKDF::kek(*root, nullptr, keyring.pouchId);
                SecretBytes key = keyring.openPouchKey(kek, inner);
                kek.wipe();
                root->wipe();
                return key;
            } catch (...) {
                kek.wipe();
                root->wipe();
                throw;
            }
        }
    }
    if (keyringFailed) throw pouchErrorFrom(keyringFailed);
    throw PouchError(PouchError::Code::locked, keysLockedMessage());
}

void Pouch::storeGenerationKeys(const SecretBytes& pouchKey, const Keyring& keyring, const KeyringInner& inner) {
    const std::string genText = std::to_string(keyring.gen);
    s_.names.insert_or_assign(genText, PouchKDF::namesKey(pouchKey));
    s_.valuesPublic.insert_or_assign(genText, inner.valuesPublic);
    std::map<std::int64_t, SecretBytes> earlier;
    try {
        earlier = keyring.openPreviousKeys(pouchKey, inner);
    } catch (...) {
        return;
    }
    for (auto& [gen, key] : earlier) {
        const std::string text = std::to_string(gen);
        s_.names.insert_or_assign(text, PouchKDF::namesKey(key));
        SecretBytes scalar;
        try {
            scalar = PouchKDF::valuesScalar(key);
            s_.valuesPublic.insert_or_assign(text, publicKeyOfScalar(scalar));
        } catch (...) {
        }
        scalar.wipe();
        key.wipe();
    }
}

const SecretBytes& Pouch::generationKey(std::int64_t generation, AuthContext* context) {
    if (auto held = gens_.find(generation); held != gens_.end()) return held->second;
    if (!trusted_) throw noPouchYet();
    const std::int64_t current = trusted_->keyring.gen;
    auto currentKey = gens_.find(current);
    if (currentKey == gens_.end()) {
        holdCurrentKey(currentPouchKey(trusted_->keyring, trusted_->inner, context));
        currentKey = gens_.find(current);
    }
    if (generation == current) return currentKey->second;
    try {
        auto earlier = trusted_->keyring.openPreviousKeys(currentKey->second, trusted_->inner);
        for (auto& [gen, key] : earlier) {
            if (auto old = gens_.find(gen); old != gens_.end()) old->second.wipe();
            gens_.insert_or_assign(gen, std::move(key));
        }
    } catch (...) {
    }
    if (auto held = gens_.find(generation); held != gens_.end()) return held->second;
    throw couldNotDoThat();
}

const SecretBytes& Pouch::holdCurrentKey(SecretBytes key) {
    WipeOnExit keyWipe{key};
    const std::int64_t current = trusted_->keyring.gen;
    SecretBytes names = PouchKDF::namesKey(key);
    auto stored = s_.names.find(std::to_string(current));
    const bool differs = stored != s_.names.end() && !stored->second.equalBytes(names);
    names.wipe();
    if (differs) throw couldNotDoThat();
    storeGenerationKeys(key, trusted_->keyring, trusted_->inner);
    return gens_.insert_or_assign(current, std::move(key)).first->second;
}

Task<void> Pouch::generationKeyReady(AuthContext* context) {
    if (!mainExecutor_ || !trusted_ || gens_.count(trusted_->keyring.gen) > 0) co_return;
    auto self = shared_from_this();
    auto opening = std::make_shared<const Trusted>(*trusted_);
    auto opened = std::make_shared<SecretBytes>();
    // Named before it is awaited (see createPouch).
    std::function<void()> open = [this, self, opening, deviceId = s_.deviceId, context, opened] {
        *opened = currentPouchKey(opening->keyring, opening->inner, context, deviceId);
    };
    const std::uint64_t letGo = keysLetGo_;
    co_await onKeyringWorker(std::move(open));
    WipeOnExit openedWipe{*opened};
    // The engine stopped while the keyring answered: what waited for the
    // key (a copy, a reveal) ends here, with nothing done.
    refuseOnceStopped();
    // Locked, or the presence session ended, while the keyring answered:
    // the key is not held again, and what waited for it ends as on a
    // locked pouch, with nothing copied or shown.
    refuseIfKeysLetGoSince(letGo);
    // Kept only when it is still the trusted generation's and none is held:
    // otherwise generationKey works it out again, from what is there now.
    if (!forgotten_ && trusted_ && trusted_->keyring.pouchId == opening->keyring.pouchId &&
        trusted_->keyring.gen == opening->keyring.gen && gens_.count(trusted_->keyring.gen) == 0) {
        holdCurrentKey(std::move(*opened));
    }
}

}  // namespace morvane
