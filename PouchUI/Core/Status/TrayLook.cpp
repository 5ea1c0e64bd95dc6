/*
 * Picks the colours of the tray glyph and samples a tray's ground colour from screen pixels.
 * trayInk turns the known facts into an ink, and the fill, edge and contrast functions then answer
 * for that ink. For the ground, besideTheGlyph keeps the pixels the glyph leaves free, and
 * trayGround reduces them to one colour or none, which fits the ground that trayInk takes. The
 * functions share two constant colours and hold no state.
 */
#include "PouchUI/Core/Status/TrayLook.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <map>

#include "PouchUI/Core/Design/Contrast.h"
#include "PouchUI/Core/Status/MenuGlyphPlan.h"

namespace morvane {

namespace {

const ThemeColor kWhite{255, 255, 255};
const ThemeColor kDarkInk{0, 0, 0, GlyphBar::lightInkAlpha};

// The contrast of a colour, at its opacity, on an opaque ground.
double contrastOn(const ThemeColor& ink, const ThemeColor& ground) {
    // The ground is made opaque and the ink blended over it first, so the dark ink is measured as
    // it shows at its opacity and not as full black.
    const ThemeColor opaque = withOpacity(ground, 1);
    return contrastRatio(over(ink, opaque), opaque);
}

}  // namespace

TrayInk trayInk(const TrayFacts& facts) {
    // A light foreground stands out on a dark tray: nearer white than black
    // by contrast.
    if (facts.foreground)
        return contrastRatio(*facts.foreground, ThemeColor{0, 0, 0}) >
                       contrastRatio(*facts.foreground, kWhite)
                   ? TrayInk::light
                   : TrayInk::dark;
    // Both sides use the inks as drawn, so the dark one counts at its reduced opacity. A tie gives
    // dark, here and for the foreground above.
    if (facts.ground)
        return contrastOn(kWhite, *facts.ground) > contrastOn(kDarkInk, *facts.ground) ? TrayInk::light
                                                                                       : TrayInk::dark;
    if (facts.gnome) return TrayInk::light;
    return TrayInk::outlined;
}

ThemeColor trayInkFill(TrayInk ink) { return ink == TrayInk::dark ? kDarkInk : kWhite; }

std::optional<ThemeColor> trayInkEdge(TrayInk ink) {
    if (ink == TrayInk::outlined) return kDarkInk;
    return std::nullopt;
}

double trayInkContrast(TrayInk ink, const ThemeColor& ground) {
    double best = contrastOn(trayInkFill(ink), ground);
    if (const auto edge = trayInkEdge(ink)) best = std::max(best, contrastOn(*edge, ground));
    return best;
}

std::vector<ThemeColor> besideTheGlyph(const std::vector<ThemeColor>& pixels, int width, int height) {
    std::vector<ThemeColor> out;
    // A picture whose size does not match its pixels gives an empty list, which trayGround answers
    // with none. The sign test comes first because the cast would turn a negative width into a
    // huge number.
    if (width <= 0 || height <= 0 || pixels.size() != static_cast<std::size_t>(width) * height) return out;
    // The picture fitted into the place, centred; its body inside it, with
    // a pixel more all round for the soft edge.
    const double scale = std::min(width / MenuGlyph::width, height / MenuGlyph::height);
    const double left = (width - MenuGlyph::width * scale) / 2, top = (height - MenuGlyph::height * scale) / 2;
    const GlyphRect body = glyphMetrics(1).body;
    const double x0 = left + body.x * scale - 1, x1 = left + body.maxX() * scale + 1;
    const double y0 = top + body.y * scale - 1, y1 = top + body.maxY() * scale + 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The pixel's centre.
            const double cx = x + 0.5, cy = y + 0.5;
            // Only pixels whose centre lies strictly inside the widened body are left out; one
            // exactly on its border is kept.
            if (cx > x0 && cx < x1 && cy > y0 && cy < y1) continue;
            out.push_back(pixels[static_cast<std::size_t>(y) * width + x]);
        }
    return out;
}

std::optional<ThemeColor> trayGround(const std::vector<ThemeColor>& pixels) {
    if (pixels.empty()) return std::nullopt;
    // Colours in buckets of eight steps a channel; a colour is counted with
    // the buckets beside its own, so a ground whose pixels straddle two
    // buckets is still one colour.
    const auto bucket = [](const ThemeColor& c) {
        return std::array<int, 3>{c.r >> 3, c.g >> 3, c.b >> 3};
    };
    // Five bits a channel, since 255 >> 3 is 31: the colour (30, 30, 46) falls in bucket (3, 3,
    // 5), with key 3072 + 96 + 5 = 3173.
    const auto key = [](const std::array<int, 3>& b) { return (b[0] << 10) | (b[1] << 5) | b[2]; };
    std::map<int, std::size_t> counts;
    for (const ThemeColor& c : pixels) ++counts[key(bucket(c))];
    const auto near = [](const std::array<int, 3>& a, const std::array<int, 3>& b) {
        return std::abs(a[0] - b[0]) <= 1 && std::abs(a[1] - b[1]) <= 1 && std::abs(a[2] - b[2]) <= 1;
    };
    std::array<int, 3> best{};
    std::size_t most = 0;
    for (const auto& [k, count] : counts) {
        const std::array<int, 3> b{k >> 10, (k >> 5) & 31, k & 31};
        std::size_t around = 0;
        // Sums the bucket and its up to 26 neighbours. The range checks matter because keys
        // overlap outside 0 to 31: blue 32 would give the same key as green 1 with blue 0.
        for (int dr = -1; dr <= 1; ++dr)
            for (int dg = -1; dg <= 1; ++dg)
                for (int db = -1; db <= 1; ++db)
                    if (const auto it = counts.find(key({b[0] + dr, b[1] + dg, b[2] + db}));
                        it != counts.end() && b[0] + dr >= 0 && b[1] + dg >= 0 && b[2] + db >= 0 &&
                        b[0] + dr < 32 && b[1] + dg < 32 && b[2] + db < 32)
                        around += it->second;
        // Strictly more, so among equal sums the bucket with the lowest key wins and the result
        // does not depend on pixel order.
        if (around > most) {
            most = around;
            best = b;
        }
    }
    std::size_t count = 0;
    unsigned long sr = 0, sg = 0, sb = 0;
    for (const ThemeColor& c : pixels)
        if (near(bucket(c), best)) {
            ++count;
            sr += c.r;
            sg += c.g;
            sb += c.b;
        }
    // Of 100 pixels 33 are too few (99 < 100) and 34 are enough. The winning bucket holds at least
    // one pixel, so the mean below never divides by zero.
    if (count * 3 < pixels.size()) return std::nullopt;
    // Adding half the count rounds to the nearest step: a total of 101 over 3 pixels gives 102 / 3
    // = 34.
    const auto mean = [&](unsigned long total) { return static_cast<std::uint8_t>((total + count / 2) / count); };
    return ThemeColor{mean(sr), mean(sg), mean(sb)};
}

}  // namespace morvane
