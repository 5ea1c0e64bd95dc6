#pragma once
// Where the update feed lives and what its files are called, which bytes a
// feed signature covers, the code identity of the three programs, and the
// SHA-256 digests by which downloaded archives are checked. Both programs
// compile the same constants, so they agree byte for byte.
//
// Release archives carry the build's architecture: "Morvane-1.4.0-x86_64.zip"
// on x86-64, "Morvane-1.4.0-arm64.zip" on ARM.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/UpdaterLink.h"
#include "model/Wire.h"

namespace morvane {

struct Feed {
    static constexpr std::string_view folder = "/pouch/";
    static constexpr std::string_view domain = "morvane-feed-v3";
    static constexpr std::string_view app = "dev.morvane.app";
    static constexpr std::int64_t maxManifestBytes = 16384;
    static constexpr std::int64_t maxSignatureBytes = 1024;
    static constexpr std::int64_t maxArchiveBytes = 2147483648LL;
#if defined(__aarch64__)
    static constexpr std::string_view arch = "arm64";
#else
    static constexpr std::string_view arch = "x86_64";
#endif

    // The host that serves the feed over HTTPS (a build setting).
    static std::string_view host();

    // "stable.json", "beta.json".
    static std::string manifestName(UpdateChannel channel);
    // The channel whose manifest name is exactly `name`, or none.
    static std::optional<UpdateChannel> channel(std::string_view name);
    // https://<host>/pouch/<channel>.json, and the same with ".sig" added.
    static std::string manifestURL(UpdateChannel channel);
    static std::string signatureURL(UpdateChannel channel);
    // "Morvane-" + version + "-<arch>.zip" or ".dmg", at most 64 bytes.
    static bool isArchiveName(std::string_view name);
    // The archive's URL in the feed folder; none for anything not an archive
    // name, so no slash, "..", query or other host can become a URL.
    static std::optional<std::string> archiveURL(std::string_view name);
    // The expected archive names of a version.
    static std::string zipName(std::string_view version);
    static std::string dmgName(std::string_view version);
    // What a feed signature covers: "morvane-feed-v3\n", the manifest's file
    // name, "\n", then the manifest bytes unchanged.
    static std::vector<std::uint8_t> signedBytes(std::string_view name, std::span<const std::uint8_t> manifest);
};

struct MorvaneCode {
    static constexpr std::string_view team = "KX7WQ2PJ4N";
    static constexpr std::string_view app = "dev.morvane.app";
    static constexpr std::string_view agent = "dev.morvane.app.agent";
    static constexpr std::string_view updater = "dev.morvane.app.updater";
    static constexpr std::string_view agentPath = "Contents/Library/LoginItems/MorvaneAgent.app";
    static constexpr std::string_view updaterPath = "Contents/Library/Helpers/Morvane Updater.app";

    // The code requirement for a program with this identifier, signed by the
    // team; inserted as given, without escaping.
    static std::string requirement(std::string_view identifier, std::string_view team);
    // The same followed by " and notarized".
    static std::string notarizedRequirement(std::string_view identifier, std::string_view team);
};

// The folders an update concerns, by one rule for the agent and the
// updater: both must name the same Applications folder and the same updater
// lock, or the agent would start updaters the updater then turns away.
struct UpdatePlaces {
    // HOME when it is an absolute path, else the user database's home.
    static std::string home(const Wire::Environment& environment);
    // MORVANE_APPLICATIONS when `devSwitches` and it is an absolute path,
    // else home + "/Applications"; without a trailing slash.
    static std::string applications(const Wire::Environment& environment, bool devSwitches);
    // XDG_DATA_HOME (when absolute) or home + "/.local/share", then
    // "Morvane Updater".
    static std::string updaterState(const Wire::Environment& environment);
};

struct FeedHash {
    // Lower-case hex SHA-256 of a file, read 1 MiB at a time. Throws
    // std::system_error when the file cannot be opened or read.
    static std::string sha256OfFile(const std::string& path);
    // The same for an open descriptor, read from where it stands;
    // `beforeRead`, when given, is called before each read with the bytes
    // read so far (and may throw, which ends the hashing).
    static std::string sha256OfDescriptor(int fd, const std::function<void(std::uint64_t)>& beforeRead = {});
    static std::string sha256(std::span<const std::uint8_t> bytes);
    static std::string sha256(std::string_view bytes);
};

}  // namespace morvane
