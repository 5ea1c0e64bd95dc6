#pragma once
// Argon2 (version 0x13, types d, i and id) for stretching a pouch password
// into a key, with its cost parameters and their JSON form.
//
// argon2Hash owns its memory for the length of one call: one zero-filled
// allocation of whole 1 KiB blocks, filled lane by lane (the lanes of each
// slice run on parallel threads), then wiped and released before it returns.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "model/JSONValue.h"
#include "model/SecretBytes.h"

namespace morvane {

// The cost of one Argon2 hash. The tag length is not part of it.
struct Argon2Params {
    std::int64_t memoryKiB = 0;    // m: memory in KiB, before rounding to 4p blocks
    std::int64_t iterations = 0;   // t: passes over the memory
    std::int64_t parallelism = 0;  // p: lanes

    // Cost of new password keys: 256 MiB, 3 passes, 4 lanes.
    static const Argon2Params pouch;
    // The lowest cost accepted for a password key: 64 MiB, 3 passes, 4 lanes.
    static const Argon2Params floor;
    // A fast cost for tests and previews: 64 KiB, 1 pass, 1 lane.
    static const Argon2Params testing;

    // {"iterations":t,"memoryKiB":m,"parallelism":p}
    JSONValue toJSON() const;
    // All three keys are required integers; throws JSONError otherwise.
    static Argon2Params fromJSON(const JSONValue& value);

    friend bool operator==(const Argon2Params&, const Argon2Params&) = default;
};

inline constexpr Argon2Params Argon2Params::pouch{262144, 3, 4};
inline constexpr Argon2Params Argon2Params::floor{65536, 3, 4};
inline constexpr Argon2Params Argon2Params::testing{64, 1, 1};

enum class Argon2Type : std::uint32_t { d = 0, i = 1, id = 2 };

// Argon2 of the password and salt with an optional secret K and associated
// data X, giving a tag of `tagLength` bytes. The parameters are checked
// before any memory is taken; a failing check throws CoreError "bad-input":
//   1. parallelism 1 ... 2^24-1   "Argon2 needs 1 to 2^24-1 lanes"
//   2. iterations >= 1            "Argon2 needs at least one pass"
//   3. memoryKiB >= 8 * lanes     "Argon2 needs at least 8 KiB per lane"
//   4. tagLength >= 4             "Argon2's tag is at least 4 bytes"
//   5. salt of 8 bytes or more    "Argon2's salt is at least 8 bytes"
// then values that do not fit Argon2's 32-bit fields are refused, and memory
// that cannot be allocated is reported, also as "bad-input".
SecretBytes argon2Hash(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                       const Argon2Params& params, std::span<const std::uint8_t> secret,
                       std::span<const std::uint8_t> associatedData, std::int64_t tagLength, Argon2Type type);

// The variable-length hash H' of Argon2: fills `out` (at least one byte,
// fewer than 2^32) from the input.
void argon2VariableHash(std::span<const std::uint8_t> input, std::span<std::uint8_t> out);
SecretBytes argon2VariableHash(std::span<const std::uint8_t> input, std::size_t length);

namespace argon2_detail {
// Whether the block compression uses a vector kernel on this processor.
bool vectorKernelAvailable() noexcept;
// Makes later hashes use the portable kernel (true) or the best one (false),
// so tests can check both on one machine; returns the previous setting.
bool usePortableKernel(bool portable) noexcept;
}  // namespace argon2_detail

}  // namespace morvane

template <>
struct std::hash<morvane::Argon2Params> {
    std::size_t operator()(const morvane::Argon2Params& p) const noexcept {
        std::size_t h = std::hash<std::int64_t>{}(p.memoryKiB);
        h = h * 1000003u ^ std::hash<std::int64_t>{}(p.iterations);
        h = h * 1000003u ^ std::hash<std::int64_t>{}(p.parallelism);
        return h;
    }
};
