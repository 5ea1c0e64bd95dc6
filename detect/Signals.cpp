#include "detect/Signals.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "detect/TextChecks.h"

namespace morvane::detect {

namespace {

constexpr std::u16string_view kModelPrefixes[] = {
    u"gpt-",   u"o1",       u"o3",        u"o4",      u"chatgpt-", u"claude-", u"gemini-",          u"gemma-",
    u"llama",  u"mistral-", u"mixtral-",  u"codestral", u"deepseek-", u"qwen", u"grok-",            u"kimi-",
    u"text-embedding-", u"whisper-", u"dall-e-", u"tts-", u"sonar", u"command-", u"phi-", u"gpt-oss"};

constexpr std::u16string_view kURLSchemes[] = {u"http", u"https", u"ftp", u"ws", u"wss", u"file"};

constexpr std::u16string_view kSecretQueryWords[] = {u"key=",       u"token=",    u"secret=",  u"sig=",
                                                     u"signature=", u"password=", u"apikey=",  u"api_key=",
                                                     u"access_token=", u"x-amz-signature=", u"auth="};

constexpr std::string_view kTerminalApps[] = {
    "com.apple.Terminal",   "com.googlecode.iterm2", "com.mitchellh.ghostty", "dev.warp.Warp-Stable",
    "net.kovidgoyal.kitty", "io.alacritty",          "com.github.wez.wezterm", "Terminal",
    "iTerm",                "Ghostty",               "Warp"};

constexpr std::u16string_view kHashPrefixes[] = {u"sha256:", u"sha256-", u"sha384-", u"sha512-", u"sha1:"};

bool startsWith(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool isHexDigit(char16_t u) {
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

bool isProseLetter(char16_t u) { return Units::isASCIILetter(u) || u > 0x7F; }

// The number of bits set in a byte, by table (no library call on
// processors without a population-count instruction).
std::size_t bitCount(unsigned byte) noexcept {
    static constexpr auto kBits = [] {
        std::array<std::uint8_t, 256> t{};
        for (unsigned i = 1; i < 256; ++i) t[i] = static_cast<std::uint8_t>(t[i >> 1] + (i & 1u));
        return t;
    }();
    return kBits[byte & 0xFFu];
}

// A list of words for forms held as bytes (every unit of a form is ASCII),
// made once per list. A word that holds a unit above U+007F or a NUL is
// never found in a form, and is left out.
struct WordIndex {
    struct Word {
        std::uint64_t head = 0;      // the first eight bytes, the first lowest
        std::uint64_t headMask = 0;  // the bytes of head that are the word's
        std::uint64_t tail = 0;      // bytes 8 to 15
        std::uint64_t tailMask = 0;
        std::string rest;            // bytes from 16 on
    };
    std::vector<Word> words;  // by first byte
    std::array<std::uint16_t, 129> from{};  // first byte b: words [from[b], from[b + 1])
    bool emptyWord = false;
    // Bit 128 * a + (b & 0x7F): some word begins with the bytes a, b; or a
    // word is the one byte a (all 128 bits of a set).
    std::array<std::uint64_t, 256> pairs{};
    // When every word has three bytes or more: a bit for the first three
    // bytes of each word, hashed into 4,096 bits, which turns away nearly
    // every other place at once.
    bool threeOrMore = true;
    std::array<std::uint64_t, 64> triples{};

    static std::size_t tripleBit(std::uint64_t head) noexcept {
        return static_cast<std::size_t>((static_cast<std::uint32_t>(head & 0xFFFFFFu) * 0x9E3779B1u) >> 20);
    }

    explicit WordIndex(std::span<const std::u16string_view> list) {
        std::array<std::vector<Word>, 128> byFirst;
        for (const auto& w : list) {
            if (w.empty()) {
                emptyWord = true;
                continue;
            }
            if (std::any_of(w.begin(), w.end(), [](char16_t u) { return u == 0 || u >= 128; })) continue;
            Word word;
            for (std::size_t i = 0; i < w.size(); ++i) {
                const std::uint64_t byte = w[i];
                if (i < 8) {
                    word.head |= byte << (8 * i);
                    word.headMask |= std::uint64_t{0xFF} << (8 * i);
                } else if (i < 16) {
                    word.tail |= byte << (8 * (i - 8));
                    word.tailMask |= std::uint64_t{0xFF} << (8 * (i - 8));
                } else {
                    word.rest.push_back(static_cast<char>(byte));
                }
            }
            if (w.size() < 3) {
                threeOrMore = false;
            } else {
                const std::size_t bit = tripleBit(word.head);
                triples[bit >> 6] |= std::uint64_t{1} << (bit & 63);
            }
            byFirst[w[0]].push_back(std::move(word));
            if (w.size() == 1) {
                pairs[2 * w[0]] = pairs[2 * w[0] + 1] = ~std::uint64_t{0};
            } else {
                const std::size_t bit = 128 * std::size_t{w[0]} + w[1];
                pairs[bit >> 6] |= std::uint64_t{1} << (bit & 63);
            }
        }
        for (std::size_t b = 0; b < 128; ++b) {
            from[b + 1] = static_cast<std::uint16_t>(from[b] + byFirst[b].size());
            for (auto& w : byFirst[b]) words.push_back(std::move(w));
        }
    }
};

std::uint64_t load8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// A name form in bytes, followed by at least 16 zero bytes (a word is read
// eight bytes at a time past the form's end; a zero is in no word).
class Form {
public:
    std::string_view text() const { return {data_, size_}; }

    // nameForm(name) for a name that is not empty.
    void make(const Units& name) {
        const std::size_t n = name.size();
        const std::size_t m = n + 2;
        char* out = small_.data();
        if (m + 16 > small_.size()) {
            large_.assign(m + 16, '\0');
            out = large_.data();
        }
        data_ = out;
        size_ = m;
        out[0] = '_';
        const char16_t* const v = name.data();
        std::size_t i = 0;
#if defined(__SSE2__)
        // Eight units at a time, narrowed to bytes with saturation (a unit
        // above U+007F becomes a byte that is no letter or digit); a last
        // block overlaps the one before it.
        const auto form8 = [&](std::size_t at) {
            const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + at));
            const __m128i b = _mm_packus_epi16(u, u);
            const auto in = [b](char lo, int count) {
                return _mm_cmplt_epi8(_mm_add_epi8(b, _mm_set1_epi8(static_cast<char>(-128 - lo))),
                                      _mm_set1_epi8(static_cast<char>(count - 128)));
            };
            const __m128i capital = in('A', 26);
            const __m128i keep = _mm_or_si128(capital, _mm_or_si128(in('a', 26), in('0', 10)));
            const __m128i lower = _mm_or_si128(b, _mm_and_si128(capital, _mm_set1_epi8(0x20)));
            const __m128i f = _mm_or_si128(_mm_and_si128(keep, lower), _mm_andnot_si128(keep, _mm_set1_epi8('_')));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 1 + at), f);
        };
        if (n >= 8) {
            for (; i + 8 <= n; i += 8) form8(i);
            if (i < n) form8(n - 8);
            i = n;
        }
#endif
        for (; i < n; ++i) {
            const char16_t u = v[i];
            out[i + 1] = u < 128 ? kFormByte[u] : '_';
        }
        out[m - 1] = '_';
        std::memset(out + m, 0, 16);
    }

private:
    // The form of each ASCII unit: lower-case letters and digits, "_" for
    // every other.
    static constexpr std::array<char, 128> kFormByte = [] {
        std::array<char, 128> t{};
        for (int u = 0; u < 128; ++u) {
            if (u >= 'A' && u <= 'Z') t[static_cast<std::size_t>(u)] = static_cast<char>(u - 'A' + 'a');
            else if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) t[static_cast<std::size_t>(u)] = static_cast<char>(u);
            else t[static_cast<std::size_t>(u)] = '_';
        }
        return t;
    }();

    std::array<char, 128> small_;  // NOLINT(cppcoreguidelines-pro-type-member-init): only what make writes is read
    std::vector<char> large_;
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

// Whether a word of more than 16 bytes, its first 16 equal, goes on at
// `at` + 16 (none of the lists has one).
[[gnu::noinline]] bool longWordAt(const char* at, const char* end, const std::string& rest) {
    return static_cast<std::size_t>(end - (at + 16)) >= rest.size() &&
           std::memcmp(at + 16, rest.data(), rest.size()) == 0;
}

// Whether one of the words begins at `at`, of a form followed by 16 zeros.
inline bool wordAt(const char* at, const char* end, const WordIndex& index) {
    const auto first = static_cast<unsigned char>(at[0]) & 0x7Fu;
    const std::uint64_t head = load8(at);
    if (index.threeOrMore) {
        const std::size_t bit = WordIndex::tripleBit(head);
        if (((index.triples[bit >> 6] >> (bit & 63)) & 1u) == 0) return false;
    } else {
        const std::size_t bit = 128 * std::size_t{first} + (static_cast<unsigned char>(at[1]) & 0x7Fu);
        if (((index.pairs[bit >> 6] >> (bit & 63)) & 1u) == 0) return false;
    }
    const WordIndex::Word* const words = index.words.data();
    for (std::size_t k = index.from[first], e = index.from[first + 1]; k < e; ++k) {
        const WordIndex::Word& w = words[k];
        if ((head & w.headMask) != w.head) continue;
        if (w.tailMask == 0) return true;
        if ((load8(at + 8) & w.tailMask) != w.tail) continue;
        if (w.rest.empty() || longWordAt(at, end, w.rest)) return true;
    }
    return false;
}

// hasWord(form, words) for a form made by Form.
bool formHasWord(const Form& form, const WordIndex& index) {
    const std::string_view f = form.text();
    const std::size_t m = f.size();
    if (index.emptyWord && m > 0) return true;  // an empty word follows every "_"
    const char* const end = f.data() + m;
    std::size_t p = 0;
#if defined(__SSE2__)
    // The "_" of sixteen bytes at a time, as bits (the zeros after the
    // form hold none).
    for (; p < m; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f.data() + p));
        for (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('_'))));
             bits != 0; bits &= bits - 1) {
            const std::size_t q = p + static_cast<std::size_t>(std::countr_zero(bits));
            if (q + 1 < m && wordAt(f.data() + q + 1, end, index)) return true;
        }
    }
#endif
    for (; p + 1 < m; ++p)
        if (f[p] == '_' && wordAt(f.data() + p + 1, end, index)) return true;
    return false;
}

// isModelName(value), told whether the value may hold a "/" (when it
// holds none, it is not searched for one).
bool isModelNameWith(const Units& value, bool mayHoldSlash);

// Which of "@", ":" and "/" the text holds, from one pass.
struct Marks {
    bool at = false;
    bool colon = false;
    bool slash = false;
    bool blank = false;  // of scanUntilBlank: a blank, and the marks not all known
};

// Whether the text holds a blank (U+0009..U+000D, U+0020), and if not,
// its marks, from one pass that stops at the first blank.
Marks scanUntilBlank(std::u16string_view v) {
    Marks m;
    const std::size_t n = v.size();
#if defined(__SSE2__)
    if (n >= 8) {
        __m128i ats = _mm_setzero_si128();
        __m128i colons = _mm_setzero_si128();
        __m128i slashes = _mm_setzero_si128();
        // Eight units; true when one is a blank. A last block overlaps the
        // one before it.
        const auto block = [&](std::size_t at) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data() + at));
            // Units from U+8000 up compare as negative: neither in 9..13 nor 32.
            const __m128i controls = _mm_and_si128(_mm_cmpgt_epi16(b, _mm_set1_epi16(0x08)),
                                                   _mm_cmplt_epi16(b, _mm_set1_epi16(0x0E)));
            if (_mm_movemask_epi8(_mm_or_si128(controls, _mm_cmpeq_epi16(b, _mm_set1_epi16(0x20)))) != 0)
                return true;
            ats = _mm_or_si128(ats, _mm_cmpeq_epi16(b, _mm_set1_epi16(u'@')));
            colons = _mm_or_si128(colons, _mm_cmpeq_epi16(b, _mm_set1_epi16(u':')));
            slashes = _mm_or_si128(slashes, _mm_cmpeq_epi16(b, _mm_set1_epi16(u'/')));
            return false;
        };
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            if (block(i)) {
                m.blank = true;
                return m;
            }
        }
        if (i < n && block(n - 8)) {
            m.blank = true;
            return m;
        }
        m.at = _mm_movemask_epi8(ats) != 0;
        m.colon = _mm_movemask_epi8(colons) != 0;
        m.slash = _mm_movemask_epi8(slashes) != 0;
        return m;
    }
#endif
    for (const char16_t u : v) {
        if (Units::isBlank(u)) {
            m.blank = true;
            return m;
        }
        m.at = m.at || u == u'@';
        m.colon = m.colon || u == u':';
        m.slash = m.slash || u == u'/';
    }
    return m;
}

Marks marksOf(std::u16string_view v) {
    Marks m;
    std::size_t i = 0;
    const std::size_t n = v.size();
#if defined(__SSE2__)
    __m128i ats = _mm_setzero_si128();
    __m128i colons = _mm_setzero_si128();
    __m128i slashes = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data() + i));
        ats = _mm_or_si128(ats, _mm_cmpeq_epi16(b, _mm_set1_epi16(u'@')));
        colons = _mm_or_si128(colons, _mm_cmpeq_epi16(b, _mm_set1_epi16(u':')));
        slashes = _mm_or_si128(slashes, _mm_cmpeq_epi16(b, _mm_set1_epi16(u'/')));
    }
    m.at = _mm_movemask_epi8(ats) != 0;
    m.colon = _mm_movemask_epi8(colons) != 0;
    m.slash = _mm_movemask_epi8(slashes) != 0;
#endif
    for (; i < n; ++i) {
        m.at = m.at || v[i] == u'@';
        m.colon = m.colon || v[i] == u':';
        m.slash = m.slash || v[i] == u'/';
    }
    return m;
}

}  // namespace

namespace Signals {

const std::u16string_view kSecretNameWords[20] = {
    u"secret",  u"key",     u"token",   u"password", u"passwd",     u"pass",    u"pwd",  u"auth",    u"credential",
    u"private", u"salt",    u"api",     u"signing",  u"cookie",     u"session", u"jwt",  u"encryption",
    u"hmac",    u"webhook", u"dsn"};
const std::u16string_view kSecretLabelWords[5] = {u"secret", u"password", u"token", u"api_key", u"apikey"};
const std::u16string_view kHashNameWords[14] = {u"sha",      u"sha1",   u"sha256",   u"sha512",    u"hash",
                                                u"digest",   u"checksum", u"integrity", u"commit", u"revision",
                                                u"rev",      u"etag",   u"md5",      u"fingerprint"};

Units nameForm(const std::optional<Units>& name) {
    if (!name || name->empty()) return Units(u"_");
    Units::Storage out;
    out.reserve(name->size() + 2);
    out.push_back(u'_');
    for (char16_t u : *name) {
        if (u >= u'A' && u <= u'Z')
            out.push_back(static_cast<char16_t>(u - u'A' + u'a'));
        else if ((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9'))
            out.push_back(u);
        else
            out.push_back(u'_');
    }
    out.push_back(u'_');
    return Units(std::move(out));
}

bool hasWord(const Units& form, std::span<const std::u16string_view> words) {
    // One pass over the "_" of the form, each followed by every word: the
    // answer is the same as searching word after word.
    const std::u16string_view text = view(form);
    for (std::size_t p = text.find(u'_'); p != std::u16string_view::npos; p = text.find(u'_', p + 1)) {
        const std::u16string_view rest = text.substr(p + 1);
        if (rest.empty()) break;
        for (const auto& w : words)
            if (!w.empty() && w[0] == rest[0] && rest.starts_with(w)) return true;
    }
    return std::any_of(words.begin(), words.end(), [&](std::u16string_view w) {
        return w.empty() && text.find(u'_') != std::u16string_view::npos;
    });
}

bool isProse(const Units& value) {
    // Counted without branches: a word starts at each unit that is not
    // blank after one that is (or at the start); letters are never blank.
    std::size_t words = 0;
    std::size_t letters = 0;
    bool blankBefore = true;
    const char16_t* const v = value.data();
    const std::size_t n = value.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    // The same counts eight units at a time: one bit per unit for blank and
    // for letter; a word starts where a unit is not blank and the one
    // before it is.
    const auto bitsOf = [](__m128i mask) {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(mask, _mm_setzero_si128())));
    };
    for (; i + 8 <= n; i += 8) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
        // Units from U+8000 up compare as negative: neither in 9..13 nor 32.
        const __m128i controls = _mm_and_si128(_mm_cmpgt_epi16(b, _mm_set1_epi16(0x08)),
                                               _mm_cmplt_epi16(b, _mm_set1_epi16(0x0E)));
        const unsigned blank = bitsOf(_mm_or_si128(controls, _mm_cmpeq_epi16(b, _mm_set1_epi16(0x20))));
        // An ASCII letter is "a".."z" once bit 5 is set; anything above
        // U+007F counts as a letter too.
        const __m128i folded = _mm_or_si128(b, _mm_set1_epi16(0x20));
        const __m128i ascii = _mm_and_si128(_mm_cmpgt_epi16(folded, _mm_set1_epi16(u'a' - 1)),
                                            _mm_cmplt_epi16(folded, _mm_set1_epi16(u'z' + 1)));
        const __m128i wide = _mm_cmpeq_epi16(_mm_and_si128(b, _mm_set1_epi16(static_cast<short>(0xFF80))),
                                             _mm_setzero_si128());
        const unsigned letter = bitsOf(ascii) | (bitsOf(wide) ^ 0xFFu);
        const unsigned before = ((blank << 1) | (blankBefore ? 1u : 0u)) & 0xFFu;
        words += bitCount(~blank & before & 0xFFu);
        letters += bitCount(letter);
        blankBefore = ((blank >> 7) & 1u) != 0;
    }
#endif
    for (; i < n; ++i) {
        const char16_t u = v[i];
        const bool blank = Units::isBlank(u);
        words += static_cast<std::size_t>(blankBefore && !blank);
        letters += static_cast<std::size_t>(isProseLetter(u));
        blankBefore = blank;
    }
    if (value.empty() || words < 3) return false;
    return static_cast<double>(letters) / static_cast<double>(value.size()) > 0.5;
}

bool isEmail(const Units& value) {
    const std::u16string_view v = view(value);
    if (std::count(v.begin(), v.end(), u'@') != 1) return false;
    const std::size_t at = v.find(u'@');
    if (at == 0) return false;
    if (v.find_first_of(u" /:") != std::u16string_view::npos) return false;
    const std::u16string_view domain = v.substr(at + 1);
    if (domain.empty() || domain.find(u'.') == std::u16string_view::npos) return false;
    if (domain.front() == u'.' || domain.back() == u'.') return false;
    return domain.size() > 3;
}

bool isURL(const Units& value) {
    const std::u16string_view v = view(value);
    const std::size_t sep = v.find(u"://");
    if (sep == std::u16string_view::npos || sep < 1) return false;
    if (v.find(u' ') != std::u16string_view::npos) return false;
    const Units lower = value.lowercasedASCII();
    const std::u16string_view l = view(lower);
    const std::u16string_view scheme = l.substr(0, sep);
    if (std::find(std::begin(kURLSchemes), std::end(kURLSchemes), scheme) == std::end(kURLSchemes)) return false;
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (l[i] != u'?' && l[i] != u'&') continue;
        const std::u16string_view rest = l.substr(i + 1);
        for (const auto& w : kSecretQueryWords)
            if (startsWith(rest, w)) return false;
    }
    return true;
}

bool isPath(const Units& value) {
    const std::u16string_view v = view(value);
    // Every path this knows begins with "/", "~" or ".".
    if (v.empty() || (v[0] != u'/' && v[0] != u'~' && v[0] != u'.')) return false;
    if (v.find(u' ') != std::u16string_view::npos && !startsWith(v, u"/") && !startsWith(v, u"~")) return false;
    if (!(startsWith(v, u"/") || startsWith(v, u"~/") || startsWith(v, u"./") || startsWith(v, u"../"))) return false;
    return v.size() > 1 && v.find(u'/', 1) != std::u16string_view::npos;
}

bool isModelName(const Units& value) { return isModelNameWith(value, true); }

}  // namespace Signals

namespace {

// The hex alphabets every unit of a text is of: kHexLower for 0-9 a-f,
// kHexUpper for 0-9 A-F; none for an empty text. It stops when neither.
enum : unsigned { kHexLower = 1, kHexUpper = 2 };
unsigned hexCases(std::u16string_view v) {
    if (v.empty()) return 0;
    unsigned cases = kHexLower | kHexUpper;
    for (const char16_t u : v) {
        const bool digit = u >= u'0' && u <= u'9';
        if (!digit && !(u >= u'a' && u <= u'f')) cases &= ~unsigned{kHexLower};
        if (!digit && !(u >= u'A' && u <= u'F')) cases &= ~unsigned{kHexUpper};
        if (cases == 0) break;
    }
    return cases;
}

// Whether the text holds a "+", "/" or "=".
bool holdsPlusSlashOrEquals(std::u16string_view v) {
    const std::size_t n = v.size();
#if defined(__SSE2__)
    if (n >= 8) {
        // Eight units at a time, a last block overlapping the one before.
        const auto block = [&v](std::size_t at) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data() + at));
            const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(b, _mm_set1_epi16(u'+')),
                                                          _mm_cmpeq_epi16(b, _mm_set1_epi16(u'/'))),
                                             _mm_cmpeq_epi16(b, _mm_set1_epi16(u'=')));
            return _mm_movemask_epi8(hit) != 0;
        };
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
            if (block(i)) return true;
        return i < n && block(n - 8);
    }
#endif
    return std::any_of(v.begin(), v.end(), [](char16_t u) { return u == u'+' || u == u'/' || u == u'='; });
}

bool isModelNameWith(const Units& value, bool mayHoldSlash) {
    if (value.size() < 2 || value.size() > 64) return false;
    // The part after the last "/", compared lower-cased in place (the
    // prefixes are lower-case). It is looked at before the whole value's
    // units, as few values begin like a model.
    std::u16string_view l = view(value);
    if (const std::size_t slash = mayHoldSlash ? l.rfind(u'/') : std::u16string_view::npos;
        slash != std::u16string_view::npos)
        l = l.substr(slash + 1);
    // For each first unit, the prefixes that begin with it (bit i for
    // kModelPrefixes[i]).
    static constexpr std::array<std::uint32_t, 128> kFirst = [] {
        std::array<std::uint32_t, 128> t{};
        for (std::size_t i = 0; i < std::size(kModelPrefixes); ++i) t[kModelPrefixes[i][0]] |= std::uint32_t{1} << i;
        return t;
    }();
    // And for each second unit, those with it second.
    static constexpr std::array<std::uint32_t, 128> kSecond = [] {
        std::array<std::uint32_t, 128> t{};
        for (std::size_t i = 0; i < std::size(kModelPrefixes); ++i) t[kModelPrefixes[i][1]] |= std::uint32_t{1} << i;
        return t;
    }();
    static_assert(std::size(kModelPrefixes) <= 32);
    static_assert(std::ranges::all_of(kModelPrefixes, [](std::u16string_view p) { return p.size() >= 2; }));
    if (l.size() < 2) return false;  // every prefix has two units
    const auto folded = [](char16_t u) { return u >= u'A' && u <= u'Z' ? static_cast<char16_t>(u - u'A' + u'a') : u; };
    const char16_t first = folded(l[0]);
    const char16_t second = folded(l[1]);
    if (first >= 128 || second >= 128) return false;
    const std::uint32_t both = kFirst[first] & kSecond[second];
    if (both == 0) return false;
    bool prefixed = false;
    for (std::uint32_t left = both; left != 0 && !prefixed; left &= left - 1)
        prefixed = Units::hasFoldedPrefix(l, kModelPrefixes[std::countr_zero(left)]);
    if (!prefixed) return false;
    for (char16_t u : value) {
        const bool ok = Units::isASCIILetter(u) || Units::isASCIIDigit(u) || u == u'-' || u == u'.' || u == u'/' ||
                        u == u':' || u == u'_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

namespace Signals {

bool isUUID(const Units& value) {
    if (value.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? value[i] != u'-' : !isHexDigit(value[i])) return false;
    }
    return true;
}

Signal classify(const Units& value, const std::optional<Units>& name, const std::optional<Units>& label,
                const DetectContext& context) {
    const std::size_t n = value.size();
    const std::u16string_view v = view(value);

    // The first tests look at the value alone; prose needs three words and
    // so at least one blank, an email address an "@", a URL "://": the
    // tests that cannot hold are not run.
    Marks marks = scanUntilBlank(v);
    if (marks.blank) {
        if (isProse(value)) return Signal::notSecret(NotSecretWhy::prose);
        marks = marksOf(v);
    }
    if (marks.at && isEmail(value)) return Signal::notSecret(NotSecretWhy::email);
    if (marks.colon && isURL(value)) return Signal::notSecret(NotSecretWhy::url);
    if (marks.slash && isPath(value)) return Signal::notSecret(NotSecretWhy::path);
    if (isModelNameWith(value, marks.slash)) return Signal::notSecret(NotSecretWhy::modelName);
    // Every hash prefix begins with "s".
    if (!v.empty() && v[0] == u's' && std::any_of(std::begin(kHashPrefixes), std::end(kHashPrefixes),
                                                  [&](std::u16string_view p) { return startsWith(v, p); }))
        return Signal::notSecret(NotSecretWhy::hash);

    // Only now are the name and the label read, and the value counted.
    // A missing or empty name (or label) has the form "_", which holds no
    // word: it is not built.
    const bool named = name && !name->empty();
    const bool labelled = label && !label->empty();
    // The forms are made on the stack as bytes, and the words looked for by
    // their first two bytes.
    static const WordIndex secretNames(kSecretNameWords);
    static const WordIndex secretLabels(kSecretLabelWords);
    static const WordIndex hashNames(kHashNameWords);
    // A form is made when first looked in, and looked in only by a test
    // the value itself has passed (most values of a block pass none): the
    // label's only when the name holds no secret word, or for the hash
    // words.
    Form nameF;
    Form labelF;
    bool nameMade = false;
    bool labelMade = false;
    const auto nameForm = [&]() -> const Form& {
        if (!nameMade) nameF.make(*name);
        nameMade = true;
        return nameF;
    };
    const auto labelForm = [&]() -> const Form& {
        if (!labelMade) labelF.make(*label);
        labelMade = true;
        return labelF;
    };
    std::optional<bool> secretNamedSeen;
    const auto secretNamed = [&] {
        if (!secretNamedSeen) {
            secretNamedSeen = (named && formHasWord(nameForm(), secretNames)) ||
                              (labelled && formHasWord(labelForm(), secretLabels));
        }
        return *secretNamedSeen;
    };
    // Hash words matter only to lower-case hex: looked for when asked.
    const auto hashNamed = [&] {
        return (named && formHasWord(nameForm(), hashNames)) || (labelled && formHasWord(labelForm(), hashNames));
    };
    const bool fromTerminal =
        context.sourceApp && std::find(std::begin(kTerminalApps), std::end(kTerminalApps), *context.sourceApp) !=
                                 std::end(kTerminalApps);
    if (isUUID(value) && !secretNamed()) return Signal::uuid();
    // Each further test reads only what it needs of the units, stopping at
    // the first that decides; the counts are made only for a value that may
    // be base64.
    if (n >= 1 && n <= 20 && std::all_of(v.begin(), v.end(), Units::isASCIIDigit) && !secretNamed())
        return Signal::notSecret(NotSecretWhy::number);

    bool goRandom = false;  // straight on to the randomness tests
    // Lower-case hex tells something of a value under no secret word only
    // at these lengths.
    const bool hexLength = n == 40 || (n >= 7 && n <= 12 && fromTerminal) || n == 32 || n == 64 || n == 128;
    if (hexLength && (hexCases(v) & kHexLower) != 0 && !secretNamed()) {
        const bool noName = !name || name->empty();
        if (n == 40) {
            if (hashNamed() || fromTerminal || noName) return Signal::notSecret(NotSecretWhy::commitHash);
            return Signal::random(RandomEncoding::hex, 20);
        }
        if (n >= 7 && n <= 12 && fromTerminal) return Signal::notSecret(NotSecretWhy::commitHash);
        if (n == 32 || n == 64 || n == 128) {
            if (hashNamed()) return Signal::notSecret(NotSecretWhy::hash);
            goRandom = true;
        }
    }
    if (!goRandom && n <= 15 && !secretNamed()) {
        const bool smallsOnly =
            n >= 1 && std::all_of(v.begin(), v.end(), [](char16_t u) { return u >= u'a' && u <= u'z'; });
        if (n == 0 || v == u"true" || v == u"false" || smallsOnly) return Signal::plainValue();
    }
    if (n >= 32 && n % 2 == 0 && hexCases(v) != 0) return Signal::random(RandomEncoding::hex, static_cast<int>(n / 2));
    // Base64 here needs a "+", "/" or "=".
    if (n >= 22 && n % 4 == 0 && holdsPlusSlashOrEquals(v)) {
        const CharStats stats = TextChecks::stats(value);
        if (stats.base64)
            return Signal::random(RandomEncoding::base64, static_cast<int>(n / 2 + n / 4 - stats.equals));
    }
    return Signal::none();
}

}  // namespace Signals

std::string_view notSecretWhyName(NotSecretWhy why) noexcept {
    switch (why) {
        case NotSecretWhy::commitHash: return "commitHash";
        case NotSecretWhy::hash: return "hash";
        case NotSecretWhy::uuid: return "uuid";
        case NotSecretWhy::publicKey: return "publicKey";
        case NotSecretWhy::certificate: return "certificate";
        case NotSecretWhy::modelName: return "modelName";
        case NotSecretWhy::prose: return "prose";
        case NotSecretWhy::url: return "url";
        case NotSecretWhy::email: return "email";
        case NotSecretWhy::number: return "number";
        case NotSecretWhy::path: return "path";
        case NotSecretWhy::dbUrlNoPassword: return "dbUrlNoPassword";
    }
    return "prose";
}

std::string_view randomEncodingName(RandomEncoding encoding) noexcept {
    switch (encoding) {
        case RandomEncoding::hex: return "hex";
        case RandomEncoding::base64: return "base64";
        case RandomEncoding::base64url: return "base64url";
        case RandomEncoding::alnum: return "alnum";
    }
    return "hex";
}

void PrintTo(const Signal& s, std::ostream* os) {
    switch (s.kind) {
        case Signal::Kind::random:
            *os << "random(" << randomEncodingName(s.encoding) << ", ";
            if (s.bytes)
                *os << *s.bytes;
            else
                *os << "-";
            *os << ")";
            return;
        case Signal::Kind::notSecret: *os << "notSecret(" << notSecretWhyName(s.why) << ")"; return;
        case Signal::Kind::uuid: *os << "uuid"; return;
        case Signal::Kind::plainValue: *os << "plainValue"; return;
        case Signal::Kind::none: *os << "none"; return;
    }
}

}  // namespace morvane::detect
