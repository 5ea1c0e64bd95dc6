#pragma once
// The agent's own version, as `hello` and the updater link report it.
//
// The agent's bundle is the folder that holds its executable, or the bundle
// whose Contents/MacOS holds it (the install layout on Linux). An agent
// installed in a bundle (a folder whose name ends in ".app") reports the
// version its Contents/Info.plist declares, or without that file the version
// built into it; one run from anywhere else (a build tree, a test) reports
// "1.0.0".

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::AgentVersion {

inline constexpr std::string_view outsideBundle = "1.0.0";

using BundleInfo = std::map<std::string, std::string, std::less<>>;

// The version a bundle reports: "1.0.0" when its path does not end in
// ".app" (case-sensitive) or it has no information; else its non-empty
// "MorvaneVersion", else its non-empty "CFBundleShortVersionString", else
// "1.0.0".
std::string fromBundle(std::string_view bundlePath, const std::optional<BundleInfo>& info);

// The string values of <bundle>/Contents/Info.plist; none when the file is
// missing or is not a property list.
std::optional<BundleInfo> infoFile(std::string_view bundlePath);

// Worked out anew on every call from the running executable's folder and
// the information built into the program.
std::string current();

}  // namespace morvane::AgentVersion
