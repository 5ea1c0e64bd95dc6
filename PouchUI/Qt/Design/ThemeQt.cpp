/*
 * Converts theme values and UTF-8 text into Qt types. Both themeFont overloads end in the one
 * taking a FontSpec, which sizes its font through qtPointSize.
 */
#include "PouchUI/Qt/Design/ThemeQt.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>
#include <QString>
#include <QStringList>

#include <cmath>

namespace morvane {

QColor toQColor(const ThemeColor& color) {
    QColor out(color.r, color.g, color.b);
    out.setAlphaF(static_cast<float>(color.opacity));
    return out;
}

double qtPointSize(double points) {
    double dpi = 96.0;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) dpi = screen->logicalDotsPerInchY();
    // Undoes Qt's own scaling by screen resolution: at 96 dpi, 16 becomes 12, which Qt draws 16
    // pixels high. Without a screen, 96 is assumed.
    return points * 72.0 / dpi;
}

QFont themeFont(double size, FontWeight weight, bool monospacedDigits) {
    FontSpec spec;
    spec.size = size;
    spec.weight = weight;
    spec.monospacedDigits = monospacedDigits;
    return themeFont(spec);
}

QFont themeFont(const FontSpec& spec) {
    QFont font;
    QStringList families;
    for (std::string_view family : Typo::families(spec))
        families << QString::fromUtf8(family.data(), static_cast<qsizetype>(family.size()));
    font.setFamilies(families);
    font.setPointSizeF(qtPointSize(spec.size));
    // The enum's number is passed on as Qt's weight, so FontWeight values must stay on Qt's scale.
    font.setWeight(static_cast<QFont::Weight>(static_cast<int>(spec.weight)));
    font.setStyleHint(spec.design == FontDesign::monospaced ? QFont::Monospace : QFont::SansSerif);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

LineMeasure lineMeasure(const QFont& font) {
    // The metrics are held by value, so the returned function may outlive the font.
    return [metrics = QFontMetricsF(font)](std::string_view text) {
        return metrics.horizontalAdvance(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    };
}

QString qs(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

QSize ceilSize(double w, double h) { return {static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h))}; }

}  // namespace morvane
