#include "PouchUI/Qt/Snapshots/SnapshotRun.h"

#include <QApplication>

#include <cstdlib>

#include "PouchUI/Core/Snapshots/SnapshotList.h"
#include "PouchUI/Qt/Design/Snapshot.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Snapshots/SnapshotScenes.h"

namespace morvane::Snapshots {

std::vector<std::string> runOffscreen(const std::string& folder, const std::optional<std::string>& filter,
                                      const std::string& fontsConf, char* program) {
    Snapshot::pinProcess(fontsConf);
    if (fontsConf.empty()) ::unsetenv("FONTCONFIG_FILE");
    ::setenv("LANG", "C.UTF-8", 1);
    int argc = 1;
    char* argv[] = {program, nullptr};
    QApplication app(argc, argv);
    QApplication::setFont(themeFont(Typo::row));
    return renderAll(folder, filter, renderShot);
}

}  // namespace morvane::Snapshots
