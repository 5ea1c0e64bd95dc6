#pragma once
// Random sources. Every operation that needs randomness takes a KRandom; the
// engine owns one KSystemRandom. KSeededRandom and KStreamRandom give
// reproducible bytes where a caller injects them (tests, fixed runs).
//
// The one requirement is fill(): it writes random bytes into the caller's
// buffer, so key material can be drawn straight into a SecretBytes. A failed
// fill throws and consumes nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "model/SecretBytes.h"

namespace morvane {

class KRandom {
public:
    virtual ~KRandom() = default;

    // Fills every byte of `out`, or throws CoreError.
    virtual void fill(std::span<std::uint8_t> out) = 0;

    // `count` random bytes in a plain array (nonces, salts).
    std::vector<std::uint8_t> bytes(std::size_t count);
    // `count` random bytes drawn in place into a SecretBytes (keys).
    SecretBytes secret(std::size_t count);
};

// The operating system's cryptographic random source.
// Failure: port-failed "the system random source failed".
class KSystemRandom final : public KRandom {
public:
    void fill(std::span<std::uint8_t> out) override;
};

// Deterministic stream: SHA-256 of the UTF-8 text seed + "|" + counter
// (decimal), one digest per counter value; the counter advances per digest
// and leftover bytes of the last digest are dropped.
class KSeededRandom final : public KRandom {
public:
    explicit KSeededRandom(std::string seed, std::int64_t counter = 0);

    void fill(std::span<std::uint8_t> out) override;

    const std::string& seed() const noexcept { return seed_; }
    std::int64_t counter() const noexcept { return counter_; }

private:
    std::string seed_;
    std::int64_t counter_;
};

// Hands out a stream given in advance, in order. Running past its end is
// bad-input "the injected random stream ran out" and consumes nothing. The
// stream is wiped when the source is destroyed.
class KStreamRandom final : public KRandom {
public:
    explicit KStreamRandom(std::vector<std::uint8_t> stream, std::int64_t at = 0);
    ~KStreamRandom() override;
    KStreamRandom(const KStreamRandom&) = delete;
    KStreamRandom& operator=(const KStreamRandom&) = delete;

    void fill(std::span<std::uint8_t> out) override;

    // Bytes handed out so far.
    std::int64_t at() const noexcept { return at_; }

private:
    std::vector<std::uint8_t> stream_;
    std::int64_t at_;
};

}  // namespace morvane
