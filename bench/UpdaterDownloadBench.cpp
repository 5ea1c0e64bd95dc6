// Downloading a release archive from a loopback HTTPS server: the updater's
// client (streaming to a file with SHA-256 taken on the way) against the
// curl tool followed by sha256sum on the same file. Prints both times and
// their ratio. Usage: bench_updater_download [megabytes, default 200]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "HTTPSTestServer.h"
#include "MorvaneUpdater/HTTPNetwork.h"
#include "feed/Feed.h"

using namespace morvane;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const long megabytes = argc > 1 ? std::atol(argv[1]) : 200;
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

    using Clock = std::chrono::steady_clock;
    auto best = [](auto&& run) {
        double bestSeconds = 1e9;
        for (int i = 0; i < 3; ++i) {
            const auto start = Clock::now();
            run();
            bestSeconds = std::min(bestSeconds, std::chrono::duration<double>(Clock::now() - start).count());
        }
        return bestSeconds;
    };
    std::string ours;
    const double oursSeconds = best([&] { ours = net.download(url, (ca.dir / "ours.zip").string()).sha256; });
    const std::string cmd = "curl -sS --fail --proto =https --connect-to '" + connectTo + "' --cacert '" +
                            ca.caFile.string() + "' -o '" + (ca.dir / "curl.zip").string() + "' '" + url +
                            "' && sha256sum '" + (ca.dir / "curl.zip").string() + "' > '" +
                            (ca.dir / "curl.sum").string() + "'";
    const double curlSeconds = best([&] {
        if (std::system(cmd.c_str()) != 0) {
            std::cerr << "curl failed\n";
            std::exit(1);
        }
    });
    std::ifstream sum(ca.dir / "curl.sum");
    std::string theirs;
    sum >> theirs;
    if (theirs != ours) {
        std::cerr << "digests differ\n";
        return 1;
    }
    std::printf("download %ld MB with SHA-256: updater %.3f s, curl + sha256sum %.3f s, ratio %.3f\n", megabytes,
                oursSeconds, curlSeconds, oursSeconds / curlSeconds);
    return 0;
}
