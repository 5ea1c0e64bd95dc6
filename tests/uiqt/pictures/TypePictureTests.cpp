// The text styles with the pinned faces: Latin in Noto Sans, Hangul from
// Noto Sans CJK KR at a weight that looks like the Latin's, code in
// JetBrains Mono, and a picture of all nine styles in both schemes.

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>
#include <QWidget>

#include <set>
#include <string>

#include "PictureSupport.h"
#include "PouchUI/Qt/Design/ThemeQt.h"

namespace morvane {
namespace {

// What a part of each face that draws a text says, after fallback.
template <class Part>
std::set<QString> drawing(const QFont& font, const QString& text, Part part) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    std::set<QString> out;
    for (const QGlyphRun& run : layout.glyphRuns()) out.insert(part(run.rawFont()));
    return out;
}
std::set<QString> drawingFamilies(const QFont& font, const QString& text) {
    return drawing(font, text, [](const QRawFont& f) { return f.familyName(); });
}
std::set<QString> drawingStyles(const QFont& font, const QString& text) {
    return drawing(font, text, [](const QRawFont& f) { return f.styleName(); });
}

// Hangul is drawn as heavy as the Latin beside it: the lighter DemiLight
// cut beside the Latin regular (medium draws the Latin regular too), the
// bold beside the Latin bold.
TEST(TypeTest, HangulLooksAsHeavyAsTheLatinBesideIt) {
    const QString hangul = QString::fromUtf8("모르베인");
    for (const FontSpec& spec : {Typo::row, Typo::meta, Typo::small, Typo::rowStrong, Typo::mono}) {
        EXPECT_EQ(drawingStyles(themeFont(spec), hangul), std::set<QString>{"DemiLight"}) << spec.size;
        EXPECT_EQ(drawingStyles(themeFont(spec), "Safari"), std::set<QString>{"Regular"}) << spec.size;
    }
    for (const FontSpec& spec : {Typo::headline, Typo::smallStrong, Typo::button}) {
        EXPECT_EQ(drawingStyles(themeFont(spec), hangul), std::set<QString>{"Bold"}) << spec.size;
        EXPECT_EQ(drawingStyles(themeFont(spec), "Safari"), std::set<QString>{"Bold"}) << spec.size;
    }
}

TEST(TypeTest, FacesArePinned) {
    EXPECT_EQ(QFontInfo(themeFont(Typo::row)).family(), "Noto Sans");
    EXPECT_EQ(QFontInfo(themeFont(Typo::mono)).family(), "JetBrains Mono");
    EXPECT_EQ(drawingFamilies(themeFont(Typo::row), "Tuck In"), std::set<QString>{"Noto Sans"});
    EXPECT_EQ(drawingFamilies(themeFont(Typo::row), QString::fromUtf8("모르베인")),
              std::set<QString>{"Noto Sans CJK KR DemiLight"});
    EXPECT_EQ(drawingFamilies(themeFont(Typo::button), QString::fromUtf8("모르베인")),
              std::set<QString>{"Noto Sans CJK KR"});
    EXPECT_EQ(drawingFamilies(themeFont(Typo::mono), "OPENAI_KEY=0"), std::set<QString>{"JetBrains Mono"});
    // Digits line up in columns (counts, sizes, dates).
    const QFontMetricsF meta(themeFont(Typo::meta));
    for (const char* digit : {"0", "1", "4", "7"})
        EXPECT_DOUBLE_EQ(meta.horizontalAdvance(digit), meta.horizontalAdvance("8")) << digit;
    // Sizes are in logical pixels whatever the screen's dots per inch.
    EXPECT_NEAR(QFontInfo(themeFont(Typo::title)).pixelSize(), 22, 0.5);
}

struct Style {
    const char* name;
    FontSpec spec;
};

const Style kStyles[] = {
    {"title", Typo::title},
    {"headline", Typo::headline},
    {"row", Typo::row},
    {"rowStrong", Typo::rowStrong},
    {"meta", Typo::meta},
    {"small", Typo::small},
    {"smallStrong", Typo::smallStrong},
    {"mono", Typo::mono},
    {"button", Typo::button},
};

class TypeSheet : public QWidget {
public:
    explicit TypeSheet(const Palette& palette) : palette_(palette) { resize(520, 24 + 36 * std::size(kStyles)); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), toQColor(palette_.solid));
        double y = 16;
        for (const Style& style : kStyles) {
            painter.setFont(themeFont(Typo::small));
            painter.setPen(toQColor(palette_.muted));
            painter.drawText(QRectF(16, y, 90, 30), Qt::AlignLeft | Qt::AlignVCenter, style.name);
            painter.setFont(themeFont(style.spec));
            painter.setPen(toQColor(style.spec.design == FontDesign::monospaced ? palette_.digit : palette_.ink));
            const char* sample = style.spec.design == FontDesign::monospaced
                                     ? "OPENAI_API_KEY=sk-0O0 · 모르베인"
                                     : "Tuck in 12 things · 모르베인에 넣기 0123";
            painter.drawText(QRectF(110, y, 400, 30), Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8(sample));
            y += 36;
        }
    }

private:
    Palette palette_;
};

TEST(TypeTest, StyleSheetInBothSchemes) {
    for (const auto& [scheme, palette] : {std::pair{"light", Palette::light()}, std::pair{"dark", Palette::dark()}}) {
        TypeSheet sheet(palette);
        const QByteArray bytes = testing::savePicture(Snapshot::render(sheet), std::string("type-") + scheme);
        TypeSheet again(palette);
        EXPECT_EQ(Snapshot::png(Snapshot::render(again)), bytes) << scheme;
    }
}

}  // namespace
}  // namespace morvane
