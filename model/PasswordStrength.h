#pragma once
// Rates a pouch password: its length in Unicode scalars and an estimate of
// the guessing work in bits, from the kinds of characters used, a short list
// of very common passwords, and runs of repeated or neighbouring characters.
// The password is never turned into a string; the scratch copy of its
// characters is wiped before the estimate returns.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "model/Hashing.h"
#include "model/SecretBytes.h"

namespace morvane {

struct PasswordStrength {
    enum class Level : int { empty = 0, tooShort = 1, tooEasy = 2, enough = 3, strong = 4 };

    static constexpr std::int64_t minimumCharacters = 12;
    static constexpr std::int64_t minimumBits = 50;
    static constexpr std::int64_t strongBits = 72;

    std::int64_t characters = 0;  // Unicode scalars in the password
    std::int64_t bits = 0;        // estimated guessing work, rounded down

    Level level() const noexcept;
    bool acceptable() const noexcept { return characters >= minimumCharacters && bits >= minimumBits; }

    static PasswordStrength estimate(const SecretBytes& password);
    static bool isAcceptable(const SecretBytes& password) { return estimate(password).acceptable(); }
    static std::int64_t bitsOf(const SecretBytes& password) { return estimate(password).bits; }

    // The level with that number, none outside 0 to 4.
    static std::optional<Level> levelFromNumber(std::int64_t number) noexcept;

    friend bool operator==(const PasswordStrength&, const PasswordStrength&) = default;
    std::size_t hash() const noexcept { return HashBuilder().add(characters).add(bits).value(); }
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::PasswordStrength)
