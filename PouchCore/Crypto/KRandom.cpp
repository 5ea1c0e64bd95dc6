/*
 * Supplies random bytes from the operating system, from a hashed seed and counter, or from a
 * stream given in advance. The base class allocates the result and hands its buffer to the
 * source's fill, skipping that call for a count of zero. The seeded and stream sources advance a
 * position with each fill, so the order and sizes of requests decide what a caller gets.
 */
#include "PouchCore/Crypto/KRandom.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "PouchCore/Crypto/KDigest.h"
#include "model/CoreError.h"

namespace morvane {

std::vector<std::uint8_t> KRandom::bytes(std::size_t count) {
    std::vector<std::uint8_t> out(count);
    if (count > 0) fill(out);
    return out;
}

SecretBytes KRandom::secret(std::size_t count) {
    SecretBytes out = SecretBytes::zeros(count);
    if (count > 0) out.withMutableBytes([&](std::span<std::uint8_t> bytes) { fill(bytes); });
    return out;
}

void KSystemRandom::fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may return fewer bytes than asked, so the loop continues from done; an
        // interrupted call is simply repeated.
        const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            secureZero(out.data(), done);
            throw CoreError("port-failed", "the system random source failed");
        }
        done += static_cast<std::size_t>(got);
    }
}

KSeededRandom::KSeededRandom(std::string seed, std::int64_t counter) : seed_(std::move(seed)), counter_(counter) {}

void KSeededRandom::fill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::string text = seed_ + "|" + std::to_string(counter_);
        std::vector<std::uint8_t> digest =
            sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        // A 40-byte request at counter 0 takes 32 bytes from digest 0 and 8 from digest 1, and the
        // next fill starts at counter 2. Two 16-byte fills therefore differ from one 32-byte fill.
        const std::size_t take = std::min(digest.size(), out.size() - done);
        std::memcpy(out.data() + done, digest.data(), take);
        secureZero(digest.data(), digest.size());
        done += take;
        ++counter_;
    }
}

KStreamRandom::KStreamRandom(std::vector<std::uint8_t> stream, std::int64_t at) : stream_(std::move(stream)), at_(at) {}

KStreamRandom::~KStreamRandom() {
    if (!stream_.empty()) secureZero(stream_.data(), stream_.size());
}

void KStreamRandom::fill(std::span<std::uint8_t> out) {
    const auto size = static_cast<std::int64_t>(stream_.size());
    const auto count = static_cast<std::int64_t>(out.size());
    // Comparing with size - at_ avoids overflow in at_ + count. With 10 bytes and at_ = 8, a
    // request for 3 throws and at_ stays 8.
    if (at_ < 0 || at_ > size || count > size - at_) {
        throw CoreError("bad-input", "the injected random stream ran out");
    }
    if (count > 0) std::memcpy(out.data(), stream_.data() + at_, out.size());
    at_ += count;
}

}  // namespace morvane
