/*
 * Walks UTF-8 text one scalar at a time and copies the source bytes of the scalars it keeps, so
 * kept text is never re-encoded.
 */
#include "PouchUI/Core/Words/StripScalars.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace morvane {

std::string stripScalars(std::string_view text, const std::unordered_set<char32_t>& dropping) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        // A negative c marks malformed bytes. U8_NEXT has already moved i past them, so the loop
        // still advances.
        if (c < 0) {
            if (!dropping.contains(0xFFFD)) out.append("\xEF\xBF\xBD");
            continue;
        }
        if (u_charType(c) == U_CONTROL_CHAR || dropping.contains(static_cast<char32_t>(c))) continue;
        out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

const std::unordered_set<char32_t>& bidiFormattingScalars() {
    // Built on the first call and shared by later ones; callers get a reference, not a copy.
    static const std::unordered_set<char32_t> set{0x061C, 0x200E, 0x200F, 0x202A, 0x202B, 0x202C,
                                                  0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069};
    return set;
}

}  // namespace morvane
