// Every symbol of the table drawn on a sheet in both schemes: each must put
// ink in its cell (a code point the font lacks draws nothing) and no two may
// look the same.

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFontMetricsF>
#include <QPainter>
#include <QWidget>

#include <map>
#include <string>

#include "PictureSupport.h"
#include "PouchUI/Core/Design/SymbolTable.h"
#include "PouchUI/Qt/Design/SymbolPainter.h"
#include "PouchUI/Qt/Design/ThemeQt.h"

namespace morvane {
namespace {

// Draws the symbol table on a grid widget, renders it once per colour scheme, and inspects the
// pixels of the result. The sheet and the test both take their positions from cellRect and
// glyphArea, so the area that is measured is the area that was painted. Both also walk the table
// in the same order, because a symbol's index is what ties it to its cell. A last test paints
// straight onto a transparent image to cover a name the table does not hold.
constexpr int kColumns = 6;
constexpr double kCellW = 104;
constexpr double kCellH = 64;
constexpr double kGlyphSize = 15;  // the sheets' header symbols

// Cells fill row by row: index 7 gives column 1, row 1, so its top left corner is (104, 64).
QRectF cellRect(std::size_t index) {
    return {static_cast<double>(index % kColumns) * kCellW, static_cast<double>(index / kColumns) * kCellH, kCellW,
            kCellH};
}

// A 24 by 24 box that holds the glyph alone: for index 0 it spans x 40 to 64 and y 10 to 34. The
// cell's border lies outside it and the label starts at y 40, so neither counts as ink. Moving the
// label up or enlarging the box would break that.
QRectF glyphArea(std::size_t index) {
    const QRectF cell = cellRect(index);
    return {cell.center().x() - 12, cell.top() + 10, 24, 24};
}

class SymbolSheet : public QWidget {
public:
    explicit SymbolSheet(const Palette& palette) : palette_(palette) {
        // Rounds up so that a partly filled last row still gets its height: 13 symbols give (13 +
        // 5) / 6 = 3 rows.
        const auto rows = (SymbolTable::all().size() + kColumns - 1) / kColumns;
        resize(static_cast<int>(kColumns * kCellW), static_cast<int>(static_cast<double>(rows) * kCellH));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.fillRect(rect(), toQColor(palette_.solid));
        const QFont small = themeFont(Typo::small);
        const QFontMetricsF metrics(small);
        std::size_t index = 0;
        for (const SymbolGlyph& glyph : SymbolTable::all()) {
            const QRectF cell = cellRect(index);
            painter.setPen(QPen(toQColor(palette_.line), 1));
            // Insetting by half a unit keeps the one-unit pen inside the cell instead of
            // straddling its edge.
            painter.drawRect(cell.adjusted(0.5, 0.5, -0.5, -0.5));
            paintSymbol(painter, glyph.name, glyphArea(index).center(), kGlyphSize, toQColor(palette_.ink));
            painter.setFont(small);
            painter.setPen(toQColor(palette_.muted));
            const QString name = QString::fromUtf8(glyph.name.data(), static_cast<qsizetype>(glyph.name.size()));
            const QRectF label(cell.left() + 4, cell.top() + 40, cell.width() - 8, 18);
            painter.drawText(label, Qt::AlignHCenter | Qt::AlignTop,
                             metrics.elidedText(name, Qt::ElideMiddle, label.width()));
            ++index;
        }
    }

private:
    Palette palette_;
};

TEST(SymbolPictureTest, EverySymbolInksItsCellAndNoTwoLookAlike) {
    for (const auto& [scheme, palette] : {std::pair{"light", Palette::light()}, std::pair{"dark", Palette::dark()}}) {
        SCOPED_TRACE(scheme);
        SymbolSheet sheet(palette);
        const QImage image = Snapshot::render(sheet);
        testing::savePicture(image, std::string("symbols-") + scheme);
        const QColor ground(palette.solid.r, palette.solid.g, palette.solid.b);
        // Starts empty for each scheme, so symbols are compared within one scheme and not across
        // the two.
        std::map<QByteArray, std::string> seen;
        std::size_t index = 0;
        for (const SymbolGlyph& glyph : SymbolTable::all()) {
            const QRectF area = glyphArea(index++);
            // The picture has two pixels per logical unit, hence the doubling: the box of index 0
            // becomes 48 by 48 pixels at (80, 20).
            const QImage part = image.copy(QRectF(area.topLeft() * 2, area.size() * 2).toRect());
            int inked = 0;
            for (int y = 0; y < part.height(); ++y)
                for (int x = 0; x < part.width(); ++x)
                    if (part.pixelColor(x, y) != ground) ++inked;
            EXPECT_GT(inked, 40) << glyph.name << " draws next to nothing";
            // At least one of the 48 * 48 = 2304 pixels has to keep the ground colour.
            EXPECT_LT(inked, part.width() * part.height()) << glyph.name << " floods its cell";
            // Cell origins are whole units, so the same shape lands on the same pixel grid in
            // every cell and gives equal bytes. A fractional cell size could make twins differ in
            // their antialiasing and slip through.
            const QByteArray digest = QCryptographicHash::hash(QByteArrayView(part.constBits(), part.sizeInBytes()),
                                                               QCryptographicHash::Sha256);
            // When the digest is already there, emplace keeps the old entry, so it->second names
            // the earlier symbol.
            const auto [it, fresh] = seen.emplace(digest, std::string(glyph.name));
            EXPECT_TRUE(fresh) << glyph.name << " looks like " << it->second;
        }
    }
}

TEST(SymbolPictureTest, AnUnknownNameDrawsNothing) {
    QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    EXPECT_FALSE(paintSymbol(painter, "no.such.symbol", {20, 20}, 15, Qt::black));
    painter.end();
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) ASSERT_EQ(image.pixelColor(x, y).alpha(), 0);
}

}  // namespace
}  // namespace morvane
