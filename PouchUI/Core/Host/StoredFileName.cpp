// File names made from stored text: cleaned, cut at a character boundary,
// with an extension only of ASCII letters and digits.

#include "PouchUI/Core/Host/StoredFileName.h"

#include <algorithm>

#include "PouchUI/Core/Words/StripScalars.h"
#include "PouchUI/Core/Words/UserCharacters.h"

namespace morvane {

namespace {

bool isSpaceOrBreak(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The scalar that starts at `i` and its length; `text` is valid UTF-8 here
// (stripScalars gives nothing else).
char32_t scalarAt(std::string_view text, std::size_t i, std::size_t& length) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
        length = 1;
        return b;
    }
    length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    length = std::min(length, text.size() - i);
    char32_t c = b & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return c;
}

std::string trimmed(std::string_view text) {
    std::size_t start = 0, end = text.size();
    while (start < end) {
        std::size_t n = 0;
        if (!isSpaceOrBreak(scalarAt(text, start, n))) break;
        start += n;
    }
    // From the end: find the last scalar that is not a space.
    std::size_t lastEnd = start;
    for (std::size_t i = start; i < end;) {
        std::size_t n = 0;
        const char32_t c = scalarAt(text, i, n);
        i += n;
        if (!isSpaceOrBreak(c)) lastEnd = i;
    }
    return std::string(text.substr(start, lastEnd - start));
}

// Without controls and direction marks, trimmed, "/" and ":" made "-".
std::string cleaned(std::string_view text) {
    std::string out = trimmed(stripScalars(text, bidiFormattingScalars()));
    std::replace(out.begin(), out.end(), '/', '-');
    std::replace(out.begin(), out.end(), ':', '-');
    return out;
}

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string cutAtGrapheme(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    std::size_t keep = 0;
    for (const std::size_t end : userCharacterEnds(text)) {
        if (end > maxBytes) break;
        keep = end;
    }
    return std::string(text.substr(0, keep));
}

std::string exportFileName(std::string_view title) {
    std::string name = userCharacterPrefix(cleaned(title), 120);
    name += ".txt";
    // 120 characters can pass 255 bytes: keep the extension and cut the name.
    if (name.size() > maxFileNameBytes) name = cutAtGrapheme(name.substr(0, name.size() - 4), maxFileNameBytes - 4) + ".txt";
    return name;
}

std::string cleanStoredFileName(std::string_view name) {
    std::string out = cleaned(name);
    if (out == "." || out == "..") return {};
    if (out.size() <= maxFileNameBytes) return out;
    // Keep a valid extension when the name is cut.
    if (const auto ext = storedFileExtension(out)) {
        const std::string tail = "." + *ext;
        return cutAtGrapheme(std::string_view(out).substr(0, out.size() - tail.size()), maxFileNameBytes - tail.size()) +
               tail;
    }
    return cutAtGrapheme(out, maxFileNameBytes);
}

std::optional<std::string> storedFileExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;  // "README", ".profile"
    const std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 16) return std::nullopt;
    if (!std::all_of(ext.begin(), ext.end(), isAsciiAlnum)) return std::nullopt;
    return std::string(ext);
}

std::string previewExtension(const std::optional<FileInfo>& file) {
    if (file) {
        if (auto ext = storedFileExtension(file->name)) return *ext;
    }
    return "txt";
}

}  // namespace morvane
