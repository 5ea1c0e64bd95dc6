#pragma once
// OpenSSH private keys read far enough to name their key type and to tell
// whether they are encrypted, and texts made only of public keys
// (authorized-keys and known-hosts lines, age recipients).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "detect/Units.h"
#include "detect/WipingAllocator.h"

namespace morvane::detect {

// Reads the SSH wire encoding (big-endian uint32; string = length + bytes).
// A read that would pass the end fails and leaves the position unchanged.
class SSHReader {
public:
    explicit SSHReader(std::span<const std::uint8_t> bytes, std::size_t position = 0)
        : bytes_(bytes), pos_(position) {}
    std::optional<std::uint32_t> readUInt32();
    std::optional<std::span<const std::uint8_t>> readString();
    std::size_t position() const noexcept { return pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_;
};

namespace Structure {

// Decoded OpenSSH keys larger than this are not read.
inline constexpr std::size_t kMaxOpenSSHBytes = 262144;

struct OpenSSHKey {
    std::string keyType;  // "ed25519", "rsa-2048", "ecdsa-384", "sk-ed25519", ...
    bool encrypted = false;
    friend bool operator==(const OpenSSHKey&, const OpenSSHKey&) = default;
};

// The key type and encryption of an "OPENSSH PRIVATE KEY" body (the joined
// base64 lines); none when it is not such a key.
std::optional<OpenSSHKey> openSSHKey(const Units& body);

// Whether every counting line of the text is a public-key line, or the
// text is one age recipient.
bool isPublicKeyText(const Units& text);

}  // namespace Structure
}  // namespace morvane::detect
