// The card's geometry: the capsule and empty heights, rows summed with at
// most seven table rows, the band measured through the injected measurer,
// the category strip's width, and rows as set members.

#include "PouchUI/Core/Card/CardLayout.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace morvane {
namespace {

using RowKind = CardRow::Kind;

// Pretends each "\n"-separated line is 15 points high, and remembers the
// width it was asked to measure in.
struct LineMeasurer {
    double askedWidth = 0;
    double operator()(std::string_view text, double width) {
        askedWidth = width;
        double lines = 1;
        for (char c : text) lines += c == '\n' ? 1 : 0;
        return lines * 15.0;
    }
};

std::vector<CardRow> envTable(int lines) {
    std::vector<CardRow> rows{CardRow::of(RowKind::tableHeader)};
    for (int i = 0; i < lines; ++i) rows.push_back(CardRow::tableRowAt(i));
    return rows;
}

TEST(CardLayoutTest, CardHeightFollowsItsRows) {
    LineMeasurer m;
    const TextMeasurer measure = std::ref(m);
    struct Case {
        const char* what;
        std::optional<std::vector<CardRow>> rows;
        std::optional<std::string> band;
        double height;
    };
    const std::vector<Case> cases{
        {"capsule", std::nullopt, std::nullopt, 56},
        {"capsule with band text", std::nullopt, "x", 56},
        {"empty list", std::vector<CardRow>{}, std::nullopt, 104},
        {"empty list with band text", std::vector<CardRow>{}, "x\ny\nz", 104},
        {"kind, strip, band without text", std::vector{CardRow::of(RowKind::kind), CardRow::of(RowKind::strip), CardRow::of(RowKind::band)},
         std::nullopt, 232},
        // One 15-point line: 15 + 14 = 29, raised to the 34 minimum, plus 6 above.
        {"kind, strip, one-line band", std::vector{CardRow::of(RowKind::kind), CardRow::of(RowKind::strip), CardRow::of(RowKind::band)}, "one",
         32 + 40 + 40 + 120},
        // Three lines: 45 + 14 = 59, plus 6 above.
        {"kind, strip, three-line band", std::vector{CardRow::of(RowKind::kind), CardRow::of(RowKind::strip), CardRow::of(RowKind::band)},
         "a\nb\nc", 32 + 40 + 65 + 120},
        {"env table of 3", envTable(3), std::nullopt, 24 + 3 * 28 + 120},
        {"env table of 7", envTable(7), std::nullopt, 24 + 7 * 28 + 120},
        {"env table of 10 counts 7", envTable(10), std::nullopt, 340},
        {"file rows", std::vector{CardRow::of(RowKind::file), CardRow::of(RowKind::choices), CardRow::of(RowKind::p12Password), CardRow::of(RowKind::strip)},
         std::nullopt, 3 * 32 + 40 + 120},
    };
    for (const Case& c : cases) {
        const std::optional<std::string_view> text = c.band ? std::optional<std::string_view>(*c.band) : std::nullopt;
        EXPECT_DOUBLE_EQ(CardLayout::height(c.rows, text, measure), c.height) << c.what;
    }
}

TEST(CardLayoutTest, BandIsMeasuredInTheBandWidthRoundedUpAndPadded) {
    struct Case {
        double measured;
        double band;
    };
    for (const Case c : {Case{0, 34}, Case{15, 34}, Case{20, 34}, Case{20.1, 35}, Case{33.2, 48}}) {
        double asked = 0;
        const TextMeasurer measure = [&](std::string_view, double width) {
            asked = width;
            return c.measured;
        };
        EXPECT_DOUBLE_EQ(CardLayout::bandHeight("text", measure), c.band) << c.measured;
        EXPECT_DOUBLE_EQ(asked, CardLayout::bandTextWidth);
    }
}

TEST(CardLayoutTest, WithoutAMeasurerLongTextStillGrowsTheBand) {
    EXPECT_DOUBLE_EQ(CardLayout::bandHeight("short", nullptr), CardLayout::bandMin);
    EXPECT_GT(CardLayout::bandHeight(std::string(400, 'w'), nullptr), CardLayout::bandMin);
    EXPECT_GT(CardLayout::bandHeight("a\nb\nc", nullptr), CardLayout::bandHeight("a", nullptr));
}

TEST(CardLayoutTest, StripWidth) {
    EXPECT_DOUBLE_EQ(CardLayout::stripWidth(8, std::nullopt), 242);
    EXPECT_DOUBLE_EQ(CardLayout::stripWidth(8, 60.0), 318);
    EXPECT_DOUBLE_EQ(CardLayout::stripWidth(0, std::nullopt), 4);
    EXPECT_DOUBLE_EQ(CardLayout::stripWidth(1, 20.0), 20 + 44 + 4);
    EXPECT_DOUBLE_EQ(CardLayout::stripWidth(3, std::nullopt, 30, 5), 90 + 4 + 10);
}

TEST(CardLayoutTest, TableWidthIsItsColumnsAndGaps) {
    double sum = 0;
    for (double w : CardLayout::tableColumns) sum += w;
    EXPECT_DOUBLE_EQ(sum + 3 * CardLayout::columnGap, CardLayout::tableWidth);
}

TEST(CardLayoutTest, TableRowsAreEqualOnlyWithTheSameIndex) {
    EXPECT_EQ(CardRow::tableRowAt(2), CardRow::tableRowAt(2));
    EXPECT_NE(CardRow::tableRowAt(2), CardRow::tableRowAt(3));
    EXPECT_NE(CardRow::tableRowAt(0), CardRow::of(RowKind::tableHeader));
    const std::unordered_set<CardRow> set{CardRow::tableRowAt(0), CardRow::tableRowAt(1), CardRow::tableRowAt(1),
                                          CardRow::of(RowKind::band), CardRow::of(RowKind::band)};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(CardRow::of(RowKind::band).height(), 40);
    EXPECT_EQ(CardRow::of(RowKind::tableRow).height(), 28);
    EXPECT_EQ(CardRow::of(RowKind::envName).height(), 32);
}

}  // namespace
}  // namespace morvane
