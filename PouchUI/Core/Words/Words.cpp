/*
 * Turns keys of the words table into text in the language the object holds, filling named
 * placeholders in a single pass over the row. That pass splits a row into runs of its own words
 * and inserted values: joined, they make a plain string; kept as pieces, they make a CutText whose
 * chosen values can be shortened later. Counts, sizes and stages first pick a key or phrase by
 * value. Inserted values go in as given, except that the name in a reason is sanitized first.
 */
#include "PouchUI/Core/Words/Words.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

#include "PouchUI/Core/Words/StripScalars.h"
#include "PouchUI/Core/Words/UserCharacters.h"
#include "PouchUI/Core/Words/WordsTable.h"

namespace morvane {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the placeholder "{letters}" that starts at `at`, or 0.
std::size_t placeholderAt(std::string_view text, std::size_t at) {
    // `at` must lie inside the text, since the byte there is read without a check.
    if (text[at] != '{') return 0;
    std::size_t end = at + 1;
    while (end < text.size() && isAsciiLetter(text[end])) ++end;
    // Refuses "{}", an unclosed brace and a name with anything but ASCII letters: in "{n1}" the
    // scan stops at the digit, which is not a closing brace.
    if (end == at + 1 || end >= text.size() || text[end] != '}') return 0;
    // For "{name}" at 0, end is 5 and the length is 6, both braces included.
    return end + 1 - at;
}

// Calls literal(text) for each run of the text's own words and value(arg)
// for each placeholder filled, in order; see Words::t.
template <class Literal, class Value>
void fillEach(std::string_view text, std::span<const WordArg> args, Literal literal, Value value) {
    // `from` marks where the words not yet handed out begin. It moves only when a placeholder is
    // filled, so a placeholder without a matching argument stays in the text as written. Only the
    // row is searched for braces, so "{n}" inside an inserted value is not filled in turn.
    std::size_t from = 0;
    for (std::size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) {
        const std::size_t length = placeholderAt(text, at);
        if (length == 0) continue;
        const std::string_view name = text.substr(at + 1, length - 2);
        for (const WordArg& arg : args) {
            if (arg.name != name) continue;
            // Two placeholders side by side leave no words between them, so no empty run is
            // reported. The first argument with the name wins.
            if (at > from) literal(text.substr(from, at - from));
            value(arg);
            from = at + length;
            break;
        }
        // Lands on the closing brace; the loop's next search starts one past it.
        at += length - 1;
    }
    if (from < text.size()) literal(text.substr(from));
}

std::string fill(std::string_view text, std::span<const WordArg> args) {
    std::string out;
    out.reserve(text.size());
    fillEach(
        text, args, [&](std::string_view words) { out.append(words); },
        [&](const WordArg& arg) { out.append(arg.value); });
    return out;
}

// Halves away from zero, for the non-negative quotients sizes use.
std::int64_t roundedQuotient(std::int64_t value, std::int64_t divisor) { return (value + divisor / 2) / divisor; }

// Scans forward once: `first` is set at the first scalar that is not white space and `end` moves
// past every such scalar, so inner spaces survive. "  a b " gives first 2 and end 5, which is "a
// b".
std::string trimmedWhiteSpace(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t first = length;
    int32_t end = 0;
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        // Malformed bytes have a negative c and count as text, so they are kept.
        if (c >= 0 && u_isUWhiteSpace(c)) continue;
        if (first == length) first = start;
        end = i;
    }
    // Empty or all-white text leaves first at the length and end at 0.
    if (first >= end) return {};
    return std::string(text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first)));
}

}  // namespace

// Gives the row in both languages with its placeholders unfilled, whatever language a Words object
// holds.
LocalizedText Words::both(WordKey key) {
    const WordRow& row = wordRow(key);
    return LocalizedText(std::string(row.en), std::string(row.ko));
}

std::string_view Words::text(WordKey key) const {
    const WordRow& row = wordRow(key);
    return lang_ == Language::ko ? row.ko : row.en;
}

std::string Words::t(WordKey key, std::initializer_list<WordArg> args) const {
    return fill(text(key), std::span<const WordArg>(args.begin(), args.size()));
}

std::string Words::t(WordKey key, std::span<const WordArg> args) const { return fill(text(key), args); }

CutText Words::cut(WordKey key, std::initializer_list<WordArg> args,
                   std::initializer_list<std::string_view> giving) const {
    // Words and values that do not give way are merged into one fixed piece, while each giving
    // value gets its own, even next to another. With "name" giving, a row such as "Copy {name}
    // now" becomes "Copy ", the value and " now".
    std::vector<CutText::Piece> pieces;
    fillEach(
        text(key), std::span<const WordArg>(args.begin(), args.size()),
        [&](std::string_view words) {
            if (!pieces.empty() && !pieces.back().gives)
                pieces.back().text.append(words);
            else
                pieces.push_back({std::string(words), false});
        },
        [&](const WordArg& arg) {
            const bool gives = std::find(giving.begin(), giving.end(), arg.name) != giving.end();
            if (!gives && !pieces.empty() && !pieces.back().gives)
                pieces.back().text.append(arg.value);
            else
                pieces.push_back({std::string(arg.value), gives});
        });
    return CutText(std::move(pieces));
}

// Shortens only the name, never the table's words, so the result can still exceed `limit` when
// those words alone are long.
std::string Words::reason(WordKey key, std::string_view name, std::size_t limit) const {
    const std::string cleaned = sanitize(name);
    std::string whole = t(key, {{"name", cleaned}});
    const std::size_t length = userCharacterCount(whole);
    if (length <= limit) return whole;
    const std::size_t excess = length - limit;
    const std::size_t nameLength = userCharacterCount(cleaned);
    // The name gives up the excess plus one character for the ellipsis. With limit 40, a whole of
    // 50 and a name of 20, the excess is 10 and keep is 9, so name and ellipsis take 10 and the
    // sentence 40. The comparison comes before the subtraction because these counts are unsigned
    // and would wrap; at least four characters are asked for.
    const std::size_t keep = nameLength > excess + 1 + 4 ? nameLength - (excess + 1) : 4;
    const std::string cut = userCharacterPrefix(cleaned, keep) + "\u2026";
    return t(key, {{"name", cut}});
}

namespace {

// "{n} one" for 1 and "{n} many" otherwise in English; the Korean form
// holds "{n}" for every count.
std::string countPhrase(Language lang, std::int64_t n, std::string_view one, std::string_view many,
                        std::string_view korean) {
    const std::string number = std::to_string(n);
    if (lang == Language::ko) {
        const WordArg arg{"n", number};
        return fill(korean, std::span<const WordArg>(&arg, 1));
    }
    // Only exactly 1 takes the singular, so 0 reads "0 things".
    return number + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::string Words::things(std::int64_t n) const { return countPhrase(lang_, n, "thing", "things", "항목 {n}개"); }
std::string Words::characters(std::int64_t n) const {
    return countPhrase(lang_, n, "character", "characters", "{n}자");
}
std::string Words::names(std::int64_t n) const { return countPhrase(lang_, n, "name", "names", "이름 {n}개"); }
std::string Words::files(std::int64_t n) const { return countPhrase(lang_, n, "file", "files", "파일 {n}개"); }
std::string Words::lines(std::int64_t n) const { return countPhrase(lang_, n, "line", "lines", "{n}줄"); }
std::string Words::codes(std::int64_t n) const { return countPhrase(lang_, n, "code", "codes", "코드 {n}개"); }

std::string Words::size(std::int64_t bytes) const {
    if (bytes <= 999) return t(WordKey::unitBytes, {{"n", std::to_string(bytes)}});
    // Rounds to the nearest thousand: 1'499 bytes give 1 and 1'500 give 2.
    if (bytes <= 999'999) return t(WordKey::unitKB, {{"n", std::to_string(roundedQuotient(bytes, 1000))}});
    const double megabytes = static_cast<double>(bytes) / 1'000'000.0;
    // One decimal below ten, whole numbers from there on: 2'340'000 bytes give "2.3" and
    // 12'600'000 give "13".
    if (megabytes < 10.0) {
        // A point in both languages, whatever the process's numeric locale.
        char number[32];
        // The value is between 1 and 10 here, so the buffer has ample room and only the end
        // pointer is needed. to_chars writes no terminator, hence the string built from two
        // pointers.
        const auto end = std::to_chars(number, number + sizeof number, megabytes, std::chars_format::fixed, 1).ptr;
        return t(WordKey::unitMB, {{"n", std::string(number, end)}});
    }
    return t(WordKey::unitMB, {{"n", std::to_string(std::llround(megabytes))}});
}

std::string Words::shortDate(Date date, std::string_view timeZone) const {
    const bool korean = lang_ == Language::ko;
    const icu::Locale locale = korean ? icu::Locale("ko", "KR") : icu::Locale("en", "GB");
    const icu::UnicodeString pattern = icu::UnicodeString::fromUTF8(korean ? "M월 d일" : "d MMM");
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(pattern, locale, status);
    // When ICU cannot build the formatter, the caller gets an empty string.
    if (U_FAILURE(status)) return {};
    // The formatter takes ownership of the new zone and deletes it. ICU answers an unknown zone
    // name with a zone that behaves as GMT, not with null.
    format.adoptTimeZone(icu::TimeZone::createTimeZone(
        icu::UnicodeString::fromUTF8(icu::StringPiece(timeZone.data(), static_cast<int32_t>(timeZone.size())))));
    icu::UnicodeString formatted;
    // UDate counts milliseconds since 1970, hence the factor. For 5 March the patterns give "5
    // Mar" and "3월 5일".
    format.format(static_cast<UDate>(secondsSince1970(date) * 1000.0), formatted);
    std::string out;
    formatted.toUTF8String(out);
    return out;
}

std::optional<std::string> Words::setup(PouchSetup stage) const {
    // Without a default case, a compiler with switch warnings on can point out a stage added
    // later. The return after the switch covers a value that matches no case.
    switch (stage) {
        case PouchSetup::noPouch: return t(WordKey::setupNoPouch);
        case PouchSetup::waitingForICloud: return t(WordKey::setupWaiting);
        case PouchSetup::needsPassword: return t(WordKey::setupNeedsPassword);
        case PouchSetup::needsRecoveryKey: return t(WordKey::setupNeedsRecoveryKey);
        case PouchSetup::joining: return t(WordKey::setupJoining);
        case PouchSetup::removed: return t(WordKey::setupRemoved);
        case PouchSetup::ready: return std::nullopt;
    }
    return std::nullopt;
}

std::string Words::kind(ItemKind kind) const {
    switch (kind) {
        case ItemKind::key: return t(WordKey::kindKey);
        case ItemKind::password: return t(WordKey::kindPassword);
        case ItemKind::codes: return t(WordKey::kindCodes);
        case ItemKind::note: return t(WordKey::kindNote);
        case ItemKind::file: return t(WordKey::kindFile);
    }
    // A value outside the cases reads as a key, so the caller always has a label to show.
    return t(WordKey::kindKey);
}

std::string Words::category(Category category) const { return categoryName(category).text(lang_); }

std::string Words::strength(PasswordStrength::Level level) const {
    using L = PasswordStrength::Level;
    switch (level) {
        case L::empty: return t(WordKey::pwMeterEmpty);
        case L::tooShort: return t(WordKey::pwMeterShort);
        case L::tooEasy: return t(WordKey::pwMeterEasy);
        case L::enough: return t(WordKey::pwMeterEnough);
        case L::strong: return t(WordKey::pwMeterStrong);
    }
    return t(WordKey::pwMeterEmpty);
}

std::string Words::daysLeft(std::int64_t n) const {
    // Zero and negative counts share the text for today; the plural text starts at 2.
    if (n < 1) return t(WordKey::factExpiresToday);
    if (n == 1) return t(WordKey::factDayLeft);
    return t(WordKey::factDaysLeft, {{"n", std::to_string(n)}});
}

std::string Words::matches(std::int64_t n) const {
    // Zero takes the plural text with "0" filled in.
    if (n == 1) return t(WordKey::panelMatch);
    return t(WordKey::panelMatches, {{"n", std::to_string(n)}});
}

std::string Words::sanitize(std::string_view text) {
    // Stripping comes first because a direction mark at the edge would shield the white space
    // behind it from trimming: U+200E followed by " name" becomes " name", then "name". Line
    // breaks and tabs are control characters, so they vanish without leaving a space, and "a\nb"
    // becomes "ab".
    return trimmedWhiteSpace(stripScalars(text, bidiFormattingScalars()));
}

}  // namespace morvane
