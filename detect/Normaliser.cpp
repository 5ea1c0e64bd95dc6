#include "detect/Normaliser.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvane::detect {

namespace {

struct OpName {
    NormalizeOp op;
    std::string_view raw;
};

constexpr std::array<OpName, 10> kOps{{
    {NormalizeOp::bom, "bom"},
    {NormalizeOp::zeroWidth, "zeroWidth"},
    {NormalizeOp::crlf, "crlf"},
    {NormalizeOp::trim, "trim"},
    {NormalizeOp::quotes, "quotes"},
    {NormalizeOp::bearer, "bearer"},
    {NormalizeOp::exportLine, "export"},
    {NormalizeOp::assignment, "assignment"},
    {NormalizeOp::label, "label"},
    {NormalizeOp::joined, "joined"},
}};

struct QuotePair {
    char16_t open;
    char16_t close;
};

// Tried in this order. A constant table: nothing to build at run time.
constexpr std::array<QuotePair, 6> kQuotes{{
    {u'"', u'"'},
    {u'\'', u'\''},
    {u'`', u'`'},
    {u'\u201C', u'\u201D'},
    {u'\u2018', u'\u2019'},
    {u'\u00AB', u'\u00BB'},
}};

NormalizeStep step(NormalizeOp op, std::optional<long> count = std::nullopt) {
    return NormalizeStep{op, std::nullopt, count};
}

}  // namespace

std::string_view rawValue(NormalizeOp op) noexcept {
    for (const auto& o : kOps)
        if (o.op == op) return o.raw;
    return {};
}

std::optional<NormalizeOp> normalizeOpFromRaw(std::string_view raw) noexcept {
    for (const auto& o : kOps)
        if (o.raw == raw) return o.op;
    return std::nullopt;
}

namespace Normalize {

bool isZeroWidth(char16_t u) noexcept {
    return u == 0x200B || u == 0x200C || u == 0x200D || u == 0x00AD || u == 0x2060 || u == 0xFEFF;
}

namespace {

bool hasZeroWidth(const Units& text) {
    // Every zero-width unit is above U+00AC: a text without such units (plain
    // ASCII, Latin-1 letters) is passed over eight units at a time.
    const char16_t* const end = text.data() + text.size();
    if (!Units::anyAbove(text.data(), end, 0xAC)) return false;
    return std::any_of(text.begin(), text.end(), [](char16_t u) { return u >= 0xAD && isZeroWidth(u); });
}

// Whether the text may need the line-end or the zero-width repair: some CR,
// or some unit above U+00AC (every zero-width unit is). One pass, eight
// units at a time where the processor allows it.
bool mayNeedRepair(const Units& text) noexcept {
    const char16_t* p = text.data();
    const char16_t* const end = p + text.size();
#if defined(__SSE2__)
    const __m128i carriageReturn = _mm_set1_epi16(0x0D);
    const __m128i latin = _mm_set1_epi16(0xAC);
    const __m128i zero = _mm_setzero_si128();
    // A lane is non-zero for a CR or a unit above U+00AC.
    const auto odd = [&](const char16_t* at) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        return _mm_or_si128(_mm_cmpeq_epi16(block, carriageReturn), _mm_subs_epu16(block, latin));
    };
    while (end - p >= 32) {
        const __m128i any = _mm_or_si128(_mm_or_si128(odd(p), odd(p + 8)), _mm_or_si128(odd(p + 16), odd(p + 24)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(any, zero)) != 0xFFFF) return true;
        p += 32;
    }
    while (end - p >= 8) {
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(odd(p), zero)) != 0xFFFF) return true;
        p += 8;
    }
#endif
    for (; p != end; ++p)
        if (*p == u'\r' || *p > 0xAC) return true;
    return false;
}

// Whether the value may hold a blank or a zero-width unit: some unit at or
// below U+0020, or above U+00AC. Most values hold neither and need no repair.
bool mayHoldBlankOrZeroWidth(const Units& value) noexcept {
    const char16_t* p = value.data();
    const char16_t* const end = p + value.size();
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi16(0x20);
    const __m128i latin = _mm_set1_epi16(0xAC);
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 8) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i low = _mm_cmpeq_epi16(_mm_subs_epu16(block, space), zero);
        const __m128i notHigh = _mm_cmpeq_epi16(_mm_subs_epu16(block, latin), zero);
        if (_mm_movemask_epi8(_mm_andnot_si128(low, notHigh)) != 0xFFFF) return true;
        p += 8;
    }
#endif
    for (; p != end; ++p)
        if (*p <= 0x20 || *p > 0xAC) return true;
    return false;
}

// Drops `drop` units at the front and keeps the next `keep` in place; the
// units given up are wiped before the length shrinks.
void keepInPlace(Units& text, std::size_t drop, std::size_t keep) noexcept {
    char16_t* const v = text.a.data();
    if (drop > 0) std::copy(v + drop, v + drop + keep, v);
    if (keep < text.size()) secureZero(v + keep, (text.size() - keep) * sizeof(char16_t));
    text.a.resize(keep);
}

}  // namespace

std::pair<Units, long> stripZeroWidth(const Units& text) {
    if (!hasZeroWidth(text)) return {text, 0};
    const std::size_t n = text.size();
    // For each position, the nearest unit before it that is not zero-width
    // (or 0 for none), and likewise after it; two linear passes.
    Units::Storage before(n), after(n);  // wipe themselves on release
    std::vector<bool> hasBefore(n), hasAfter(n);
    {
        bool have = false;
        char16_t last = 0;
        for (std::size_t i = 0; i < n; ++i) {
            hasBefore[i] = have;
            before[i] = last;
            if (!isZeroWidth(text[i])) {
                have = true;
                last = text[i];
            }
        }
    }
    {
        bool have = false;
        char16_t next = 0;
        for (std::size_t i = n; i-- > 0;) {
            hasAfter[i] = have;
            after[i] = next;
            if (!isZeroWidth(text[i])) {
                have = true;
                next = text[i];
            }
        }
    }
    Units out;
    out.a.reserve(n);
    long removed = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t u = text[i];
        if (isZeroWidth(u)) {
            const bool boundary = !hasBefore[i] || !hasAfter[i] || Units::isBlank(before[i]) || Units::isBlank(after[i]);
            if (boundary) {
                ++removed;
                continue;
            }
        }
        out.a.push_back(u);
    }
    return {std::move(out), removed};
}

std::optional<Units> unquote(const Units& text) {
    if (text.size() < 2) return std::nullopt;
    for (const auto& q : kQuotes) {
        if (text[0] != q.open || text[text.size() - 1] != q.close) continue;
        Units inner = text.slice(1, -1);
        if (!inner.contains(q.open) && !inner.contains(q.close)) return inner;
    }
    return std::nullopt;
}

std::optional<Units> stripScheme(const Units& text) {
    const bool header = text.hasFoldedPrefix(u"authorization:");
    static constexpr std::array<std::u16string_view, 3> schemes{u"bearer ", u"token ", u"bot "};
    Units afterHeader;
    if (header) afterHeader = text.slice(14).trimmingLeading();
    const Units& rest = header ? afterHeader : text;
    for (const auto& scheme : schemes) {
        if (!rest.hasFoldedPrefix(scheme)) continue;
        Units credential = rest.slice(static_cast<std::ptrdiff_t>(scheme.size())).trimmed();
        if (!credential.empty() && !credential.contains(u' ')) return credential;
    }
    return std::nullopt;
}

Result run(const Units& input) { return run(Units(input)); }

Result run(Units&& input) {
    Result r;
    Units text = std::move(input);
    // 1. A leading byte-order mark (that one unit only).
    if (!text.empty() && text[0] == 0xFEFF) {
        keepInPlace(text, 1, text.size() - 1);
        r.steps.push_back(step(NormalizeOp::bom));
    }
    const bool repairs = mayNeedRepair(text);
    // 2. Line ends: CR LF and lone CR both become LF.
    if (repairs && text.contains(u'\r')) {
        Units rebuilt;
        rebuilt.a.reserve(text.size());
        long replaced = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != u'\r') {
                rebuilt.a.push_back(text[i]);
                continue;
            }
            ++replaced;
            rebuilt.a.push_back(u'\n');
            if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        }
        text = std::move(rebuilt);
        r.steps.push_back(step(NormalizeOp::crlf, replaced));
    }
    // 3. Zero-width units at word boundaries.
    if (repairs && hasZeroWidth(text)) {
        auto [stripped, removed] = stripZeroWidth(text);
        if (removed > 0) {
            text = std::move(stripped);
            r.steps.push_back(step(NormalizeOp::zeroWidth, removed));
        }
    }
    // 4. White space at both ends.
    if (!text.empty() && (Units::isWhiteSpace(text[0]) || Units::isWhiteSpace(text[text.size() - 1]))) {
        // Trimmed in place: no copy of a long text for one line feed at its end.
        std::size_t first = 0;
        std::size_t last = text.size();
        while (first < last && Units::isWhiteSpace(text[first])) ++first;
        while (last > first && Units::isWhiteSpace(text[last - 1])) --last;
        if (last - first != text.size()) {
            keepInPlace(text, first, last - first);
            r.steps.push_back(step(NormalizeOp::trim));
        }
    }
    // 5. Multi-line texts are not unquoted nor stripped of a scheme.
    if (!text.contains(u'\n')) {
        // 6. One pair of enclosing quotes.
        if (auto inner = unquote(text)) {
            text = inner->trimmed();
            r.steps.push_back(step(NormalizeOp::quotes));
        }
        // 7. An authorisation header and scheme.
        if (auto credential = stripScheme(text)) {
            text = std::move(*credential);
            r.steps.push_back(step(NormalizeOp::bearer));
        }
    }
    r.text = std::move(text);
    return r;
}

std::vector<Repair> repairs(const Units& value) {
    std::vector<Repair> out;
    if (!mayHoldBlankOrZeroWidth(value)) return out;
    // The text the joining works on: the value itself, or the value without
    // its zero-width units when it had any.
    const Units* current = &value;
    Units stripped;
    if (hasZeroWidth(value)) {
        stripped.a.reserve(value.size());
        for (char16_t u : value)
            if (!isZeroWidth(u)) stripped.a.push_back(u);
        const auto removed = static_cast<long>(value.size() - stripped.size());
        out.push_back(Repair{stripped, step(NormalizeOp::zeroWidth, removed)});
        current = &stripped;
    }
    // The blanks are counted first: most values have none, or too few units
    // besides them, and then nothing is copied.
    const auto blanks = static_cast<std::size_t>(std::count_if(current->begin(), current->end(), Units::isBlank));
    if (blanks > 0 && current->size() - blanks > 15) {
        Units joined;
        joined.a.reserve(current->size() - blanks);
        for (char16_t u : *current)
            if (!Units::isBlank(u)) joined.a.push_back(u);
        out.push_back(Repair{std::move(joined), step(NormalizeOp::joined, static_cast<long>(blanks))});
    }
    stripped.wipe();
    return out;
}

}  // namespace Normalize
}  // namespace morvane::detect
