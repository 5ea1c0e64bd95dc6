// The card's geometry: the capsule and empty heights, rows summed with at
// most seven table rows, the band measured through the injected measurer,
// the category strip's width, and rows as set members.

#include "PouchUI/Core/Card/CardLayout.h"

#include <gtest/gtest.h>

#include <array>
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

// The category column holds its widest name ("클라우드·데이터" and its
// symbol need about 110 points of the 92): room the titles and names leave
// first, then evenly from both, never past the caps; the table's width
// stays.
TEST(CardLayoutTest, TheCategoryColumnHoldsItsWidestName) {
    using Columns = std::array<double, 4>;
    struct Case {
        const char* what;
        double name, title, category;
        Columns columns;
    };
    const Case cases[] = {
        {"every cell fits", 150, 160, 80, {164, 168, 92, 32}},
        {"exactly fits", 164, 168, 92, {164, 168, 92, 32}},
        {"short titles give the room", 164, 120, 110, {164, 150, 110, 32}},
        {"short names give what the titles can't", 140, 160, 110, {154, 160, 110, 32}},
        {"full columns give evenly", 200, 200, 110, {155, 159, 110, 32}},
        {"a fraction of a point needs a whole one", 200, 200, 92.2, {164, 167, 93, 32}},
        {"at most 128", 200, 200, 300, {146, 150, 128, 32}},
        {"a short title gives no more than down to 132", 164, 60, 200, {164, 132, 128, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Columns columns = CardLayout::tableColumnsFor(c.name, c.title, c.category);
        EXPECT_EQ(columns, c.columns);
        EXPECT_DOUBLE_EQ(columns[0] + columns[1] + columns[2] + columns[3] + 3 * CardLayout::columnGap,
                         CardLayout::tableWidth);
        EXPECT_GE(columns[0], CardLayout::tableTextLeast);
        EXPECT_GE(columns[1], CardLayout::tableTextLeast);
    }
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
