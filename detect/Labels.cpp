#include "detect/Labels.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "detect/FileFacts.h"
#include "detect/TextChecks.h"
#include "model/KeyLengthLabel.h"

namespace morvane::detect::Labels {

namespace {

void replaceFirst(std::string& text, std::string_view needle, std::string_view with) {
    const auto at = text.find(needle);
    if (at != std::string::npos) text.replace(at, needle.size(), with);
}

std::string_view modeWordView(ModeId mode, Language language) noexcept {
    const bool ko = language == Language::ko;
    switch (mode) {
        case ModeId::live: return ko ? "라이브" : "live";
        case ModeId::test: return ko ? "테스트" : "test";
        case ModeId::sandbox: return ko ? "샌드박스" : "sandbox";
    }
    return "";
}

// The pieces one after another, in a string of exactly their length: put
// together on the stack and copied once (labels are short; a longer text
// is appended piece by piece).
std::string joined(std::initializer_list<std::string_view> pieces) {
    std::size_t total = 0;
    for (const std::string_view p : pieces) total += p.size();
    std::array<char, 256> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init): only [0, total) is read
    if (total > buffer.size()) {
        std::string out;
        out.reserve(total);
        for (const std::string_view p : pieces) out.append(p);
        return out;
    }
    char* at = buffer.data();
    for (const std::string_view p : pieces) {
        if (p.empty()) continue;  // an empty view may hold no pointer at all
        std::memcpy(at, p.data(), p.size());
        at += p.size();
    }
    return std::string(buffer.data(), total);
}

// `n` in decimal digits followed by `text`, after `before`.
std::string withNumber(std::string_view before, std::int64_t n, std::string_view text) {
    std::array<char, 64> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init): only [0, end) is read
    // A 64-bit number takes at most 20 places with its sign.
    constexpr std::size_t numberPlaces = 20;
    if (before.size() + numberPlaces + text.size() > buffer.size()) {
        std::array<char, 24> digits{};
        const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), n);
        (void)error;  // 24 places hold every 64-bit number
        return joined({before, std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())), text});
    }
    std::memcpy(buffer.data(), before.data(), before.size());
    // Bounded by its places, the text after it is seen to fit by the check
    // above.
    char* end = std::to_chars(buffer.data() + before.size(), buffer.data() + before.size() + numberPlaces, n).ptr;
    std::memcpy(end, text.data(), text.size());
    end += text.size();
    return std::string(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

}  // namespace

std::string rule(const LocalizedText& label, Language language, std::optional<ModeId> mode) {
    const std::string_view t = label.text(language);
    const std::size_t at = t.find('{');
    if (at == std::string_view::npos) return std::string(t);
    const std::string_view w = mode ? modeWordView(*mode, language) : std::string_view();
    // One "{mode}" and no other brace (every label of the table): the word
    // goes in its place in one go; without a word, a following space goes
    // too.
    if (t.substr(at, 6) == "{mode}" && t.find('{', at + 1) == std::string_view::npos) {
        const std::size_t skip = w.empty() && at + 6 < t.size() && t[at + 6] == ' ' ? 7 : 6;
        return joined({t.substr(0, at), w, t.substr(at + skip)});
    }
    std::string out(t);
    replaceFirst(out, "{mode} ", w.empty() ? std::string() : std::string(w) + " ");
    replaceFirst(out, "{mode}", w);
    return out;
}

LocalizedText block(BlockFormat format) {
    switch (format) {
        case BlockFormat::env: return {".env block", ".env 블록"};
        case BlockFormat::yaml: return {"YAML block", "YAML 블록"};
        case BlockFormat::json: return {"JSON block", "JSON 블록"};
        case BlockFormat::docker: return {"docker -e flags", "docker -e 옵션"};
        case BlockFormat::fish: return {"fish set -x lines", "fish set -x 줄"};
        case BlockFormat::powershell: return {"PowerShell $env: lines", "PowerShell $env: 줄"};
        case BlockFormat::ini: return {"credentials file", "자격 증명 파일"};
        case BlockFormat::csv: return {"CSV", "CSV"};
    }
    return {"CSV", "CSV"};
}

LocalizedText keyLength(std::int64_t n) {
    // The labels of the lengths most keys have are made once, and copied.
    constexpr std::int64_t kMade = 129;
    static const std::vector<LocalizedText> made = [] {
        std::vector<LocalizedText> labels;
        labels.reserve(kMade);
        for (std::int64_t k = 0; k < kMade; ++k) labels.push_back(keyLengthLabel(k));
        return labels;
    }();
    if (n >= 0 && n < kMade) return made[static_cast<std::size_t>(n)];
    return keyLengthLabel(n);
}

LocalizedText digits(std::int64_t n) { return {withNumber("A ", n, "-digit code"), withNumber("", n, "자리 코드")}; }

LocalizedText codesTitle(std::string_view vendor) {
    const std::string v(vendor);
    return {v + " recovery codes", v + " 복구 코드"};
}

LocalizedText choice(const Rule& rule, bool singleRule) {
    if (rule.id == "apple.asc-key") return {"App Store Connect", "App Store Connect"};
    if (rule.id == "apple.apns-key") return {"Push notifications", "푸시 알림"};
    if (singleRule && rule.product) return LocalizedText(*rule.product);
    return LocalizedText(rule.vendor);
}

namespace {

// The bytes of a word of at most eight bytes as one number, the first byte
// lowest: two words of such length are equal exactly when their numbers are.
constexpr std::uint64_t packed(std::string_view word) noexcept {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < word.size(); ++i) key |= std::uint64_t{static_cast<unsigned char>(word[i])} << (8 * i);
    return key;
}

// The written form of a lower-case word of the acronym table, or empty.
// Most words of a name are none: a bit for each (first byte, length) that
// some entry has turns them away at once, and a word that passes is
// compared, as one number, with the entries of its first byte only.
// Inlined into titleFromName, which asks it for every piece of a name.
[[gnu::always_inline]] inline std::string_view acronymView(std::string_view word) noexcept {
    struct Entry {
        std::string_view lower;
        std::string_view written;
    };
    static constexpr std::array<Entry, 37> table{{
        {"api", "API"},     {"url", "URL"},   {"uri", "URI"},     {"id", "ID"},     {"db", "DB"},
        {"ssh", "SSH"},     {"jwt", "JWT"},   {"aws", "AWS"},     {"gcp", "GCP"},   {"smtp", "SMTP"},
        {"imap", "IMAP"},   {"dsn", "DSN"},   {"pat", "PAT"},     {"oauth", "OAuth"}, {"s3", "S3"},
        {"ci", "CI"},       {"ip", "IP"},     {"http", "HTTP"},   {"https", "HTTPS"}, {"tls", "TLS"},
        {"ssl", "SSL"},     {"pem", "PEM"},   {"gpg", "GPG"},     {"pgp", "PGP"},   {"sdk", "SDK"},
        {"cli", "CLI"},     {"sso", "SSO"},   {"otp", "OTP"},     {"totp", "TOTP"}, {"mcp", "MCP"},
        {"llm", "LLM"},     {"ai", "AI"},     {"rsa", "RSA"},     {"vpn", "VPN"},   {"wifi", "Wi-Fi"},
        {"iam", "IAM"},     {"kms", "KMS"},
    }};
    // The entries' words as numbers with their places in the table, by
    // first byte; the entries of first byte b are [kFrom[b], kFrom[b + 1]).
    struct Key {
        std::uint64_t key;
        std::size_t entry;
    };
    static constexpr std::array<Key, table.size()> kKeys = [] {
        std::array<Key, table.size()> k{};
        for (std::size_t i = 0; i < table.size(); ++i) k[i] = {packed(table[i].lower), i};
        std::sort(k.begin(), k.end(), [](const Key& a, const Key& b) {
            return (a.key & 0xFF) != (b.key & 0xFF) ? (a.key & 0xFF) < (b.key & 0xFF) : a.key < b.key;
        });
        return k;
    }();
    static constexpr std::array<std::uint8_t, 257> kFrom = [] {
        std::array<std::uint8_t, 257> from{};
        for (const Key& k : kKeys) ++from[(k.key & 0xFF) + 1];
        for (std::size_t b = 1; b < from.size(); ++b) from[b] = static_cast<std::uint8_t>(from[b] + from[b - 1]);
        return from;
    }();
    static constexpr std::array<std::uint8_t, 256> kLengths = [] {
        std::array<std::uint8_t, 256> lengths{};
        for (const auto& entry : table) {
            lengths[static_cast<unsigned char>(entry.lower[0])] |= static_cast<std::uint8_t>(1u << entry.lower.size());
        }
        return lengths;
    }();
    static_assert([] {
        for (const auto& entry : table) {
            if (entry.lower.empty() || entry.lower.size() > 7) return false;
        }
        return true;
    }(), "acronyms are 1 to 7 bytes: a bit of kLengths and one number each");
    if (word.empty() || word.size() > 7) return {};
    const auto first = static_cast<unsigned char>(word[0]);
    if ((kLengths[first] & (1u << word.size())) == 0) return {};
    const std::uint64_t key = packed(word);
    for (std::size_t i = kFrom[first]; i < kFrom[first + 1]; ++i) {
        if (kKeys[i].key == key) return table[kKeys[i].entry].written;
    }
    return {};
}


}  // namespace

std::optional<std::string> acronym(std::string_view word) {
    const std::string_view written = acronymView(word);
    if (written.empty()) return std::nullopt;
    return std::string(written);
}

std::string titleFromName(const Units& name, const BrandWords& brandWords) {
    if (!TextChecks::isIdentifier(name)) return {};
    // An identifier is ASCII, at most 128 units: narrowed on the stack.
    std::array<char, 128> narrow{};
    for (std::size_t i = 0; i < name.size(); ++i) narrow[i] = static_cast<char>(name[i]);
    return titleFromName(std::string_view(narrow.data(), name.size()), brandWords);
}

namespace {

// A name lower-cased, with the places of its "_" as bits (bit i of word
// i / 64): empty when it is no identifier, that is 1 to 128 ASCII letters,
// digits and "_", not starting with a digit (as TextChecks::isIdentifier; a
// byte of a longer UTF-8 sequence is none of these).
struct LowerName {
    // The name, then 16 zeros: blocks of 16 are read from any byte of it.
    std::array<char, 144> bytes;  // NOLINT(cppcoreguidelines-pro-type-member-init): only [0, size + 16) is read
    std::array<std::uint64_t, 2> bars{};
    std::size_t size = 0;
};

bool lowerIdentifier(std::string_view name, LowerName& out) noexcept {
    const std::size_t n = name.size();
    if (n == 0 || n > 128 || (name[0] >= '0' && name[0] <= '9')) return false;
    std::memcpy(out.bytes.data(), name.data(), n);
    std::memset(out.bytes.data() + n, 0, 16);
    out.size = n;
#if defined(__SSE2__)
    // Sixteen bytes at a time: c is in [lo, lo + count) when c - lo - 128,
    // as a signed byte, is below count - 128.
    const auto in = [](__m128i v, char lo, int count) {
        return _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(-128 - lo))),
                              _mm_set1_epi8(static_cast<char>(count - 128)));
    };
    for (std::size_t at = 0; at < n; at += 16) {
        auto* block = reinterpret_cast<__m128i*>(out.bytes.data() + at);
        const __m128i v = _mm_loadu_si128(block);
        const __m128i upper = in(v, 'A', 26);
        const __m128i bar = _mm_cmpeq_epi8(v, _mm_set1_epi8('_'));
        const __m128i word = _mm_or_si128(_mm_or_si128(upper, in(v, 'a', 26)), _mm_or_si128(in(v, '0', 10), bar));
        const unsigned wanted = n - at >= 16 ? 0xFFFFu : (1u << (n - at)) - 1;
        if ((static_cast<unsigned>(_mm_movemask_epi8(word)) & wanted) != wanted) return false;
        _mm_storeu_si128(block, _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20))));
        out.bars[at / 64] |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(bar)) & wanted} << (at % 64);
    }
#else
    // The lower-case form of each byte an identifier may hold (ASCII letters,
    // digits and "_"), and 0 for every other byte.
    static constexpr std::array<char, 256> kLowerWordByte = [] {
        std::array<char, 256> t{};
        for (int c = 0; c < 256; ++c) {
            if (c >= 'A' && c <= 'Z') t[static_cast<std::size_t>(c)] = static_cast<char>(c - 'A' + 'a');
            else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') t[static_cast<std::size_t>(c)] = static_cast<char>(c);
        }
        return t;
    }();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = kLowerWordByte[static_cast<unsigned char>(name[i])];
        if (c == 0) return false;
        out.bytes[i] = c;
        if (c == '_') out.bars[i / 64] |= std::uint64_t{1} << (i % 64);
    }
#endif
    return true;
}

}  // namespace

std::string titleFromName(std::string_view name, const BrandWords& brandWords) {
    LowerName lower;
    if (!lowerIdentifier(name, lower)) return {};
    // The text of each piece between "_", then the title written into one
    // string of its exact length.
    struct Text {
        const char* data;
        std::size_t size;
        bool plain;  // a word of the lower-case name itself
    };
    std::array<Text, 64> texts;  // NOLINT(cppcoreguidelines-pro-type-member-init): at most 64 pieces in 128 bytes
    std::size_t count = 0;
    std::size_t length = 0;
    bool capital = false;  // the first piece is a plain word with a letter to capitalise
    const std::size_t n = lower.size;
    std::size_t start = 0;
    const auto piece = [&](std::size_t end) {
        if (end == start) return;
        const std::string_view word(lower.bytes.data() + start, end - start);
        std::string_view text = acronymView(word);
        bool plainWord = false;
        if (text.empty()) {
            if (const auto it = brandWords.find(word); it != brandWords.end()) {
                text = it->second;
            } else {
                text = word;
                plainWord = true;
                if (count == 0) capital = word[0] >= 'a' && word[0] <= 'z';
            }
        }
        texts[count++] = {text.data(), text.size(), plainWord};
        length += text.size();
    };
    for (std::size_t w = 0; w < lower.bars.size(); ++w) {
        for (std::uint64_t bars = lower.bars[w]; bars != 0; bars &= bars - 1) {
            const std::size_t at = 64 * w + static_cast<std::size_t>(__builtin_ctzll(bars));
            piece(at);
            start = at + 1;
        }
    }
    piece(n);
    if (count == 0) return {};
    // The pieces, one space between each two: put together on the stack
    // and copied once, a plain word (read from the lower-case name, which
    // has 16 bytes after any piece) sixteen bytes at a time.
    const std::size_t size = length + count - 1;
    std::string title;
    std::array<char, 256 + 16> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init): only [0, size) is read
    if (size <= 256) {
        char* out = buffer.data();
        for (std::size_t p = 0; p < count; ++p) {
            const Text t = texts[p];
#if defined(__SSE2__)
            if (t.plain && t.size <= 16) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data)));
            } else {
                std::memcpy(out, t.data, t.size);
            }
#else
            std::memcpy(out, t.data, t.size);
#endif
            out[t.size] = ' ';
            out += t.size + 1;
        }
        title.assign(buffer.data(), size);
    } else {
        title.assign(size, ' ');
        char* out = title.data();
        for (std::size_t p = 0; p < count; ++p) {
            const Text t = texts[p];
            std::memcpy(out, t.data, t.size);
            out += t.size + 1;
        }
    }
    if (capital) title[0] = static_cast<char>(title[0] - 'a' + 'A');
    // Every character takes at least one byte: a title of no more bytes
    // than that is not counted.
    if (title.size() <= 60) return title;
    if (Files::characterCount(title) > 60) title = Files::trimSpaces(Files::prefixCharacters(title, 60));
    return title;
}

}  // namespace morvane::detect::Labels
