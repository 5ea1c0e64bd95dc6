// What the number of mounts costs a connection's first look at its peer.
//
//   bench_mount_table [rounds] [mounts...]
//       for each count (24 and 500 unless given), in a mount namespace of its
//       own (root only) with tmpfs mounts added until the table has that
//       many lines: the median time of a new connection's look at a running
//       system program's code (sleep: the cheap walk, then the whole walk,
//       each with a fresh memo, as a hello's check has), and of a later
//       request's look on the same connection. The machine's own mounts
//       never change.

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/PeerCheck/PeerVerifier.h"
#include "bench/MedianMicros.h"

using namespace morvane;

namespace {

using bench::medianMicros;
using bench::readAll;

long mountLines() {
    const std::string table = readAll("/proc/self/mountinfo");
    return static_cast<long>(std::count(table.begin(), table.end(), '\n'));
}

// In a child of its own: the mounts made (on a tmpfs over base, the folder
// its parent made and removes), then the looks timed. Prints one line;
// exits 0 when it could.
int measure(const char* base, long wanted, int rounds) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("a private mount namespace");
        return 1;
    }
    if (::mount("none", base, "tmpfs", 0, "mode=755") != 0) {
        std::perror("tmpfs");
        return 1;
    }
    for (long i = mountLines(); i < wanted; ++i) {
        const std::string folder = std::string(base) + "/" + std::to_string(i);
        if (::mkdir(folder.c_str(), 0755) != 0 || ::mount("none", folder.c_str(), "tmpfs", 0, "mode=755") != 0) {
            std::perror("tmpfs");
            return 1;
        }
    }
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Until it runs sleep itself, not this program.
    std::optional<ProgramFile> program;
    for (int i = 0; i < 500; ++i) {
        program = PeerCheck::programOf(sleeper);
        struct stat st {};
        if (program && ::stat("/bin/sleep", &st) == 0 && program->inode == st.st_ino) break;
        ::usleep(2000);
    }
    const std::string mapsPath = "/proc/" + std::to_string(sleeper) + "/maps";
    PeerCheck::MappingMemo first;
    if (!program) return 1;
    const auto decision = PeerCheck::foreignCodeOf(sleeper, *program, first);
    const double cheap = medianMicros(rounds, [&] {
        PeerCheck::MappingMemo memo;
        (void)PeerCheck::foreignMapping(readAll(mapsPath), *program, memo);
    });
    const double fresh = medianMicros(rounds, [&] {
        PeerCheck::MappingMemo memo;
        (void)PeerCheck::foreignCodeOf(sleeper, *program, memo);
    });
    const double again = medianMicros(rounds, [&] { (void)PeerCheck::foreignCodeOf(sleeper, *program, first); });
    std::printf("%5ld mounts: %s; median us: new connection, cheap walk %.0f, whole walk %.0f; later request %.0f\n",
                mountLines(), decision ? decision->c_str() : "accepted", cheap, fresh, again);
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    std::vector<long> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::atol(argv[i]));
    if (counts.empty()) counts = {24, 500};
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_mount_table makes its mounts in a mount namespace of its own: run it as root\n");
        return 2;
    }
    for (const long count : counts) {
        std::fflush(stdout);
        // Made out here, so that the folder goes once the child's
        // namespace and mounts have gone with it.
        char base[] = "/tmp/mvmounts-XXXXXX";
        if (::mkdtemp(base) == nullptr) {
            std::perror("a folder for the mounts");
            return 1;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            const int status = measure(base, count, rounds);
            std::fflush(stdout);
            ::_exit(status);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ::rmdir(base);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
    return 0;
}
