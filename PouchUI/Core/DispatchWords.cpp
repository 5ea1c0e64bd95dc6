/*
 * Turns a word and an item's name into text in Korean or English. rowOf holds both wordings, t
 * picks one by lang_, and fill puts the name where the placeholder stands. reason is the route for
 * names of unknown length or content: it runs sanitize first, then shortens the name, not the
 * sentence, to fit the limit. t given a name inserts it as it is.
 */
#include "PouchUI/Core/DispatchWords.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "PouchUI/Core/UserCharacters.h"

namespace morvane {

namespace {

constexpr std::string_view kNamePlaceholder = "{name}";

struct Row {
    std::string_view en;
    std::string_view ko;
};

Row rowOf(DispatchWord word) {
    switch (word) {
        case DispatchWord::reasonCopy:
            return {"copy {name}", "{name} 항목 복사"};
        case DispatchWord::reasonCopyEnv:
            return {"copy {name} as an .env line", "{name} 항목을 .env 줄로 복사"};
        case DispatchWord::reasonCopyAccount:
            return {"copy the account of {name}", "{name} 항목의 계정 복사"};
        case DispatchWord::reasonNextCode:
            return {"copy the next code from {name}", "{name} 항목의 다음 코드 복사"};
        case DispatchWord::reasonUnlockCopy:
            return {"open your pouch and copy {name}", "파우치를 열고 {name} 항목 복사"};
        case DispatchWord::reasonUnlock:
            return {"open your pouch", "파우치 열기"};
        case DispatchWord::errGeneric:
            return {"Morvane couldn't do that. Nothing changed.",
                    "모르베인이 그 작업을 하지 못했습니다. 바뀐 것은 없습니다."};
    }
    return {"", ""};
}

// Replaces every occurrence of the placeholder, left to right, without
// looking into inserted text.
std::string fill(std::string_view text, std::string_view value) {
    std::string out;
    out.reserve(text.size() + value.size());
    std::size_t from = 0;
    for (std::size_t at = text.find(kNamePlaceholder); at != std::string_view::npos;
         at = text.find(kNamePlaceholder, from)) {
        out.append(text.substr(from, at - from));
        out.append(value);
        from = at + kNamePlaceholder.size();
    }
    out.append(text.substr(from));
    return out;
}

// The marks, embeddings, overrides and isolates that steer text direction; one left in a name
// could reorder the sentence around it.
bool isBidiFormatting(UChar32 c) {
    switch (c) {
        case 0x061C:
        case 0x200E:
        case 0x200F:
        case 0x202A:
        case 0x202B:
        case 0x202C:
        case 0x202D:
        case 0x202E:
        case 0x2066:
        case 0x2067:
        case 0x2068:
        case 0x2069:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Both wordings keep the raw placeholder, as no name is filled in here.
LocalizedText DispatchWords::both(DispatchWord word) {
    const Row row = rowOf(word);
    return LocalizedText(std::string(row.en), std::string(row.ko));
}

std::string DispatchWords::t(DispatchWord word) const {
    const Row row = rowOf(word);
    return std::string(lang_ == Language::ko ? row.ko : row.en);
}

std::string DispatchWords::t(DispatchWord word, std::string_view name) const {
    const Row row = rowOf(word);
    return fill(lang_ == Language::ko ? row.ko : row.en, name);
}

std::string DispatchWords::sanitize(std::string_view text) {
    // Decode, keeping each kept scalar's bytes; a malformed sequence stands
    // as U+FFFD.
    struct Scalar {
        UChar32 c;
        std::string_view bytes;
    };
    std::vector<Scalar> kept;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            kept.push_back({0xFFFD, "\xEF\xBF\xBD"});
            continue;
        }
        // Tabs and line breaks are control characters too, so they vanish without leaving a space:
        // a newline between a and b gives ab.
        if (u_charType(c) == U_CONTROL_CHAR || isBidiFormatting(c)) continue;
        kept.push_back({c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start))});
    }
    // Trimming runs after the filter, so blanks that stood beside a dropped character at either
    // end go too. With only blanks, first is the end and last the beginning, so the loop below
    // adds nothing.
    auto first = std::find_if(kept.begin(), kept.end(), [](const Scalar& x) { return !u_isUWhiteSpace(x.c); });
    auto last = std::find_if(kept.rbegin(), kept.rend(), [](const Scalar& x) { return !u_isUWhiteSpace(x.c); }).base();
    std::string out;
    for (auto it = first; it < last; ++it) out.append(it->bytes);
    return out;
}

std::string DispatchWords::reason(DispatchWord word, std::string_view name, std::size_t limit) const {
    const std::string cleaned = sanitize(name);
    std::string whole = t(word, cleaned);
    const std::size_t length = userCharacterCount(whole);
    if (length <= limit) return whole;
    const std::size_t excess = length - limit;
    const std::size_t nameLength = userCharacterCount(cleaned);
    // Gives up one character more than the excess to make room for the ellipsis. With "copy
    // {name}", a 70-character name and a limit of 60, the whole is 75, the excess 15 and keep 54,
    // so the result is 5 + 54 + 1 = 60. Comparing before subtracting keeps the unsigned numbers
    // from wrapping; the floor of 4 means a small limit can be exceeded.
    const std::size_t keep = nameLength > excess + 1 + 4 ? nameLength - (excess + 1) : 4;
    return t(word, userCharacterPrefix(cleaned, keep) + "\u2026");
}

}  // namespace morvane
