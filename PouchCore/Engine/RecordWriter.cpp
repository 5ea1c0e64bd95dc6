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
    auto signer = env_.deviceKeys->signer(true);
    if (!signer)
        throw PouchError(PouchError::Code::unsupported,
                         LocalizedText("This computer has no secure key store, which Morvane needs to keep its keys.",
                                       "이 컴퓨터에는 모르베인이 키를 보관하는 데 필요한 보안 키 저장소가 없습니다."));
    return signer;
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
    if (auto member = inner.device(s_.deviceId); member && context) {
        try {
            if (auto agreement = env_.deviceKeys->agreement(false)) {
                if (agreement->publicKey() == member->agreePublic) {
                    return ecUnwrapWithAgreement(member->wrap, member->agreePublic,
                                                 PouchKDF::deviceWrapAAD(keyring.pouchId, keyring.gen, s_.deviceId),
                                                 "device wrap", *agreement, context);
                }
            }
        } catch (...) {
            // Falls through to the root key.
        }
    }
    if (inner.mode == PouchKDF::Mode::nopw) {
        std::optional<SecretBytes> root;
        try {
            root = readRootKey();
        } catch (...) {
            root.reset();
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
    throw PouchError(PouchError::Code::locked,
                     LocalizedText("Morvane is locked. Your password opens it when you copy something.",
                                   "모르베인이 잠겨 있습니다. 무언가를 복사할 때 암호로 엽니다."));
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
        SecretBytes key = currentPouchKey(trusted_->keyring, trusted_->inner, context);
        SecretBytes names = PouchKDF::namesKey(key);
        auto stored = s_.names.find(std::to_string(current));
        const bool differs = stored != s_.names.end() && !stored->second.equalBytes(names);
        names.wipe();
        if (differs) {
            key.wipe();
            throw couldNotDoThat();
        }
        storeGenerationKeys(key, trusted_->keyring, trusted_->inner);
        currentKey = gens_.insert_or_assign(current, std::move(key)).first;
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

}  // namespace morvane
