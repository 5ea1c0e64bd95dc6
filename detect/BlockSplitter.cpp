#include "detect/BlockSplitter.h"

#include <algorithm>
#include <array>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "detect/TextChecks.h"

namespace morvane::detect {

std::string_view entryViaName(EntryVia via) noexcept {
    switch (via) {
        case EntryVia::exportLine: return "export";
        case EntryVia::assignment: return "assignment";
        case EntryVia::yaml: return "yaml";
        case EntryVia::json: return "json";
        case EntryVia::fish: return "fish";
        case EntryVia::powershell: return "powershell";
        case EntryVia::docker: return "docker";
        case EntryVia::ini: return "ini";
    }
    return "assignment";
}

void Entry::wipe() noexcept {
    if (name) name->wipe();
    value.wipe();
    if (label) label->wipe();
}

void PrintTo(const Entry& e, std::ostream* os) {
    *os << "{name " << (e.name ? e.name->description() : std::string("none")) << ", value " << e.value.description()
        << ", line " << e.line << ", label " << (e.label ? e.label->description() : std::string("none")) << ", via "
        << (e.via ? entryViaName(*e.via) : std::string_view("none")) << "}";
}

namespace Split {

void Result::wipe() noexcept {
    for (auto& e : entries) e.wipe();
}

namespace {

constexpr char16_t LF = u'\n';

bool startsWith(const Units& text, std::u16string_view prefix) { return text.hasPrefix(prefix); }

bool equals(const Units& text, std::u16string_view literal) {
    return text.size() == literal.size() && std::equal(text.begin(), text.end(), literal.begin());
}

bool isKeyUnit(char16_t u) {
    return Units::isASCIILetter(u) || Units::isASCIIDigit(u) || u == u'-' || u == u'.' || u == u'_';
}

std::size_t indexOr(const Units& text, char16_t unit, std::size_t fallback) {
    const char16_t* const end = text.data() + text.size();
    const char16_t* const at = Units::find(text.data(), end, unit);
    return at == end ? fallback : static_cast<std::size_t>(at - text.data());
}

// TextChecks::isIdentifier accepts at most this many units.
constexpr std::size_t kMaxIdentifierUnits = 128;

Units sliceU(const Units& text, std::size_t from, std::size_t to = SIZE_MAX) {
    return text.slice(static_cast<std::ptrdiff_t>(from),
                      to == SIZE_MAX ? Units::npos : static_cast<std::ptrdiff_t>(to));
}

void append(Units& to, const Units& more) { to.a.insert(to.a.end(), more.begin(), more.end()); }

// The white-space set of Units is the splitter's blank set.
bool isBlankWide(char16_t u) { return Units::isWhiteSpace(u); }

// Words at runs of blanks, no empty words.
std::vector<Units> blankWords(const Units& text) {
    std::vector<Units> out;
    Units current;
    for (char16_t u : text) {
        if (isBlankWide(u)) {
            if (!current.empty()) out.push_back(std::move(current));
            current = Units();
        } else {
            current.a.push_back(u);
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// The content of a double-quoted piece starting at `start` (a quote), or
// none without a closing quote; `end` receives the index after the quote.
std::optional<Units> doubleQuotedAt(const Units& s, std::size_t start, std::size_t& end) {
    Units out;
    std::size_t i = start + 1;
    while (i < s.size()) {
        const char16_t c = s[i];
        if (c == u'\\') {
            if (i + 1 < s.size()) {
                const char16_t next = s[i + 1];
                out.a.push_back(next == u'n' ? LF : next == u'r' ? u'\r' : next == u't' ? u'\t' : next);
                i += 2;
            } else {
                out.a.push_back(c);
                ++i;
            }
        } else if (c == u'"') {
            end = i + 1;
            return out;
        } else {
            out.a.push_back(c);
            ++i;
        }
    }
    out.wipe();
    return std::nullopt;
}

std::optional<Units> quotedAt(const Units& s, std::size_t start, char16_t quote, std::size_t& end) {
    Units out;
    std::size_t i = start + 1;
    while (i < s.size()) {
        if (s[i] == quote) {
            if (quote == u'\'' && i + 1 < s.size() && s[i + 1] == u'\'') {
                out.a.push_back(u'\'');
                i += 2;
                continue;
            }
            end = i + 1;
            return out;
        }
        out.a.push_back(s[i]);
        ++i;
    }
    out.wipe();
    return std::nullopt;
}

// A docker candidate "NAME=value".
std::optional<Parsed> dockerPair(const Units& candidate) {
    const std::size_t eq = indexOr(candidate, u'=', candidate.size());
    if (eq == 0 || eq >= candidate.size()) return std::nullopt;
    Units name = sliceU(candidate, 0, eq);
    Units value = sliceU(candidate, eq + 1);
    if (!TextChecks::isIdentifier(name) || value.empty()) return std::nullopt;
    return Parsed{std::move(name), std::move(value), EntryVia::docker, std::nullopt};
}

// Entry from a parsed pair.
Entry entryOf(Parsed&& p, int line) {
    return Entry{std::move(p.name), std::move(p.value), line, std::nullopt, p.via};
}

Entry fallbackEntry(Units value, bool withLabel) {
    const bool labelled = withLabel && value.contains(u' ');
    Entry e{std::nullopt, std::move(value), 1, std::nullopt, std::nullopt};
    if (labelled) e.label = e.value;
    return e;
}

bool isComment(const Units& t) {
    return startsWith(t, u"#") || startsWith(t, u";") || startsWith(t, u"//");
}

bool isSectionHeader(const Units& t) {
    return t.size() > 2 && startsWith(t, u"[") && t.hasSuffix(std::u16string_view(u"]")) && !t.contains(u'=');
}

bool isMappingHeader(const Units& t) {
    // Read in place, after a leading "- ".
    const std::size_t from = startsWith(t, u"- ") ? 2 : 0;
    if (t.size() <= from || t[t.size() - 1] != u':') return false;
    const std::size_t keyLength = t.size() - 1 - from;
    if (keyLength == 0) return false;
    const auto key = t.begin() + static_cast<std::ptrdiff_t>(from);
    return std::all_of(key, key + static_cast<std::ptrdiff_t>(keyLength), isKeyUnit);
}

constexpr std::array<std::u16string_view, 13> kSecretWords{
    u"secret", u"key", u"token", u"password", u"passwd", u"pass", u"pwd",
    u"auth", u"apikey", u"jwt", u"dsn", u"credential", u"credentials"};

bool isSecretWord(const Units& word) {
    return std::any_of(kSecretWords.begin(), kSecretWords.end(), [&](std::u16string_view w) { return equals(word, w); });
}

}  // namespace

std::optional<std::pair<Units, Units>> readDoubleQuoted(const Units& text) {
    if (text.empty() || text[0] != u'"') return std::nullopt;
    std::size_t end = 0;
    auto content = doubleQuotedAt(text, 0, end);
    if (!content) return std::nullopt;
    return std::make_pair(std::move(*content), sliceU(text, end));
}

std::optional<std::pair<Units, Units>> readQuoted(const Units& text, char16_t quote) {
    if (text.empty() || text[0] != quote) return std::nullopt;
    std::size_t end = 0;
    auto content = quotedAt(text, 0, quote, end);
    if (!content) return std::nullopt;
    return std::make_pair(std::move(*content), sliceU(text, end));
}

namespace {

// readValue for the units of `text` from `from` on: an unquoted value is
// found by its bounds and copied once.
std::optional<Units> readValueFrom(const Units& text, std::size_t from) {
    std::size_t b = std::min(from, text.size());
    std::size_t e = text.size();
    while (b < e && Units::isWhiteSpace(text[b])) ++b;
    while (e > b && Units::isWhiteSpace(text[e - 1])) --e;
    if (b == e) return Units();
    const char16_t first = text[b];
    if (first == u'"' || first == u'\'' || first == u'`') {
        Units t = sliceU(text, b, e);
        auto read = first == u'"' ? readDoubleQuoted(t) : readQuoted(t, first);
        t.wipe();
        if (!read) return std::nullopt;
        Units& content = read->first;
        const Units& rest = read->second;
        const Units r = rest.trimmed();
        if (r.empty() || startsWith(r, u"#") || equals(r, u",") || equals(r, u";")) return std::move(content);
        append(content, rest);
        read->second.a.clear();
        return std::move(content);
    }
    // Unquoted: cut before a "#" that follows an ASCII blank. The first unit
    // is not white space, so only the end of the value moves.
    std::size_t cut = e;
    for (std::size_t i = b + 1; i < e; ++i) {
        if (text[i] == u'#' && Units::isBlank(text[i - 1])) {
            cut = i;
            break;
        }
    }
    std::size_t end = cut;
    while (end > b && Units::isWhiteSpace(text[end - 1])) --end;
    if (end > b && text[end - 1] == u',') {
        const auto commaFree = std::find(text.begin() + static_cast<std::ptrdiff_t>(b),
                                         text.begin() + static_cast<std::ptrdiff_t>(end - 1), u',') ==
                               text.begin() + static_cast<std::ptrdiff_t>(end - 1);
        if (commaFree) {
            std::size_t before = end - 1;
            while (before > b && Units::isWhiteSpace(text[before - 1])) --before;
            return sliceU(text, b, before);
        }
    }
    return sliceU(text, b, end);
}

}  // namespace

std::optional<Units> readValue(const Units& text) { return readValueFrom(text, 0); }

std::vector<Units> shellWords(const Units& line) {
    std::vector<Units> words;
    Units current;
    bool have = false;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
        const char16_t c = line[i];
        if (Units::isBlank(c)) {
            if (have) words.push_back(std::move(current));
            current = Units();
            have = false;
            ++i;
        } else if (c == u'"' || c == u'\'') {
            std::size_t end = 0;
            auto piece = c == u'"' ? doubleQuotedAt(line, i, end) : quotedAt(line, i, c, end);
            if (piece) {
                append(current, *piece);
                piece->wipe();
                i = end;
            } else {
                current.a.push_back(c);  // never closed: an ordinary unit
                ++i;
            }
            have = true;
        } else if (c == u'\\') {
            if (i + 1 < n) {
                if (line[i + 1] != LF) {
                    current.a.push_back(line[i + 1]);
                    have = true;
                }
                i += 2;
            } else {
                current.a.push_back(c);
                have = true;
                ++i;
            }
        } else {
            current.a.push_back(c);
            have = true;
            ++i;
        }
    }
    if (have) words.push_back(std::move(current));
    return words;
}

std::vector<Parsed> parseDocker(const Units& line) {
    std::vector<Parsed> pairs;
    std::vector<Units> words = shellWords(line);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const Units& w = words[i];
        std::optional<Units> candidate;
        if (equals(w, u"-e") || equals(w, u"--env")) {
            if (i + 1 < words.size()) candidate = words[i + 1];
            ++i;
        } else if (startsWith(w, u"--env=")) {
            candidate = sliceU(w, 6);
        } else if (w.size() > 2 && startsWith(w, u"-e") && w.contains(u'=')) {
            candidate = sliceU(w, 2);
        }
        if (candidate) {
            if (auto p = dockerPair(*candidate)) pairs.push_back(std::move(*p));
            candidate->wipe();
        }
    }
    for (auto& w : words) w.wipe();
    return pairs;
}

std::optional<Parsed> parsePowerShell(const Units& line) {
    static constexpr std::u16string_view kEnv = u"$env:";
    if (line.size() < kEnv.size()) return std::nullopt;
    for (std::size_t i = 0; i < kEnv.size(); ++i) {
        char16_t u = line[i];
        if (u >= u'A' && u <= u'Z') u = static_cast<char16_t>(u - u'A' + u'a');
        if (u != kEnv[i]) return std::nullopt;
    }
    const std::size_t eq = indexOr(line, u'=', line.size());
    if (eq >= line.size()) return std::nullopt;
    Units name = sliceU(line, 5, eq).trimmed();
    if (!TextChecks::isIdentifier(name)) return std::nullopt;
    auto value = readValue(sliceU(line, eq + 1));
    if (!value || value->empty()) return std::nullopt;
    return Parsed{std::move(name), std::move(*value), EntryVia::powershell, std::nullopt};
}

std::optional<Parsed> parseFish(const Units& line) {
    if (!startsWith(line, u"set ")) return std::nullopt;
    const std::vector<Units> words = blankWords(sliceU(line, 4).trimmed());
    bool exported = false;
    std::size_t i = 0;
    for (; i < words.size() && startsWith(words[i], u"-"); ++i) {
        const Units& w = words[i];
        if (equals(w, u"--export")) {
            exported = true;
        } else if (startsWith(w, u"--")) {
            // another long option changes nothing
        } else if (w.contains(u'x')) {
            exported = true;
        }
    }
    if (i >= words.size()) return std::nullopt;
    const Units& name = words[i];
    if (!exported || !TextChecks::isIdentifier(name)) return std::nullopt;
    std::vector<Units> rest(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
    Units joined = Units::joined(rest, Units(u" "));
    for (auto& w : rest) w.wipe();
    auto value = readValue(joined);
    joined.wipe();
    if (!value || value->empty()) return std::nullopt;
    return Parsed{name, std::move(*value), EntryVia::fish, std::nullopt};
}

std::optional<Parsed> parseAssignment(const Units& line) {
    // The line itself is read in place; only the rest of an export line is
    // copied.
    Units exported;
    const Units* source = &line;
    EntryVia via = EntryVia::assignment;
    if (startsWith(line, u"export ") || startsWith(line, u"export\t")) {
        exported = sliceU(line, 7).trimmingLeading();
        source = &exported;
        via = EntryVia::exportLine;
    }
    const Units& assignment = *source;
    struct Wipe {
        Units& u;
        ~Wipe() { u.wipe(); }
    } wipeExported{exported};
    const std::size_t eq = indexOr(assignment, u'=', assignment.size());
    if (eq == 0 || eq >= assignment.size()) return std::nullopt;
    std::size_t nameStart = 0;
    std::size_t nameEnd = eq;
    while (nameStart < nameEnd && Units::isWhiteSpace(assignment[nameStart])) ++nameStart;
    while (nameEnd > nameStart && Units::isWhiteSpace(assignment[nameEnd - 1])) --nameEnd;
    if (nameEnd - nameStart > kMaxIdentifierUnits) return std::nullopt;  // no identifier is that long
    Units name = sliceU(assignment, nameStart, nameEnd);
    if (!TextChecks::isIdentifier(name)) return std::nullopt;
    if (via == EntryVia::assignment) {
        // Everything from the first "=" on is "=": base64 padding, not an assignment.
        if (std::all_of(assignment.begin() + static_cast<std::ptrdiff_t>(eq), assignment.end(),
                        [](char16_t u) { return u == u'='; }))
            return std::nullopt;
    }
    if (auto value = readValueFrom(assignment, eq + 1)) {
        return Parsed{std::move(name), std::move(*value), via, std::nullopt};
    }
    Units rest = sliceU(assignment, eq + 1);
    Units left = rest.trimmingLeading();
    rest.wipe();
    const char16_t quote = left[0];  // readValue fails only on an opening quote
    Parsed p{std::move(name), sliceU(left, 1), via, quote};
    left.wipe();
    return p;
}

std::optional<Parsed> parseMapping(const Units& line) {
    // A line that can only hold a plain key is checked in place first: most
    // lines have no key followed by ":" and need no copy.
    {
        std::size_t i = 0;
        while (i < line.size() && Units::isWhiteSpace(line[i])) ++i;
        if (i < line.size() && line[i] != u'"' && line[i] != u'\'' && line[i] != u'-') {
            std::size_t k = i;
            while (k < line.size() && isKeyUnit(line[k])) ++k;
            if (k == i || k >= line.size() || line[k] != u':') return std::nullopt;
        }
    }
    Units s = line.trimmingLeading();
    if (startsWith(s, u"- ")) {
        Units item = sliceU(s, 2).trimmed();
        if (auto p = parseAssignment(item)) {
            p->via = EntryVia::yaml;
            return p;
        }
        s = item.trimmingLeading();
    }
    Units key;
    Units valuePart;
    EntryVia via = EntryVia::yaml;
    if (!s.empty() && (s[0] == u'"' || s[0] == u'\'')) {
        const char16_t quote = s[0];
        auto read = readQuoted(s, quote);
        if (!read) return std::nullopt;
        Units rest = read->second.trimmingLeading();
        if (!startsWith(rest, u":")) return std::nullopt;
        key = std::move(read->first);
        valuePart = sliceU(rest, 1);
        via = quote == u'"' ? EntryVia::json : EntryVia::yaml;
    } else {
        std::size_t k = 0;
        while (k < s.size() && isKeyUnit(s[k])) ++k;
        if (k == 0 || k >= s.size() || s[k] != u':') return std::nullopt;
        valuePart = sliceU(s, k + 1);
        if (!valuePart.empty() && !Units::isBlank(valuePart[0])) return std::nullopt;
        key = sliceU(s, 0, k);
    }
    if (key.empty() || key.size() > 128 || !(Units::isASCIILetter(key[0]) || key[0] == u'_')) return std::nullopt;
    const Units vp = valuePart.trimmed();
    if (vp.empty()) return std::nullopt;
    switch (vp[0]) {
        case u'|': case u'>': case u'{': case u'[': case u'&': case u'*': return std::nullopt;
        default: break;
    }
    auto value = readValue(vp);
    if (!value || value->empty() || equals(*value, u"null") || equals(*value, u"~")) return std::nullopt;
    return Parsed{std::move(key), std::move(*value), via, std::nullopt};
}

namespace {

// parseLine into `out`, whose pairs are replaced (their storage is kept, so
// a block's lines share one list); false when no reader yields.
bool readLine(const Units& line, LinePairs& out) {
    out.pairs.clear();
    // Every docker flag holds a "-": a line without one is not searched for them.
    const bool flags = line.contains(u'-') &&
                       (line.contains(std::u16string_view(u" -e ")) || line.contains(std::u16string_view(u"--env")) ||
                        startsWith(line, u"-e "));
    if (flags || startsWith(line, u"docker ")) {
        auto pairs = parseDocker(line);
        if (!pairs.empty()) {
            out.pairs = std::move(pairs);
            out.format = BlockFormat::docker;
            return true;
        }
    }
    auto one = [&](std::optional<Parsed> p, BlockFormat f) {
        if (!p) return false;
        out.pairs.push_back(std::move(*p));
        out.format = f;
        return true;
    };
    if (one(parsePowerShell(line), BlockFormat::powershell)) return true;
    if (one(parseFish(line), BlockFormat::fish)) return true;
    if (one(parseAssignment(line), BlockFormat::env)) return true;
    if (auto p = parseMapping(line)) {
        const BlockFormat f = p->via == EntryVia::json ? BlockFormat::json : BlockFormat::yaml;
        return one(std::move(p), f);
    }
    return false;
}

}  // namespace

std::optional<LinePairs> parseLine(const Units& line) {
    LinePairs out;
    if (!readLine(line, out)) return std::nullopt;
    return out;
}

void flattenJSON(const JSONValue& value, const std::optional<Units>& key, std::vector<Entry>& into, int depth) {
    if (into.size() >= kMaxJSONEntries || depth >= kMaxJSONDepth) return;
    if (const JSONObject* object = value.object()) {
        for (const auto& entry : object->entries()) flattenJSON(entry.value, entry.key, into, depth + 1);
    } else if (const JSONValue::Array* array = value.array()) {
        for (const auto& element : *array) flattenJSON(element, std::nullopt, into, depth + 1);
    } else if (const Units* s = value.string()) {
        if (s->empty()) return;
        if (key) {
            into.push_back(Entry{*key, *s, 0, std::nullopt, EntryVia::json});
        } else if (s->size() >= 16 && !s->contains(u' ')) {
            into.push_back(Entry{std::nullopt, *s, 0, std::nullopt, EntryVia::json});
        }
    }
}

namespace {

// Letters, digits and "_": the units of a name after its first.
constexpr std::array<bool, 128> kNameUnit = [] {
    std::array<bool, 128> t{};
    for (char16_t u = 0; u < 128; ++u)
        t[u] = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_';
    return t;
}();

// Units::isWhiteSpace with the printable ASCII units answered inline.
inline bool isSpace(char16_t u) noexcept { return (u <= 0x20 || u >= 0x7F) && Units::isWhiteSpace(u); }

#if defined(__SSE2__)
// 0xFFFF in each lane whose unit lies in [low, low + span).
inline __m128i inRange(__m128i block, char16_t low, char16_t span) noexcept {
    const __m128i shifted = _mm_sub_epi16(block, _mm_set1_epi16(static_cast<short>(low)));
    return _mm_cmpeq_epi16(_mm_subs_epu16(shifted, _mm_set1_epi16(static_cast<short>(span - 1))), _mm_setzero_si128());
}
#endif

// The end of the run of name units (letters, digits, "_") from `from`.
const char16_t* nameRunEnd(const char16_t* from, const char16_t* to) noexcept {
#if defined(__SSE2__)
    while (to - from >= 8) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        // Setting bit 5 maps "A".."Z" onto "a".."z" and no other unit onto them.
        const __m128i folded = _mm_or_si128(block, _mm_set1_epi16(0x20));
        const __m128i name = _mm_or_si128(
            _mm_or_si128(inRange(folded, u'a', 26), inRange(block, u'0', 10)),
            _mm_cmpeq_epi16(block, _mm_set1_epi16(static_cast<short>(u'_'))));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(name));
        if (mask != 0xFFFFu) return from + __builtin_ctz(~mask) / 2;
        from += 8;
    }
#endif
    while (from != to && *from < 128 && kNameUnit[*from]) ++from;
    return from;
}

// The first "#" or "-" in [from, to), or `to`.
const char16_t* findHashOrDash(const char16_t* from, const char16_t* to) noexcept {
#if defined(__SSE2__)
    if (to - from >= 8) {
        const __m128i hash = _mm_set1_epi16(static_cast<short>(u'#'));
        const __m128i dash = _mm_set1_epi16(static_cast<short>(u'-'));
        const auto found = [&](const char16_t* at) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            return static_cast<unsigned>(
                _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(block, hash), _mm_cmpeq_epi16(block, dash))));
        };
        while (to - from >= 8) {
            if (const unsigned mask = found(from); mask != 0) return from + __builtin_ctz(mask) / 2;
            from += 8;
        }
        if (from == to) return to;
        // The last eight units of the range, without the ones already seen.
        const char16_t* const last = to - 8;
        const unsigned mask = found(last) & (0xFFFFu << (2 * (from - last)));
        return mask != 0 ? last + __builtin_ctz(mask) / 2 : to;
    }
#endif
    while (from != to && *from != u'#' && *from != u'-') ++from;
    return from;
}

// The bounds of a plain "NAME=value" line's name and value, found in one
// walk over the trimmed line [b, e) of a text that outlives them.
struct PlainAssignment {
    const char16_t* nameEnd;     // the name is [b, nameEnd)
    const char16_t* valueBegin;  // the value is [valueBegin, valueEnd)
    const char16_t* valueEnd;
};

// A line the readers would all pass over to parseAssignment, and that it
// would read without a quote: a name of letters, digits and "_" (not
// starting with a digit) right before the first "=", a value that does not
// start with "=" or a quote, no docker flag anywhere, and no backslash at
// the end.
// Gives the same name and value as parseLine; none for any other line,
// which then takes the full readers.
std::optional<PlainAssignment> plainAssignment(const char16_t* b, const char16_t* e) noexcept {
    if (e - b < 2 || !(Units::isASCIILetter(*b) || *b == u'_')) return std::nullopt;
    const char16_t* const k = nameRunEnd(b + 1, e);
    if (k == e || *k != u'=' || k - b > static_cast<std::ptrdiff_t>(kMaxIdentifierUnits)) return std::nullopt;
    if (e[-1] == u'\\') return std::nullopt;  // joined with the next line
    const char16_t* const afterEquals = k + 1;
    if (afterEquals == e || *afterEquals == u'=') return std::nullopt;
    const char16_t* vb = afterEquals;
    while (vb != e && isSpace(*vb)) ++vb;
    // The line is trimmed, so its last unit is not white space: vb < e.
    if (*vb == u'"' || *vb == u'\'' || *vb == u'`') return std::nullopt;
    // One walk for the two units that matter: a docker flag (" -e " or
    // "--env") anywhere sends the line to the readers, and the value is cut
    // before a "#" that follows an ASCII blank, as readValueFrom does. The
    // name holds neither unit.
    const char16_t* cut = e;
    for (const char16_t* p = findHashOrDash(afterEquals, e); p != e; p = findHashOrDash(p + 1, e)) {
        if (*p == u'-') {
            const std::ptrdiff_t left = e - p;
            if (left >= 3 && p[-1] == u' ' && p[1] == u'e' && p[2] == u' ') return std::nullopt;
            if (left >= 5 && p[1] == u'-' && p[2] == u'e' && p[3] == u'n' && p[4] == u'v') return std::nullopt;
        } else if (cut == e && p > vb && Units::isBlank(p[-1])) {
            cut = p;
        }
    }
    const char16_t* end = cut;
    while (end > vb && isSpace(end[-1])) --end;
    if (end > vb && end[-1] == u',' && std::find(vb, end - 1, u',') == end - 1) {
        --end;
        while (end > vb && isSpace(end[-1])) --end;
    }
    return PlainAssignment{k, vb, end};
}

}  // namespace

Result parse(const Units& text) {
    // The lines are bounds within the text (the pieces between line feeds,
    // empty ones kept); a line is copied only into the one scratch buffer
    // that is read as the current line, and a plain assignment not even
    // there.
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    {
        const char16_t* const base = text.data();
        const char16_t* const end = base + text.size();
        const char16_t* start = base;
        for (const char16_t* lf = Units::find(start, end, u'\n'); lf != end; lf = Units::find(start, end, u'\n')) {
            lines.emplace_back(static_cast<std::size_t>(start - base), static_cast<std::size_t>(lf - base));
            start = lf + 1;
        }
        lines.emplace_back(static_cast<std::size_t>(start - base), text.size());
    }
    const std::size_t lineCount = lines.size();
    const auto lineBegin = [&](std::size_t j) { return text.begin() + static_cast<std::ptrdiff_t>(lines[j].first); };
    const auto lineEnd = [&](std::size_t j) { return text.begin() + static_cast<std::ptrdiff_t>(lines[j].second); };
    // The line's bounds without white space at either end.
    const auto trimmedLine = [&](std::size_t j) {
        auto first = std::find_if(lineBegin(j), lineEnd(j), [](char16_t u) { return !isSpace(u); });
        auto last = lineEnd(j);
        while (last != first && isSpace(*(last - 1))) --last;
        return std::make_pair(first, last);
    };
    Result result;
    result.lines = lineCount;

    // A JSON document over several lines.
    if (lineCount >= 2 && !text.empty() && (text[0] == u'{' || text[0] == u'[')) {
        if (auto doc = JSONValue::parse(text)) {
            std::vector<Entry> entries;
            flattenJSON(*doc, std::nullopt, entries, 0);
            if (!entries.empty()) {
                result.format = BlockFormat::json;
                result.entries = std::move(entries);
                return result;
            }
        }
    }

    // One line.
    if (lineCount == 1) {
        Units line = text.trimmed();
        auto parsed = parseLine(line);
        if (!parsed) {
            result.entries.push_back(fallbackEntry(std::move(line), true));
        } else if (parsed->pairs.size() == 1) {
            if (parsed->pairs[0].open) {
                result.entries.push_back(fallbackEntry(std::move(line), true));
                parsed->pairs[0].value.wipe();
            } else {
                result.entries.push_back(entryOf(std::move(parsed->pairs[0]), 1));
            }
        } else {
            for (auto& p : parsed->pairs) result.entries.push_back(entryOf(std::move(p), 1));
            result.format = parsed->format;
        }
        line.wipe();
        return result;
    }

    // Several lines.
    std::vector<Entry> entries;
    entries.reserve(std::min<std::size_t>(lineCount, 1024));  // most lines hold one entry
    std::size_t unread = 0;
    std::vector<std::pair<BlockFormat, std::size_t>> formatCounts;
    bool ini = false;
    std::size_t i = 0;
    // The current line, trimmed: wiped once parsed, and all of its storage
    // when released.
    Units logical;
    // The pairs of the current line; each pair's name and value move out
    // into an entry or are wiped, so the list holds nothing between lines.
    LinePairs linePairs;
    // One more line read in the format; the formats in the order first seen.
    const auto countFormat = [&formatCounts](BlockFormat format) {
        auto found = std::find_if(formatCounts.begin(), formatCounts.end(),
                                  [format](const auto& fc) { return fc.first == format; });
        if (found == formatCounts.end()) {
            formatCounts.emplace_back(format, 1);
        } else {
            ++found->second;
        }
    };
    while (i < lineCount) {
        {
            const auto [first, last] = trimmedLine(i);
            const char16_t* const b = text.data() + (first - text.begin());
            const char16_t* const e = b + (last - first);
            if (auto plain = plainAssignment(b, e)) {
                if (plain->valueEnd != plain->valueBegin) {
                    entries.push_back(Entry{Units(b, plain->nameEnd), Units(plain->valueBegin, plain->valueEnd),
                                            static_cast<int>(i) + 1, std::nullopt, EntryVia::assignment});
                }
                countFormat(BlockFormat::env);
                ++i;
                continue;
            }
            logical.a.assign(first, last);
        }
        if (logical.empty() || isComment(logical)) {
            ++i;
            continue;
        }
        if (isSectionHeader(logical)) {
            ini = true;
            ++i;
            continue;
        }
        if (isMappingHeader(logical)) {
            ++i;
            continue;
        }
        while (!logical.empty() && logical[logical.size() - 1] == u'\\' && i + 1 < lineCount) {
            logical.a.back() = u' ';
            ++i;
            const auto [first, last] = trimmedLine(i);
            logical.a.insert(logical.a.end(), first, last);
        }
        LinePairs* const parsed = readLine(logical, linePairs) ? &linePairs : nullptr;
        logical.wipe();
        const int lineNumber = static_cast<int>(i) + 1;
        if (!parsed) {
            ++unread;
            ++i;
            continue;
        }
        bool ended = false;
        std::size_t resumeAt = i + 1;
        for (auto& p : parsed->pairs) {
            if (!p.open) {
                if (!p.value.empty()) {
                    entries.push_back(entryOf(std::move(p), lineNumber));
                } else {
                    p.name.wipe();
                }
                continue;
            }
            // A quoted value that runs over the following raw lines.
            const char16_t q = *p.open;
            bool closed = false;
            for (std::size_t j = resumeAt; j < lineCount; ++j) {
                p.value.a.push_back(LF);
                const auto at = std::find(lineBegin(j), lineEnd(j), q);
                p.value.a.insert(p.value.a.end(), lineBegin(j), at);
                if (at != lineEnd(j)) {
                    closed = true;
                    resumeAt = j + 1;
                    break;
                }
            }
            if (closed) {
                entries.push_back(entryOf(std::move(p), lineNumber));
            } else {
                p.value.wipe();
                p.name.wipe();
                ++unread;
                ended = true;
                resumeAt = lineCount;
                break;
            }
        }
        countFormat(parsed->format);
        i = resumeAt;
        if (ended) break;
    }

    if (!entries.empty() && entries.size() >= unread) {
        if (entries.size() == 1) {
            result.entries = std::move(entries);
            return result;
        }
        BlockFormat format = BlockFormat::ini;
        if (!ini) {
            std::size_t best = 0;
            for (const auto& [f, count] : formatCounts) {
                if (count > best) {
                    best = count;
                    format = f;
                }
            }
        }
        result.format = format;
        result.entries = std::move(entries);
        return result;
    }
    for (auto& e : entries) e.wipe();
    result.entries.push_back(fallbackEntry(text, false));
    return result;
}

bool isSecretName(const Units& name) {
    if (name.empty()) return false;
    const bool shouting = std::all_of(name.begin(), name.end(), [](char16_t u) {
        return (u >= u'A' && u <= u'Z') || Units::isASCIIDigit(u) || u == u'_';
    });
    if (shouting && name[0] >= u'A' && name[0] <= u'Z' && name.contains(u'_')) return true;

    const Units lower = name.lowercasedASCII();
    Units squeezed;
    std::vector<Units> parts;
    Units part;
    for (char16_t u : lower) {
        if (u == u'-' || u == u'.' || u == u'_') {
            if (!part.empty()) parts.push_back(std::move(part));
            part = Units();
        } else {
            squeezed.a.push_back(u);
            part.a.push_back(u);
        }
    }
    if (!part.empty()) parts.push_back(std::move(part));
    if (isSecretWord(squeezed)) return true;
    return parts.size() >= 2 && std::any_of(parts.begin(), parts.end(), isSecretWord);
}

}  // namespace Split
}  // namespace morvane::detect
