#pragma once
// The peer check's look at app bundles: a program that sits inside an app
// bundle (<bundle>.app/Contents/MacOS/<name>) is trusted only when it is the
// very program its bundle's team signature lists; the bundle check itself
// lives in the feed library, shared with the updater.

#include <optional>
#include <string>

#include "PouchUI/Core/PeerCheck/CodeIdentity.h"

namespace morvane {

// None when the program sits in no bundle, or in a team-signed bundle that
// lists exactly these bytes; otherwise why not. Reads the program through
// `programFd` from its start.
std::optional<std::string> bundleProblemOfProgram(int programFd, const std::string& programPath,
                                                  const CodeIdentity& identity);

}  // namespace morvane
