// Downloading a release archive from a loopback HTTPS server: the updater's
// client (streaming to a file with SHA-256 taken on the way) against
// `curl | tee file | sha256sum`, which also writes the file and hashes it
// while it arrives. The two run in turn, and each side's median, the ratio
// of each pair and their spread are printed.
// Usage: bench_updater_download [megabytes, default 200] [pairs, default 5]

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "HTTPSTestServer.h"
#include "MorvaneUpdater/HTTPNetwork.h"
#include "bench/Alternate.h"
#include "feed/Feed.h"

extern char** environ;

using namespace morvane;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const long megabytes = argc > 1 ? std::atol(argv[1]) : 200;
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string host(Feed::host());
    testing::TestCA ca(host);
    const fs::path source = ca.dir / "source.zip";
    {
        std::ofstream out(source, std::ios::binary);
        std::mt19937_64 rng(7);
        std::vector<std::uint64_t> block(1 << 17);
        for (long i = 0; i < megabytes; ++i) {
            for (auto& w : block) w = rng();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
    }
    testing::HTTPSTestServer server(ca.certFile, ca.keyFile);
    server.route("/pouch/Morvane-bench.zip", {testing::HTTPSTestServer::Route::Kind::file, 200, "", {}, source});
    const std::string url = "https://" + host + "/pouch/Morvane-bench.zip";
    const std::string connectTo = host + ":443:127.0.0.1:" + std::to_string(server.port());

    HTTPOptions options;
    options.connectTo = {connectTo};
    options.caFile = ca.caFile.string();
    const HTTPNetwork net("Morvane/bench", options);

    // curl's output goes through tee to the file and on to sha256sum; a
    // failure anywhere in the pipe fails the run. The arguments are passed
    // as the script's own, never spliced into it.
    const fs::path curlFile = ca.dir / "curl.zip", curlSum = ca.dir / "curl.sum";
    const std::string script =
        "set -o pipefail; curl -sS --fail --proto =https --connect-to \"$2\" --cacert \"$3\" \"$1\" "
        "| tee \"$4\" | sha256sum > \"$5\"";
    const std::vector<std::string> args = {"bash", "-c", script, "bench", url, connectTo, ca.caFile.string(),
                                           curlFile.string(), curlSum.string()};
    const auto curlPipe = [&] {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = 0;
        int status = 0;
        if (::posix_spawnp(&pid, "bash", nullptr, nullptr, argv.data(), environ) != 0 ||
            ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::cerr << "curl | tee | sha256sum failed\n";
            std::exit(1);
        }
    };
    std::string ours;
    const auto updater = [&] { ours = net.download(url, (ca.dir / "ours.zip").string()).sha256; };
    updater();  // one untimed run of each first: the file's pages cached, the server's thread up
    curlPipe();
    const bench::Alternated r = bench::alternate(pairs, updater, curlPipe);
    std::ifstream sum(curlSum);
    std::string theirs;
    sum >> theirs;
    if (theirs != ours) {
        std::cerr << "digests differ\n";
        return 1;
    }
    bench::printAlternated("download " + std::to_string(megabytes) + " MB with SHA-256", "updater",
                           "curl | tee | sha256sum", r);
    return 0;
}
