// The floor for any Qt tray agent here: a tray icon and a Unix socket at
// $MORVANE_SOCKET that answers every line it reads, and nothing else.
// bench_agent_start starts it beside the agent.
#include <QApplication>
#include <QPixmap>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::darkGray);
    QSystemTrayIcon icon{QIcon(pixmap)};
    icon.show();
    const char* path = std::getenv("MORVANE_SOCKET");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path ? path : "", sizeof addr.sun_path - 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0) return 1;
    QSocketNotifier incoming(listener, QSocketNotifier::Read);
    QObject::connect(&incoming, &QSocketNotifier::activated, [&app, listener] {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        auto* readable = new QSocketNotifier(fd, QSocketNotifier::Read, &app);
        QObject::connect(readable, &QSocketNotifier::activated, [readable, fd] {
            static const char answer[] = "{\"v\":1,\"id\":1,\"ok\":true,\"result\":{}}\n";
            char buffer[4096];
            if (::read(fd, buffer, sizeof buffer) > 0 && ::write(fd, answer, sizeof answer - 1) > 0) return;
            readable->deleteLater();
            ::close(fd);
        });
    });
    return app.exec();
}
