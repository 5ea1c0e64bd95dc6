#include "detect/TextChecks.h"

#include <algorithm>
#include <array>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvane::detect::TextChecks {

namespace {

// What each ASCII unit is, as bits of `bits`, and the six counts of stats as
// 10-bit fields of `counts` (digits, capitals, smalls, blanks, line feeds,
// "="), so that a unit adds to all of them at once. Entry 128 stands for
// every unit above U+007F: it is of no class.
struct UnitClass {
    std::uint64_t counts;
    std::uint32_t bits;
};
enum : std::uint32_t {
    kHexLower = 1 << 0,
    kHexUpper = 1 << 1,
    kAlnum = 1 << 2,
    kBase64url = 1 << 3,
    kBase32 = 1 << 4,
    kBase64 = 1 << 5,  // A-Za-z0-9+/=
    kPlusOrSlash = 1 << 6,
    kDashOrUnderscore = 1 << 7,
};
constexpr std::array<UnitClass, 129> kUnitClass = [] {
    std::array<UnitClass, 129> t{};
    for (char16_t u = 0; u < 128; ++u) {
        const bool digit = u >= u'0' && u <= u'9';
        const bool capital = u >= u'A' && u <= u'Z';
        const bool small = u >= u'a' && u <= u'z';
        std::uint32_t b = 0;
        if (digit || (u >= u'a' && u <= u'f')) b |= kHexLower;
        if (digit || (u >= u'A' && u <= u'F')) b |= kHexUpper;
        if (digit || capital || small) b |= kAlnum;
        if (digit || capital || small || u == u'-' || u == u'_') b |= kBase64url;
        if (capital || (u >= u'2' && u <= u'7')) b |= kBase32;
        if (digit || capital || small || u == u'+' || u == u'/' || u == u'=') b |= kBase64;
        if (u == u'+' || u == u'/') b |= kPlusOrSlash;
        if (u == u'-' || u == u'_') b |= kDashOrUnderscore;
        std::uint64_t c = 0;
        if (digit) c |= std::uint64_t{1} << 0;
        if (capital) c |= std::uint64_t{1} << 10;
        if (small) c |= std::uint64_t{1} << 20;
        if ((u >= 0x09 && u <= 0x0D) || u == 0x20) c |= std::uint64_t{1} << 30;
        if (u == 0x0A) c |= std::uint64_t{1} << 40;
        if (u == u'=') c |= std::uint64_t{1} << 50;
        t[u] = {c, b};
    }
    return t;
}();


#if defined(__SSE2__)
// stats of 16 units and more, sixteen at a time, narrowed to bytes with
// saturation: a unit above U+00FF becomes 0 or 0xFF, and no unit above
// U+007F is of any class. A count is kept in sixteen byte lanes, summed
// every 255 blocks and at the end; a flag by the lanes that break it.
CharStats statsByBlocks(const char16_t* v, std::size_t n) noexcept {
    CharStats s;
    s.count = n;
    const auto in = [](__m128i b, char lo, int count) {
        return _mm_cmplt_epi8(_mm_add_epi8(b, _mm_set1_epi8(static_cast<char>(-128 - lo))),
                              _mm_set1_epi8(static_cast<char>(count - 128)));
    };
    const auto is = [](__m128i b, char c) { return _mm_cmpeq_epi8(b, _mm_set1_epi8(c)); };
    const auto load = [v](std::size_t at) {
        const auto* p = reinterpret_cast<const __m128i*>(v + at);
        return _mm_packus_epi16(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
    };
    const auto sum = [](__m128i lanes) -> std::size_t {
        const __m128i halves = _mm_sad_epu8(lanes, _mm_setzero_si128());
        return static_cast<std::size_t>(_mm_cvtsi128_si32(halves)) +
               static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(halves, halves)));
    };
    __m128i digits = _mm_setzero_si128();
    __m128i capitals = digits, smalls = digits, blanks = digits, lineFeeds = digits, equals = digits;
    // Bits of the flags a lane breaks (1 hexLower, 2 hexUpper, 4 alnum,
    // 8 base64url, 16 base32, 32 the base64 alphabet), and of those a lane
    // makes (1 "+" or "/", 2 "-" or "_").
    __m128i broken = digits;
    __m128i made = digits;
    // One block; `keep` has the lanes that count (a last block overlaps
    // units counted before; they break no flag a second time).
    const auto block = [&](__m128i b, __m128i keep) {
        const __m128i digit = in(b, '0', 10);
        const __m128i capital = in(b, 'A', 26);
        const __m128i small = in(b, 'a', 26);
        const __m128i equal = is(b, '=');
        digits = _mm_sub_epi8(digits, _mm_and_si128(digit, keep));
        capitals = _mm_sub_epi8(capitals, _mm_and_si128(capital, keep));
        smalls = _mm_sub_epi8(smalls, _mm_and_si128(small, keep));
        blanks = _mm_sub_epi8(blanks, _mm_and_si128(_mm_or_si128(in(b, '\t', 5), is(b, ' ')), keep));
        lineFeeds = _mm_sub_epi8(lineFeeds, _mm_and_si128(is(b, '\n'), keep));
        equals = _mm_sub_epi8(equals, _mm_and_si128(equal, keep));
        const __m128i plusSlash = _mm_or_si128(is(b, '+'), is(b, '/'));
        const __m128i dash = _mm_or_si128(is(b, '-'), is(b, '_'));
        const __m128i alnum = _mm_or_si128(digit, _mm_or_si128(capital, small));
        const auto breaks = [](__m128i member, char bit) { return _mm_andnot_si128(member, _mm_set1_epi8(bit)); };
        broken = _mm_or_si128(
            broken,
            _mm_or_si128(
                _mm_or_si128(breaks(_mm_or_si128(digit, in(b, 'a', 6)), 1), breaks(_mm_or_si128(digit, in(b, 'A', 6)), 2)),
                _mm_or_si128(_mm_or_si128(breaks(alnum, 4), breaks(_mm_or_si128(alnum, dash), 8)),
                             _mm_or_si128(breaks(_mm_or_si128(capital, in(b, '2', 6)), 16),
                                          breaks(_mm_or_si128(alnum, _mm_or_si128(plusSlash, equal)), 32)))));
        made = _mm_or_si128(made, _mm_or_si128(_mm_and_si128(plusSlash, _mm_set1_epi8(1)),
                                               _mm_and_si128(dash, _mm_set1_epi8(2))));
    };
    const auto flush = [&] {
        s.digits += sum(digits);
        s.capitals += sum(capitals);
        s.smalls += sum(smalls);
        s.blanks += sum(blanks);
        s.lineFeeds += sum(lineFeeds);
        s.equals += sum(equals);
        digits = capitals = smalls = blanks = lineFeeds = equals = _mm_setzero_si128();
    };
    const __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
    std::size_t i = 0;
    for (std::size_t blocks = 0; i + 16 <= n; i += 16) {
        block(load(i), all);
        if (++blocks == 255) {
            flush();
            blocks = 0;
        }
    }
    if (i < n) {
        // The last sixteen units; of them, the n - i not counted yet.
        alignas(16) static constexpr std::array<char, 32> kKeep = [] {
            std::array<char, 32> k{};
            for (std::size_t j = 16; j < 32; ++j) k[j] = static_cast<char>(0xFF);
            return k;
        }();
        block(load(n - 16), _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep.data() + (n - i))));
    }
    flush();
    // Every lane's bits, or-ed together.
    const auto any = [](__m128i lanes) {
        lanes = _mm_or_si128(lanes, _mm_srli_si128(lanes, 8));
        lanes = _mm_or_si128(lanes, _mm_srli_si128(lanes, 4));
        lanes = _mm_or_si128(lanes, _mm_srli_si128(lanes, 2));
        lanes = _mm_or_si128(lanes, _mm_srli_si128(lanes, 1));
        return static_cast<unsigned>(_mm_cvtsi128_si32(lanes)) & 0xFFu;
    };
    const unsigned breaks = any(broken);
    const unsigned makes = any(made);
    s.hexLower = (breaks & 1u) == 0;
    s.hexUpper = (breaks & 2u) == 0;
    s.alnum = (breaks & 4u) == 0;
    s.base64url = (breaks & 8u) == 0;
    s.base32 = (breaks & 16u) == 0;
    s.base64 = (breaks & 32u) == 0 && s.equals <= 2 &&
               std::all_of(v + n - s.equals, v + n, [](char16_t u) { return u == u'='; });
    s.plusOrSlash = (makes & 1u) != 0;
    s.dashOrUnderscore = (makes & 2u) != 0;
    return s;
}
#endif

}  // namespace

CharStats stats(const Units& text) noexcept {
    const char16_t* const v = text.data();
    const std::size_t n = text.size();
#if defined(__SSE2__)
    if (n >= 16) return statsByBlocks(v, n);
#endif
    CharStats s;
    s.count = n;
    if (n == 0) return s;
    std::uint32_t every = ~std::uint32_t{0};  // bits every unit has
    std::uint32_t some = 0;                   // bits some unit has
    constexpr std::uint64_t kField = 0x3FF;
    // Unit by unit, by table. A field holds up to 1,023: the counts are
    // moved out every 1,023 units.
    for (std::size_t start = 0; start < n; start += 1023) {
        const std::size_t end = std::min(n, start + 1023);
        std::uint64_t counts = 0;
        for (std::size_t i = start; i < end; ++i) {
            const UnitClass& c = kUnitClass[std::min<std::size_t>(v[i], 128)];
            counts += c.counts;
            every &= c.bits;
            some |= c.bits;
#if defined(__GNUC__)
            // One unit per step: made into vector code, the table lookups
            // cost several times as much.
            asm("" : "+r"(counts));
#endif
        }
        s.digits += counts & kField;
        s.capitals += (counts >> 10) & kField;
        s.smalls += (counts >> 20) & kField;
        s.blanks += (counts >> 30) & kField;
        s.lineFeeds += (counts >> 40) & kField;
        s.equals += (counts >> 50) & kField;
    }
    s.hexLower = (every & kHexLower) != 0;
    s.hexUpper = (every & kHexUpper) != 0;
    s.alnum = (every & kAlnum) != 0;
    s.base64url = (every & kBase64url) != 0;
    s.base32 = (every & kBase32) != 0;
    // Of the alphabet, and at most two "=", all at the end (nothing after
    // the padding).
    s.base64 = (every & kBase64) != 0 && s.equals <= 2 &&
               std::all_of(v + n - s.equals, v + n, [](char16_t u) { return u == u'='; });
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
