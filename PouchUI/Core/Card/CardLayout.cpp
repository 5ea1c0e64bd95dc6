// The card's height formulas and the .env table's columns. The capsule and
// the empty card have fixed heights; otherwise rows add their own heights,
// table rows are counted and at most seven of them add height, and the
// band is measured.

#include "PouchUI/Core/Card/CardLayout.h"

#include <algorithm>
#include <cmath>

namespace morvane::CardLayout {

double stripWidth(int segments, std::optional<double> selectedLabelWidth, double segment, double gap) {
    const int n = std::max(segments, 0);
    const int e = std::max(n - 1, 0);
    const double gaps = gap * e;
    if (!selectedLabelWidth) return segment * n + 4 + gaps;
    return (*selectedLabelWidth + 32 + 12) + (segment * e + 4) + gaps;
}

std::array<double, 4> tableColumnsFor(double nameNeeds, double titleNeeds, double categoryNeeds) {
    std::array<double, 4> columns = tableColumns;
    double want = std::min(std::ceil(categoryNeeds), tableCategoryMost) - columns[2];
    if (!(want > 0)) return columns;
    const auto give = [&](std::size_t from, double room) {
        const double taken = std::clamp(std::min(room, columns[from] - tableTextLeast), 0.0, want);
        columns[from] -= taken;
        columns[2] += taken;
        want -= taken;
    };
    // Room the title's and the name's widest texts leave unused.
    give(1, std::floor(columns[1] - titleNeeds));
    give(0, std::floor(columns[0] - nameNeeds));
    // Then evenly from both (what one cannot give, the other does).
    const double half = std::ceil(want / 2);
    give(1, half);
    give(0, want);
    give(1, want);
    return columns;
}

double bandHeight(std::string_view text, const TextMeasurer& measure) {
    const double measured = measure ? measure(text, bandTextWidth) : estimateBandTextHeight(text, bandTextWidth);
    return std::max(std::ceil(measured) + 14, bandMin);
}

double height(const std::optional<std::vector<CardRow>>& rows, const std::optional<std::string_view>& bandText,
              const TextMeasurer& measure) {
    if (!rows) return header;
    if (rows->empty()) return header + footer;
    double sum = 0;
    int tableRows = 0;
    for (const CardRow& row : *rows) {
        switch (row.kind) {
        case CardRow::Kind::tableRow: ++tableRows; break;
        case CardRow::Kind::band: sum += bandText ? bandHeight(*bandText, measure) + bandTop : row.height(); break;
        default: sum += row.height(); break;
        }
    }
    sum += std::min(tableRows, maxTableRows) * tableRow;
    return sum + 2 * bodyPad + header + footer;
}

double estimateBandTextHeight(std::string_view text, double width) {
    const double lineHeight = bandFontSize * bandLineHeightMultiple;
    const double perLine = std::max(1.0, std::floor(width / (bandFontSize * 0.5)));
    double lines = 0;
    std::size_t characters = 0;
    const auto endLine = [&] {
        lines += std::max(1.0, std::ceil(static_cast<double>(characters) / perLine));
        characters = 0;
    };
    for (const char c : text) {
        if (c == '\n') {
            endLine();
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++characters;
        }
    }
    endLine();
    return lines * lineHeight;
}

}  // namespace morvane::CardLayout
