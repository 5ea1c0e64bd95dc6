/*
 * Keeps text as UTF-16 code units, converts it to and from UTF-8, searches it and cuts it into new
 * values. Decoding runs through decodeOne and appendCodePoint, strictly in fromUTF8 and with
 * replacement in fromString. Encoding runs through appendUTF8, whose output type is a template
 * parameter, so that the same code can measure a length, fill a raw buffer or grow a string.
 * Positions and lengths count units, so a surrogate pair counts as two and a slice can part it.
 * Trimming, slicing, splitting and case mapping leave the original as it was, while wipe
 * overwrites it in place.
 */
#include "detect/Units.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvane::detect {

namespace {

// The length of the run of ASCII units (below U+0080) that starts at
// `from`, eight units at a time where the processor allows it.
std::size_t asciiRun(const char16_t* from, std::size_t n) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    // The mask covers bits 7 to 15, so a unit and-ed with it is zero exactly when it is below
    // U+0080.
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    for (; i + 8 <= n; i += 8) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        const auto ascii = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(block, high), _mm_setzero_si128())));
        // The mask has two bits per unit, so the place of the first clear bit is halved. If only
        // unit 3 of a block is not ASCII, bits 6 and 7 are clear, the count of trailing zeros is 6
        // and the run ends 3 units into the block.
        if (ascii != 0xFFFFu) return i + static_cast<std::size_t>(__builtin_ctz(~ascii)) / 2;
    }
#endif
    while (i < n && from[i] < 0x80) ++i;
    return i;
}

// Writes `count` ASCII units as bytes; blocks of eight where the processor
// allows, the last block overlapping the one before rather than a tail.
void narrowASCII(const char16_t* from, std::size_t count, std::uint8_t* to) noexcept {
#if defined(__SSE2__)
    if (count >= 8) {
        const auto narrow = [&](std::size_t at) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
            // Packing leaves values below 0x80 as they are, which is why callers pass nothing but
            // an ASCII run. Exactly eight bytes are stored, so the write ends within `count`.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(to + at), _mm_packus_epi16(block, block));
        };
        // The strict comparison leaves the final block to the call below. With 19 units the loop
        // writes at 0 and 8, and the last call at 11 writes bytes 11 to 15 again with the same
        // values.
        for (std::size_t i = 0; i + 8 < count; i += 8) narrow(i);
        narrow(count - 8);
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i) to[i] = static_cast<std::uint8_t>(from[i]);
}

// Appends the UTF-8 form of one unit or surrogate pair starting at i and
// returns the number of units consumed. Lone surrogates become U+FFFD.
template <class Out>
std::size_t appendUTF8(const Units::Storage& a, std::size_t i, Out& out) {
    char32_t cp = a[i];
    std::size_t used = 1;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < a.size() && a[i + 1] >= 0xDC00 && a[i + 1] <= 0xDFFF) {
        // Each half carries ten bits above the base 0x10000: D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = U+1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (a[i + 1] - 0xDC00);
        used = 2;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        // Reached by a high half with no low half after it and by a low half on its own. `used`
        // stays 1, so the unit that follows is encoded in its own right.
        cp = 0xFFFD;
    }
    if (cp < 0x80) {
        out.push_back(static_cast<std::uint8_t>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<std::uint8_t>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<std::uint8_t>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<std::uint8_t>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    }
    return used;
}

// Decodes one well-formed UTF-8 sequence at i (Unicode table 3-7). Returns
// the code point and its length, or length 0 for an ill-formed sequence.
std::pair<char32_t, std::size_t> decodeOne(std::span<const std::uint8_t> b, std::size_t i) {
    // The caller must pass i below b.size(); this first byte is read without a check.
    const std::uint8_t b0 = b[i];
    const std::size_t left = b.size() - i;
    // Tests the bound before it reads, so a sequence cut off by the end of the input counts as
    // ill-formed. The range can be narrowed for the second byte, where overlong forms, surrogates
    // and values past the last code point show.
    auto cont = [&](std::size_t k, std::uint8_t lo = 0x80, std::uint8_t hi = 0xBF) {
        return k < left && b[i + k] >= lo && b[i + k] <= hi;
    };
    if (b0 < 0x80) return {b0, 1};
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!cont(1)) return {0, 0};
        return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (b[i + 1] & 0x3F)), 2};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
        if (!cont(1, lo, hi) || !cont(2)) return {0, 0};
        return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b[i + 1] & 0x3F) << 6) | (b[i + 2] & 0x3F)), 3};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b0 == 0xF0) lo = 0x90;  // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {0, 0};
        return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b[i + 1] & 0x3F) << 12) | ((b[i + 2] & 0x3F) << 6) |
                                      (b[i + 3] & 0x3F)),
                4};
    }
    // Stray continuation bytes, C0, C1 and F5 to FF end here. Callers must test the length and not
    // the code point, since a real NUL comes back as {0, 1}.
    return {0, 0};
}

void appendCodePoint(Units::Storage& out, char32_t cp) {
    if (cp >= 0x10000) {
        // The inverse of the sum in appendUTF8: U+1F600 leaves 0xF600, whose upper ten bits 0x3D
        // give D83D and whose lower ten bits 0x200 give DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

}  // namespace

// The length is found by looking for the terminating NUL, so the pointer must not be null and the
// text ends at its first NUL. Text with NULs inside has to come through the view constructor.
Units::Units(const char16_t* literal) : Units(std::u16string_view(literal)) {}

Units::Units(std::u16string_view text) : a(text.begin(), text.end()) {}

Units::Units(std::initializer_list<char16_t> units) : a(units) {}

std::optional<Units> Units::fromUTF8(std::span<const std::uint8_t> bytes) {
    Units out;
    // No sequence yields more units than it has bytes (four bytes make two units), so this room is
    // enough for the whole text.
    out.a.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // A run of ASCII bytes is widened as it is, sixteen bytes at a time
        // where the processor allows it.
        std::size_t run = 0;
#if defined(__SSE2__)
        // The byte mask collects the top bit of each byte, which is set exactly in bytes that are
        // not ASCII.
        while (i + run + 16 <= bytes.size() &&
               _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i + run))) == 0)
            run += 16;
#endif
        while (i + run < bytes.size() && bytes[i + run] < 0x80) ++run;
        if (run > 0) {
            out.a.insert(out.a.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                         bytes.begin() + static_cast<std::ptrdiff_t>(i + run));
            i += run;
            continue;
        }
        // The byte at i is 0x80 or above here, since an ASCII byte would have made a run. One
        // ill-formed sequence refuses the whole input, while empty input gives an empty text and
        // not nullopt.
        auto [cp, len] = decodeOne(bytes, i);
        if (len == 0) return std::nullopt;  // `out` wipes itself on the way out
        appendCodePoint(out.a, cp);
        i += len;
    }
    return out;
}

std::optional<Units> Units::fromUTF8(std::string_view bytes) {
    return fromUTF8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<Units> Units::fromSecret(const SecretBytes& bytes) {
    return bytes.withBytes([](std::span<const std::uint8_t> b) { return fromUTF8(b); });
}

Units Units::fromString(std::string_view utf8) {
    std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size());
    Units out;
    out.a.reserve(b.size());
    std::size_t i = 0;
    while (i < b.size()) {
        auto [cp, len] = decodeOne(b, i);
        if (len == 0) {
            out.a.push_back(0xFFFD);
            // Moves on by one byte only, so that a good character after a broken sequence is not
            // swallowed: E2 82 41 becomes U+FFFD, U+FFFD, "A".
            i += 1;
        } else {
            appendCodePoint(out.a, cp);
            i += len;
        }
    }
    return out;
}

SecretBytes Units::toSecretBytes() const {
    std::size_t characters = 0;
    return toSecretBytes(characters);
}

SecretBytes Units::toSecretBytes(std::size_t& characters) const {
    // The bytes go straight into the secret's own buffer: no scratch copy to
    // fill and wipe. An ASCII text (the common case) is one byte a unit;
    // any other is measured first.
    if (isASCII()) {
        // With ASCII alone, units, characters and bytes are the same number.
        characters = a.size();
        return SecretBytes::filled(a.size(), [&](std::span<std::uint8_t> bytes) {
            narrowASCII(a.data(), a.size(), bytes.data());
        });
    }
    // The rest is encoded twice, first into a counter and then into the buffer. Only the part
    // after the leading ASCII run pays for that.
    const std::size_t ascii = asciiRun(a.data(), a.size());
    std::size_t length = ascii;
    characters = ascii;
    struct Counter {
        std::size_t& n;
        void push_back(std::uint8_t) { ++n; }
    } counter{length};
    // One call consumes one character, so `characters` counts a surrogate pair once and a lone
    // surrogate once too. For "a", U+00E9 and U+1F600 the length is 1 + 2 + 4 = 7 bytes and the
    // character count 3, from four units.
    for (std::size_t i = ascii; i < a.size(); ++characters) i += appendUTF8(a, i, counter);
    return SecretBytes::filled(length, [&](std::span<std::uint8_t> bytes) {
        narrowASCII(a.data(), ascii, bytes.data());
        struct Writer {
            std::uint8_t* p;
            void push_back(std::uint8_t c) { *p++ = c; }
        } writer{bytes.data() + ascii};
        // The writer has no bound of its own. It stays inside the buffer because the same function
        // runs over the same units as in the counting pass; a change to one loop must be made in
        // the other.
        for (std::size_t i = ascii; i < a.size();) i += appendUTF8(a, i, writer);
    });
}

std::string Units::toPlainString() const {
    // The leading ASCII run (most often the whole text) is narrowed in one go.
    const std::size_t ascii = asciiRun(a.data(), a.size());
    // The string gets its full length first because narrowASCII writes through a raw pointer. The
    // result is an ordinary std::string, out of reach of wipe.
    std::string out(ascii, '\0');
    narrowASCII(a.data(), ascii, reinterpret_cast<std::uint8_t*>(out.data()));
    if (ascii == a.size()) return out;
    // Only a lower bound, as units from U+0080 up take more than one byte; the string grows by
    // itself beyond it.
    out.reserve(a.size());
    for (std::size_t i = ascii; i < a.size();) {
        struct Sink {
            std::string& s;
            void push_back(std::uint8_t c) { s.push_back(static_cast<char>(c)); }
        } sink{out};
        i += appendUTF8(a, i, sink);
    }
    return out;
}

void Units::wipe() noexcept {
    // The size stays as it was: the units are overwritten, not removed. The test keeps the pointer
    // of an empty storage, which may be null, out of the call.
    if (!a.empty()) secureZero(a.data(), a.size() * sizeof(char16_t));
}

bool Units::isWhiteSpace(char16_t u) noexcept {
    // Units up to the space are settled here without the switch. The whole set is that of \s in
    // JavaScript regular expressions: U+FEFF belongs to it, U+0085 and U+200B do not.
    if (u <= 0x20) return (u >= 0x09 && u <= 0x0D) || u == 0x20;
    switch (u) {
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        case 0xFEFF:
            return true;
        default:
            return u >= 0x2000 && u <= 0x200A;
    }
}

Units Units::trimmingLeading() const {
    auto it = std::find_if(a.begin(), a.end(), [](char16_t u) { return !isWhiteSpace(u); });
    return Units(Storage(it, a.end()));
}

Units Units::trimmingTrailing() const {
    auto end = a.end();
    while (end != a.begin() && isWhiteSpace(*(end - 1))) --end;
    return Units(Storage(a.begin(), end));
}

Units Units::trimmed() const {
    // The scan from the back stops at `first`, so a text of nothing but white space gives an empty
    // range instead of the two ends crossing.
    auto first = std::find_if(a.begin(), a.end(), [](char16_t u) { return !isWhiteSpace(u); });
    auto last = a.end();
    while (last != first && isWhiteSpace(*(last - 1))) --last;
    return Units(Storage(first, last));
}

Units Units::slice(std::ptrdiff_t from, std::ptrdiff_t to) const {
    const auto n = static_cast<std::ptrdiff_t>(a.size());
    // npos has to be replaced before the sign of `to` is looked at, or it could be taken for a
    // position.
    if (to == npos) to = n;
    // Negative positions count from the end: on "abcdef", slice(-3, -1) becomes 3 to 5 and gives
    // "de". What is still out of range is clamped, so slice(-10, 2) gives "ab", and crossed ends
    // give an empty text.
    if (from < 0) from += n;
    if (to < 0) {
        to += n;
        if (to < 0) return Units();
    }
    from = std::clamp<std::ptrdiff_t>(from, 0, n);
    to = std::clamp<std::ptrdiff_t>(to, 0, n);
    if (from >= to) return Units();
    return Units(Storage(a.begin() + from, a.begin() + to));
}

std::vector<Units> Units::split(const Units& separator) const {
    std::vector<Units> pieces;
    // index finds an empty separator at every start without moving on, so the loop below would not
    // end.
    if (separator.empty()) {
        pieces.push_back(*this);
        return pieces;
    }
    std::ptrdiff_t start = 0;
    for (;;) {
        // Empty pieces are kept, so n separators give n + 1 pieces: "a,,b," split at "," gives
        // "a", "", "b" and "". An empty text gives one empty piece.
        const std::ptrdiff_t at = index(separator, start);
        if (at < 0) break;
        pieces.emplace_back(Storage(a.begin() + start, a.begin() + at));
        start = at + static_cast<std::ptrdiff_t>(separator.size());
    }
    pieces.emplace_back(Storage(a.begin() + start, a.end()));
    return pieces;
}

namespace {

// The first position in [from, to) holding the unit, or `to`: eight units
// at a time where the processor allows it.
const char16_t* findUnit(const char16_t* from, const char16_t* to, char16_t unit) noexcept {
#if defined(__SSE2__)
    if (to - from >= 8) {
        const __m128i wanted = _mm_set1_epi16(static_cast<short>(unit));
        // Long runs without the unit: 32 units tested with one mask.
        while (to - from >= 32) {
            const auto* at = reinterpret_cast<const __m128i*>(from);
            const __m128i any = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi16(_mm_loadu_si128(at), wanted), _mm_cmpeq_epi16(_mm_loadu_si128(at + 1), wanted)),
                _mm_or_si128(_mm_cmpeq_epi16(_mm_loadu_si128(at + 2), wanted),
                             _mm_cmpeq_epi16(_mm_loadu_si128(at + 3), wanted)));
            if (_mm_movemask_epi8(any) != 0) break;  // found in the blocks below
            from += 32;
        }
        while (to - from >= 8) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(block, wanted));
            // Two mask bits stand for one unit, and the lowest set bit belongs to the earliest
            // match.
            if (mask != 0) return from + (__builtin_ctz(static_cast<unsigned>(mask)) / 2);
            from += 8;
        }
        if (from == to) return to;
        // The last eight units of the range, without the ones already seen.
        const char16_t* const last = to - 8;
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last));
        // The shift drops the units before `from`. With 11 units the first block covers 0 to 7,
        // `last` is 3 and the shift is 10 bits, which leaves units 8 to 10. The load stays in the
        // range because it held at least eight units on entry.
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(block, wanted))) &
                          (0xFFFFu << (2 * (from - last)));
        return mask != 0 ? last + __builtin_ctz(mask) / 2 : to;
    }
#endif
    while (from != to && *from != unit) ++from;
    return from;
}

}  // namespace

std::ptrdiff_t Units::index(const Units& needle, std::ptrdiff_t start) const {
    return index(std::u16string_view(needle.data(), needle.size()), start);
}

std::ptrdiff_t Units::index(std::u16string_view needle, std::ptrdiff_t start) const {
    const auto n = static_cast<std::ptrdiff_t>(a.size());
    start = std::clamp<std::ptrdiff_t>(start, 0, n);
    // An empty needle is found at the clamped start, even when that is the end of the text.
    if (needle.empty()) return start;
    const auto m = static_cast<std::ptrdiff_t>(needle.size());
    // Must come before `last` is worked out, which would otherwise lie before the text.
    if (m > n) return -1;
    const char16_t first = needle[0];
    const char16_t* base = a.data();
    const char16_t* last = base + (n - m) + 1;  // one past the last place the needle can start
    // May lie past `last` when too few units remain: with 10 units, a needle of 3 and start 9,
    // `last` is at 8. Both loops below then do nothing and the result is -1.
    const char16_t* p = base + start;
#if defined(__SSE2__)
    if (m > 1) {
        // A place is tried only where both the needle's first and its last
        // unit are in theirs, eight places at a time: a needle that opens
        // with a common letter ("kind:") is not tried at each of them.
        const __m128i wantedFirst = _mm_set1_epi16(static_cast<short>(first));
        const __m128i wantedLast = _mm_set1_epi16(static_cast<short>(needle[m - 1]));
        // Eight places left also make the second load safe to read: the needle starting at p + 7
        // still fits, and its last unit is the last one loaded.
        for (; last - p >= 8; p += 8) {
            const __m128i atFirst = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), wantedFirst);
            const __m128i atLast =
                _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + m - 1)), wantedLast);
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(atFirst, atLast)));
            // Candidates are taken from the lowest bit up, so the first match in the text wins.
            while (mask != 0) {
                const unsigned k = static_cast<unsigned>(__builtin_ctz(mask)) / 2;
                // Only the middle is compared, as both ends are known to match. For a needle of
                // two units the middle is empty and the place is a match at once.
                if (std::equal(needle.begin() + 1, needle.end() - 1, p + k + 1)) return p + k - base;
                // Clears both bits of the place just refused, so the next round takes the next
                // candidate.
                mask &= ~(3u << (2 * k));
            }
        }
    }
#endif
    // Takes the fewer than eight places left over, needles of one unit, and everything where there
    // is no SSE2.
    for (; p < last; ++p) {
        p = findUnit(p, last, first);
        if (p == last) break;
        if (std::equal(needle.begin() + 1, needle.end(), p + 1)) return p - base;
    }
    return -1;
}

const char16_t* Units::find(const char16_t* from, const char16_t* to, char16_t unit) noexcept {
    return findUnit(from, to, unit);
}

bool Units::anyAbove(const char16_t* from, const char16_t* to, char16_t limit) noexcept {
#if defined(__SSE2__)
    const auto n = static_cast<std::size_t>(to - from);
    if (n >= 8) {
        // A saturating subtraction leaves a unit that is not above the limit
        // at zero. The blocks are joined and tested 64 units at a time,
        // without a branch for each; the last block overlaps the one before
        // rather than leaving a tail.
        const __m128i bound = _mm_set1_epi16(static_cast<short>(limit));
        const auto over = [&](std::size_t at) {
            return _mm_subs_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at)), bound);
        };
        const auto some = [](__m128i seen) {
            return _mm_movemask_epi8(_mm_cmpeq_epi16(seen, _mm_setzero_si128())) != 0xFFFF;
        };
        // Starting with the last eight units lets both loops stop short of the end. With 70 units
        // this covers 62 to 69 and one round of 64 does the rest.
        __m128i seen = over(n - 8);
        std::size_t i = 0;
        for (; i + 64 < n; i += 64) {
            for (std::size_t k = 0; k < 64; k += 8) seen = _mm_or_si128(seen, over(i + k));
            if (some(seen)) return true;
        }
        for (; i + 8 < n; i += 8) seen = _mm_or_si128(seen, over(i));
        return some(seen);
    }
#endif
    for (; from != to; ++from)
        if (*from > limit) return true;
    return false;
}

bool Units::contains(char16_t unit) const {
    return findUnit(a.data(), a.data() + a.size(), unit) != a.data() + a.size();
}

bool Units::hasPrefix(std::u16string_view prefix) const {
    // The size test has to come first, because std::equal reads as many units as the prefix has.
    return prefix.size() <= a.size() && std::equal(prefix.begin(), prefix.end(), a.begin());
}

bool Units::hasFoldedPrefix(std::u16string_view text, std::u16string_view lowerPrefix) noexcept {
    if (text.size() < lowerPrefix.size()) return false;
    for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
        char16_t u = text[i];
        // Only the text is folded, so a capital in lowerPrefix would never match. Units outside
        // A-Z are compared as they are.
        if (u >= u'A' && u <= u'Z') u = static_cast<char16_t>(u - u'A' + u'a');
        if (u != lowerPrefix[i]) return false;
    }
    return true;
}

bool Units::hasSuffix(std::u16string_view suffix) const {
    return suffix.size() <= a.size() &&
           std::equal(suffix.begin(), suffix.end(), a.end() - static_cast<std::ptrdiff_t>(suffix.size()));
}

bool Units::hasPrefix(const Units& prefix) const {
    return prefix.size() <= a.size() && std::equal(prefix.a.begin(), prefix.a.end(), a.begin());
}

bool Units::hasSuffix(const Units& suffix) const {
    return suffix.size() <= a.size() && std::equal(suffix.a.begin(), suffix.a.end(), a.end() - static_cast<std::ptrdiff_t>(suffix.size()));
}

Units Units::lowercasedASCII() const {
    // Units outside A-Z stay as they are and the length does not change, so positions found in the
    // result also hold in the original.
    Units out(*this);
    for (auto& u : out.a)
        if (u >= u'A' && u <= u'Z') u = static_cast<char16_t>(u + 32);
    return out;
}

Units Units::uppercasedASCII() const {
    Units out(*this);
    for (auto& u : out.a)
        if (u >= u'a' && u <= u'z') u = static_cast<char16_t>(u - 32);
    return out;
}

std::vector<Units> Units::words() const {
    std::vector<Units> pieces;
    std::size_t i = 0;
    std::size_t start = 0;
    while (i < a.size()) {
        if (isWhiteSpace(a[i])) {
            // White space at the start or end yields an empty piece there: " a  b " gives "", "a",
            // "b" and "". A caller that wants words alone trims first, and even then an empty text
            // gives one empty piece.
            pieces.emplace_back(Storage(a.begin() + static_cast<std::ptrdiff_t>(start), a.begin() + static_cast<std::ptrdiff_t>(i)));
            while (i < a.size() && isWhiteSpace(a[i])) ++i;
            start = i;
        } else {
            ++i;
        }
    }
    pieces.emplace_back(Storage(a.begin() + static_cast<std::ptrdiff_t>(start), a.end()));
    return pieces;
}

Units Units::replacingFirst(const Units& needle, const Units& replacement) const {
    // An empty needle is found at 0, which puts the replacement in front of the text.
    const std::ptrdiff_t at = index(needle);
    if (at < 0) return *this;
    Units out;
    // The subtraction cannot wrap, since a needle that was found is no longer than the text.
    out.a.reserve(a.size() - needle.size() + replacement.size());
    out.a.insert(out.a.end(), a.begin(), a.begin() + at);
    out.a.insert(out.a.end(), replacement.a.begin(), replacement.a.end());
    out.a.insert(out.a.end(), a.begin() + at + static_cast<std::ptrdiff_t>(needle.size()), a.end());
    return out;
}

Units Units::joined(const std::vector<Units>& pieces, const Units& separator) {
    Units out;
    std::size_t total = 0;
    // Counts one separator more than is written, so the room is slightly generous and the inserts
    // below stay within it.
    for (const auto& p : pieces) total += p.size() + separator.size();
    out.a.reserve(total);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out.a.insert(out.a.end(), separator.a.begin(), separator.a.end());
        out.a.insert(out.a.end(), pieces[i].a.begin(), pieces[i].a.end());
    }
    return out;
}

std::string Units::description() const {
    // Gives the length alone, such as "[5 units]", so printing it shows nothing of the text.
    return "[" + std::to_string(a.size()) + " units]";
}

}  // namespace morvane::detect

std::size_t std::hash<morvane::detect::Units>::operator()(const morvane::detect::Units& u) const noexcept {
    std::size_t h = std::hash<std::size_t>()(u.size());
    // The multiplication binds tighter than the exclusive or, so each unit is mixed in after the
    // state is multiplied, and order matters. Overflow wraps, as the type is unsigned.
    for (char16_t c : u.a) h = h * 1099511628211ULL ^ static_cast<std::size_t>(c);
    return h;
}
