/*
 * Sends sway commands over one non-blocking Unix socket and matches each answer to its callback by
 * order alone. move() and placeAtMap() both go through Link::send(), which queues the bytes and
 * the callback together; socket notifiers then drive write() and read() from the main loop. A
 * broken connection empties both queues and answers false, and the next send() connects again.
 * placeAtMap() also renames the window over X11, so that the rule it sends can find it.
 */
#include "PouchUI/Qt/Desktop/SwayWindows.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <deque>
#include <string>

#include "PouchUI/Core/Shell/AgentEnvironment.h"
#include "PouchUI/Core/Desktop/SwayIpc.h"
#include "PouchUI/Qt/Desktop/X11Atoms.h"

namespace morvane::swaywindows {
namespace {

std::string socketPath() {
    const Wire::Environment environment = AgentEnvironment::current();
    const auto found = environment.find("SWAYSOCK");
    return found == environment.end() ? std::string() : found->second;
}

// The connection and the answers it still owes, in the order asked (sway
// answers in order). The socket never blocks: what it cannot take at once
// waits for it to be writable.
class Link final : public QObject {
public:
    static Link& shared() {
        static Link* link = new Link();  // lives for the process
        return *link;
    }

    void send(const std::string& command, std::function<void(bool)> done) {
        if (!open()) return later(std::move(done), false);
        outgoing_ += swayipc::message(swayipc::runCommand, command);
        // Queued even when empty, as placeAtMap() passes it: sway answers that command too, and
        // without an entry the next answer would go to the wrong callback.
        waiting_.push_back(std::move(done));
        write();
    }

private:
    Link() : QObject(QCoreApplication::instance()) {}

    bool open() {
        if (fd_ >= 0) return true;
        const std::string path = socketPath();
        sockaddr_un address{};
        // The path must fit with its closing null: sun_path has 108 bytes on Linux, so 107
        // characters pass and 108 are refused.
        if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // A local socket connects at once, or not at all.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return false;
        }
        fd_ = fd;
        reading_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
        connect(reading_, &QSocketNotifier::activated, this, [this] { read(); });
        writing_ = new QSocketNotifier(fd_, QSocketNotifier::Write, this);
        // A socket is writable nearly all the time, so this notifier would keep firing if left on;
        // write() turns it on only while bytes are left over.
        writing_->setEnabled(false);
        connect(writing_, &QSocketNotifier::activated, this, [this] { write(); });
        return true;
    }

    // Sends as much as the socket takes. With 60 bytes queued and 40 taken, the last 20 stay at
    // the front and are tried at once; if the socket is full, the write notifier calls back here
    // for them. An interrupted send is repeated, and any other failure drops the connection.
    void write() {
        while (fd_ >= 0 && !outgoing_.empty()) {
            const ssize_t n = ::send(fd_, outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL);
            if (n > 0) {
                outgoing_.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else if (!(n < 0 && errno == EINTR)) {
                return drop();
            }
        }
        if (writing_) writing_->setEnabled(!outgoing_.empty());
    }

    void read() {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            return drop();  // sway went away
        }
        bool broken = false;
        // A reply may arrive in pieces, or several in one chunk: the whole ones are taken, and a
        // partial one stays in buffer_ for the next read.
        while (auto reply = swayipc::takeReply(buffer_, broken)) {
            if (waiting_.empty()) continue;
            // Taken off the queue before it runs, so a callback that calls send() finds the queue
            // already matching the answers still due.
            auto done = std::move(waiting_.front());
            waiting_.pop_front();
            if (done) done(swayipc::commandSucceeded(*reply));
        }
        if (broken) drop();
    }

    // The connection goes; every answer still owed is a no.
    void drop() {
        // Possibly from inside a notifier's own signal: they go later.
        for (QSocketNotifier* notifier : {reading_, writing_}) {
            if (!notifier) continue;
            // Switched off at once, because deletion waits for the event loop and the descriptor
            // is closed below.
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
        reading_ = writing_ = nullptr;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buffer_.clear();
        outgoing_.clear();
        auto owed = std::exchange(waiting_, {});
        for (auto& done : owed) later(std::move(done), false);
    }

    // Queued rather than called, so a caller of send() does not hear of a failure before send()
    // has returned.
    void later(std::function<void(bool)> done, bool moved) {
        if (!done) return;
        QMetaObject::invokeMethod(this, [done = std::move(done), moved] { done(moved); }, Qt::QueuedConnection);
    }

    int fd_ = -1;
    QSocketNotifier* reading_ = nullptr;
    QSocketNotifier* writing_ = nullptr;
    std::string buffer_;
    std::string outgoing_;
    std::deque<std::function<void(bool)>> waiting_;
};

}  // namespace

bool available() { return !socketPath().empty(); }

void move(std::uint64_t window, int x, int y, std::function<void(bool)> done) {
    Link::shared().send(swayipc::moveWindowCommand(window, x, y), std::move(done));
}

void placeAtMap(std::uint64_t window, int x, int y) {
    static swayipc::PlaceRules rules;
    const auto instance = rules.instanceFor(x, y);
    xcb_connection_t* c = appX11Connection();
    if (!instance || !c) return;
    // The class stays the toolkit's, as it named the window (read once).
    static const std::string className = [&] {
        std::string name;
        // The length counts 32-bit units, so up to 1024 bytes are read. Only the first window
        // passed is asked; its class then serves all later ones.
        const auto cookie = xcb_get_property(c, 0, static_cast<xcb_window_t>(window), XCB_ATOM_WM_CLASS,
                                             XCB_ATOM_STRING, 0, 256);
        if (xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr)) {
            const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
            name = swayipc::wmClassName(
                std::string_view(bytes, static_cast<std::size_t>(xcb_get_property_value_length(reply))));
            std::free(reply);
        }
        return name.empty() ? QCoreApplication::applicationName().toStdString() : name;
    }();
    const std::string value = swayipc::wmClassValue(*instance, className);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window), XCB_ATOM_WM_CLASS,
                        XCB_ATOM_STRING, 8, static_cast<std::uint32_t>(value.size()), value.data());
    // xcb holds requests in its own buffer; without the flush the new name might reach the server
    // only after the window is mapped.
    xcb_flush(c);
    // Given at every showing: sway takes a rule it holds as that one, and
    // gets it back after a reload of its configuration dropped it.
    Link::shared().send(swayipc::placeAtMapCommand(x, y), {});
}

}  // namespace morvane::swaywindows
