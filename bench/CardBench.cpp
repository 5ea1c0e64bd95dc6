// Time to load a 1,000-line .env capture into the card model and derive
// what the card view and the tuck-in read from it: the rows, the buttons,
// the height and the drafts. This runs on the main thread when a large
// block is pasted, so it should stay well under a frame (aim: 5 ms).
//
// Usage: bench_card [--repeat N]. Prints the median and worst time of the
// load-and-derive step, and the time the preview proposer took to read the
// block. Exit status 2 when the median reached 5 ms.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "PouchUI/Core/Card/CardModel.h"

using namespace morvane;

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string envBlock(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        text += i % 10 == 0 ? "PORT_" : "SERVICE_TOKEN_";
        text += std::to_string(i) + "=\"tok_" + std::to_string(i * 7919) + "abcdefghijklmnopqrstuvwxyz\"\n";
    }
    return text;
}

Proposed deepCopy(const Proposed& p) {
    Proposed out{p.proposal, p.value ? std::optional<SecretBytes>(p.value->copy()) : std::nullopt, {}};
    for (const SecretBytes& v : p.splitValues) out.splitValues.push_back(v.copy());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 50;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    }
    const std::string text = envBlock(1000);
    Source source;
    source.how = Source::How::paste;
    source.app = "Terminal";

    const auto proposeStart = Clock::now();
    const SecretBytes captured{std::string_view(text)};
    const Proposed proposed = Proposer::preview().text(captured, source, Language::en);
    const double proposeMs = millisSince(proposeStart);
    if (proposed.proposal.split.size() != 1000 || proposed.splitValues.size() != 1000) {
        std::fprintf(stderr, "bench_card: the block did not split into 1,000 rows\n");
        return 1;
    }

    PouchState pouch;
    pouch.exists = true;
    pouch.setup = PouchSetup::ready;
    pouch.locked = false;
    pouch.count = 12;
    CardModel model(pouch, Language::en);
    std::size_t observed = 0;
    model.observe([&observed](CardProperty) { ++observed; });

    std::vector<double> times;
    std::size_t checksum = 0;
    for (int r = 0; r < repeat; ++r) {
        Proposed fresh = deepCopy(proposed);
        const auto start = Clock::now();
        model.load(std::move(fresh), source, std::nullopt, 7);
        model.setEnvMode(EnvMode::things);
        model.tickAll();
        const auto rows = model.rows();
        const auto primary = model.primary();
        const auto secondary = model.secondary();
        const double height = model.height();
        const std::vector<Draft> drafts = model.drafts();
        times.push_back(millisSince(start));
        checksum += (rows ? rows->size() : 0) + drafts.size() + (primary ? primary->title.size() : 0) +
                    (secondary ? 1 : 0) + static_cast<std::size_t>(height);
    }
    model.reset();
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    std::printf("card: preview proposer read 1,000 lines in %.3f ms\n", proposeMs);
    std::printf("card: load 1,000-line .env + rows, buttons, height, drafts: median %.3f ms, worst %.3f ms (%d runs)\n",
                median, times.back(), repeat);
    std::printf("card: (checksum %zu, %zu notifications)\n", checksum, observed);
    return median >= 5.0 ? 2 : 0;
}
