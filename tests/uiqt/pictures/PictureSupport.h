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

#include "PouchUI/Qt/Design/Snapshot.h"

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

}  // namespace morvane::testing
