#pragma once
// The one holder of a secret value in memory. One private allocation (at
// least one byte), zero-filled before the bytes go in and wiped with a fill
// the optimiser cannot remove on wipe() and on release.
//
// SecretBytes has reference semantics: copying the handle shares the buffer
// (a wipe through one handle clears it for all), as a record that holds a
// secret shares it with its copies. copy() makes an independent buffer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace morvane {

// Overwrites `size` bytes at `p` with zeros; the fill survives optimisation.
void secureZero(void* p, std::size_t size) noexcept;

class SecretBytes final {
public:
    // Empty: count 0, one-byte allocation.
    SecretBytes();
    // Holds a copy of the given bytes.
    explicit SecretBytes(std::span<const std::uint8_t> bytes);
    // Holds the text's UTF-8 bytes as they are (no terminator, no normalisation).
    explicit SecretBytes(std::string_view text);
    // Same as the span form; named for call sites that copy a raw view.
    static SecretBytes copying(const void* data, std::size_t size);
    // `size` zero bytes, for producers that fill the buffer in place
    // (decryption, derivation) through withMutableBytes.
    static SecretBytes zeros(std::size_t size);
    // `size` bytes written in place: fill gets a writable view of all of
    // them and must write every one. They are not zero-filled first (the
    // buffer's pages hold only wiped bytes); if fill throws, the buffer is
    // wiped and released as ever.
    template <class Fill>
    static SecretBytes filled(std::size_t size, Fill&& fill) {
        SecretBytes out = unfilled(size);
        std::forward<Fill>(fill)(std::span<std::uint8_t>(out.mutableData(), size));
        return out;
    }

    std::size_t count() const noexcept;
    // Bytes that are not UTF-8 continuation bytes (outside 0x80..0xBF).
    std::size_t characterCount() const noexcept;

    // An independent buffer holding the same bytes.
    SecretBytes copy() const;

    // Calls fn once with a read-only view of exactly count() bytes and
    // returns what it returns; exceptions pass through unchanged. The view
    // must not outlive the call.
    template <class Fn>
    decltype(auto) withBytes(Fn&& fn) const {
        return std::forward<Fn>(fn)(std::span<const std::uint8_t>(data(), count()));
    }
    // As withBytes, with a writable view; for code that fills a secret in place.
    template <class Fn>
    decltype(auto) withMutableBytes(Fn&& fn) {
        return std::forward<Fn>(fn)(std::span<std::uint8_t>(mutableData(), count()));
    }

    // Overwrites every byte with zeros; count() stays.
    void wipe() noexcept;

    // True when both handles share one buffer.
    bool sharesStorageWith(const SecretBytes& other) const noexcept { return storage_ == other.storage_; }
    // Constant-time comparison of the held bytes.
    bool equalBytes(const SecretBytes& other) const noexcept;

    // Never prints the bytes.
    friend void PrintTo(const SecretBytes& s, std::ostream* os) { *os << "SecretBytes(" << s.count() << " bytes)"; }
    friend std::ostream& operator<<(std::ostream& os, const SecretBytes& s) {
        return os << "SecretBytes(" << s.count() << " bytes)";
    }

private:
    struct Storage;
    // A record with its buffer, from the secret pages (defined with Storage).
    template <class... Args>
    static std::shared_ptr<Storage> newStorage(Args&&... args);
    explicit SecretBytes(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {}
    // A buffer of `size` bytes for filled() to write.
    static SecretBytes unfilled(std::size_t size);
    const std::uint8_t* data() const noexcept;
    std::uint8_t* mutableData() noexcept;

    std::shared_ptr<Storage> storage_;
};

}  // namespace morvane
