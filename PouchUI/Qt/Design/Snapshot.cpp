#include "PouchUI/Qt/Design/Snapshot.h"

#include <QBuffer>
#include <QImageWriter>
#include <QLayout>
#include <QWidget>

#include <cmath>
#include <cstdlib>

#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane::Snapshot {
namespace {

void layOut(QWidget& widget) {
    widget.ensurePolished();
    if (QLayout* layout = widget.layout()) layout->activate();
    for (QWidget* child : widget.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) layOut(*child);
}

}  // namespace

QImage render(QWidget& widget, double devicePixelRatio) {
    layOut(widget);
    const QSize pixels(static_cast<int>(std::lround(widget.width() * devicePixelRatio)),
                       static_cast<int>(std::lround(widget.height() * devicePixelRatio)));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

void pinProcess(const std::string& fontsConf) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("FONTCONFIG_FILE", fontsConf.c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::unsetenv("QT_SCALE_FACTOR");
    ::unsetenv("QT_SCREEN_SCALE_FACTORS");
    ::unsetenv("QT_FONT_DPI");
    ::unsetenv("QT_ENABLE_HIGHDPI_SCALING");
}

QImage render(QWidget& widget, const Options& options) {
    ThemeEnvironment environment;
    environment.language = options.language;
    environment.surfaceMode = SurfaceMode::snapshot;
    environment.isSnapshot = true;
    ThemeScope::set(&widget, environment.withScheme(options.scheme));
    return render(widget);
}

namespace {
// The PNG writer maps quality 0..100 onto deflate levels 9..0; 80 is level 1.
constexpr int kPngQuality = 80;
}  // namespace

QByteArray png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImage plain = image;
    plain.setDevicePixelRatio(1.0);
    plain.setDotsPerMeterX(5669);  // 144 dots per inch, fixed
    plain.setDotsPerMeterY(5669);
    // The fastest compression level: the pictures are read by people and
    // compared byte for byte between runs, and the deflate work was about
    // half of a full snapshot run.
    QImageWriter writer(&buffer, "png");
    writer.setQuality(kPngQuality);
    writer.write(plain);
    return bytes;
}

}  // namespace morvane::Snapshot
