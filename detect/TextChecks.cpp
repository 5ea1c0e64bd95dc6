#include "detect/TextChecks.h"

#include <algorithm>
#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvane::detect::TextChecks {

namespace {

// What each ASCII unit is, as bits; every other unit has none.
enum : std::uint16_t {
    kDigit = 1 << 0,
    kCapital = 1 << 1,
    kSmall = 1 << 2,
    kBlank = 1 << 3,
    kLineFeed = 1 << 4,
    kEquals = 1 << 5,
    kPlusOrSlash = 1 << 6,
    kDashOrUnderscore = 1 << 7,
    kHexLower = 1 << 8,
    kHexUpper = 1 << 9,
    kAlnum = 1 << 10,
    kBase64url = 1 << 11,
    kBase32 = 1 << 12,
    kBase64Body = 1 << 13,  // A-Za-z0-9+/
};

constexpr std::array<std::uint16_t, 128> kUnitBits = [] {
    std::array<std::uint16_t, 128> t{};
    for (char16_t u = 0; u < 128; ++u) {
        const bool digit = u >= u'0' && u <= u'9';
        const bool capital = u >= u'A' && u <= u'Z';
        const bool small = u >= u'a' && u <= u'z';
        std::uint16_t b = 0;
        if (digit) b |= kDigit;
        if (capital) b |= kCapital;
        if (small) b |= kSmall;
        if ((u >= 0x09 && u <= 0x0D) || u == 0x20) b |= kBlank;
        if (u == 0x0A) b |= kLineFeed;
        if (u == u'=') b |= kEquals;
        if (u == u'+' || u == u'/') b |= kPlusOrSlash;
        if (u == u'-' || u == u'_') b |= kDashOrUnderscore;
        if (digit || (u >= u'a' && u <= u'f')) b |= kHexLower;
        if (digit || (u >= u'A' && u <= u'F')) b |= kHexUpper;
        if (digit || capital || small) b |= kAlnum;
        if (digit || capital || small || u == u'-' || u == u'_') b |= kBase64url;
        if (capital || (u >= u'2' && u <= u'7')) b |= kBase32;
        if (digit || capital || small || u == u'+' || u == u'/') b |= kBase64Body;
        t[u] = b;
    }
    return t;
}();

// The six counts of stats as 10-bit fields of one word, so a unit adds
// to all of them at once: digits, capitals, smalls, blanks, line feeds,
// "=". A field holds up to 1,023, so they are moved out every 1,023 units.
constexpr std::array<std::uint64_t, 128> kUnitCounts = [] {
    std::array<std::uint64_t, 128> t{};
    for (std::size_t u = 0; u < 128; ++u) {
        const std::uint16_t b = kUnitBits[u];
        std::uint64_t c = 0;
        if (b & kDigit) c |= std::uint64_t{1} << 0;
        if (b & kCapital) c |= std::uint64_t{1} << 10;
        if (b & kSmall) c |= std::uint64_t{1} << 20;
        if (b & kBlank) c |= std::uint64_t{1} << 30;
        if (b & kLineFeed) c |= std::uint64_t{1} << 40;
        if (b & kEquals) c |= std::uint64_t{1} << 50;
        t[u] = c;
    }
    return t;
}();

}  // namespace

CharStats stats(const Units& text) noexcept {
    CharStats s;
    s.count = text.size();
    std::uint16_t every = 0xFFFF;  // bits every unit has
    std::uint16_t some = 0;        // bits some unit has
    bool base64 = true;
    bool seenEquals = false;
    const auto flush = [&s](std::uint64_t counts) {
        constexpr std::uint64_t kField = 0x3FF;
        s.digits += counts & kField;
        s.capitals += (counts >> 10) & kField;
        s.smalls += (counts >> 20) & kField;
        s.blanks += (counts >> 30) & kField;
        s.lineFeeds += (counts >> 40) & kField;
        s.equals += (counts >> 50) & kField;
    };
    const char16_t* const v = text.data();
    const std::size_t n = text.size();
    for (std::size_t start = 0; start < n; start += 1023) {
        const std::size_t end = std::min(n, start + 1023);
        std::uint64_t counts = 0;
        for (std::size_t i = start; i < end; ++i) {
            const char16_t u = v[i];
            const bool ascii = u < 128;
            const std::uint16_t b = ascii ? kUnitBits[u] : 0;
            counts += ascii ? kUnitCounts[u] : 0;
            every &= b;
            some |= b;
            if (b & kEquals) {
                seenEquals = true;
            } else if (!(b & kBase64Body) || seenEquals) {
                base64 = false;  // not of the alphabet, or something after the padding
            }
        }
        flush(counts);
    }
    const bool nonEmpty = !text.empty();
    s.hexLower = nonEmpty && (every & kHexLower) != 0;
    s.hexUpper = nonEmpty && (every & kHexUpper) != 0;
    s.alnum = nonEmpty && (every & kAlnum) != 0;
    s.base64url = nonEmpty && (every & kBase64url) != 0;
    s.base32 = nonEmpty && (every & kBase32) != 0;
    s.base64 = nonEmpty && base64 && s.equals <= 2;
    s.plusOrSlash = (some & kPlusOrSlash) != 0;
    s.dashOrUnderscore = (some & kDashOrUnderscore) != 0;
    return s;
}

Alphabet alphabet(const Units& text) noexcept {
    if (!text.empty() && std::all_of(text.begin(), text.end(), Units::isASCIIDigit)) return Alphabet::digits;
    const CharStats s = stats(text);
    if (s.hexLower) return Alphabet::hexLower;
    if (s.hexUpper) return Alphabet::hexUpper;
    if (s.alnum) return Alphabet::alnum;
    if (s.base64url) return Alphabet::base64url;
    if (s.base64) return Alphabet::base64;
    return Alphabet::other;
}

bool isBinary(const Units& text) noexcept {
    if (text.empty()) return false;
    const std::size_t looked = std::min<std::size_t>(text.size(), 8192);
    std::size_t odd = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    {
        // Eight units at a time: a NUL ends the test, and the odd units
        // (controls other than TAB, LF, FF, CR, and U+FFFD) are counted in
        // eight lanes (at most 1,024 each), added up at the end.
        const char16_t* const v = text.data();
        const __m128i zero = _mm_setzero_si128();
        const __m128i aboveControls = _mm_set1_epi16(static_cast<short>(0xFFE0));
        const __m128i tab = _mm_set1_epi16(0x09);
        const __m128i lineFeed = _mm_set1_epi16(0x0A);
        const __m128i formFeed = _mm_set1_epi16(0x0C);
        const __m128i carriageReturn = _mm_set1_epi16(0x0D);
        const __m128i replacement = _mm_set1_epi16(static_cast<short>(0xFFFD));
        __m128i lanes = zero;
        for (; i + 8 <= looked; i += 8) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(block, zero)) != 0) return true;
            const __m128i control = _mm_cmpeq_epi16(_mm_and_si128(block, aboveControls), zero);
            const __m128i allowed = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(block, tab), _mm_cmpeq_epi16(block, lineFeed)),
                                                 _mm_or_si128(_mm_cmpeq_epi16(block, formFeed),
                                                              _mm_cmpeq_epi16(block, carriageReturn)));
            const __m128i oddUnits = _mm_or_si128(_mm_andnot_si128(allowed, control), _mm_cmpeq_epi16(block, replacement));
            lanes = _mm_sub_epi16(lanes, oddUnits);  // an odd unit's lane is -1
        }
        alignas(16) std::uint16_t counts[8];
        _mm_store_si128(reinterpret_cast<__m128i*>(counts), lanes);
        for (const std::uint16_t c : counts) odd += c;
    }
#endif
    for (; i < looked; ++i) {
        const char16_t u = text[i];
        if (u == 0) return true;
        if ((u < 0x20 && u != 0x09 && u != 0x0A && u != 0x0C && u != 0x0D) || u == 0xFFFD) ++odd;
    }
    // odd / looked > 0.05, in integers
    return odd * 100 > looked * 5;
}

std::size_t utf8Count(const Units& text) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
#if defined(__SSE2__)
        // Eight ASCII units in a row are eight bytes; 32 are tested at once
        // while they last.
        const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
        while (i + 32 <= text.size()) {
            const auto* at = reinterpret_cast<const __m128i*>(text.data() + i);
            const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                                             _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(any, high), _mm_setzero_si128())) != 0xFFFF) break;
            n += 32;
            i += 32;
        }
        while (i + 8 <= text.size()) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(block, high), _mm_setzero_si128())) != 0xFFFF) break;
            n += 8;
            i += 8;
        }
        if (i >= text.size()) break;
#endif
        const char16_t u = text[i];
        if (u <= 0x7F) {
            n += 1;
        } else if (u <= 0x7FF) {
            n += 2;
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                   text[i + 1] <= 0xDFFF) {
            // A surrogate pair is one 4-byte sequence. A lone surrogate
            // counts 3, as it is written out as U+FFFD.
            n += 4;
            ++i;
        } else {
            n += 3;
        }
    }
    return n;
}

bool isIdentifier(const Units& text) noexcept {
    if (text.empty() || text.size() > 128) return false;
    if (!(Units::isASCIILetter(text[0]) || text[0] == u'_')) return false;
    // ASCII letters, digits and "_", by table.
    static constexpr std::array<bool, 128> kWord = [] {
        std::array<bool, 128> t{};
        for (char16_t u = 0; u < 128; ++u)
            t[u] = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_';
        return t;
    }();
    return std::all_of(text.begin() + 1, text.end(), [](char16_t u) { return u < 128 && kWord[u]; });
}

}  // namespace morvane::detect::TextChecks
