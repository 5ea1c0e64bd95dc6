#pragma once
// Reads a length-framed binary record front to back: fixed-size reads and
// fields framed by a big-endian 2- or 4-byte length. `what` names the record
// in messages ("envelope", "keyring", "body"). A failed read does not move
// the position; a field whose length prefix was read stays past the prefix.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace morvane {

// The 4 bytes of `value`, most significant first.
std::vector<std::uint8_t> bigEndianBytes32(std::uint32_t value);
// The big-endian value of the 4 bytes at `position`; the caller makes sure
// that 4 bytes are there.
std::uint32_t readBigEndian32(std::span<const std::uint8_t> bytes, std::size_t position);

class KByteReader {
public:
    KByteReader(std::vector<std::uint8_t> bytes, std::string what);
    KByteReader(std::span<const std::uint8_t> bytes, std::string what);

    // The next n bytes. bad-envelope what + " is truncated" when n is negative
    // or fewer than n bytes remain.
    std::vector<std::uint8_t> read(std::int64_t n);
    // A field framed by a 4-byte big-endian length; a length above `max` is
    // bad-envelope what + " has an oversized field" (checked before reading
    // the field's bytes).
    std::vector<std::uint8_t> readField32(std::uint32_t max);
    // As readField32 with a 2-byte length.
    std::vector<std::uint8_t> readField16(std::uint32_t max);
    // bad-envelope what + " has trailing bytes" unless every byte was read.
    void finish() const;

    std::int64_t at() const noexcept { return at_; }
    std::size_t remaining() const noexcept { return bytes_.size() - static_cast<std::size_t>(at_); }
    const std::string& what() const noexcept { return what_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::string what_;
    std::int64_t at_ = 0;
};

}  // namespace morvane
