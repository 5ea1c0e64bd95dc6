#pragma once
// Writing pictures where a person can open them, and reading their pixels.

#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QString>

#include <cstdlib>
#include <string>

#include "PouchUI/Core/Design/Theme.h"
#include "PouchUI/Qt/Design/Snapshot.h"
#include "model/Language.h"

namespace morvane::testing {

inline QString picturesDir() {
    const char* dir = std::getenv("MORVANE_PICTURES_DIR");
    return QString::fromUtf8(dir && *dir ? dir : MORVANE_PICTURES_DEFAULT_DIR);
}

// Saves the PNG bytes under the name and answers them.
inline QByteArray savePicture(const QImage& image, const std::string& name) {
    const QByteArray bytes = Snapshot::png(image);
    QDir().mkpath(picturesDir());
    QFile file(picturesDir() + "/" + QString::fromStdString(name) + ".png");
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
    return bytes;
}

// The colour at a point in logical units of an image rendered at ratio 2.
inline QColor pixelAt(const QImage& image, double x, double y) {
    const double dpr = image.devicePixelRatio();
    return image.pixelColor(static_cast<int>(x * dpr), static_cast<int>(y * dpr));
}

inline std::string describe(const QColor& c) {
    return std::to_string(c.red()) + "," + std::to_string(c.green()) + "," + std::to_string(c.blue()) + " a" +
           std::to_string(c.alpha());
}

// The four looks every picture is taken in: light and dark, English and
// Korean.
struct Look {
    const char* name;
    ColorScheme scheme;
    Language language;
};
inline constexpr Look kLooks[] = {{"light-en", ColorScheme::light, Language::en},
                                  {"dark-en", ColorScheme::dark, Language::en},
                                  {"light-ko", ColorScheme::light, Language::ko},
                                  {"dark-ko", ColorScheme::dark, Language::ko}};

}  // namespace morvane::testing
