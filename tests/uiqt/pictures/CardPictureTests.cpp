// The capture card drawn to pictures in both schemes and both languages:
// the capsule while empty, dragging and typing, a refused file, a known
// key, a Wi-Fi password, a certificate bundle with its password row, .env
// blocks of 3 and of 10 lines, and a band of each tone. Every picture is
// exactly the card: its height is CardLayout's height for the model (with
// the band measured by the view's own measurer), and the card's fill
// reaches its top and bottom edges. Pixels are probed where a state must
// show: the drag outlines, the fade of a long table, the selected row and
// its focus ring in every look, each band's tone on its seal; every
// category name fits the table's category column.

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include "PictureSupport.h"
#include "PouchUI/Core/Card/CardLayout.h"
#include "PouchUI/Core/Card/CardViewFacts.h"
#include "PouchUI/Core/Words/Words.h"
#include "PouchUI/Qt/Card/CardView.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "tests/ui/CardFixtures.h"

namespace morvane {
namespace {

using testing::kLooks;
using testing::Look;

using namespace cardtest;
using testing::describe;
using testing::pixelAt;
using Prepare = std::function<void(CardModel&)>;

struct Shot {
    const char* name;
    Prepare setup;
};

Proposal wifiProposal() {
    Proposal p;
    p.title = "Hearth-5G";
    p.kind = ItemKind::password;
    p.category = Category::home;
    p.kindLabel = LocalizedText("Wi-Fi password", "Wi-Fi 암호");
    p.ruleId = "wifi.password";
    p.length = 16;
    p.known = true;
    p.site = "Hearth-5G";
    return p;
}

Proposal p12Proposal() {
    Proposal p = fileProposal("client-cert.p12", std::string(CardRules::pkcs12));
    p.category = Category::documents;
    p.kindLabel = LocalizedText("Certificate bundle", "인증서 번들");
    p.file->size = 3'412;
    return p;
}

Proposal envBlock(int lines) {
    std::vector<bool> secret;
    for (int i = 0; i < lines; ++i) secret.push_back(i % 4 != 2);
    Proposal p = envProposal(secret);
    const char* names[] = {"DATABASE_URL", "STRIPE_SECRET_KEY", "LOG_LEVEL", "OPENAI_API_KEY", "AWS_SECRET_ACCESS_KEY",
                           "SENTRY_DSN", "PORT", "GITHUB_TOKEN", "REDIS_PASSWORD", "MAILGUN_API_KEY"};
    const Category categories[] = {Category::dev, Category::payments, Category::dev, Category::ai, Category::cloud,
                                   Category::dev, Category::dev, Category::dev, Category::cloud, Category::accounts};
    for (int i = 0; i < lines; ++i) {
        p.split[static_cast<std::size_t>(i)].envName = names[i % 10];
        p.split[static_cast<std::size_t>(i)].title = names[i % 10];
        p.split[static_cast<std::size_t>(i)].category = categories[i % 10];
        p.split[static_cast<std::size_t>(i)].length = 12 + 7 * i;
    }
    p.lines = lines;
    return p;
}

void loadKey(CardModel& m) { m.load(withValue(keyProposal()), pasted(), std::nullopt, 7); }

const Shot kShots[] = {
    {"empty", [](CardModel&) {}},
    {"dragging",
     [](CardModel& m) {
         m.phase.set(CardModel::Phase::dragging);
         m.drag.set(DragFacts{2, 2'048, false});
     }},
    {"typing",
     [](CardModel& m) {
         m.phase.set(CardModel::Phase::typing);
         m.typedCount.set(12);
     }},
    {"refused",
     [](CardModel& m) {
         Proposal big = fileProposal("backup-2026-11.sql");
         big.refusal = Refusal::tooBig;
         big.file->size = 48'200'000;
         m.load(Proposed{big, std::nullopt, {}}, pasted(), std::nullopt, std::nullopt);
     }},
    {"known-key", loadKey},
    {"known-key-cmd",
     [](CardModel& m) {
         loadKey(m);
         m.cmdHeld.set(true);
     }},
    {"wifi", [](CardModel& m) { m.load(withValue(wifiProposal(), "correct-horse-99"), pasted("Settings"), std::nullopt, 3); }},
    {"p12",
     [](CardModel& m) {
         Source dropped;
         dropped.how = Source::How::drop;
         dropped.app = "Files";
         m.load(Proposed{p12Proposal(), SecretBytes(std::string_view("p12-bytes")), {}}, dropped, std::nullopt,
                std::nullopt);
     }},
    {"env-3", [](CardModel& m) { m.load(envWithValues(envBlock(3)), pasted(), std::nullopt, 9); }},
    {"env-10",
     [](CardModel& m) {
         m.load(envWithValues(envBlock(10)), pasted(), std::nullopt, 9);
         m.tableSelection.set(1);
     }},
    {"band-info",
     [](CardModel& m) {
         loadKey(m);
         m.band.set(Band::duplicate("Stripe live secret", Date{}, "item-1"));
     }},
    {"band-needs",
     [](CardModel& m) {
         loadKey(m);
         m.band.set(Band::gettingFull(96));
     }},
    {"band-blocked",
     [](CardModel& m) {
         loadKey(m);
         m.band.set(Band::newKeyFailed(true));
     }},
};

ThemeEnvironment environment(const Look& look) {
    ThemeEnvironment env;
    env.language = look.language;
    env.surfaceMode = SurfaceMode::snapshot;
    env.isSnapshot = true;
    return env.withScheme(look.scheme);
}

// The card for a model, drawn in a look.
QImage draw(CardModel& model, const Look& look) {
    CardView view(model);
    ThemeScope::set(&view, environment(look));
    view.rebuild();
    return Snapshot::render(view);
}

double expectedHeight(const CardModel& m) {
    const std::optional<std::string> text = m.band() ? std::optional(m.bandText(*m.band())) : std::nullopt;
    return CardLayout::height(m.rows(), text ? std::optional<std::string_view>(*text) : std::nullopt, bandMeasurer());
}

TEST(CardPictureTest, EveryPictureIsAsHighAsTheLayoutSays) {
    for (const Look& look : kLooks) {
        for (const Shot& shot : kShots) {
            const std::string name = std::string("card-") + shot.name + "-" + look.name;
            SCOPED_TRACE(name);
            CardModel model(readyPouch(12), look.language);
            model.timeZone = "UTC";
            shot.setup(model);
            const QImage image = draw(model, look);
            testing::savePicture(image, name);

            const double h = expectedHeight(model);
            EXPECT_EQ(image.height(), static_cast<int>(std::lround(h * Snapshot::scale)));
            EXPECT_EQ(image.width(), static_cast<int>(CardLayout::width * Snapshot::scale));
            EXPECT_DOUBLE_EQ(model.height(), h);
            // The card's fill reaches both edges in the middle.
            EXPECT_GT(pixelAt(image, 280, 0.5).alpha(), 200) << describe(pixelAt(image, 280, 0.5));
            EXPECT_GT(pixelAt(image, 280, h - 0.5).alpha(), 200) << describe(pixelAt(image, 280, h - 0.5));
        }
    }
}

TEST(CardPictureTest, HeightsOfTheShapes) {
    const Look look = kLooks[0];
    const auto heightOf = [&](const Prepare& setup) {
        CardModel model(readyPouch(12), Language::en);
        setup(model);
        return draw(model, look).height() / Snapshot::scale;
    };
    EXPECT_EQ(heightOf([](CardModel&) {}), 56);
    // header 56, pad 8, table header 24, rows, pad 8, footer 48
    EXPECT_EQ(heightOf([](CardModel& m) { m.load(envWithValues(envBlock(3)), pasted(), std::nullopt, 9); }),
              56 + 8 + 24 + 3 * 28 + 8 + 48);
    EXPECT_EQ(heightOf([](CardModel& m) { m.load(envWithValues(envBlock(10)), pasted(), std::nullopt, 9); }),
              56 + 8 + 24 + 7 * 28 + 8 + 48);
    // A refused capture without a band: the header and the footer.
    EXPECT_EQ(heightOf([](CardModel& m) {
                  m.phase.set(CardModel::Phase::refused);
                  m.band.set(std::nullopt);
              }),
              104);
}

TEST(CardPictureTest, TheDragOutlinesShowOnlyWhileDragging) {
    const Palette palette = Palette::light();
    for (const bool dragging : {false, true}) {
        CardModel model(readyPouch(), Language::en);
        if (dragging) model.phase.set(CardModel::Phase::dragging);
        const QImage image = draw(model, kLooks[0]);
        // On the solid accent outline, just inside the top edge.
        const QColor edge = pixelAt(image, 280, 0.7);
        const QColor accent = toQColor(palette.accent);
        const int distance = std::abs(edge.red() - accent.red()) + std::abs(edge.green() - accent.green()) +
                             std::abs(edge.blue() - accent.blue());
        if (dragging)
            EXPECT_LT(distance, 60) << describe(edge);
        else
            EXPECT_GT(distance, 100) << describe(edge);
    }
}

TEST(CardPictureTest, ALongTableFadesOutInAPictureAndTheSelectedRowIsHighlighted) {
    CardModel model(readyPouch(), Language::en);
    model.load(envWithValues(envBlock(10)), pasted(), std::nullopt, 9);
    model.tableSelection.set(1);
    const QImage image = draw(model, kLooks[0]);
    const double bodyTop = 56 + 8 + 24;
    // The seventh row's tick (ticked, accent) is solid at its top and
    // faded near the bottom of the body.
    const double tickX = 16 + 12;
    const QColor upper = pixelAt(image, tickX, bodyTop + 0 * 28 + 14);
    EXPECT_LT(upper.red() + upper.green(), 400) << "first row's tick " << describe(upper);
    const QColor surface = pixelAt(image, 300, bodyTop + 7 * 28 - 1);
    const QColor faded = pixelAt(image, tickX, bodyTop + 6 * 28 + 14 + 4);
    EXPECT_LT(std::abs(faded.red() - surface.red()) + std::abs(faded.green() - surface.green()), 140)
        << describe(faded) << " against " << describe(surface);
    // Only the selected row (index 1) lies on the hover colour.
    const QColor row0 = pixelAt(image, 8, bodyTop + 0 * 28 + 14);
    const QColor row1 = pixelAt(image, 8, bodyTop + 1 * 28 + 14);
    EXPECT_NE(row0.rgb(), row1.rgb()) << describe(row0) << " " << describe(row1);
}

// The row with the keyboard shows in every look: its tint stands apart
// from the other rows' ground and the focus ring sits at its edge.
TEST(CardPictureTest, TheTablesFocusedRowShowsInEveryLook) {
    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name);
        CardModel model(readyPouch(), look.language);
        model.load(envWithValues(envBlock(3)), pasted(), std::nullopt, 9);
        model.tableSelection.set(1);
        ASSERT_EQ(model.focus(), CardFocus::table);
        const QImage image = draw(model, look);
        const double bodyTop = 56 + 8 + 24;
        // In the gap between the name and title columns, where no text is.
        const auto at = [&](double x, int row) { return pixelAt(image, x, bodyTop + row * 28 + 14); };
        const auto apart = [](const QColor& a, const QColor& b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
        };
        EXPECT_GT(apart(at(222, 1), at(222, 2)), 20) << describe(at(222, 1)) << " " << describe(at(222, 2));
        EXPECT_GT(apart(at(9, 1), at(9, 2)), 80) << describe(at(9, 1)) << " " << describe(at(9, 2));
    }
}

// The widest category name, in the pinned fonts, fits the column the
// table gives it: no row's category is cut.
TEST(CardPictureTest, EveryCategoryNameFitsItsColumn) {
    const QFontMetricsF metrics(themeFont(FontSpec{12}));
    for (const Language l : {Language::en, Language::ko}) {
        double widest = 0;
        for (int n = 1; n <= 8; ++n) {
            const QString name = QString::fromStdString(Words(l).category(*categoryForNumber(n)));
            widest = std::max(widest, CardLayout::tableCategorySymbol + metrics.horizontalAdvance(name));
        }
        // Full name and title columns: the category's room comes from both.
        const auto columns = CardLayout::tableColumnsFor(400, 400, widest);
        EXPECT_LE(widest, columns[2] + 0.5) << (l == Language::ko ? "Korean" : "English");
    }
}

TEST(CardPictureTest, EachBandToneColoursItsSeal) {
    const Palette palette = Palette::light();
    struct Case {
        Band band;
        ThemeColor symbol;
    };
    const Case cases[] = {{Band::gettingFull(96), palette.needs},
                          {Band::didntSave(), palette.red},
                          {Band::rotation("Stripe live secret", "id"), palette.ink2}};
    for (const Case& c : cases) {
        CardModel model(readyPouch(), Language::en);
        loadKey(model);
        model.band.set(c.band);
        const QImage image = draw(model, kLooks[0]);
        // The seal's centre column: look for the tone's colour along it.
        const double h = expectedHeight(model);
        const double bandTop = h - 48 - 8 - CardLayout::bandHeight(model.bandText(c.band), bandMeasurer());
        bool found = false;
        const QColor want = toQColor(c.symbol);
        for (double y = bandTop; y < h - 56 && !found; y += 0.5) {
            for (double x = 22; x <= 34 && !found; x += 0.5) {
                const QColor got = pixelAt(image, x, y);
                found = std::abs(got.red() - want.red()) + std::abs(got.green() - want.green()) +
                            std::abs(got.blue() - want.blue()) <
                        40;
            }
        }
        EXPECT_TRUE(found) << CardViewFacts::bandSymbol(c.band.kind);
    }
}

}  // namespace
}  // namespace morvane
