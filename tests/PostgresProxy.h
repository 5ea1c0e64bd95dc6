#pragma once
// A loopback relay in front of a test server, to break connections at an
// exact point of the conversation: every connection made to its port is
// passed on to the server's port, byte for byte, until a fault is armed.
//
// - cutAfter(markers): once the client's bytes have shown every marker in
//   order (e.g. "store_record", then "COMMIT"), the bytes with the last one
//   reach the server (or, with `delivered` false, do not), the server's
//   answer is thrown away and both sides are closed: the client never
//   learns whether its statement happened.
// - silence(true): nothing the server sends reaches the client any more
//   (a server that stopped answering); silence(false) lets it through
//   again.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace morvane::testsupport {

class PostgresProxy {
public:
    explicit PostgresProxy(int serverPort) : serverPort_(serverPort) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_, 16) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("test proxy: cannot listen");
        port_ = ntohs(addr.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("test proxy: pipe");
        thread_ = std::thread([this] { run(); });
    }
    ~PostgresProxy() {
        stop_ = true;
        const char one = 1;
        (void)!::write(wake_[1], &one, 1);
        thread_.join();
        for (auto& p : pairs_) closePair(p);
        ::close(listen_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    PostgresProxy(const PostgresProxy&) = delete;
    PostgresProxy& operator=(const PostgresProxy&) = delete;

    int port() const { return port_; }

    void cutAfter(std::vector<std::string> markers, bool delivered = true) {
        std::lock_guard g(mutex_);
        markers_ = std::move(markers);
        delivered_ = delivered;
        cuts_ = 0;
    }
    // How many connections were cut since the fault was armed.
    int cuts() const {
        std::lock_guard g(mutex_);
        return cuts_;
    }
    void silence(bool on) { silent_ = on; }

private:
    struct Pair {
        int client = -1;
        int server = -1;
        bool cutting = false;  // the statement went through; waiting for its answer to drop it
        std::chrono::steady_clock::time_point cutAt;
        std::string seen;  // the client's bytes not yet matched to the next marker
    };

    static void closePair(Pair& p) {
        if (p.client >= 0) ::close(p.client);
        if (p.server >= 0) ::close(p.server);
        p.client = p.server = -1;
    }

    static bool sendAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void accept() {
        const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
        if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(client);
            if (server >= 0) ::close(server);
            return;
        }
        pairs_.push_back(Pair{client, server, false, {}, {}});
    }

    // The client's bytes: passed on, unless they complete the armed markers.
    void fromClient(Pair& p, const char* data, std::size_t size) {
        bool cut = false;
        bool deliver = true;
        {
            std::lock_guard g(mutex_);
            if (!markers_.empty()) {
                p.seen.append(data, size);
                std::size_t at;
                while (!markers_.empty() && (at = p.seen.find(markers_.front())) != std::string::npos) {
                    p.seen.erase(0, at + markers_.front().size());
                    markers_.erase(markers_.begin());
                    if (markers_.empty()) {
                        cut = true;
                        deliver = delivered_;
                        ++cuts_;
                    }
                }
                // Enough kept to find a marker split over two reads.
                if (p.seen.size() > 4096) p.seen.erase(0, p.seen.size() - 256);
            }
        }
        if (!cut) {
            if (!sendAll(p.server, data, size)) closePair(p);
            return;
        }
        ::shutdown(p.client, SHUT_RDWR);
        ::close(p.client);
        p.client = -1;
        if (!deliver || !sendAll(p.server, data, size)) {
            closePair(p);
            return;
        }
        // The server's answer is read and dropped before its side closes,
        // so that the statement runs to its end.
        p.cutting = true;
        p.cutAt = std::chrono::steady_clock::now();
    }

    void run() {
        char buffer[65536];
        while (!stop_) {
            pairs_.erase(std::remove_if(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.server < 0; }),
                         pairs_.end());
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
            for (const auto& p : pairs_) {
                fds.push_back({p.client, static_cast<short>(p.client >= 0 ? POLLIN : 0), 0});
                fds.push_back({p.server, static_cast<short>(silent_ && !p.cutting ? 0 : POLLIN), 0});
            }
            if (::poll(fds.data(), fds.size(), 50) < 0) continue;
            if (fds[1].revents & POLLIN) accept();
            for (std::size_t i = 0; i < pairs_.size() && i * 2 + 3 < fds.size(); ++i) {
                Pair& p = pairs_[i];
                const auto& c = fds[2 + i * 2];
                const auto& s = fds[3 + i * 2];
                if (p.client >= 0 && (c.revents & (POLLIN | POLLHUP | POLLERR))) {
                    const ssize_t n = ::recv(p.client, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        closePair(p);
                        continue;
                    }
                    fromClient(p, buffer, static_cast<std::size_t>(n));
                    if (p.server < 0) continue;
                }
                if (p.cutting) {
                    const bool answered = (s.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
                    if (answered) {
                        // One read is the answer to a short statement; the rest is dropped with the socket.
                        (void)::recv(p.server, buffer, sizeof buffer, 0);
                        closePair(p);
                    } else if (std::chrono::steady_clock::now() - p.cutAt > std::chrono::seconds(5)) {
                        closePair(p);
                    }
                    continue;
                }
                if (p.server >= 0 && (s.revents & (POLLIN | POLLHUP | POLLERR))) {
                    const ssize_t n = ::recv(p.server, buffer, sizeof buffer, 0);
                    if (n <= 0 || !sendAll(p.client, buffer, static_cast<std::size_t>(n))) closePair(p);
                }
            }
        }
    }

    const int serverPort_;
    int port_ = 0;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> markers_;
    bool delivered_ = true;
    int cuts_ = 0;
    std::vector<Pair> pairs_;
    std::thread thread_;
};

}  // namespace morvane::testsupport
