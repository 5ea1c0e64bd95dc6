#pragma once
// The fixed sizes and times of a pouch. Every bound is inclusive: a value
// whose size equals the limit is within it. Sizes are bytes of the value as
// SecretBytes::count gives them, not characters.

#include <cstdint>

#include "model/ItemKind.h"

namespace morvane::Limits {

inline constexpr std::int64_t items = 100;                // live items (Recently Deleted not counted)
inline constexpr std::int64_t keyBytes = 0x10000;         // a key or password value
inline constexpr std::int64_t noteBytes = 0x40000;        // a codes or note value
inline constexpr std::int64_t fileBytes = 0xA00000;       // a file, 10 MiB
inline constexpr std::int64_t totalBytes = 0x6400000;     // all values of a pouch, 100 MiB
inline constexpr std::int64_t deletedDays = 30;           // days in Recently Deleted before the purge
inline constexpr std::int64_t clipboardSeconds = 30;      // default clipboard clearing time
inline constexpr std::int64_t authReuseSeconds = 30;      // reuse of one confirmation of presence

// The largest value an item of this kind may hold.
constexpr std::int64_t valueBytes(ItemKind kind) {
    switch (kind) {
    case ItemKind::key:
    case ItemKind::password: return keyBytes;
    case ItemKind::codes:
    case ItemKind::note: return noteBytes;
    case ItemKind::file: return fileBytes;
    }
    return keyBytes;
}

constexpr bool valueFits(ItemKind kind, std::int64_t size) { return size >= 0 && size <= valueBytes(kind); }

// Whether n more items fit beside m live ones.
constexpr bool itemsFit(std::int64_t liveItems, std::int64_t adding) {
    return liveItems >= 0 && adding >= 0 && adding <= items - liveItems;
}

// Whether `adding` more bytes fit beside `held` bytes.
constexpr bool totalFits(std::int64_t held, std::int64_t adding) {
    return held >= 0 && adding >= 0 && adding <= totalBytes - held;
}

}  // namespace morvane::Limits
