// Requests per second over the agent's socket server.
//
//   bench_socket [clients (32)] [requests per client (10000)]
//
// Serves a temporary socket with a stand-in dispatcher that answers `state`
// on the main executor (a thread draining a ManualExecutor, as the agent's
// main loop would), then measures one connection alone and all clients at
// once. Every answer is checked to belong to its own request and
// connection, and the descriptor count must be back where it started.
// Build in Release for meaningful figures.

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PouchUI/Core/SocketServer.h"
#include "model/Async/Executor.h"

namespace {

using namespace morvane;
using Clock = std::chrono::steady_clock;

// Answers every request with a success carrying its id.
class StateLines final : public WireLines {
public:
    void handle(PeerChannel, std::string line, std::function<void(std::string)> answer) override {
        const auto at = line.find("\"id\":");
        const long id = at == std::string::npos ? 0 : std::strtol(line.c_str() + at + 5, nullptr, 10);
        answer("{\"id\":" + std::to_string(id) +
               ",\"ok\":true,\"result\":{\"count\":3,\"exists\":true,\"locked\":false},\"v\":1}");
    }
};

std::size_t openDescriptors() {
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One client: a writer sends every request while this thread reads the
// answers; true when each id came back exactly once.
bool runClient(const std::string& path, long base, long requests) {
    const int fd = connectTo(path);
    if (fd < 0) return false;
    std::thread writer([fd, base, requests] {
        std::string batch;
        for (long i = 0; i < requests; ++i) {
            batch += "{\"args\":null,\"id\":" + std::to_string(base + i) + ",\"op\":\"state\",\"v\":1}\n";
            if (batch.size() > 16384 || i + 1 == requests) {
                std::size_t sent = 0;
                while (sent < batch.size()) {
                    const ssize_t n = ::send(fd, batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) return;
                    sent += static_cast<std::size_t>(n);
                }
                batch.clear();
            }
        }
    });
    std::vector<bool> seen(static_cast<std::size_t>(requests), false);
    long answered = 0;
    bool ok = true;
    std::string buffer;
    char chunk[65536];
    while (answered < requests) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
            const long id = std::strtol(buffer.c_str() + start + 6, nullptr, 10) - base;
            if (id < 0 || id >= requests || seen[static_cast<std::size_t>(id)]) {
                ok = false;
            } else {
                seen[static_cast<std::size_t>(id)] = true;
            }
            ++answered;
        }
        buffer.erase(0, start);
    }
    writer.join();
    ::close(fd);
    return ok && answered == requests;
}

void report(const char* what, long total, Clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    std::printf("%-28s %9ld requests in %7.3f s: %10.0f requests/s\n", what, total, seconds,
                static_cast<double>(total) / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const long clients = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 32;
    const long requests = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10000;
    if (clients < 1 || requests < 1) {
        std::fprintf(stderr, "usage: %s [clients] [requests per client]\n", argv[0]);
        return 2;
    }

    char tmpl[] = "/tmp/mvbench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::string folder = tmpl;
    const std::string path = folder + "/agent.sock";

    ManualExecutor main;
    std::atomic<bool> stop{false};
    std::thread mainThread([&] {
        while (!stop) {
            main.waitForWork(std::chrono::milliseconds(5));
            main.drain();
        }
    });

    const std::size_t before = openDescriptors();
    bool ok = true;
    {
        // The bench itself is an unsigned program of this user: it comes in
        // under the development allowance, as a development build would.
        WireServer server(path, PeerPolicy(true), PeerRequirements::standard(), CodeIdentity(),
                          std::make_shared<StateLines>(), main);
        server.start();

        auto t0 = Clock::now();
        ok = runClient(path, 0, requests) && ok;
        report("one connection", requests, Clock::now() - t0);

        std::atomic<long> failures{0};
        std::vector<std::thread> threads;
        t0 = Clock::now();
        for (long c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                if (!runClient(path, (c + 1) * 10000000L, requests)) ++failures;
            });
        }
        for (auto& t : threads) t.join();
        char label[64];
        std::snprintf(label, sizeof label, "%ld connections at once", clients);
        report(label, clients * requests, Clock::now() - t0);
        if (failures != 0) {
            std::fprintf(stderr, "%ld connections lost or mixed up answers\n", failures.load());
            ok = false;
        }
        server.stop();
    }
    stop = true;
    mainThread.join();
    const std::size_t after = openDescriptors();
    if (after != before) {
        std::fprintf(stderr, "descriptors: %zu before, %zu after\n", before, after);
        ok = false;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::printf("%s\n", ok ? "all answered, none mixed up, no descriptor leaked" : "FAILED");
    return ok ? 0 : 1;
}
