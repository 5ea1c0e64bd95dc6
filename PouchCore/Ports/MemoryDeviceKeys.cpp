/*
 * Holds a signing key and an agreement key in memory, each made at the first request with create
 * set and shared by later ones. Agreement demands a valid AuthContext at every use, signing none.
 */
#include "PouchCore/Ports/MemoryDeviceKeys.h"

#include "PouchCore/Ports/AuthContext.h"
#include "model/CoreError.h"

namespace morvane {

namespace {

class MemorySigner final : public DeviceSigner {
public:
    explicit MemorySigner(KSoftwareKey key) : key_(std::move(key)) {}
    std::vector<std::uint8_t> publicKey() const override { return key_.publicKey(); }
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> message) override { return key_.sign(message); }

private:
    KSoftwareKey key_;
};

class MemoryAgreement final : public DeviceAgreement {
public:
    MemoryAgreement(KSoftwareKey key, std::weak_ptr<int> calls) : key_(std::move(key)), calls_(std::move(calls)) {}
    std::vector<std::uint8_t> publicKey() const override { return key_.publicKey(); }
    SecretBytes agree(std::span<const std::uint8_t> peerPublicKey, AuthContext* context) override {
        // Counted before the presence check, so refused attempts count too. The weak pointer lets
        // the key work on without counting once the counter is gone.
        if (auto calls = calls_.lock()) ++*calls;
        if (!context || !context->isValid()) throw CoreError("locked", "the agreement key needs user presence");
        return key_.agree(peerPublicKey, nullptr);
    }

private:
    KSoftwareKey key_;
    std::weak_ptr<int> calls_;
};

}  // namespace

MemoryDeviceKeys::MemoryDeviceKeys() : agreeCalls_(std::make_shared<int>(0)) {}

// Without create, a key not made yet comes back as null, not as an error.
std::shared_ptr<DeviceSigner> MemoryDeviceKeys::signer(bool create) {
    if (!signerKey_ && create) {
        KSystemRandom random;
        signerKey_ = std::make_shared<MemorySigner>(KSoftwareKey::generate(random));
    }
    return signerKey_;
}

std::shared_ptr<DeviceAgreement> MemoryDeviceKeys::agreement(bool create) {
    if (!agreementKey_ && create) {
        // Only making a key is refused; an existing one is still handed out while the screen is
        // locked.
        if (screenLocked) throw CoreError("locked", "a presence key can't be made while the screen is locked");
        KSystemRandom random;
        agreementKey_ = std::make_shared<MemoryAgreement>(KSoftwareKey::generate(random), agreeCalls_);
    }
    return agreementKey_;
}

// Drops only this object's hold: a key handed out earlier works until its holder lets go, and the
// next request with create makes a new one.
void MemoryDeviceKeys::deleteKeys() {
    signerKey_.reset();
    agreementKey_.reset();
}

}  // namespace morvane
