/*
 * Keeps two P-256 device keys as keychain items and hands out objects that use them. Both requests
 * look the key up first and, if allowed, create it when it is missing. The signing object is built
 * from the scalar itself, whereas the agreement object gets only the public key and goes back to
 * the keychain at each use. The entitlement check comes before each keychain access, and local
 * scalars are wiped once they have served.
 */
#include "PouchCore/Ports/SecureEnclaveKeys.h"

#include "PouchCore/Crypto/KP256.h"
#include "PouchCore/Crypto/KSoftwareKey.h"
#include "PouchCore/Ports/LocalAuthenticator.h"
#include "PouchCore/Ports/PouchEntitlements.h"
#include "model/CoreError.h"

namespace morvane {

namespace {

class Signer final : public DeviceSigner {
public:
    explicit Signer(const SecretBytes& scalar) : key_(scalar) {}
    std::vector<std::uint8_t> publicKey() const override { return key_.publicKey(); }
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) override { return key_.sign(message); }

private:
    KSoftwareKey key_;
};

class Agreement final : public DeviceAgreement {
public:
    Agreement(std::shared_ptr<KeychainStore> keychain, std::string group, std::vector<std::uint8_t> publicKey)
        : keychain_(std::move(keychain)), group_(std::move(group)), publicKey_(std::move(publicKey)) {}

    std::vector<std::uint8_t> publicKey() const override { return publicKey_; }

    SecretBytes agree(std::span<const std::uint8_t> peerPublicKey, AuthContext* context) override {
        // The cast gives null for a null context as well as for one of another type, so both are
        // refused as locked.
        auto* local = dynamic_cast<LocalAuthContext*>(context);
        if (!local || local->invalidated())
            throw CoreError("locked", "the agree key needs an evaluated context");
        if (auto problem = PouchEntitlements::keychainProblem(group_)) throw CoreError("not-entitled", *problem);
        // The key is read anew for each agreement, so a handle made earlier fails with not-found
        // once the key has been deleted, though it still returns its public key.
        auto scalar = keychain_->readKey(SecureEnclaveKeys::keyItem(SecureEnclaveKeys::agreeTag));
        if (!scalar) throw CoreError("not-found", "no agree key on this computer");
        SecretBytes shared = ecdh(*scalar, peerPublicKey);
        scalar->wipe();
        return shared;
    }

private:
    std::shared_ptr<KeychainStore> keychain_;
    std::string group_;
    std::vector<std::uint8_t> publicKey_;
};

}  // namespace

KeychainItem SecureEnclaveKeys::keyItem(const char* tag) {
    // Comparing as string_view compares the text, not the pointers. A tag other than signTag gets
    // the agreement label.
    const bool sign = std::string_view(tag) == signTag;
    return KeychainItem{tag, "p256-private-key", false, LocalizedText(sign ? signLabel : agreeLabel)};
}

SecureEnclaveKeys::SecureEnclaveKeys(std::shared_ptr<KeychainStore> keychain, std::string accessGroup, bool allowWatch)
    : allowWatch(allowWatch), keychain_(std::move(keychain)), accessGroup_(std::move(accessGroup)) {}

void SecureEnclaveKeys::checkEntitled() const {
    if (auto problem = PouchEntitlements::keychainProblem(accessGroup_)) throw CoreError("not-entitled", *problem);
}

std::optional<SecretBytes> SecureEnclaveKeys::findDeviceKey(const char* tag) {
    checkEntitled();
    return keychain_->readKey(keyItem(tag));
}

SecretBytes SecureEnclaveKeys::createDeviceKey(const char* tag) {
    checkEntitled();
    // These 40 bytes, 8 more than a P-256 scalar has, are only raw input; the scalar derived from
    // them is the key.
    SecretBytes material = random_.secret(40);
    SecretBytes scalar = scalarFromBytes(material);
    material.wipe();
    try {
        // The key is stored before it is returned, so a caller never gets a new key that failed to
        // be saved.
        keychain_->add(keyItem(tag), scalar);
    } catch (const CoreError& e) {
        // Made by someone else meanwhile: theirs is the key.
        if (e.code() != "exists") throw;
        scalar.wipe();
        auto existing = keychain_->readKey(keyItem(tag));
        // If the other key has vanished again by now, the "exists" error goes on to the caller.
        if (!existing) throw;
        return *existing;
    }
    return scalar;
}

std::shared_ptr<DeviceSigner> SecureEnclaveKeys::signer(bool create) {
    auto scalar = findDeviceKey(signTag);
    if (!scalar) {
        // Without create a missing key is an ordinary answer, reported as null and not as an
        // error.
        if (!create) return nullptr;
        scalar = createDeviceKey(signTag);
    }
    auto out = std::make_shared<Signer>(*scalar);
    // The wipe has to follow the construction above, which still reads the scalar.
    scalar->wipe();
    return out;
}

std::shared_ptr<DeviceAgreement> SecureEnclaveKeys::agreement(bool create) {
    // Finding the key does not use it: no confirmation is needed here.
    auto scalar = findDeviceKey(agreeTag);
    if (!scalar) {
        if (!create) return nullptr;
        scalar = createDeviceKey(agreeTag);
    }
    // The public key is worked out now because the scalar is not kept: the handle can then show it
    // without a confirmation.
    std::vector<std::uint8_t> publicKey = publicKeyOfScalar(*scalar);
    scalar->wipe();
    return std::make_shared<Agreement>(keychain_, accessGroup_, std::move(publicKey));
}

void SecureEnclaveKeys::deleteKeys() {
    checkEntitled();
    // A failure on the signing key stops before the agreement key.
    keychain_->remove(keyItem(signTag));
    // The signing key is already gone here, so an error at this step leaves the agreement key
    // stored alone.
    keychain_->remove(keyItem(agreeTag));
}

}  // namespace morvane
