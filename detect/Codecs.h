#pragma once
// The small codecs the detector's checks and decoders share. Pure; their
// constant tables are built once, thread-safely.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "detect/Units.h"
#include "detect/WipingAllocator.h"

namespace morvane::detect::Codecs {

// Standard CRC-32 (reflected 0xEDB88320, start 0xFFFFFFFF, final complement)
// over the low byte of every unit; for ASCII text the CRC-32 of its bytes.
std::uint32_t crc32(const Units& text) noexcept;
std::uint32_t crc32(std::span<const std::uint8_t> bytes) noexcept;

// Base62 digits ("0-9A-Za-z") of n, most significant first, left-padded
// with "0" to at least `width`; zero gives only the padding.
Units base62(std::uint32_t n, std::size_t width);

// Base64 in both alphabets at once ("+" or "-" for 62, "/" or "_" for 63),
// with or without "=" padding (at most two, only at the end). n units give
// floor(6n/8) bytes; more than maxBytes fails. Leftover bits are dropped.
std::optional<Bytes> base64Decode(const Units& text, std::size_t maxBytes);

// RFC 4648 base32, capitals and 2-7 only, no padding. n units give
// floor(5n/8) bytes; leftover bits are dropped.
std::optional<Bytes> base32Decode(const Units& text);

// Well-formed UTF-8 to units, one leading U+FEFF removed; none otherwise.
std::optional<Units> utf8Units(std::span<const std::uint8_t> bytes);

}  // namespace morvane::detect::Codecs
