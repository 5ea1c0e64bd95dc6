/*
 * Reads a length-framed record through one cursor, at_, that moves forward over an owned copy of
 * the bytes. The field readers take the length prefix and then the field through read, so its
 * bounds check covers them both. Callers read the parts in order and call finish last, which
 * refuses leftover bytes.
 */
#include "PouchCore/Crypto/KByteReader.h"

#include <utility>

#include "model/CoreError.h"

namespace morvane {

std::vector<std::uint8_t> bigEndianBytes32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::uint32_t readBigEndian32(std::span<const std::uint8_t> bytes, std::size_t position) {
    return (std::uint32_t{bytes[position]} << 24) | (std::uint32_t{bytes[position + 1]} << 16) |
           (std::uint32_t{bytes[position + 2]} << 8) | std::uint32_t{bytes[position + 3]};
}

KByteReader::KByteReader(std::vector<std::uint8_t> bytes, std::string what)
    : bytes_(std::move(bytes)), what_(std::move(what)) {}

KByteReader::KByteReader(std::span<const std::uint8_t> bytes, std::string what)
    : bytes_(bytes.begin(), bytes.end()), what_(std::move(what)) {}

std::vector<std::uint8_t> KByteReader::read(std::int64_t n) {
    const auto size = static_cast<std::int64_t>(bytes_.size());
    // Comparing n with the bytes left, instead of at_ + n with the size, cannot overflow for a
    // huge n. With 10 bytes and at_ at 8, n = 2 passes and n = 3 throws.
    if (n < 0 || n > size - at_) throw CoreError("bad-envelope", what_ + " is truncated");
    const auto begin = bytes_.begin() + at_;
    std::vector<std::uint8_t> out(begin, begin + n);
    at_ += n;
    return out;
}

std::vector<std::uint8_t> KByteReader::readField32(std::uint32_t max) {
    const std::vector<std::uint8_t> prefix = read(4);
    const std::uint32_t length = readBigEndian32(prefix, 0);
    if (length > max) throw CoreError("bad-envelope", what_ + " has an oversized field");
    return read(length);
}

std::vector<std::uint8_t> KByteReader::readField16(std::uint32_t max) {
    const std::vector<std::uint8_t> prefix = read(2);
    // The bytes 0x01 0x02 give 258.
    const std::uint32_t length = (std::uint32_t{prefix[0]} << 8) | prefix[1];
    if (length > max) throw CoreError("bad-envelope", what_ + " has an oversized field");
    return read(length);
}

void KByteReader::finish() const {
    if (static_cast<std::size_t>(at_) != bytes_.size()) throw CoreError("bad-envelope", what_ + " has trailing bytes");
}

}  // namespace morvane
