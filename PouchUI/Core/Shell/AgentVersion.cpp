#include "PouchUI/Core/Shell/AgentVersion.h"

#include <filesystem>
#include <system_error>

#include "feed/PropertyList.h"

namespace morvane::AgentVersion {

namespace {

#ifdef MORVANE_VERSION
constexpr std::string_view kBuiltVersion = MORVANE_VERSION;
#else
constexpr std::string_view kBuiltVersion = "";
#endif

std::optional<std::string> bundlePath() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    // In the install layout the program sits at <bundle>.app/Contents/MacOS.
    const auto folder = exe.parent_path();
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents")
        return folder.parent_path().parent_path().string();
    return folder.string();
}

}  // namespace

std::string fromBundle(std::string_view bundlePath, const std::optional<BundleInfo>& info) {
    if (!bundlePath.ends_with(".app") || !info) return std::string(outsideBundle);
    for (std::string_view key : {"MorvaneVersion", "CFBundleShortVersionString"}) {
        if (auto it = info->find(key); it != info->end() && !it->second.empty()) return it->second;
    }
    return std::string(outsideBundle);
}

std::optional<BundleInfo> infoFile(std::string_view bundlePath) {
    const auto dict = PropertyList::read(std::string(bundlePath) + "/Contents/Info.plist");
    if (!dict) return std::nullopt;
    return BundleInfo(dict->begin(), dict->end());
}

std::string current() {
    const auto path = bundlePath();
    if (!path) return std::string(outsideBundle);
    // An installed bundle says its version in its own information file (an
    // update replaces it with the release's); a bundle without one, as a
    // build tree's, falls back to the version built into the program.
    if (auto info = infoFile(*path)) return fromBundle(*path, info);
    BundleInfo info;
    if (!kBuiltVersion.empty()) info.emplace("MorvaneVersion", std::string(kBuiltVersion));
    return fromBundle(*path, info);
}

}  // namespace morvane::AgentVersion
