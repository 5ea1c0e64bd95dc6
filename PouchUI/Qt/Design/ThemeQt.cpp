#include "PouchUI/Qt/Design/ThemeQt.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>
#include <QString>

namespace morvane {

QColor toQColor(const ThemeColor& color) {
    QColor out(color.r, color.g, color.b);
    out.setAlphaF(static_cast<float>(color.opacity));
    return out;
}

double qtPointSize(double points) {
    double dpi = 96.0;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) dpi = screen->logicalDotsPerInchY();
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
    const std::string_view first = spec.design == FontDesign::monospaced ? Typo::monoFamily : Typo::sansFamily;
    font.setFamilies({QString::fromUtf8(first.data(), static_cast<qsizetype>(first.size())),
                      QString::fromUtf8(Typo::koreanFamily.data(), static_cast<qsizetype>(Typo::koreanFamily.size()))});
    font.setPointSizeF(qtPointSize(spec.size));
    font.setWeight(static_cast<QFont::Weight>(static_cast<int>(spec.weight)));
    font.setStyleHint(spec.design == FontDesign::monospaced ? QFont::Monospace : QFont::SansSerif);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

LineMeasure lineMeasure(const QFont& font) {
    return [metrics = QFontMetricsF(font)](std::string_view text) {
        return metrics.horizontalAdvance(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    };
}

}  // namespace morvane
