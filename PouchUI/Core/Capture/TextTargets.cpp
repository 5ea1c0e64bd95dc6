/*
 * Picks which of a clipboard's offered names to read as text and makes the result UTF-8.
 * inReadingOrder filters and sorts the offers by rank, the place of a name in one fixed list;
 * after a read, makeUTF8 converts the bytes when isLatin1 says the name calls for it and leaves
 * other data alone.
 */
#include "PouchUI/Core/Capture/TextTargets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace morvane::TextTargets {

namespace {

constexpr std::array<std::string_view, 5> inOrder = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING",
                                                     "TEXT"};

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::size_t> rank(std::string_view name) {
    for (std::size_t k = 0; k < inOrder.size(); ++k) {
        const bool mime = inOrder[k].find('/') != std::string_view::npos;
        // X11 target names must match exactly; only names with a slash ignore case.
        if (mime ? sameIgnoringCase(name, inOrder[k]) : name == inOrder[k]) return k;
    }
    return std::nullopt;
}

std::vector<std::string> inReadingOrder(const std::vector<std::string>& offered) {
    std::vector<std::pair<std::size_t, std::string>> texts;
    for (const auto& name : offered)
        if (const auto at = rank(name)) texts.emplace_back(*at, name);
    // Stable, so names of equal rank, such as two spellings of one MIME name, keep the order they
    // were offered in.
    std::stable_sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [at, name] : texts) out.push_back(std::move(name));
    return out;
}

bool isLatin1(std::string_view name) { return name == "STRING"; }

SecretBytes latin1ToUTF8(const SecretBytes& latin1) {
    // A first pass finds the exact size, so the buffer is made once and never grows.
    std::size_t size = 0;
    latin1.withBytes([&](std::span<const std::uint8_t> in) {
        for (auto b : in) size += b < 0x80 ? 1 : 2;
    });
    return SecretBytes::filled(size, [&](std::span<std::uint8_t> out) {
        latin1.withBytes([&](std::span<const std::uint8_t> in) {
            std::size_t k = 0;
            for (auto b : in) {
                if (b < 0x80) {
                    out[k++] = b;
                } else {
                    // 0xE9 becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
                    out[k++] = static_cast<std::uint8_t>(0xC0 | (b >> 6));
                    out[k++] = static_cast<std::uint8_t>(0x80 | (b & 0x3F));
                }
            }
        });
    });
}

void makeUTF8(std::string_view name, PasteboardData& data, std::size_t maxBytes) {
    if (!isLatin1(name) || !data.bytes) return;
    SecretBytes utf8 = latin1ToUTF8(*data.bytes);
    data.bytes->wipe();
    data.length = utf8.count();
    // Checked after the conversion, as bytes from 0x80 up double: 6 such bytes need 12.
    if (data.length > maxBytes) {
        utf8.wipe();
        data.bytes.reset();
    } else {
        data.bytes = std::move(utf8);
    }
}

}  // namespace morvane::TextTargets
