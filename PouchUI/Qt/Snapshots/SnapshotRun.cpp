/*
 * Settles the environment variables first, then hands the worker renderer a start function that
 * creates the application and returns the function that draws one shot.
 */
#include "PouchUI/Qt/Snapshots/SnapshotRun.h"

#include <QApplication>

#include <cstdlib>
#include <memory>

#include "PouchUI/Core/Snapshots/SnapshotList.h"
#include "PouchUI/Qt/Design/Snapshot.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Snapshots/SnapshotScenes.h"

namespace morvane::Snapshots {

std::vector<std::string> runOffscreen(const std::string& folder, const std::optional<std::string>& filter,
                                      const std::string& fontsConf, char* program) {
    Snapshot::pinProcess(fontsConf);
    // An inherited FONTCONFIG_FILE would still steer font lookup when no file is given.
    if (fontsConf.empty()) ::unsetenv("FONTCONFIG_FILE");
    ::setenv("LANG", "C.UTF-8", 1);
    // QApplication refers to argc and argv for its whole life, so both are static and outlive it.
    static int argc = 1;
    static char* argv[] = {program, nullptr};
    std::unique_ptr<QApplication> app;
    // Each drawing process makes its own application; the shots come out
    // the same whichever process draws them.
    const auto start = [&]() -> Render {
        app = std::make_unique<QApplication>(argc, argv);
        QApplication::setFont(themeFont(Typo::row));
        return renderShot;
    };
    return renderAllInWorkers(folder, filter, usableProcessors(), start);
}

}  // namespace morvane::Snapshots
