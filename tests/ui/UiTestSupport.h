#pragma once
// Small helpers several surface-core tests share: the word tables in both
// languages, a run of letters, the test clock's moment, and a secret's bytes
// read as text or checked for wiping.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "PouchUI/Core/Words/Words.h"
#include "model/Date.h"
#include "model/SecretBytes.h"

namespace morvane::testing {

inline const Words en(Language::en);
inline const Words ko(Language::ko);

// n letters, "a" to "z" over and over.
inline std::string letters(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

inline const Date kNow = dateFromSeconds(1'800'000'000);

inline std::string secretText(const SecretBytes& s) {
    return s.withBytes([](std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); });
}

// Whether every byte of the secret is zero (it was wiped).
inline bool allZero(const SecretBytes& s) {
    return s.withBytes([](std::span<const std::uint8_t> b) {
        for (auto x : b)
            if (x) return false;
        return true;
    });
}

}  // namespace morvane::testing
