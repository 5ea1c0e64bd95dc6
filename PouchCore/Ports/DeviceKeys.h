#pragma once
// This machine's two P-256 keys: a signing key (no confirmation needed, so
// records can be signed in the background) and an agreement key, to which
// the keyring and envelopes wrap what this machine may open; the agreement
// key works only with an evaluated presence confirmation. Both are used
// through handles and never hand out their private scalar.

#include <memory>

#include "PouchCore/Crypto/KKeyHandles.h"

namespace morvane {

class DeviceSigner : public KSigningKey {};

class DeviceAgreement : public KAgreementKey {};

class DeviceKeyStore {
public:
    virtual ~DeviceKeyStore() = default;
    // This machine's signing key; with `create` it is made when missing.
    // Null when there is none (and `create` is false).
    virtual std::shared_ptr<DeviceSigner> signer(bool create) = 0;
    // This machine's agreement key, likewise.
    virtual std::shared_ptr<DeviceAgreement> agreement(bool create) = 0;
    // Removes both keys; missing keys are no error.
    virtual void deleteKeys() = 0;
};

}  // namespace morvane
