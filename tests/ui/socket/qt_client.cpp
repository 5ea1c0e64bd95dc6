// A Qt program, as the window app is one, for the peer check to take as it
// is: a widget window in the Fusion style with a text field that has the
// focus (so the platform's input context is loaded) and accessibility on.
// Once it is on screen it connects to the socket named as its argument,
// writes "ready" and stays until the other end closes.
//
//   qt_client <socket>
// Exit 0; 3 when it cannot connect.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QStyleFactory>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QAccessible::setActive(true);
    QLineEdit field;
    field.show();
    field.activateWindow();
    field.setFocus();
    QApplication::processEvents();
    QApplication::sync();
    QApplication::processEvents();

    const std::string path = argv[1];
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) return 3;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
    if (::write(fd, "ready\n", 6) != 6) return 3;
    char byte = 0;
    while (::read(fd, &byte, 1) > 0) {
    }
    ::close(fd);
    return 0;
}
