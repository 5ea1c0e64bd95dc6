/*
 * Rates a password by estimated guessing bits. Its bytes are strictly decoded into Unicode
 * scalars, which are then scored: listed common words get a flat cost, repeats and neighbouring
 * characters cost one bit, and the rest cost the logarithm of the character pool in use. The
 * scalar count and the rounded-down bits form the result, from which the level is chosen by
 * thresholds. Working buffers are reserved at full size first and wiped on destruction, so decoded
 * characters do not linger in freed memory.
 */
#include "model/PasswordStrength.h"

#include <array>
#include <cmath>
#include <span>
#include <string_view>
#include <vector>

namespace morvane {

namespace {

// Scratch memory that is zeroed before it is released, on every path.
template <class T>
class WipedVector {
public:
    // Growth past this capacity would move the contents and free the old block unwiped, so callers
    // must reserve for the worst case.
    explicit WipedVector(std::size_t capacity) { v_.reserve(capacity == 0 ? 1 : capacity); }
    ~WipedVector() { secureZero(v_.data(), v_.capacity() * sizeof(T)); }
    WipedVector(const WipedVector&) = delete;
    WipedVector& operator=(const WipedVector&) = delete;
    std::vector<T>& get() { return v_; }

private:
    std::vector<T> v_;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// The output never grows past the capacity reserved for the byte count.
bool decodeUtf8(std::span<const std::uint8_t> b, std::vector<char32_t>& out) {
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t c = b[i];
        char32_t cp;
        std::size_t extra;
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return false;
        }
        // The subtraction cannot wrap, because i is below the size here.
        if (b.size() - i - 1 < extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const std::uint8_t cc = b[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Two-byte overlong forms need no test here, since lead bytes C0 and C1 were already
        // refused.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out.push_back(cp);
        i += extra + 1;
    }
    return true;
}

constexpr char32_t fold(char32_t c) { return (c >= U'A' && c <= U'Z') ? (c | 0x20) : c; }

// The very common passwords, tried in this order; built once.
const std::vector<std::vector<char32_t>>& weakWords() {
    static const std::vector<std::vector<char32_t>> words = [] {
        constexpr std::array<std::string_view, 26> list{
            "password", "passw0rd", "qwerty",   "qwertz",   "azerty",   "letmein", "welcome",
            "iloveyou", "admin",    "monkey",   "dragon",   "master",   "login",   "princess",
            "football", "baseball", "sunshine", "shadow",   "superman", "trustno1", "abc123",
            "123456",   "111111",   "000000",   "morvane",  "pouch"};
        std::vector<std::vector<char32_t>> out;
        for (auto w : list) out.emplace_back(w.begin(), w.end());
        return out;
    }();
    return words;
}

double estimateBits(const std::vector<char32_t>& s) {
    const std::size_t n = s.size();

    bool lower = false, upper = false, digit = false, symbol = false, other = false;
    for (char32_t c : s) {
        if (c >= U'a' && c <= U'z') lower = true;
        else if (c >= U'A' && c <= U'Z') upper = true;
        else if (c >= U'0' && c <= U'9') digit = true;
        else if (c >= 32 && c <= 126) symbol = true;
        else other = true;
    }
    // Each class present adds its whole size: lower case with digits gives 36, about 5.17 bits a
    // character.
    const int pool = (lower ? 26 : 0) + (upper ? 26 : 0) + (digit ? 10 : 0) + (symbol ? 33 : 0) + (other ? 100 : 0);
    const double w = std::log2(static_cast<double>(pool <= 2 ? 2 : pool));

    WipedVector<std::uint8_t> coveredScratch(n);
    std::vector<std::uint8_t>& covered = coveredScratch.get();
    covered.assign(n, 0);
    std::int64_t matches = 0;
    for (const auto& word : weakWords()) {
        const std::size_t m = word.size();
        // Besides saving work, this keeps the unsigned n - m below from wrapping.
        if (m > n) continue;
        std::size_t k = 0;
        while (k <= n - m) {
            bool same = true;
            // Only the password side is folded, so the listed words must stay lower case.
            for (std::size_t j = 0; j < m && same; ++j) same = fold(s[k + j]) == word[j];
            if (same && covered[k] == 0) {
                for (std::size_t j = 0; j < m; ++j) covered[k + j] = 1;
                ++matches;
                k += m;
            } else {
                ++k;
            }
        }
    }

    // A matched word costs 8 bits whatever its length: "password1" gets 8 plus 5.17 for the digit,
    // reported as 13.
    double total = 8.0 * static_cast<double>(matches);
    // Reading the first element needs a non-empty password, which estimate() ensures.
    if (covered[0] == 0) total += w;
    for (std::size_t i = 1; i < n; ++i) {
        if (covered[i] != 0) continue;
        const char32_t a = fold(s[i]);
        const char32_t b = fold(s[i - 1]);
        // Steps up, steps down and repeats count alike, ignoring ASCII case: "aaaa" and "abcd"
        // both score 4.70 + 3, reported as 7.
        if (a == b || a == b + 1 || b == a + 1) total += 1.0;
        else total += w;
    }
    return total;
}

}  // namespace

// Length is tested before bits, so a short password is tooShort however varied it is.
PasswordStrength::Level PasswordStrength::level() const noexcept {
    if (characters == 0) return Level::empty;
    if (characters < minimumCharacters) return Level::tooShort;
    if (bits < minimumBits) return Level::tooEasy;
    if (bits < strongBits) return Level::enough;
    return Level::strong;
}

std::optional<PasswordStrength::Level> PasswordStrength::levelFromNumber(std::int64_t number) noexcept {
    if (number < 0 || number > 4) return std::nullopt;
    return static_cast<Level>(number);
}

PasswordStrength PasswordStrength::estimate(const SecretBytes& password) {
    // A scalar takes at least one byte, so the byte count is always enough capacity.
    WipedVector<char32_t> scratch(password.count());
    std::vector<char32_t>& scalars = scratch.get();
    const bool valid = password.withBytes([&](std::span<const std::uint8_t> b) { return decodeUtf8(b, scalars); });
    // Bytes that are not valid UTF-8 give zero characters, so level() reports them as empty.
    if (!valid || scalars.empty()) return PasswordStrength{0, 0};
    const double total = estimateBits(scalars);
    return PasswordStrength{static_cast<std::int64_t>(scalars.size()), static_cast<std::int64_t>(std::floor(total))};
}

}  // namespace morvane
