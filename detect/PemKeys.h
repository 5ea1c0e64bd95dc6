#pragma once
// PEM blocks: which private key a text holds (OpenSSH, PGP, encrypted
// PKCS#8, an App Store Connect or push-notification signing key, any other
// "... PRIVATE KEY"), or whether it is a certificate or a public key.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/RuleMatcher.h"
#include "detect/StructureHit.h"
#include "detect/Units.h"

namespace morvane::detect::Structure {

// Decoded PKCS#8 bodies larger than this are not searched for their algorithm.
inline constexpr std::size_t kMaxPKCS8Bytes = 65536;

// The start of a PEM begin line, and the dashes that close it.
inline constexpr std::u16string_view kPemBegin = u"-----BEGIN ";
inline constexpr std::u16string_view kPemDashes = u"-----";

struct PemBlock {
    Units label;                 // between "-----BEGIN " and the next "-----"
    std::vector<Units> headers;  // inner lines holding ":"
    Units body;                  // the other inner lines, joined

    void wipe() noexcept;
};

// The hit for a text that holds a PEM block (line breaks may be written as
// a literal backslash and n); the hit's value is the text as given.
std::optional<StructureHit> pemHit(const Units& text, const DetectContext& context);
// The first block with a private label; blocks of other labels in front are
// skipped.
std::optional<PemBlock> privateBlock(const Units& text);
// The first block, whatever its label.
std::optional<PemBlock> firstBlock(const Units& text);
// Ends with "PRIVATE KEY", or is "PGP PRIVATE KEY BLOCK".
bool isPrivateLabel(const Units& label);
// "EC P-256", "EC", "RSA" or "Ed25519" for an unencrypted PKCS#8 body.
std::optional<std::string> pkcs8Algorithm(const Units& body);
// The ten-character key id of a file named AuthKey_<id>.p8.
std::optional<Units> appleKeyId(const std::optional<Units>& fileName);

}  // namespace morvane::detect::Structure
