/*
 * Decodes, trims, splits, counts and groups secret text while keeping it in SecretBytes or in a
 * buffer that is zeroed afterwards. Most functions first run their input through sheetDecodeLossy,
 * because forEachCharacter expects well-formed UTF-8; groupedRuns and sheetJoined take their input
 * as given. Rewritten text is built in a Scratch sized for the worst case beforehand, and take()
 * copies it out before the scratch is zeroed.
 */
#include "PouchUI/Core/Sheets/SheetText.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstring>
#include <memory>
#include <span>

#include "model/Utf8.h"

namespace morvane {
namespace {

// A scratch buffer of fixed capacity (never reallocated, so no stray copy
// is left behind), wiped when it goes.
class Scratch {
public:
    // At least one byte, so that data() is a real pointer even for an empty value.
    explicit Scratch(std::size_t capacity) : bytes_(capacity == 0 ? 1 : capacity) {}
    ~Scratch() { secureZero(bytes_.data(), bytes_.size()); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // There is no bounds check: the capacity given to the constructor must cover all later
    // appends, so a caller that adds more text per byte has to raise its capacity too. The early
    // return keeps the possibly null pointer of an empty span away from memcpy.
    void append(const std::uint8_t* p, std::size_t n) {
        if (n == 0) return;
        std::memcpy(bytes_.data() + size_, p, n);
        size_ += n;
    }
    void append(const char* text) { append(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)); }
    SecretBytes take() const { return SecretBytes::copying(bytes_.data(), size_); }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t size_ = 0;
};

constexpr std::uint8_t kReplacement[] = {0xEF, 0xBF, 0xBD};

char32_t decodeAt(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t length) {
    UChar32 c = 0;
    int32_t i = static_cast<int32_t>(at);
    // Reading is limited to the given length, so a sequence cut short there comes back negative
    // and turns into U+FFFD instead of borrowing bytes from its neighbour.
    U8_NEXT(bytes.data(), i, static_cast<int32_t>(at + length), c);
    return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

bool isLineBreak(char32_t c) {
    return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isTrimmed(char32_t c) {
    // Space separators include U+00A0 and U+3000, which an ASCII check would miss. Tab is a
    // control character, not a separator, so it is named separately.
    return isLineBreak(c) || c == 0x09 || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// Calls fn(offset, length) for each user-perceived character of
// well-formed UTF-8 bytes.
template <class Fn>
void forEachCharacter(std::span<const std::uint8_t> bytes, Fn&& fn) {
    if (bytes.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    // Opening the bytes as UTF-8 makes the boundaries below byte offsets, which the callers use
    // directly to slice the value.
    UText* text = utext_openUTF8(nullptr, reinterpret_cast<const char*>(bytes.data()),
                                 static_cast<int64_t>(bytes.size()), &status);
    UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_SUCCESS(status)) ubrk_setUText(breaks, text, &status);
    if (U_FAILURE(status)) {
        // Without the break data each scalar is one character.
        for (std::size_t at = 0; at < bytes.size();) {
            // A length of 0 means a malformed byte; stepping by at least 1 keeps the loop from
            // standing still.
            const std::size_t n = std::max<std::size_t>(1, utf8SequenceLength(bytes, at));
            fn(at, n);
            at += n;
        }
    } else {
        int32_t start = ubrk_first(breaks);
        for (int32_t end = ubrk_next(breaks); end != UBRK_DONE; start = end, end = ubrk_next(breaks))
            fn(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    }
    if (breaks) ubrk_close(breaks);
    if (text) utext_close(text);
}

}  // namespace

SecretBytes sheetDecodeLossy(const SecretBytes& value) {
    return value.withBytes([](std::span<const std::uint8_t> bytes) {
        // The worst case is a value made only of malformed bytes, each growing from 1 byte to the
        // 3 of U+FFFD. FF 41 becomes EF BF BD 41, 4 bytes in a buffer of 6.
        Scratch out(bytes.size() * 3);
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t n = utf8SequenceLength(bytes, at);
            if (n == 0) {
                out.append(kReplacement, sizeof kReplacement);
                // Only one byte is skipped, so a valid character right after a bad byte is still
                // found.
                ++at;
            } else {
                out.append(bytes.data() + at, n);
                at += n;
            }
        }
        return out.take();
    });
}

SecretBytes sheetTrimmed(const SecretBytes& value) {
    const SecretBytes decoded = sheetDecodeLossy(value);
    return decoded.withBytes([](std::span<const std::uint8_t> bytes) {
        std::size_t begin = 0, end = bytes.size();
        while (begin < end) {
            const std::size_t n = utf8SequenceLength(bytes, begin);
            if (!isTrimmed(decodeAt(bytes, begin, n))) break;
            begin += n;
        }
        while (end > begin) {
            // Steps back over continuation bytes to the lead byte of the last scalar. A trailing
            // U+2028 is E2 80 A8, so start moves back two more bytes and all three are removed
            // together. A value of nothing but white space never gets here: the first loop has
            // already moved begin up to end.
            std::size_t start = end - 1;
            while (start > begin && (bytes[start] & 0xC0) == 0x80) --start;
            if (!isTrimmed(decodeAt(bytes, start, end - start))) break;
            end = start;
        }
        return SecretBytes::copying(bytes.data() + begin, end - begin);
    });
}

std::vector<SecretBytes> sheetCodeLines(const SecretBytes& value) {
    const SecretBytes decoded = sheetDecodeLossy(value);
    std::vector<SecretBytes> lines;
    decoded.withBytes([&lines](std::span<const std::uint8_t> bytes) {
        std::size_t lineStart = 0;
        // Called at each break and once more at the end, for a last line without a break. With
        // "a", CR LF, LF, "b", the pair at offset 1 closes "a" and moves lineStart to 3, the LF at
        // 3 closes nothing, and the final call at 5 adds "b".
        const auto closeLine = [&](std::size_t end) {
            if (end > lineStart) lines.push_back(SecretBytes::copying(bytes.data() + lineStart, end - lineStart));
        };
        forEachCharacter(bytes, [&](std::size_t at, std::size_t length) {
            const std::size_t n = utf8SequenceLength(bytes, at);
            if (isLineBreak(decodeAt(bytes, at, n))) {
                closeLine(at);
                lineStart = at + length;
            }
        });
        closeLine(bytes.size());
    });
    return lines;
}

std::size_t sheetCharacterCount(const SecretBytes& value) {
    const SecretBytes decoded = sheetDecodeLossy(value);
    std::size_t count = 0;
    decoded.withBytes([&count](std::span<const std::uint8_t> bytes) {
        forEachCharacter(bytes, [&count](std::size_t, std::size_t) { ++count; });
    });
    return count;
}

ValueTint valueTint(char32_t c) {
    const auto scalar = static_cast<UChar32>(c);
    // Numeric comes first because some characters are also alphabetic: the Roman numeral U+2167 is
    // tinted as a digit.
    if (u_getIntPropertyValue(scalar, UCHAR_NUMERIC_TYPE) != U_NT_NONE) return ValueTint::digit;
    if (u_hasBinaryProperty(scalar, UCHAR_ALPHABETIC)) return ValueTint::letter;
    return ValueTint::other;
}

std::vector<GroupRun> groupedRuns(const SecretBytes& decoded) {
    std::vector<GroupRun> runs;
    decoded.withBytes([&runs](std::span<const std::uint8_t> bytes) {
        std::size_t i = 0;
        GroupRun run;
        bool pendingSpace = false;
        forEachCharacter(bytes, [&](std::size_t at, std::size_t length) {
            const ValueTint tint = valueTint(decodeAt(bytes, at, utf8SequenceLength(bytes, at)));
            const bool groupStart = i > 0 && i % 4 == 0;
            // A run ends at a group boundary or a change of tint, whichever comes first. "ab12c"
            // gives "ab" as letters, "12" as digits, then "c" as letters with spaceBefore set,
            // since it is character 4. Characters are counted in i, while offsets and lengths are
            // in bytes.
            if (groupStart || (run.length > 0 && tint != run.tint)) {
                if (run.length > 0) runs.push_back(run);
                run = GroupRun{};
            }
            if (groupStart) pendingSpace = true;
            if (run.length == 0) {
                run.offset = at;
                run.tint = tint;
                run.spaceBefore = pendingSpace;
                pendingSpace = false;
            }
            run.length += length;
            ++i;
        });
        if (run.length > 0) runs.push_back(run);
    });
    return runs;
}

SecretBytes sheetGroupedEvery(const SecretBytes& code, std::size_t size) {
    const SecretBytes decoded = sheetDecodeLossy(code);
    return decoded.withBytes([size](std::span<const std::uint8_t> bytes) {
        // Each character has at least one byte and gets at most one space, so twice the input is
        // enough. "ABCDEFG" in threes becomes "ABC DEF G", 9 bytes in a buffer of 15. A size of 0
        // adds no spaces.
        Scratch out(bytes.size() * 2 + 1);
        std::size_t i = 0;
        forEachCharacter(bytes, [&](std::size_t at, std::size_t length) {
            if (size > 0 && i > 0 && i % size == 0) out.append(" ");
            out.append(bytes.data() + at, length);
            ++i;
        });
        return out.take();
    });
}

SecretBytes recoveryKeyDisplay(const SecretBytes& key) {
    const SecretBytes decoded = sheetDecodeLossy(key);
    return decoded.withBytes([](std::span<const std::uint8_t> bytes) {
        Scratch out(bytes.size() * 2);
        // Going byte by byte is enough, because in UTF-8 the hyphen's byte never occurs inside a
        // longer sequence. Each hyphen doubles, which the capacity allows for: "AB-CD" takes 6 of
        // 10 bytes.
        for (const std::uint8_t b : bytes) {
            if (b == '-')
                out.append("  ");
            else
                out.append(&b, 1);
        }
        return out.take();
    });
}

SecretBytes sheetJoined(const std::vector<SecretBytes>& parts, const char* separator) {
    std::size_t total = 0;
    // Counts one separator per part, one more than the loop below writes.
    for (const auto& p : parts) total += p.count() + std::strlen(separator);
    Scratch out(total);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out.append(separator);
        parts[k].withBytes([&out](std::span<const std::uint8_t> b) { out.append(b.data(), b.size()); });
    }
    return out.take();
}

}  // namespace morvane
