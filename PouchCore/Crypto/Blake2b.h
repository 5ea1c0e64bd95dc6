#pragma once
// BLAKE2b (RFC 7693): streaming and one-shot, with an optional key of up to
// 64 bytes and a digest of 1 to 64 bytes. Argon2 is built on it.
//
// The state is owned by one computation. finish() wipes the block buffer and
// the chaining value; a state that is dropped unfinished is wiped as well.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace morvane {

class Blake2b final {
public:
    static constexpr std::size_t kBlockBytes = 128;
    static constexpr std::size_t kMaxDigestBytes = 64;
    static constexpr std::size_t kMaxKeyBytes = 64;

    // Starts a hash with the given digest length (1 ... 64) and key
    // (0 ... 64 bytes). Other lengths are programming errors and throw
    // std::invalid_argument.
    explicit Blake2b(std::size_t digestLength = kMaxDigestBytes, std::span<const std::uint8_t> key = {});
    ~Blake2b();

    Blake2b(const Blake2b&) = delete;
    Blake2b& operator=(const Blake2b&) = delete;

    std::size_t digestLength() const noexcept { return digestLength_; }

    void update(std::span<const std::uint8_t> bytes);
    void update(const void* data, std::size_t size) {
        update(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
    }
    // Adds the 4 little-endian bytes of a 32-bit value.
    void updateLE32(std::uint32_t value);

    // Writes the digest into `out`, which must hold exactly digestLength()
    // bytes, and wipes the state. The state cannot be used afterwards.
    void finish(std::span<std::uint8_t> out);
    std::vector<std::uint8_t> finish();

    // One-shot forms.
    static void hash(std::span<std::uint8_t> out, std::span<const std::uint8_t> bytes,
                     std::span<const std::uint8_t> key = {});
    static std::vector<std::uint8_t> hash(std::span<const std::uint8_t> bytes,
                                          std::size_t digestLength = kMaxDigestBytes,
                                          std::span<const std::uint8_t> key = {});

private:
    void wipe() noexcept;

    std::array<std::uint64_t, 8> h_{};
    std::array<std::uint64_t, 2> t_{};  // byte counter, low and high words
    alignas(16) std::array<std::uint8_t, kBlockBytes> buffer_{};
    std::size_t bufferUsed_ = 0;
    std::size_t digestLength_ = 0;
    bool finished_ = false;
};

namespace blake2b_detail {
// The compression kernels; the best one the processor has is used unless a
// test picks another, so every kernel can be checked on one machine.
enum class Blake2bKernel { best, portable, avx2, avx512 };
std::vector<Blake2bKernel> availableKernels();
void useKernel(Blake2bKernel kernel) noexcept;
}  // namespace blake2b_detail

}  // namespace morvane
