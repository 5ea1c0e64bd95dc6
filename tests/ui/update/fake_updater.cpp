// A stand-in for the updater that the update socket test signs and lets the
// agent's job queue start:
//
//   fake_updater <socket> <manifest file> <signature file>
//
// connects, asks for jobs until none waits, answers a check with the two
// files' bytes and a download with ok, prints each answer line it gets, and
// exits 0 (3 when it cannot connect, 4 when the stream ends early or an
// answer does not come within 15 s).

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "model/UpdaterLink.h"

using namespace morvane;

namespace {

std::vector<std::uint8_t> readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool sendLine(int fd, const std::string& line) {
    const std::string out = line + "\n";
    std::size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool readLine(int fd, std::string& buffer, std::string& line) {
    for (;;) {
        const auto end = buffer.find('\n');
        if (end != std::string::npos) {
            line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return true;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string path = argv[1];
    const auto manifest = readFile(argv[2]);
    const auto signature = readFile(argv[3]);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return 3;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 3;
    // Like the real updater, no request waits longer than 15 s for its
    // answer, so a test that stops answering cannot leave this running.
    const timeval limit{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    std::string buffer, line;
    for (std::int64_t id = 1;; id += 2) {
        if (!sendLine(fd, UpdaterRequest(id, UpdaterOp::job, JSONValue::object()).line())) return 4;
        if (!readLine(fd, buffer, line)) return 4;
        std::cout << line << "\n" << std::flush;
        const JSONValue answer = JSONValue::parse(line);
        const JSONValue* result = answer.find("result");
        const JSONValue* job = result ? result->find("job") : nullptr;
        if (job == nullptr) break;
        const UpdaterJob taken = UpdaterJob::fromJSON(*job);
        const UpdaterResult done = taken.kind == UpdaterJob::Kind::check
                                       ? UpdaterResult(UpdaterResult::Status::ok, std::nullopt, manifest, signature)
                                       : UpdaterResult(UpdaterResult::Status::ok);
        JSONValue args = JSONValue::object();
        args.set("id", taken.id);
        args.set("result", done.toJSON());
        if (!sendLine(fd, UpdaterRequest(id + 1, UpdaterOp::done, std::move(args)).line())) return 4;
        if (!readLine(fd, buffer, line)) return 4;
        std::cout << line << "\n" << std::flush;
    }
    ::close(fd);
    return 0;
}
