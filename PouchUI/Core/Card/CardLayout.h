#pragma once
// The capture card's geometry: fixed sizes in points and the three formulas
// built on them (the category strip's width, the band's height for a text,
// the whole card's height for a list of rows). Text is measured by an
// injected measurer so the maths stays free of any drawing toolkit.

#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "PouchUI/Core/Card/CardRow.h"

namespace morvane {

// Height in points of `text` laid out with the band's font (the system font
// at 12.5 points, line-height multiple 1.08, using font leading) wrapped in
// a box `width` points wide and 1000 high. The surface layer injects one
// backed by its font engine.
using TextMeasurer = std::function<double(std::string_view text, double width)>;

namespace CardLayout {

inline constexpr double width = 560;
inline constexpr double inset = 16;
inline constexpr double gutterX = 16;
inline constexpr double gutterWidth = 24;
inline constexpr double spine = 52;
inline constexpr double metaRight = 544;
inline constexpr double metaWidth = 128;
inline constexpr double columnGap = 12;
inline constexpr double header = 56;
inline constexpr double property = 32;
inline constexpr double strip = 40;
inline constexpr double tableHeader = 24;
inline constexpr double tableRow = 28;
inline constexpr double footer = 48;
inline constexpr double bodyPad = 8;
inline constexpr int maxTableRows = 7;
inline constexpr double capsuleRadius = 28;
inline constexpr double openRadius = 24;
inline constexpr double buttonHeight = 28;
inline constexpr double buttonInset = 10;
inline constexpr double segment = 28;
inline constexpr double segmentGap = 2;
inline constexpr double trackPad = 2;
inline constexpr double bandTop = 6;
inline constexpr double bandMin = 34;
inline constexpr double bandSeal = 18;
inline constexpr std::array<double, 4> tableColumns{164, 168, 92, 32};
inline constexpr double tableWidth = 164 + 168 + 92 + 32 + 3 * 12;
// The category cell's symbol and the gap after it, before the name.
inline constexpr double tableCategorySymbol = 13 + 6;
// How wide the category column may grow for a long name, and how narrow
// the name and title columns may get to give it room.
inline constexpr double tableCategoryMost = 128;
inline constexpr double tableTextLeast = 132;
inline constexpr double bandTextWidth = 492;
// The band font's size and line-height multiple, for measurers.
inline constexpr double bandFontSize = 12.5;
inline constexpr double bandLineHeightMultiple = 1.08;

// Width of the category strip of `segments` segments; with a selected
// label width the selected segment is wide enough for its label.
double stripWidth(int segments, std::optional<double> selectedLabelWidth, double segment = CardLayout::segment,
                  double gap = CardLayout::segmentGap);

// The widths of the .env table's columns for what its cells need: the
// widest name, title and category (its symbol included) among the lines
// shown. `tableColumns` while the category column holds its widest cell;
// else that column grows to hold it (to at most `tableCategoryMost`),
// taking first the room the title and then the name column leave beside
// their widest texts, then from both evenly, neither below
// `tableTextLeast`. The characters column and the table's width stay.
std::array<double, 4> tableColumnsFor(double nameNeeds, double titleNeeds, double categoryNeeds);

// Height of a band showing `text`: the measured height rounded up plus 14
// points of padding, never less than bandMin.
double bandHeight(std::string_view text, const TextMeasurer& measure);

// Height of the card window: 56 for the capsule (no rows), 104 for an empty
// list, otherwise the rows (at most seven table rows counted) between the
// padding, header and footer.
double height(const std::optional<std::vector<CardRow>>& rows, const std::optional<std::string_view>& bandText,
              const TextMeasurer& measure);

// A measurer without a font engine: lines break at newlines and wrap at an
// average glyph width of half the font size; each line is one line height.
// Good enough for previews and tests; the surface layer injects its own.
double estimateBandTextHeight(std::string_view text, double width);

}  // namespace CardLayout
}  // namespace morvane
