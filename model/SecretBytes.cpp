#include "model/SecretBytes.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string.h>

namespace morvane {

void secureZero(void* p, std::size_t size) noexcept {
    if (p != nullptr && size > 0) explicit_bzero(p, size);
}

struct SecretBytes::Storage {
    std::uint8_t* bytes = nullptr;
    std::size_t count = 0;

    explicit Storage(std::size_t n) : count(n) {
        bytes = static_cast<std::uint8_t*>(std::calloc(n == 0 ? 1 : n, 1));
        if (bytes == nullptr) throw std::bad_alloc();
    }
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    ~Storage() {
        secureZero(bytes, count);
        std::free(bytes);
    }
};

SecretBytes::SecretBytes() : storage_(std::make_shared<Storage>(0)) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : storage_(std::make_shared<Storage>(bytes.size())) {
    if (!bytes.empty()) std::memcpy(storage_->bytes, bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(std::string_view text)
    : SecretBytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}

SecretBytes SecretBytes::copying(const void* data, std::size_t size) {
    return SecretBytes(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
}

SecretBytes SecretBytes::zeros(std::size_t size) { return SecretBytes(std::make_shared<Storage>(size)); }

std::size_t SecretBytes::count() const noexcept { return storage_->count; }

std::size_t SecretBytes::characterCount() const noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < storage_->count; ++i) {
        const std::uint8_t b = storage_->bytes[i];
        if (b < 0x80 || b > 0xBF) ++n;
    }
    return n;
}

SecretBytes SecretBytes::copy() const { return SecretBytes(std::span<const std::uint8_t>(data(), count())); }

void SecretBytes::wipe() noexcept { secureZero(storage_->bytes, storage_->count); }

bool SecretBytes::equalBytes(const SecretBytes& other) const noexcept {
    if (count() != other.count()) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < count(); ++i) diff |= static_cast<std::uint8_t>(data()[i] ^ other.data()[i]);
    return diff == 0;
}

const std::uint8_t* SecretBytes::data() const noexcept { return storage_->bytes; }
std::uint8_t* SecretBytes::mutableData() noexcept { return storage_->bytes; }

}  // namespace morvane
