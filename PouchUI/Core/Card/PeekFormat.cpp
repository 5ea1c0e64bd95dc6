#include "PouchUI/Core/Card/PeekFormat.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "PouchUI/Core/Words/UserCharacters.h"

namespace morvane::PeekFormat {
namespace {

// Writes the grouped text into `out` (which must have room for the input
// and one space per break) and answers the length written.
std::size_t groupInto(std::string_view text, int size, char* out) {
    const std::vector<std::size_t> ends = characterEnds(text);
    const std::size_t n = static_cast<std::size_t>(std::max(size, 1));
    std::size_t written = 0;
    std::size_t start = 0;
    for (std::size_t k = 0; k < ends.size(); ++k) {
        if (k > 0 && k % n == 0) out[written++] = ' ';
        std::memcpy(out + written, text.data() + start, ends[k] - start);
        written += ends[k] - start;
        start = ends[k];
    }
    return written;
}

std::size_t groupedLength(std::size_t bytes, std::size_t characters, int size) {
    const std::size_t n = static_cast<std::size_t>(std::max(size, 1));
    return bytes + (characters == 0 ? 0 : (characters - 1) / n);
}

}  // namespace

std::vector<std::size_t> characterEnds(std::string_view text) { return userCharacterEnds(text); }

std::string grouped(std::string_view text, int size) {
    std::string out(groupedLength(text.size(), characterEnds(text).size(), size), '\0');
    out.resize(groupInto(text, size, out.data()));
    return out;
}

SecretBytes grouped(const SecretBytes& text, int size) {
    return text.withBytes([&](std::span<const std::uint8_t> bytes) {
        const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        SecretBytes out = SecretBytes::zeros(groupedLength(view.size(), characterEnds(view).size(), size));
        out.withMutableBytes([&](std::span<std::uint8_t> dst) { groupInto(view, size, reinterpret_cast<char*>(dst.data())); });
        return out;
    });
}

}  // namespace morvane::PeekFormat
