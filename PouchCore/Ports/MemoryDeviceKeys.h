#pragma once
// In-memory device keys: software P-256 keys held by the object. The
// agreement key accepts any valid presence confirmation and counts every
// agreement asked of it.

#include <memory>

#include "PouchCore/Crypto/KSoftwareKey.h"
#include "PouchCore/Ports/DeviceKeys.h"

namespace morvane {

class MemoryDeviceKeys final : public DeviceKeyStore {
public:
    MemoryDeviceKeys();

    std::shared_ptr<DeviceSigner> signer(bool create) override;
    // While `screenLocked`, a missing key cannot be made ("locked").
    std::shared_ptr<DeviceAgreement> agreement(bool create) override;
    void deleteKeys() override;

    // Stands for the machine's screen being locked.
    bool screenLocked = false;
    // Agreements asked of this object's agreement keys, refused ones too.
    int agreeCalls() const { return *agreeCalls_; }

private:
    std::shared_ptr<DeviceSigner> signerKey_;
    std::shared_ptr<DeviceAgreement> agreementKey_;
    // Shared with the agreement keys, which hold it weakly: a key that
    // outlives its store still agrees but no longer counts.
    std::shared_ptr<int> agreeCalls_;
};

}  // namespace morvane
