// A Wayland-native window for the compositor tests: one plain window that
// asks for the keyboard, writes "active" on standard output each time the
// compositor gives it the keyboard and "key <native scan code>" for each
// key pressed while it has it, and runs until it is ended.

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QRasterWindow>

#include <cstdio>

namespace {

class Window final : public QRasterWindow {
protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(), size()), QColor(40, 90, 160)); }
    void keyPressEvent(QKeyEvent* event) override {
        std::printf("key %u\n", event->nativeScanCode());
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("morvane-native-window"));
    Window window;
    window.resize(640, 480);
    QObject::connect(&window, &QWindow::activeChanged, [&window] {
        if (!window.isActive()) return;
        std::fputs("active\n", stdout);
        std::fflush(stdout);
    });
    window.show();
    window.requestActivate();
    return QGuiApplication::exec();
}
