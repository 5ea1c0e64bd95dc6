#pragma once
// What every operation that seals a record needs: the pouch and this
// machine's ids, this machine's signer, the random source, and the keyring
// generation with its names key, under which head, value and device records
// are sealed. The engine hands one out only while this machine may write to
// the pouch (Pouch::recordWriter()).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "PouchCore/Crypto/KEnvelope.h"
#include "PouchCore/Crypto/KRandom.h"
#include "PouchCore/Ports/DeviceKeys.h"
#include "model/SecretBytes.h"

namespace morvane {

// A KSigner over this machine's device signing key.
class DeviceKSigner final : public KSigner {
public:
    explicit DeviceKSigner(std::shared_ptr<DeviceSigner> signer) : signer_(std::move(signer)) {}
    std::vector<std::uint8_t> sign(std::span<const std::uint8_t> bytes) override { return signer_->sign(bytes); }

private:
    std::shared_ptr<DeviceSigner> signer_;
};

struct RecordWriter {
    std::string pouchId;
    std::string deviceId;
    std::shared_ptr<KSigner> signer;
    KRandom* random = nullptr;  // the engine's source; outlives the writer
    std::int64_t gen = 0;
    SecretBytes names;  // the names key of `gen` (shared with the local state; never wiped here)

    // One vault wrap under `gen` and the names key, nothing else.
    KWrapTargets wrapTargets() const;
};

// The smallest padded size of every head and value record.
inline constexpr std::size_t kRecordMinimumBucket = 2048;

}  // namespace morvane
