// Typing into the list panel's search field over a pouch of 1,000 items, one
// key at a time: each keystroke searches, ranks, builds the rows and the
// strip, and sizes the panel, as the panel does when it redraws. Prints the
// median and the slowest keystroke in microseconds.
//
// Usage: bench_panel [--repeat N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "PouchUI/Core/ListPanel/PanelLayout.h"
#include "PouchUI/Core/ListPanel/PanelModel.h"

using namespace morvane;

namespace {

// Fills a pouch with made-up items from a fixed seed, so runs of one build search the same data,
// then times one PanelModel as a query grows by a letter at a time. Each timed step sets the query
// first, because the rows, the strip, the height and the match line are then read from that same
// model. The sizes of the results go into a printed checksum, which keeps the work in use.
std::vector<ItemHead> pouchOf(int n) {
    const char* const words[] = {"stripe", "github", "router", "Server", "prod", "staging", "Café", "키",
                                 "deploy", "backup", "token", "mail", "bank", "api", "home", "aws"};
    constexpr int kWords = sizeof(words) / sizeof(words[0]);
    std::vector<ItemHead> items;
    unsigned state = 12345;
    // A linear congruential step: the unsigned state wraps on overflow, and bits 16 to 30 come
    // back, so 0 to 32767. Adding or removing a call shifts the values of everything drawn after
    // it.
    const auto next = [&state] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7fff; };
    for (int i = 0; i < n; ++i) {
        ItemHead h;
        h.id = "item-" + std::to_string(i);
        h.title = std::string(words[next() % kWords]) + " " + words[next() % kWords] + "-" + std::to_string(i);
        h.kind = static_cast<ItemKind>(next() % 5);
        h.category = static_cast<Category>(next() % 8);
        h.kindLabel = LocalizedText("API key", "API 키");
        if (next() % 3 == 0) h.account = "owner" + std::to_string(i) + "@example.com";
        if (next() % 4 == 0) h.memo = "rotate every spring";
        if (next() % 10 == 0) h.pinned = true;
        // About one item in five gets a date, each a second earlier per index: item 10 is ten
        // seconds before the instant main gives the model.
        if (next() % 5 == 0) h.lastUsedAt = dateFromSeconds(1'800'000'000.0 - i);
        items.push_back(std::move(h));
    }
    return items;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 20;
    // Stops one short of the end so that argv[i + 1] exists; a value that is no number counts as
    // 1, which keeps micros from being empty below.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));

    PouchState pouch;
    pouch.exists = true;
    pouch.locked = false;
    pouch.setup = PouchSetup::ready;
    pouch.limit = 1000;
    PanelModel model(pouchOf(1000), pouch, Language::en, dateFromSeconds(1'800'000'000));
    const std::string query = "Deploy";

    std::vector<double> micros;
    std::size_t sink = 0;
    for (int r = 0; r < repeat; ++r) {
        // Untimed, so the first key of each run starts from an empty query and not from the last
        // run's whole word.
        model.setQuery("");
        for (std::size_t k = 1; k <= query.size(); ++k) {
            const auto start = std::chrono::steady_clock::now();
            model.setQuery(query.substr(0, k));
            const std::vector<PanelRow> rows = model.rows();
            const std::vector<StripItem> tabs = model.tabs();
            const double height = PanelLayout::height(model, 900);
            const auto line = model.matchLine();
            const auto stop = std::chrono::steady_clock::now();
            sink += rows.size() + tabs.size() + static_cast<std::size_t>(height) + (line ? line->size() : 0);
            micros.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
        }
    }
    std::sort(micros.begin(), micros.end());
    std::printf("panel search, 1000 items, 6-letter query typed key by key (%d runs)\n", repeat);
    // With 20 runs of 6 keys this is entry 60 of 120, the upper of the two middle ones.
    std::printf("median per keystroke: %.1f us\n", micros[micros.size() / 2]);
    std::printf("slowest keystroke:    %.1f us\n", micros.back());
    std::printf("(checksum %zu)\n", sink);
    return 0;
}
