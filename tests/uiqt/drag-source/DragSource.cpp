// Another program's drag, for the drop tests: a small window at a given
// place that starts a drag (XDND, through Qt) when the mouse is pressed on
// it, of files, text or an image, offering copy, move or both. The test
// presses, moves and releases the mouse through XTest. It prints "ready"
// once its window shows, "dragging" as the drag begins, "action <action>"
// each time the answer it hears from the target under the pointer changes,
// and "result <action>" when the drag ends: the action the target last agreed to (0
// none, 1 copy, 2 move), which is all a source hears before the target
// reads the data. It keeps serving the data until it is ended.
//
//   drag-source --at X Y [--actions copy|move|both] (--files P... | --text T | --image)

#include <QApplication>
#include <QByteArray>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

class Source final : public QWidget {
public:
    Source(std::unique_ptr<QMimeData> data, Qt::DropActions actions)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint),
          data_(std::move(data)),
          actions_(actions) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect(), QColor(0x30, 0x70, 0xc0));
        if (!told_) {
            told_ = true;
            QTimer::singleShot(0, this, [] {
                std::puts("ready");
                std::fflush(stdout);
            });
        }
    }
    void mousePressEvent(QMouseEvent*) override {
        if (!data_) return;
        std::puts("dragging");
        std::fflush(stdout);
        auto* drag = new QDrag(this);
        drag->setMimeData(data_.release());
        // Each answer from the target under the pointer, as the drag hears
        // it: what a release now would drop with.
        QObject::connect(drag, &QDrag::actionChanged, [](Qt::DropAction action) {
            std::printf("action %d\n", static_cast<int>(action));
            std::fflush(stdout);
        });
        const Qt::DropAction result = drag->exec(actions_, actions_.testFlag(Qt::CopyAction) ? Qt::CopyAction : Qt::MoveAction);
        std::printf("result %d\n", static_cast<int>(result));
        std::fflush(stdout);
        // The target reads the data after the drop: the source serves it
        // until the test ends it.
    }

private:
    std::unique_ptr<QMimeData> data_;
    Qt::DropActions actions_;
    bool told_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    int x = 0, y = 0;
    Qt::DropActions actions = Qt::CopyAction;
    auto data = std::make_unique<QMimeData>();
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--at") && i + 2 < argc) {
            x = std::atoi(argv[++i]);
            y = std::atoi(argv[++i]);
        } else if (!std::strcmp(a, "--actions") && i + 1 < argc) {
            const char* which = argv[++i];
            actions = !std::strcmp(which, "move")   ? Qt::DropActions(Qt::MoveAction)
                      : !std::strcmp(which, "both") ? (Qt::CopyAction | Qt::MoveAction)
                                                    : Qt::DropActions(Qt::CopyAction);
        } else if (!std::strcmp(a, "--text") && i + 1 < argc) {
            data->setText(QString::fromUtf8(argv[++i]));
        } else if (!std::strcmp(a, "--image")) {
            data->setData(QStringLiteral("image/png"), QByteArray("\x89PNG\r\n\x1a\n", 8));
        } else if (!std::strcmp(a, "--files")) {
            QList<QUrl> urls;
            while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0)
                urls << QUrl::fromLocalFile(QString::fromLocal8Bit(argv[++i]));
            data->setUrls(urls);
        }
    }
    Source source(std::move(data), actions);
    source.setGeometry(x, y, 80, 80);
    source.show();
    return app.exec();
}
