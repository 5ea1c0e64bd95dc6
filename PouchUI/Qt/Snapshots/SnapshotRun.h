#pragma once
// The snapshot mode's run: pins what a pixel depends on (offscreen
// platform, the given fontconfig file when there is one, the time zone),
// starts the application, draws every shot the filter keeps into the
// folder and answers the names written. Call once, before any other
// application object exists.

#include <optional>
#include <string>
#include <vector>

namespace morvane::Snapshots {

std::vector<std::string> runOffscreen(const std::string& folder, const std::optional<std::string>& filter,
                                      const std::string& fontsConf, char* program);

}  // namespace morvane::Snapshots
