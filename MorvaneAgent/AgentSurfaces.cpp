#include "MorvaneAgent/AgentSurfaces.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace morvane {

void sweepPreviews() {
    std::error_code ec;
    const auto folder = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return;
    for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
        if (ec) return;
        if (!it->path().filename().string().starts_with("morvane-ql-")) continue;
        // The temporary folder is shared: only our own entries are ours to remove.
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0 || info.st_uid != ::getuid()) continue;
        std::error_code removeError;
        // A link is removed itself; remove_all does not follow it.
        std::filesystem::remove_all(it->path(), removeError);
    }
}

}  // namespace morvane
