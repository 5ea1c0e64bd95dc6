#include "detect/EmbeddedSecrets.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "detect/ConnectionURLs.h"
#include "detect/PemKeys.h"

namespace morvane::detect::Structure {

namespace {

constexpr std::size_t kMaxLabelUnits = 64;
// Fewer base64 units than the smallest private key holds are words, not a key.
constexpr std::size_t kMinBodyUnits = 64;

bool isQuote(char16_t u) noexcept { return u == u'"' || u == u'\'' || u == u'`'; }

bool isBase64Unit(char16_t u) noexcept {
    return Units::isASCIILetter(u) || Units::isASCIIDigit(u) || u == u'+' || u == u'/' || u == u'=';
}

void append(Units& out, const Units& part) { out.a.insert(out.a.end(), part.begin(), part.end()); }
void append(Units& out, std::u16string_view part) { out.a.insert(out.a.end(), part.begin(), part.end()); }

// What one physical line inside the block adds to the key. Inside quoted
// literals only the text between the quotes counts: a line holding one
// quote closes the literal the block started in (the first line) or opens
// the one that goes on (any later line).
Units lineContent(const Units& line, std::optional<char16_t> quote, bool first) {
    if (!quote) return line;
    std::ptrdiff_t f = -1;
    std::ptrdiff_t l = -1;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != *quote) continue;
        if (f < 0) f = static_cast<std::ptrdiff_t>(i);
        l = static_cast<std::ptrdiff_t>(i);
    }
    if (f < 0) return line;
    if (f != l) return line.slice(f + 1, l);
    return first ? line.slice(0, f) : line.slice(f + 1);
}

// The inside of a block (between the BEGIN line's dashes and the END line)
// as trimmed lines: literals joined, "\n" and "\r" escapes made line
// breaks, base64 that lost its line breaks cut at its blanks.
// None when a line is neither a header nor base64, or there is no body.
std::optional<std::vector<Units>> keyLines(const Units& inside, std::optional<char16_t> quote,
                                           std::vector<Units>& headers) {
    Units joined;
    const auto physical = inside.split(Units(u"\n"));
    for (std::size_t i = 0; i < physical.size(); ++i) {
        if (i > 0) joined.a.push_back(u'\n');
        Units part = lineContent(physical[i], quote, i == 0);
        append(joined, part);
        part.wipe();
    }
    Units plain;
    for (std::size_t i = 0; i < joined.size(); ++i) {
        if (joined[i] == u'\\' && i + 1 < joined.size() && (joined[i + 1] == u'n' || joined[i + 1] == u'r')) {
            plain.a.push_back(u'\n');
            ++i;
            continue;
        }
        plain.a.push_back(joined[i]);
    }
    joined.wipe();
    std::vector<Units> body;
    bool bad = false;
    for (auto& line : plain.split(Units(u"\n"))) {
        Units t = line.trimmed();
        line.wipe();
        if (t.empty() || bad) continue;
        if (t.contains(u':')) {
            if (!body.empty()) bad = true;  // headers come before the body
            headers.push_back(std::move(t));
            continue;
        }
        std::size_t at = 0;
        while (at < t.size()) {
            std::size_t end = at;
            while (end < t.size() && !Units::isBlank(t[end])) ++end;
            Units piece = t.slice(static_cast<std::ptrdiff_t>(at), static_cast<std::ptrdiff_t>(end));
            if (!std::all_of(piece.begin(), piece.end(), isBase64Unit)) bad = true;
            body.push_back(std::move(piece));
            at = end;
            while (at < t.size() && Units::isBlank(t[at])) ++at;
        }
        t.wipe();
    }
    plain.wipe();
    std::size_t bodyUnits = 0;
    for (const auto& b : body) bodyUnits += b.size();
    if (bad || bodyUnits < kMinBodyUnits) {
        for (auto& b : body) b.wipe();
        for (auto& h : headers) h.wipe();
        headers.clear();
        return std::nullopt;
    }
    return body;
}

bool isSchemeUnit(char16_t u) noexcept {
    return Units::isASCIILetter(u) || Units::isASCIIDigit(u) || u == u'+' || u == u'-' || u == u'.';
}

bool endsURL(char16_t u) noexcept { return Units::isWhiteSpace(u) || isQuote(u) || u == u'<' || u == u'>'; }

// A password that only stands for one: a template placeholder, one
// character repeated, or a word that names what belongs there.
bool isPlaceholderPassword(const Units& password) {
    if (password.empty()) return true;
    const char16_t first = password[0];
    if (first == u'$' || first == u'{' || first == u'<' || first == u'%' || first == u'[') return true;
    if (password.size() >= 3 &&
        std::all_of(password.begin(), password.end(), [&](char16_t u) { return u == first; }))
        return true;
    static const std::array<Units, 6> words = {Units(u"password"), Units(u"pass"),   Units(u"passwd"),
                                               Units(u"pwd"),      Units(u"secret"), Units(u"changeme")};
    Units lower = password.lowercasedASCII();
    const bool named = std::find(words.begin(), words.end(), lower) != words.end();
    lower.wipe();
    return named;
}

}  // namespace

std::optional<StructureHit> embeddedKeyHit(const Units& text, const DetectContext& context) {
    std::ptrdiff_t start = 0;
    // The END line found last, kept so that many BEGIN lines in front of one
    // END line do not search the same stretch again and again.
    Units knownMarker;
    std::ptrdiff_t knownEnd = -1;
    for (;;) {
        const std::ptrdiff_t b = text.index(kPemBegin, start);
        if (b < 0) return std::nullopt;
        start = b + static_cast<std::ptrdiff_t>(kPemBegin.size());
        const std::ptrdiff_t c = text.index(kPemDashes, start);
        if (c < 0) return std::nullopt;
        const Units label = text.slice(start, c);
        const bool labelOK = label.size() <= kMaxLabelUnits &&
                             std::none_of(label.begin(), label.end(), [](char16_t u) { return u == u'\n' || isQuote(u); });
        if (!labelOK || !isPrivateLabel(label)) continue;
        Units endMarker(u"-----END ");
        append(endMarker, label);
        append(endMarker, kPemDashes);
        const std::ptrdiff_t e =
            endMarker == knownMarker && knownEnd >= c + 5 ? knownEnd : text.index(endMarker, c + 5);
        if (e < 0) return std::nullopt;
        knownMarker = endMarker;
        knownEnd = e;
        // A block holds no other BEGIN line: the next one starts afresh.
        const std::ptrdiff_t next = text.index(kPemBegin, start);
        if (next >= 0 && next < e) continue;

        std::optional<char16_t> quote;
        if (b > 0 && isQuote(text[static_cast<std::size_t>(b) - 1])) quote = text[static_cast<std::size_t>(b) - 1];
        Units inside = text.slice(c + 5, e);
        std::vector<Units> headers;
        auto body = keyLines(inside, quote, headers);
        inside.wipe();
        if (!body) continue;

        Units armour(kPemBegin);
        append(armour, label);
        append(armour, kPemDashes);
        armour.a.push_back(u'\n');
        for (auto& h : headers) {
            append(armour, h);
            armour.a.push_back(u'\n');
            h.wipe();
        }
        if (!headers.empty()) armour.a.push_back(u'\n');
        for (auto& line : *body) {
            append(armour, line);
            armour.a.push_back(u'\n');
            line.wipe();
        }
        append(armour, endMarker);
        auto hit = pemHit(armour, context);
        armour.wipe();
        if (hit && !hit->notSecret) return hit;
        if (hit) hit->wipe();
    }
}

std::optional<StructureHit> embeddedURLHit(const Units& text, const RuleTable& table) {
    const std::size_t n = text.size();
    std::ptrdiff_t from = 0;
    for (;;) {
        const std::ptrdiff_t p = text.index(std::u16string_view(u"://"), from);
        if (p < 0) return std::nullopt;
        from = p + 3;
        std::size_t s = static_cast<std::size_t>(p);
        while (s > 0 && static_cast<std::size_t>(p) - s <= 16 && isSchemeUnit(text[s - 1])) --s;
        while (s < static_cast<std::size_t>(p) && !Units::isASCIILetter(text[s])) ++s;
        const std::size_t schemeUnits = static_cast<std::size_t>(p) - s;
        if (schemeUnits < 1 || schemeUnits > 16) continue;
        std::size_t t = static_cast<std::size_t>(p) + 3;
        while (t < n && !endsURL(text[t])) ++t;
        // One candidate per run of text: a further "://" in it is part of
        // this URL (or of no URL), and looking again would cost time
        // growing with the square of the run.
        from = static_cast<std::ptrdiff_t>(t);
        // Sentence punctuation after the URL, and a closing bracket that
        // closes something opened before it.
        constexpr std::u16string_view kOpen = u"([{";
        constexpr std::u16string_view kClose = u")]}";
        std::array<std::ptrdiff_t, 3> balance{};  // closing less opening brackets in the run
        for (std::size_t i = s; i < t; ++i) {
            if (const auto o = kOpen.find(text[i]); o != std::u16string_view::npos) --balance[o];
            if (const auto c = kClose.find(text[i]); c != std::u16string_view::npos) ++balance[c];
        }
        while (t > static_cast<std::size_t>(p) + 3) {
            const char16_t last = text[t - 1];
            if (last == u'.' || last == u',' || last == u';' || last == u':' || last == u'!' || last == u'?') {
                --t;
                continue;
            }
            const auto c = kClose.find(last);
            if (c == std::u16string_view::npos || balance[c] <= 0) break;
            --balance[c];
            --t;
        }
        Units candidate = text.slice(static_cast<std::ptrdiff_t>(s), static_cast<std::ptrdiff_t>(t));
        if (!candidate.contains(u'@')) {
            candidate.wipe();
            continue;
        }
        auto url = parseURL(candidate);
        const bool placeholder = !url || isPlaceholderPassword(url->password);
        if (url) url->wipe();
        std::optional<StructureHit> hit;
        if (!placeholder) hit = urlHit(candidate, table);
        candidate.wipe();
        if (hit && !hit->notSecret) return hit;
        if (hit) hit->wipe();
    }
}

std::optional<StructureHit> embeddedHit(const Units& text, const DetectContext& context, const RuleTable& table) {
    if (text.contains(kPemBegin)) {
        if (auto hit = embeddedKeyHit(text, context)) return hit;
    }
    if (text.contains(std::u16string_view(u"://"))) return embeddedURLHit(text, table);
    return std::nullopt;
}

}  // namespace morvane::detect::Structure
