#pragma once
// A loopback HTTPS server for the updater's tests and benchmark. A fresh
// test CA and a server certificate for the feed's host are made with the
// openssl tool at start; clients trust that CA file and reach the feed host
// through a connect-to mapping onto 127.0.0.1, so verification stays on.
//
// Each path answers with one of a few behaviours: a fixed reply, a body
// that stalls after a few bytes, an endless body (after the route's body),
// a body dripping one byte at a time, a body cut short by the connection
// ending, or a file's bytes; optionally after a delay or once the test
// opens a gate.
//
// A client may hang up at any moment: the serving threads block SIGPIPE, so
// a write into a closed connection fails instead of ending the process.

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <chrono>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <cstdint>
#include <vector>

#include "feed/Feed.h"

namespace morvane::testing {

// The name the update feed is served under; the tests point it at 127.0.0.1.
inline const std::string feedHost(Feed::host());

// A CA and a certificate for `host`, in a fresh temporary folder.
struct TestCA {
    std::filesystem::path dir;
    std::filesystem::path caFile, certFile, keyFile;

    explicit TestCA(const std::string& host) {
        char tmpl[] = "/tmp/mvcaXXXXXX";
        dir = ::mkdtemp(tmpl);
        caFile = dir / "ca.pem";
        certFile = dir / "server.pem";
        keyFile = dir / "server.key";
        std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:" << host << "\nbasicConstraints=CA:FALSE\n";
        const std::string d = dir.string();
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string cmd =
            "cd '" + d + "' && openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Morvane Test CA'" +
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null" +
            " && openssl req" + ec + " -keyout server.key -out server.csr -subj '/CN=" + host + "' 2>/dev/null" +
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2" +
            " -extfile ext.cnf 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make the test CA");
    }
    ~TestCA() {
        std::error_code e;
        std::filesystem::remove_all(dir, e);
    }
};

class HTTPSTestServer {
public:
    struct Route {
        enum class Kind { fixed, stall, endless, drip, cut, file };
        Kind kind = Kind::fixed;
        int status = 200;
        std::string body;
        std::vector<std::string> headers;
        std::filesystem::path file;
        // drip: the pause before each byte.
        std::chrono::milliseconds every{900};
        // How long the server waits before it answers, and, when given, a
        // flag it waits for first.
        std::chrono::milliseconds delay{0};
        std::shared_ptr<std::atomic<bool>> gate = nullptr;
        // cut: the connection ends after the body without a TLS close.
        bool abrupt = false;
    };

    HTTPSTestServer(const std::filesystem::path& cert, const std::filesystem::path& key) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the test server's certificate can't be loaded");
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("the test server can't listen");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~HTTPSTestServer() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : connections_) t.join();
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }

    int port() const { return port_; }
    void route(const std::string& path, Route r) {
        std::lock_guard g(m_);
        routes_[path] = std::move(r);
    }
    int connections() const { return accepted_.load(); }
    std::vector<std::string> requests() {
        std::lock_guard g(m_);
        return requests_;
    }
    // Bytes the endless route had sent when its client went away.
    long endlessSent() const { return endlessSent_.load(); }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    bool writeAll(SSL* ssl, const char* p, std::size_t n) {
        while (n > 0) {
            const int w = SSL_write(ssl, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    // Waits until the client hangs up or the server stops.
    void waitForHangUp(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char c;
                if (::recv(fd, &c, 1, MSG_PEEK) <= 0) return;
                return;  // anything from the client ends the wait too
            }
        }
    }

    void serve(int fd) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        serveBlocked(fd);
        // A SIGPIPE raised meanwhile is taken here, never delivered.
        const timespec now{0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) > 0) {
        }
    }

    void serveBlocked(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        std::string head;
        if (SSL_accept(ssl) == 1) {
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                const int n = SSL_read(ssl, buf, sizeof(buf));
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
        }
        if (head.find("\r\n\r\n") != std::string::npos) {
            const auto sp1 = head.find(' ');
            const auto sp2 = head.find(' ', sp1 + 1);
            const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
            Route r;
            {
                std::lock_guard g(m_);
                requests_.push_back(head);
                auto it = routes_.find(path);
                if (it != routes_.end()) r = it->second;
                else r.status = 404, r.body = "not here";
            }
            if (!respond(ssl, fd, r)) {
                ::shutdown(fd, SHUT_RDWR);
                SSL_free(ssl);
                ::close(fd);
                return;
            }
        }
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    }

    // False when the connection is to end without a TLS close.
    bool respond(SSL* ssl, int fd, const Route& r) {
        while (r.gate && !*r.gate && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (auto left = r.delay; left.count() > 0 && !stop_; left -= std::chrono::milliseconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
        for (const auto& h : r.headers) head += h + "\r\n";
        switch (r.kind) {
            case Route::Kind::fixed:
                head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
                writeAll(ssl, head.data(), head.size());
                break;
            case Route::Kind::stall:
                head += "Content-Length: 1000\r\n\r\n" + r.body;
                writeAll(ssl, head.data(), head.size());
                waitForHangUp(fd);
                break;
            case Route::Kind::endless: {
                head += "\r\n" + r.body;
                writeAll(ssl, head.data(), head.size());
                const std::string chunk(16384, 'e');
                long sent = 0;
                while (!stop_ && writeAll(ssl, chunk.data(), chunk.size())) sent += static_cast<long>(chunk.size());
                endlessSent_ = sent;
                break;
            }
            case Route::Kind::drip: {
                head += "Content-Length: 100000\r\n\r\n";
                if (!writeAll(ssl, head.data(), head.size())) break;
                while (!stop_) {
                    for (auto left = r.every; left.count() > 0 && !stop_; left -= std::chrono::milliseconds(20))
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    if (stop_ || !writeAll(ssl, "d", 1)) break;
                }
                break;
            }
            case Route::Kind::cut:
                head += "Content-Length: " + std::to_string(r.body.size() + 100000) + "\r\n\r\n" + r.body;
                writeAll(ssl, head.data(), head.size());
                return !r.abrupt;
            case Route::Kind::file: {
                std::ifstream in(r.file, std::ios::binary);
                in.seekg(0, std::ios::end);
                const auto size = static_cast<std::size_t>(in.tellg());
                in.seekg(0);
                head += "Content-Length: " + std::to_string(size) + "\r\n\r\n";
                if (!writeAll(ssl, head.data(), head.size())) break;
                std::vector<char> buf(1 << 20);
                while (in) {
                    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
                    if (in.gcount() <= 0 || !writeAll(ssl, buf.data(), static_cast<std::size_t>(in.gcount()))) break;
                }
                break;
            }
        }
        return true;
    }

    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<long> endlessSent_{0};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
    std::mutex m_;
    std::map<std::string, Route> routes_;
    std::vector<std::string> requests_;
};

// A route answering with these bytes, and one serving a file.
inline HTTPSTestServer::Route bytesRoute(const std::vector<std::uint8_t>& bytes) {
    HTTPSTestServer::Route r;
    r.body = std::string(bytes.begin(), bytes.end());
    return r;
}
inline HTTPSTestServer::Route fileRoute(const std::filesystem::path& file) {
    HTTPSTestServer::Route r;
    r.kind = HTTPSTestServer::Route::Kind::file;
    r.file = file;
    return r;
}

}  // namespace morvane::testing
