// What the peer check's look at a process's code costs and decides.
//
//   bench_peer_walk <pid> [rounds]
//       looks at a running process: its maps' line count, the decision of
//       the walk, and the median time of the cheap walk alone (maps read and
//       file checks) and of the whole walk, each the first time for a
//       connection (the program's closure kept from an earlier connection)
//       and for each later request (with what the connection's memo kept).
//   bench_peer_walk --lines <n> [rounds]
//       the same for a child of its own that has about <n> lines of maps
//       (small mappings of alternating protection, as a large program has).

#include <sys/mman.h>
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
#include <string>
#include <vector>

#include "PouchUI/Core/PeerCheck/PeerVerifier.h"
#include "bench/MedianMicros.h"

using namespace morvane;

namespace {

using bench::medianMicros;
using bench::readAll;

int look(pid_t pid, int rounds) {
    const auto program = PeerCheck::programOf(pid);
    if (!program) {
        std::fprintf(stderr, "no such process\n");
        return 1;
    }
    const std::string maps = readAll("/proc/" + std::to_string(pid) + "/maps");
    const auto lines = std::count(maps.begin(), maps.end(), '\n');
    PeerCheck::MappingMemo first;
    const auto decision = PeerCheck::foreignCodeOf(pid, *program, first);
    std::printf("pid %d: %ld lines of maps; %s\n", static_cast<int>(pid), static_cast<long>(lines),
                decision ? decision->c_str() : "accepted");
    const double cheap = medianMicros(rounds, [&] {
        PeerCheck::MappingMemo memo;
        (void)PeerCheck::foreignMapping(readAll("/proc/" + std::to_string(pid) + "/maps"), *program, memo);
    });
    PeerCheck::MappingMemo cheapKept;
    const double cheapAgain = medianMicros(rounds, [&] {
        (void)PeerCheck::foreignMapping(readAll("/proc/" + std::to_string(pid) + "/maps"), *program, cheapKept);
    });
    const double fresh = medianMicros(rounds, [&] {
        PeerCheck::MappingMemo memo;
        (void)PeerCheck::foreignCodeOf(pid, *program, memo);
    });
    PeerCheck::MappingMemo kept;
    (void)PeerCheck::foreignCodeOf(pid, *program, kept);
    const double again = medianMicros(rounds, [&] { (void)PeerCheck::foreignCodeOf(pid, *program, kept); });
    std::printf("median us: cheap walk alone (the walk before the closure and page checks): new connection %.0f, "
                "later request %.0f; whole walk: new connection %.0f, later request %.0f\n",
                cheap, cheapAgain, fresh, again);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_peer_walk <pid> [rounds] | --lines <n> [rounds]\n");
        return 2;
    }
    if (std::string(argv[1]) != "--lines") return look(static_cast<pid_t>(std::atoi(argv[1])), argc > 2 ? std::atoi(argv[2]) : 50);
    if (argc < 3) return 2;
    const long want = std::atol(argv[2]);
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 50;
    int ready[2];
    if (::pipe(ready) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string own = readAll("/proc/self/maps");
        const long have = std::count(own.begin(), own.end(), '\n');
        // Pages of alternating protection never merge: one line each.
        const long pages = std::max(0L, want - have);
        const long page = ::sysconf(_SC_PAGESIZE);
        auto* area = static_cast<char*>(::mmap(nullptr, static_cast<std::size_t>(pages * page), PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        for (long i = 0; area != MAP_FAILED && i < pages; i += 2) {
            area[i * page] = 1;
            ::mprotect(area + i * page, static_cast<std::size_t>(page), PROT_READ);
        }
        (void)!::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    const int result = look(child, rounds);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return result;
}
