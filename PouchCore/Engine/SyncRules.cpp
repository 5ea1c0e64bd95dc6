/*
 * Holds the pure rules a sync's steps must agree on: it hashes an account identity, compares
 * stamps and versions, ranks the records of a fetched batch and decides when a wave of purges is
 * held. isNewerVersion rests on utf16Less, which converts through utf16Units, and recordBatchOrder
 * compares two ranks. Nothing here keeps state, so no order of calls is needed.
 */
#include "PouchCore/Engine/SyncRules.h"

#include <algorithm>
#include <vector>

#include "PouchCore/Crypto/KDigest.h"
#include "PouchCore/Engine/RecordNames.h"
#include "model/Base64.h"

namespace morvane {

namespace {

// The UTF-16 code units of UTF-8 text; a malformed byte stands for itself.
std::u16string utf16Units(std::string_view text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = c;
        std::size_t extra = 0;
        if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else if (c >= 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        }
        bool ok = extra > 0;
        if (ok) {
            for (std::size_t k = 1; k <= extra; ++k) {
                if (i + k >= text.size()) {
                    ok = false;
                    break;
                }
                const auto d = static_cast<unsigned char>(text[i + k]);
                if ((d & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                cp = (cp << 6) | (d & 0x3F);
            }
        }
        if (!ok) {
            // Only this one byte is consumed, so decoding resumes at the very next byte.
            out.push_back(static_cast<char16_t>(c));
            ++i;
            continue;
        }
        // Surrogate pairs are where this order departs from byte order: U+1F600 becomes D83D DE00
        // and sorts before U+FF5E, though its UTF-8 bytes sort after.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return out;
}

}  // namespace

std::string accountHash(std::string_view identity) {
    std::string text = "morvane/pouch/account/v1|";
    text.append(identity);
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return base64Encode(sha256(bytes));
}

bool hasUnsafeNameChar(std::string_view text) noexcept {
    for (char c : text) {
        const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
        if (!ok) return true;
    }
    return false;
}

bool utf16Less(std::string_view a, std::string_view b) noexcept {
    bool ascii = true;
    for (char c : a) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    for (char c : b) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // ASCII sorts alike in bytes and in UTF-16 units, so no converted strings are needed.
    if (ascii) return a < b;
    try {
        return utf16Units(a) < utf16Units(b);
    } catch (...) {
        // The conversion allocates and may throw; letting that escape a noexcept function would
        // end the process.
        return a < b;
    }
}

bool isNewerVersion(std::int64_t rev, std::string_view hlc, const RecordMark& mark) noexcept {
    if (rev != mark.rev) return rev > mark.rev;
    return utf16Less(mark.hlc, hlc);
}

int recordBatchRank(std::string_view name) noexcept {
    if (name == kKeyringRecordName) return 0;
    if (name.starts_with("d-")) return 1;
    if (name.starts_with("i-") && isRecordId(name.substr(2))) return 3;
    return 2;
}

// Names of equal rank are equivalent here, so only a stable sort keeps their incoming order.
bool recordBatchOrder(std::string_view a, std::string_view b) noexcept {
    return recordBatchRank(a) < recordBatchRank(b);
}

bool massPurgeHolds(std::int64_t purges, std::int64_t live) noexcept {
    // Three purges are held with 14 live items but not with 15; two are not held at any count.
    return purges >= 3 && live < 5 * purges;
}

bool containsName(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace morvane
