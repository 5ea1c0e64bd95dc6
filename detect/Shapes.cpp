/*
 * Tests a text against fixed shapes and returns a parsed value, a count or a yes/no; the only
 * lasting state is word lists built on first use. login and recoveryCodes start alike:
 * nonBlankLines counts the lines without copying them, and only a fitting count lets trimmedLines
 * make them. login then reduces each label with labelWord and looks it up in three word sets.
 * recoveryCodes sends each line through stripListMarker, columns and code, and bestSignature picks
 * the pattern by which the whole list is judged. The recognisers do not depend on one another and
 * can run in any order.
 */
#include "detect/Shapes.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <cstddef>

#include "model/AppleAccountRecoveryKey.h"

namespace morvane::detect::PouchShapes {

namespace {

constexpr char16_t kLF = 0x0A;
constexpr char16_t kTab = 0x09;
constexpr char16_t kSpace = 0x20;

bool isCapital(char16_t u) noexcept { return u >= u'A' && u <= u'Z'; }
bool isSmall(char16_t u) noexcept { return u >= u'a' && u <= u'z'; }
bool isDigit(char16_t u) noexcept { return Units::isASCIIDigit(u); }
bool isAlnum(char16_t u) noexcept { return isCapital(u) || isSmall(u) || isDigit(u); }

// Full (not only ASCII) case mapping of the root locale, into a buffer that
// is wiped when released. Falls back to ASCII mapping should ICU refuse.
Units caseMapped(const Units& text, bool upper) {
    if (text.empty()) return {};
    // ICU may be configured with a UChar that is not char16_t but has the same width, hence the
    // casts here and for the destination.
    const auto* src = reinterpret_cast<const UChar*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    // Mapping can lengthen a text: ten "ß" upper-case to twenty units, but this buffer holds 18.
    // ICU then reports the overflow and returns 20, and the second round runs with 21, the extra
    // unit leaving room for a terminator.
    Units::Storage out(text.size() + 8);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        auto* dest = reinterpret_cast<UChar*>(out.data());
        const auto capacity = static_cast<int32_t>(out.size());
        const int32_t n = upper ? u_strToUpper(dest, capacity, src, length, "", &status)
                                : u_strToLower(dest, capacity, src, length, "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(n) + 1, 0);
            continue;
        }
        // An overflow in the second round counts as a failure too, so the loop cannot go on
        // growing the buffer; the ASCII mapping below answers instead.
        if (U_FAILURE(status)) break;
        // The buffer is larger than the result, so the unused tail has to go before it becomes the
        // text.
        out.resize(static_cast<std::size_t>(n));
        return Units(std::move(out));
    }
    return upper ? text.uppercasedASCII() : text.lowercasedASCII();
}

// The lines of a text cut at LF, trimmed, without empty ones.
// How many lines of the text are not blank, counting no further than
// `atMost` + 1: enough to tell whether trimmedLines is worth making.
std::size_t nonBlankLines(const Units& text, std::size_t atMost) {
    std::size_t count = 0;
    const std::size_t n = text.size();
    // Line by line: white space is read only up to the first unit that is
    // not, and the rest of the line is skipped to its line feed.
    for (std::size_t start = 0; start <= n && count <= atMost;) {
        std::size_t i = start;
        while (i < n && text[i] != kLF && Units::isWhiteSpace(text[i])) ++i;
        // The scan reaches the end or a line feed only when everything before it on this line was
        // white space.
        const bool blank = i == n || text[i] == kLF;
        const std::ptrdiff_t feed = text.index(std::u16string_view(&kLF, 1), static_cast<std::ptrdiff_t>(i));
        const std::size_t end = feed < 0 ? n : static_cast<std::size_t>(feed);
        if (!blank) ++count;
        // Without a further line feed, end is n and start becomes n + 1, which ends the loop. A
        // text ending in a line feed yields one more, blank line, which adds nothing to the count.
        start = end + 1;
    }
    return count;
}

std::vector<Units> trimmedLines(const Units& text) {
    std::vector<Units> lines;
    std::size_t start = 0;
    // Running one past the last unit treats the end of the text as a line feed, so the last line
    // is not lost. The size test comes first and keeps text[i] within range.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == kLF) {
            Units line = Units(text.data() + start, text.data() + i).trimmed();
            if (!line.empty()) lines.push_back(std::move(line));
            start = i + 1;
        }
    }
    return lines;
}

// Loses one pair of surrounding double quotes.
Units stripDoubleQuotes(Units value) {
    if (value.size() >= 2 && value[0] == u'"' && value[value.size() - 1] == u'"') {
        return value.slice(1, -1);
    }
    return value;
}

std::set<std::string, std::less<>> wordSet(std::initializer_list<const char*> words) {
    std::set<std::string, std::less<>> set;
    for (const char* w : words) set.insert(w);
    return set;
}

}  // namespace

void PrintTo(const Code& c, std::ostream* os) {
    *os << "Code{alnum " << c.alnum << ", signature '" << c.signature << "', digit " << (c.hasDigit ? "yes" : "no")
        << "}";
}

// ---- Word sets ----

const std::set<std::string, std::less<>>& userWords() {
    // Entries must be written as labelWord leaves them, lower-case without spaces, "-" or "_";
    // "user name" in this list would never match. The same holds for the two sets below.
    static const auto set = wordSet({"user", "username", "login", "loginid", "email", "emailaddress", "mail",
                                     "account", "accountname", "id", "userid", "아이디", "계정", "이메일", "사용자",
                                     "사용자이름", "로그인"});
    return set;
}

const std::set<std::string, std::less<>>& passwordWords() {
    static const auto set = wordSet(
        {"password", "pass", "passwd", "pwd", "passcode", "pin", "pincode", "비밀번호", "암호", "패스워드"});
    return set;
}

const std::set<std::string, std::less<>>& siteWords() {
    static const auto set = wordSet({"site", "url", "website", "web", "host", "server", "where", "link", "address",
                                     "사이트", "주소", "웹사이트", "서버"});
    return set;
}

const std::vector<Units>& placeWords() {
    // Only the searched text is lower-cased, not these words, so an entry with a capital would
    // never be found. Unlike labels, the texts keep their dashes, which is why both "wifi" and
    // "wi-fi" are listed.
    static const std::vector<Units> words = [] {
        std::vector<Units> w;
        for (const char* s : {"wifi", "wi-fi", "ssid", "router", "door", "garage", "gate", "alarm", "와이파이",
                              "공유기", "현관", "도어락", "대문"}) {
            w.push_back(Units::fromString(s));
        }
        return w;
    }();
    return words;
}

std::string labelWord(const Units& label) {
    const Units lower = caseMapped(label, false);
    Units::Storage kept;
    kept.reserve(lower.size());
    // "E-Mail Address" becomes "emailaddress", so one entry in a word set covers many spellings of
    // a label.
    for (char16_t u : lower) {
        if (u == kSpace || u == u'-' || u == u'_' || u == kTab) continue;
        kept.push_back(u);
    }
    return Units(std::move(kept)).toPlainString();
}

// ---- Helpers ----

Units unquote(const Units& value) {
    // The minimum of 2 keeps a lone quote from serving as both opening and closing one. A value of
    // just two quotes becomes empty, which login then refuses.
    if (value.size() >= 2) {
        const char16_t first = value[0];
        if ((first == u'"' || first == u'\'' || first == u'`') && value[value.size() - 1] == first) {
            return value.slice(1, -1);
        }
    }
    return value;
}

Units stripListMarker(const Units& line) {
    if (!line.empty() && isDigit(line[0])) {
        // At most two digits are taken as a list number. For "123. x" the count stops at 2, the
        // next unit is "3" rather than "." or ")", and the line stays whole; so does a code that
        // begins with digits, such as "12345678".
        std::size_t digits = 0;
        while (digits < line.size() && digits < 2 && isDigit(line[digits])) ++digits;
        if (digits + 1 < line.size() && (line[digits] == u'.' || line[digits] == u')') &&
            line[digits + 1] == kSpace) {
            return line.slice(static_cast<std::ptrdiff_t>(digits + 2)).trimmed();
        }
        return line;
    }
    if (line.size() >= 3 && (line[0] == u'*' || line[0] == u'\u2022' || line[0] == u'-') && line[1] == kSpace) {
        return line.slice(2).trimmed();
    }
    return line;
}

std::vector<Units> columns(const Units& line) {
    std::vector<Units> cells;
    Units::Storage cell;
    const std::size_t n = line.size();
    auto flush = [&] {
        if (!cell.empty()) cells.emplace_back(std::move(cell));
        // A moved-from buffer has no promised content, so the next cell starts from a fresh one.
        cell = Units::Storage();
    };
    std::size_t i = 0;
    while (i < n) {
        const char16_t u = line[i];
        // A single space stays inside the cell, because codes may be written in groups: "abcd 1234
        // efgh 5678" gives the two cells "abcd 1234" and "efgh 5678".
        const bool separator = u == kTab || (u == kSpace && i + 1 < n && line[i + 1] == kSpace);
        if (separator) {
            flush();
            ++i;
            while (i < n && (line[i] == kSpace || line[i] == kTab)) ++i;
            continue;
        }
        cell.push_back(u);
        ++i;
    }
    flush();
    return cells;
}

std::optional<Code> code(const Units& cell) {
    // "ABCD-1234" gives 8 alphanumerics, a digit and the signature "2|-"; "abcd1234" gives "1|".
    // The signature leaves out group lengths, so recoveryCodes compares total lengths on its own.
    Code result;
    int groups = 0;
    std::string separators;
    bool inGroup = false;
    for (std::size_t i = 0; i < cell.size(); ++i) {
        const char16_t u = cell[i];
        if (isAlnum(u)) {
            if (!inGroup) ++groups;
            inGroup = true;
            ++result.alnum;
            if (isDigit(u)) result.hasDigit = true;
            continue;
        }
        if (u != u'-' && u != kSpace) return std::nullopt;
        // A separator needs a group before it and an alphanumeric right after it.
        if (!inGroup || i + 1 >= cell.size() || !isAlnum(cell[i + 1])) return std::nullopt;
        separators.push_back(static_cast<char>(u));
        inGroup = false;
    }
    if (result.alnum < 6 || result.alnum > 20) return std::nullopt;
    // An unbroken run of 17 to 20 units is refused, while the same length split into groups is
    // accepted.
    if (result.alnum >= 17 && separators.empty()) return std::nullopt;
    result.signature = std::to_string(groups) + "|" + separators;
    return result;
}

std::optional<std::string> bestSignature(const std::map<std::string, int>& counts) {
    std::optional<std::string> best;
    int bestCount = 0;
    // The map runs in string order, so the first of equal counts stays.
    for (const auto& [signature, count] : counts) {
        if (!best || count > bestCount) {
            best = signature;
            bestCount = count;
        }
    }
    return best;
}

// ---- Recognisers ----

std::optional<WifiNetwork> wifi(const Units& text) {
    const std::size_t n = text.size();
    // The prefix first: a long text without it is not read through for a
    // line feed.
    if (n <= 5 || text.slice(0, 5).lowercasedASCII() != Units(u"wifi:")) return std::nullopt;
    if (text.contains(kLF)) return std::nullopt;

    std::map<Units, Units> fields;
    std::size_t pos = 5;
    // "WIFI:S:Home;P:a\;b;;" is read from position 5: key S gets "Home", key P gets "a;b", and the
    // next unit is the ";" that ends the loop.
    while (pos < n) {
        if (text[pos] == u';') break;  // ";;" closes the list
        std::size_t colon = pos;
        while (colon < n && text[colon] != u':') {
            // A field that reaches ";" before any ":" has no key, and the whole text is refused
            // rather than the field skipped.
            if (text[colon] == u';') return std::nullopt;
            ++colon;
        }
        if (colon >= n) return std::nullopt;
        const std::size_t keyLength = colon - pos;
        if (keyLength < 1 || keyLength > 3) return std::nullopt;
        Units key = caseMapped(Units(text.data() + pos, text.data() + colon), true);

        Units::Storage value;
        std::size_t i = colon + 1;
        bool closed = false;
        while (i < n) {
            const char16_t u = text[i];
            // The unit after a backslash is taken literally, whatever it is, so an escaped ";"
            // does not end the value.
            if (u == u'\\') {
                if (i + 1 < n) {
                    value.push_back(text[i + 1]);
                    i += 2;
                } else {
                    value.push_back(u);  // a backslash at the very end is kept
                    ++i;
                }
                continue;
            }
            if (u == u';') {
                closed = true;
                break;
            }
            value.push_back(u);
            ++i;
        }
        // A repeated key overwrites the earlier value. Keys are upper-cased above, so "p" and "P"
        // are the same field.
        fields[std::move(key)] = Units(std::move(value));
        // The value ran to the end of the text; a missing final ";" is tolerated.
        if (!closed) break;
        pos = i + 1;
    }

    const auto password = fields.find(Units(u"P"));
    if (password == fields.end() || password->second.empty()) return std::nullopt;
    const auto type = fields.find(Units(u"T"));
    // Only an explicit "nopass" marks an open network; a missing T field is accepted as long as
    // there is a password.
    if (type != fields.end() && caseMapped(type->second, false) == Units(u"nopass")) return std::nullopt;
    const auto ssid = fields.find(Units(u"S"));
    WifiNetwork network;
    network.name = ssid == fields.end() ? Units() : stripDoubleQuotes(ssid->second);
    network.password = stripDoubleQuotes(password->second);
    // A password that is only a pair of quotes is no password at all.
    if (network.password.empty()) return std::nullopt;
    return network;
}

std::optional<Login> login(const Units& text) {
    // Counting stops at 4, so a long text is turned down without copying its lines.
    if (const std::size_t n = nonBlankLines(text, 3); n < 2 || n > 3) return std::nullopt;
    const std::vector<Units> lines = trimmedLines(text);
    if (lines.size() < 2 || lines.size() > 3) return std::nullopt;

    std::optional<Units> user, password, site;
    for (const Units& line : lines) {
        std::size_t at = 0;
        while (at < line.size() && line[at] != u':' && line[at] != u'\uFF1A' && line[at] != u'=') ++at;
        if (at >= line.size()) return std::nullopt;
        if (at < 1 || at > 24) return std::nullopt;
        const std::string label = labelWord(Units(line.data(), line.data() + at).trimmed());
        // Trimming comes before unquoting, so blanks inside the quotes survive as part of the
        // value.
        Units value = unquote(line.slice(static_cast<std::ptrdiff_t>(at + 1)).trimmed());
        if (value.empty() || value.size() > 200) return std::nullopt;

        // Each role is filled once. A second user line finds user taken, matches no other set and
        // ends in the refusal below, as does an unknown label.
        if (!user && userWords().contains(label)) {
            user = std::move(value);
        } else if (!password && passwordWords().contains(label)) {
            password = std::move(value);
        } else if (!site && siteWords().contains(label)) {
            site = std::move(value);
        } else {
            return std::nullopt;
        }
    }
    if (!user || !password) return std::nullopt;
    // A long value with spaces is prose, not a password.
    if (password->size() >= 65 && password->contains(kSpace)) return std::nullopt;
    return Login{std::move(*user), std::move(*password), std::move(site)};
}

std::optional<int> recoveryCodes(const Units& text) {
    if (const std::size_t n = nonBlankLines(text, 40); n < 2 || n > 40) return std::nullopt;
    const std::vector<Units> lines = trimmedLines(text);
    if (lines.size() < 2 || lines.size() > 40) return std::nullopt;

    std::vector<std::vector<Code>> lineCodes;
    lineCodes.reserve(lines.size());
    std::map<std::string, int> counts;
    for (const Units& line : lines) {
        std::vector<Code> codes;
        // Headings can pass as codes too: "Your backup codes" has 15 letters in three groups. They
        // are counted under their own signature and usually lose to that of the real codes.
        for (const Units& cell : columns(stripListMarker(line))) {
            if (auto c = code(cell)) {
                ++counts[c->signature];
                codes.push_back(std::move(*c));
            }
        }
        lineCodes.push_back(std::move(codes));
    }
    // No cell at all read as a code.
    const std::optional<std::string> best = bestSignature(counts);
    if (!best) return std::nullopt;

    int codes = 0, withDigit = 0, stray = 0;
    int shortest = 0, longest = 0;
    for (const auto& lc : lineCodes) {
        const bool hasBest =
            std::any_of(lc.begin(), lc.end(), [&](const Code& c) { return c.signature == *best; });
        // A line without the winning signature, such as a heading, is tolerated as stray. A line
        // that mixes the winning signature with another refuses the whole text.
        if (!hasBest) {
            ++stray;
            continue;
        }
        for (const Code& c : lc) {
            if (c.signature != *best) return std::nullopt;
            // The first code sets both bounds, which is why codes is raised only afterwards.
            if (codes == 0 || c.alnum < shortest) shortest = c.alnum;
            if (codes == 0 || c.alnum > longest) longest = c.alnum;
            ++codes;
            if (c.hasDigit) ++withDigit;
        }
    }
    if (codes < 4 || codes > 24) return std::nullopt;
    // Each stray line needs two codes to outweigh it: 4 codes allow 2 strays, and 3 strays need at
    // least 6 codes.
    if (stray > 3 || codes < 2 * stray) return std::nullopt;
    if (longest - shortest > 2) return std::nullopt;
    // At least half the codes must hold a digit, which turns down plain lists of words.
    if (2 * withDigit < codes) return std::nullopt;
    return codes;
}

std::optional<Units> appleRecoveryKey(const Units& text) {
    auto matches = [](const Units& u) {
        return AppleAccountRecoveryKey::matches(std::span<const char16_t>(u.data(), u.size()));
    };
    // The whole text is tried first, so the line feed and length limits below apply only to the
    // search among words.
    if (matches(text)) return text;
    if (text.contains(kLF) || text.size() > 200) return std::nullopt;
    for (const Units& word : text.words()) {
        // Punctuation that closes a phrase would spoil the match, so trailing ",", "." and ";" are
        // dropped, however many there are. Other marks, and marks in front, stay.
        std::size_t end = word.size();
        while (end > 0 && (word[end - 1] == u',' || word[end - 1] == u'.' || word[end - 1] == u';')) --end;
        Units stripped(word.data(), word.data() + end);
        if (matches(stripped)) return stripped;
    }
    return std::nullopt;
}

bool isAppSpecificPassword(const Units& text) {
    if (text.size() != 19) return false;
    // Groups of four small letters at 0, 5, 10 and 15, joined by "-".
    for (std::size_t i = 0; i < 19; ++i) {
        // Dashes fall at 4, 9 and 14, which with sixteen letters makes the 19 units required
        // above.
        const bool dash = i % 5 == 4;
        if (dash ? text[i] != u'-' : !isSmall(text[i])) return false;
    }
    return true;
}

bool isOTPAuthURI(const Units& text) {
    // The prefix alone is 10 units long, so something has to follow it.
    if (text.size() <= 10) return false;
    if (text.slice(0, 10).lowercasedASCII() != Units(u"otpauth://")) return false;
    return std::none_of(text.begin(), text.end(), [](char16_t u) { return Units::isWhiteSpace(u); });
}

bool isGroupedKey(const Units& text) {
    // The bounds follow from the groups: 4 × 4 units with 3 dashes make 19, and 6 × 6 with 5
    // dashes make 41. Longer texts are refused before being split.
    if (text.size() < 19 || text.size() > 41) return false;
    const std::vector<Units> groups = text.split(Units(u"-"));
    if (groups.size() < 4 || groups.size() > 6) return false;
    bool digit = false, capital = false;
    for (const Units& g : groups) {
        // An empty group, as a doubled or trailing dash would leave, fails on its size.
        if (g.size() < 4 || g.size() > 6) return false;
        for (char16_t u : g) {
            if (isDigit(u)) digit = true;
            else if (isCapital(u)) capital = true;
            else return false;
        }
    }
    return digit && capital;
}

bool mentionsPlace(const std::vector<Units>& texts) {
    for (const Units& text : texts) {
        const Units lower = caseMapped(text, false);
        for (const Units& word : placeWords()) {
            // A word inside a longer one counts as well: "Doorbell" matches "door".
            if (lower.contains(word)) return true;
        }
    }
    return false;
}

bool mentionsPlace(const std::vector<std::string>& texts) {
    std::vector<Units> units;
    units.reserve(texts.size());
    for (const std::string& t : texts) units.push_back(Units::fromString(t));
    return mentionsPlace(units);
}

}  // namespace morvane::detect::PouchShapes
