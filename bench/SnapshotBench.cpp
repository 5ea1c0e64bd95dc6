// Time to draw and write every surface picture of the snapshot mode, in
// one process on the offscreen platform, as `MorvaneAgent --snapshots`
// does. Prints the total, the count and the slowest families.
//   bench_snapshots [folder] [--only <part>]

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "PouchUI/Core/Snapshots/SnapshotList.h"
#include "PouchUI/Qt/Design/Snapshot.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Snapshots/SnapshotScenes.h"

// Passes renderAll a timed wrapper around renderShot, so each picture's drawing time is added to
// its family while an outer clock covers the whole call. The gap between the total and the family
// sums is therefore time renderAll spends outside renderShot. The process environment is set up
// before the application object exists, and the results are printed at the end.
int main(int argc, char** argv) {
    using namespace morvane;
    using Clock = std::chrono::steady_clock;
    std::string dir = (std::filesystem::temp_directory_path() / "morvane-bench-snapshots").string();
    std::optional<std::string> filter;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--only" && i + 1 < argc) {
            filter = argv[++i];
        } else {
            dir = a;
        }
    }
    // Qt takes up the locale when QApplication is constructed, so LANG has to be set before that.
    Snapshot::pinProcess(MORVANE_FONTS_CONF);
    ::setenv("LANG", "C.UTF-8", 1);
    QApplication app(argc, argv);
    QApplication::setFont(themeFont(Typo::row));

    // Indexed by the numeric value of shot.family: the order must match that enum, and a value
    // above 5 would read past the end.
    const char* families[] = {"card", "panel", "notice", "sheet", "glyph", "glyph sheet"};
    std::map<std::string, double> perFamily;
    const Snapshots::Render timed = [&](const Snapshots::Planned& shot) {
        const auto start = Clock::now();
        auto data = Snapshots::renderShot(shot);
        // A family's first picture starts its sum at zero. There is no lock, so calls must not
        // overlap.
        perFamily[families[static_cast<int>(shot.family)]] +=
            std::chrono::duration<double>(Clock::now() - start).count();
        return data;
    };
    const auto start = Clock::now();
    const auto written = Snapshots::renderAll(dir, filter, timed);
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    // 200 pictures in 5 s print as 25.0 ms each; the empty case avoids dividing by zero.
    std::printf("snapshots: %zu pictures in %.2f s (%.1f ms each) into %s\n", written.size(), total,
                written.empty() ? 0.0 : 1000.0 * total / static_cast<double>(written.size()), dir.c_str());
    // Lines come in name order, and a family that drew nothing has none.
    for (const auto& [family, seconds] : perFamily) std::printf("  %-12s %.2f s\n", family.c_str(), seconds);
    return written.empty() ? 1 : 0;
}
