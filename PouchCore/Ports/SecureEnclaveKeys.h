#pragma once
// The live device keys. This platform has no key-holding hardware, so each
// key is a software P-256 scalar kept as a this-machine keychain item under
// the key's tag (with the pouch folder, like every local item), used only
// through the handles below:
// - the signer loads its key once and keeps it for its lifetime;
// - the agreement handle keeps no key: every agreement first checks the
//   caller's presence confirmation (an evaluated, still valid
//   LocalAuthContext) and only then reads the key, uses it and wipes it.

#include <memory>
#include <string>

#include "PouchCore/Crypto/KRandom.h"
#include "PouchCore/Ports/DeviceKeys.h"
#include "PouchCore/Ports/KeychainStore.h"

namespace morvane {

class SecureEnclaveKeys final : public DeviceKeyStore {
public:
    static constexpr const char* signTag = "dev.morvane.app.pouch.sign";
    static constexpr const char* agreeTag = "dev.morvane.app.pouch.agree";
    static constexpr const char* signLabel = "Morvane signing key (this computer)";
    static constexpr const char* agreeLabel = "Morvane pouch key (this computer, password)";

    // The keychain item that holds the key of a tag.
    static KeychainItem keyItem(const char* tag);

    SecureEnclaveKeys(std::shared_ptr<KeychainStore> keychain, std::string accessGroup, bool allowWatch = false);

    std::shared_ptr<DeviceSigner> signer(bool create) override;
    std::shared_ptr<DeviceAgreement> agreement(bool create) override;
    void deleteKeys() override;

    const std::string& accessGroup() const { return accessGroup_; }
    // Read when the agreement key is made; there is no watch here, so it
    // changes nothing on this platform.
    bool allowWatch;

private:
    // The stored scalar of a tag, or none.
    std::optional<SecretBytes> findDeviceKey(const char* tag);
    // A new scalar stored under the tag (or the one that got there first).
    SecretBytes createDeviceKey(const char* tag);
    void checkEntitled() const;

    std::shared_ptr<KeychainStore> keychain_;
    std::string accessGroup_;
    KSystemRandom random_;
};

}  // namespace morvane
