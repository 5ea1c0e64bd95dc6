// The pictures one run of `MorvaneAgent --snapshots` wrote (the folder is
// given in MORVANE_SNAPSHOT_DIR by the test that made it): every listed shot
// is there and decodes with even sides; the glyph shots are the two
// enlargements side by side on grey; the card's insets show nothing but the
// desk; dark pictures are darker than light ones; Korean ones differ from
// English ones.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "PouchUI/Core/Snapshots/SnapshotList.h"
#include "PouchUI/Qt/Design/FloatingSurface.h"
#include "PouchUI/Qt/Design/Snapshot.h"

namespace morvane {
namespace {

std::string folder() {
    const char* dir = std::getenv("MORVANE_SNAPSHOT_DIR");
    return dir ? dir : "";
}

QString path(const std::string& name) { return QString::fromStdString(folder() + "/" + name + ".png"); }

QImage load(const std::string& name) { return QImage(path(name)).convertToFormat(QImage::Format_ARGB32); }

QByteArray bytes(const std::string& name) {
    QFile file(path(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

double meanLuma(const QImage& image) {
    double sum = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            sum += 0.2126 * qRed(line[x]) + 0.7152 * qGreen(line[x]) + 0.0722 * qBlue(line[x]);
    }
    return sum / (static_cast<double>(image.width()) * image.height());
}

// Each picture decoded once: its size and mean luminance (none when it
// does not decode).
struct Facts {
    QSize size;
    double luma = 0;
};
const std::map<std::string, std::optional<Facts>>& facts() {
    static const auto all = [] {
        std::map<std::string, std::optional<Facts>> out;
        for (const auto& shot : Snapshots::plan()) {
            const QImage image = load(shot.name);
            out[shot.name] = image.isNull() ? std::nullopt : std::optional(Facts{image.size(), meanLuma(image)});
        }
        return out;
    }();
    return all;
}

class SnapshotFilesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(folder().empty()) << "MORVANE_SNAPSHOT_DIR is not set"; }
};

TEST_F(SnapshotFilesTest, EveryShotIsWrittenAndDecodesWithEvenSides) {
    int written = 0;
    for (const auto& shot : Snapshots::plan()) {
        SCOPED_TRACE(shot.name);
        const auto& f = facts().at(shot.name);
        ASSERT_TRUE(f) << "missing or not a PNG";
        EXPECT_EQ(f->size.width() % 2, 0);
        EXPECT_EQ(f->size.height() % 2, 0);
        ++written;
    }
    EXPECT_EQ(written, 210);
}

TEST_F(SnapshotFilesTest, GlyphShotsAreTwoHardEdgedEnlargementsOnGrey) {
    for (const auto& shot : Snapshots::plan("glyph-")) {
        if (shot.family != Snapshots::Family::glyph) continue;
        SCOPED_TRACE(shot.name);
        const QImage image = load(shot.name);
        ASSERT_EQ(image.size(), QSize(336, 128));
        // Every 8 × 8 block on the left and 4 × 4 block on the right is one colour.
        const auto uniform = [&](int left, int width, int block) {
            for (int by = 0; by < 128; by += block)
                for (int bx = left; bx < left + width; bx += block)
                    for (int y = by; y < by + block; ++y)
                        for (int x = bx; x < bx + block; ++x)
                            if (image.pixel(x, y) != image.pixel(bx, by)) return false;
            return true;
        };
        EXPECT_TRUE(uniform(0, 160, 8));
        EXPECT_TRUE(uniform(176, 160, 4));
        for (int y = 0; y < 128; ++y)
            for (int x = 160; x < 176; ++x) ASSERT_EQ(image.pixel(x, y), qRgb(128, 128, 128)) << x << "," << y;
        // The glyph itself shows: not every block is the bar's ground.
        bool drawn = false;
        for (int y = 0; y < 128 && !drawn; ++y)
            for (int x = 0; x < 160 && !drawn; ++x) drawn = image.pixel(x, y) != image.pixel(0, 0);
        EXPECT_TRUE(drawn) << "the glyph does not show";
    }
}

TEST_F(SnapshotFilesTest, CardInsetsHoldOnlyTheDesk) {
    std::map<std::tuple<int, int, bool>, QImage> desks;
    for (const auto& shot : Snapshots::plan("card-")) {
        SCOPED_TRACE(shot.name);
        const QImage image = load(shot.name);
        ASSERT_FALSE(image.isNull());
        // The desk alone, painted the same size in the same palette (cards of
        // one height share it).
        const auto key = std::make_tuple(image.width(), image.height(), shot.options.dark);
        if (!desks.contains(key)) {
            QImage desk(image.size(), QImage::Format_ARGB32_Premultiplied);
            desk.setDevicePixelRatio(Snapshot::scale);
            desk.fill(Qt::transparent);
            {
                QPainter painter(&desk);
                const Palette palette = Palette::forScheme(shot.options.dark ? ColorScheme::dark : ColorScheme::light);
                paintDeskBackdrop(painter,
                                  QRectF(0, 0, image.width() / Snapshot::scale, image.height() / Snapshot::scale),
                                  palette.desk);
            }
            desks[key] = desk.convertToFormat(QImage::Format_ARGB32);
        }
        const QImage& desk = desks.at(key);
        const int top = 72, side = 80, bottom = 104;
        int differing = 0;
        const auto close = [](QRgb a, QRgb b) {
            return std::abs(qRed(a) - qRed(b)) <= 2 && std::abs(qGreen(a) - qGreen(b)) <= 2 &&
                   std::abs(qBlue(a) - qBlue(b)) <= 2;
        };
        for (int y = 0; y < image.height(); ++y) {
            const auto* got = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            const auto* want = reinterpret_cast<const QRgb*>(desk.constScanLine(y));
            const bool band = y < top || y >= image.height() - bottom;
            for (int x = 0; x < image.width(); ++x) {
                if (!band && x == side) x = image.width() - side;  // past the card
                if (!close(got[x], want[x])) ++differing;
            }
        }
        EXPECT_EQ(differing, 0);
        // And the card covers the middle: its centre is not the desk.
        EXPECT_NE(image.pixel(image.width() / 2, top + 4), desk.pixel(image.width() / 2, top + 4));
    }
}

TEST_F(SnapshotFilesTest, DarkIsDarkerThanLight) {
    for (const auto& shot : Snapshots::plan("-dark")) {
        SCOPED_TRACE(shot.name);
        const std::string light = shot.name.substr(0, shot.name.size() - 4) + "light";
        const auto& dark = facts().at(shot.name);
        const auto& bright = facts().at(light);
        ASSERT_TRUE(dark && bright);
        EXPECT_LT(dark->luma, bright->luma);
    }
}

TEST_F(SnapshotFilesTest, KoreanShotsDifferFromEnglishOnes) {
    const std::map<std::string, std::string> pairs = {
        {"card-known-ko", "card-known"},     {"card-env-ko", "card-env"},
        {"card-band-newkey-ko", "card-band-newkey"}, {"panel-all-ko", "panel-all"},
        {"panel-strip-full-ko", "panel-strip-full"}, {"panel-purge-ko", "panel-purge"},
        {"panel-secureinput-ko", "panel-secureinput"},
        {"hud-copied-ko", "hud-copied"},     {"toast-tucked-ko", "toast-tucked"},
        {"recoverykey-replace-ko", "recoverykey-replace"}, {"password-own-easy-ko", "password-own-easy"},
        {"password-add-ko", "password-add"},
    };
    for (const auto& [ko, en] : pairs) {
        for (const char* look : {"-light", "-dark"}) {
            SCOPED_TRACE(ko + look);
            const QByteArray a = bytes(ko + look), b = bytes(en + look);
            ASSERT_FALSE(a.isEmpty());
            ASSERT_FALSE(b.isEmpty());
            EXPECT_NE(a, b);
        }
    }
    // The solid card is the same card on another surface.
    EXPECT_NE(bytes("card-known-solid-light"), bytes("card-known-light"));
}

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
