// The test's stand-in for the window app: connects to the agent's socket,
// says hello as the window app does and waits for the answer (not printed),
// then sends each request line and prints every answer (events are
// skipped) until it has as many answers as requests or the stream ends, or
// 20 s pass. A refusal of the greeting is printed as an answer.
//
//   window_client <socket> <request line>...
// Exit 0, 3 when it cannot connect, 4 when answers are missing (why, on
// standard error).
//
//   window_client --pace <interval ms> <seconds> <socket>
// After its greeting, says hello again every interval for that long, each
// once the last was answered, and prints "hellos <n> longest <ms>": the
// longest wait for an answer (the greeting's included). Exit 4 when one
// never came.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <iostream>
#include <string>

#include "model/Wire.h"

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const bool pace = std::string(argv[1]) == "--pace";
    if (pace && argc != 5) return 2;
    const int intervalMs = pace ? std::atoi(argv[2]) : 0;
    const int paceSeconds = pace ? std::atoi(argv[3]) : 0;
    const std::string path = argv[pace ? 4 : 1];
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return 3;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20 + paceSeconds);
    std::string buffer;
    bool ended = false;
    // The next answer line (events skipped); empty when none came.
    auto nextAnswer = [&]() -> std::string {
        for (;;) {
            std::size_t nl;
            while ((nl = buffer.find('\n')) != std::string::npos) {
                const std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                bool event = false;
                try {
                    event = morvane::Wire::decode(line).find("event") != nullptr;
                } catch (...) {
                }
                if (!event) return line;
            }
            if (ended || std::chrono::steady_clock::now() >= deadline) return {};
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) {
                ended = true;
                continue;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    };
    auto sendText = [fd](const std::string& text) {
        return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    };
    if (!sendText(R"({"args":{},"id":0,"op":"hello","v":1})"
                  "\n"))
        return 3;
    if (pace) {
        using Clock = std::chrono::steady_clock;
        auto asked = Clock::now();
        const auto until = asked + std::chrono::seconds(paceSeconds);
        Clock::duration longest{};
        int hellos = 0;
        for (;;) {
            const std::string answer = nextAnswer();
            if (answer.empty()) {
                std::cerr << "window_client: hello " << hellos << " was not answered\n";
                return 4;
            }
            longest = std::max(longest, Clock::now() - asked);
            ++hellos;
            if (Clock::now() >= until) break;
            std::this_thread::sleep_until(asked + std::chrono::milliseconds(intervalMs));
            asked = Clock::now();
            if (!sendText(R"({"args":{},"id":)" + std::to_string(hellos) + R"(,"op":"hello","v":1})" "\n"))
                return 3;
        }
        std::cout << "hellos " << hellos << " longest "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << "\n";
        ::close(fd);
        return 0;
    }
    const int want = argc - 2;
    int got = 0;
    const std::string greeting = nextAnswer();
    if (greeting.find(R"("authFailed")") != std::string::npos) {
        std::cout << greeting << "\n";
        ++got;
    } else if (!greeting.empty()) {
        std::string out;
        for (int i = 2; i < argc; ++i) out += std::string(argv[i]) + "\n";
        if (!sendText(out)) return 3;
        for (; got < want; ++got) {
            const std::string line = nextAnswer();
            if (line.empty()) break;
            std::cout << line << "\n";
        }
    }
    std::cout.flush();
    ::close(fd);
    if (got == want) return 0;
    std::cerr << "window_client: " << got << " of " << want << " answers, then "
              << (ended ? "the agent ended the stream" : "20 s passed") << "\n";
    return 4;
}
