#pragma once
// From a symbol name to what is drawn for it. Most symbols are code points
// of the icon font (Material Icons, Debian's fonts-material-design-icons-
// iconfont); a few that the font lacks are drawn paths of our own. Every
// symbol name the surfaces use is listed here; a name that is not gives
// none, and the painter then draws nothing.

#include <optional>
#include <span>
#include <string_view>

namespace morvane {

// Symbols painted from our own paths.
enum class DrawnSymbol {
    none,
    sparkle,     // a four-pointed star
    cloudAlert,  // the cloud with an exclamation mark cut out of it
    dot,         // a filled circle
};

struct SymbolGlyph {
    std::string_view name;
    char32_t codePoint = 0;  // in the icon font; 0 for a drawn symbol
    DrawnSymbol drawn = DrawnSymbol::none;
    bool mirrored = false;  // the font's glyph faces the other way

    friend bool operator==(const SymbolGlyph&, const SymbolGlyph&) = default;
};

namespace SymbolTable {

inline constexpr std::string_view iconFontFamily = "Material Icons";

// The glyph for a symbol name, or none for a name the table lacks.
std::optional<SymbolGlyph> glyph(std::string_view name);

// Every entry, in a fixed order.
std::span<const SymbolGlyph> all();

}  // namespace SymbolTable
}  // namespace morvane
