#pragma once
// Everything the updater asks of the operating system apart from the
// network and the agent link: where the installed Morvane.app is, scratch
// folders, unpacking a release archive, deleting, whether the installed copy
// may be replaced, the bundle checks of an unpacked release, finding running
// copies in /proc, and starting an app without a shell. No state is kept.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "MorvaneUpdater/AgentLink.h"
#include "feed/PropertyList.h"
#include "feed/BundleSignature.h"
#include "feed/UpdateRefusal.h"
#include "feed/Versions.h"
#include "model/Wire.h"

namespace morvane {

// How much an archive may unpack to: its files' bytes together (holes
// included) and its entries. A release unpacks to a few times its archive's
// size; the manifest's size bounds what a download may expand to.
struct UnpackLimits {
    static constexpr std::int64_t ratio = 16;
    std::int64_t bytes = 16LL << 20;
    std::int64_t entries = 65536;
    // `ratio` times the archive's size, at least the 16 MiB above.
    static UnpackLimits forArchive(std::int64_t archiveBytes);
};

class UpdaterSystem {
public:
    UpdaterSystem(std::string socketPath, ServerCheck serverCheck)
        : socketPath(std::move(socketPath)), serverCheck(std::move(serverCheck)) {}

    std::string socketPath;
    // The agent's peer check; its team key also checks release bundles.
    ServerCheck serverCheck;
    // The key that notarizes app bundles (the build setting by default).
    std::optional<P256PublicKey> notaryKey = BundleIdentity::builtInNotaryKey();

    // The per-user applications folder (UpdatePlaces::applications; the
    // development switch only in development builds).
    static std::string applicationsFolder(const Wire::Environment& environment);

    // The window app whose Contents/Library/Helpers holds this updater, or
    // none; the second form works from a given program path.
    static std::optional<std::string> containingApp();
    static std::optional<std::string> containingApp(const std::string& programPath);

    // A new, empty 0700 folder beside `near` (on the same file system).
    // Throws std::system_error.
    static std::string temporaryFolder(const std::string& near);

    // Unpacks a release archive into `folder` and returns the path of the
    // Morvane.app in it. Refuses (NetError::notAllowed) entries with "..",
    // absolute paths, links that lead out of the folder when followed through
    // the unpacked tree, writes through a link, anything that is not a file,
    // folder or link, and more entries or bytes than `limits` allow (before
    // the first byte past them is written); nothing is ever written outside
    // `folder`.
    static std::string unpack(const std::string& archive, const std::string& folder, UnpackLimits limits = {});

    // Removes the item; errors are ignored.
    static void remove(const std::string& path);

    // Whether the installed app may be replaced.
    static std::optional<UpdateRefusal> applicationsCheck(const std::string& app, const std::string& applications);

    // The dictionary declares exactly this version.
    static bool infoDeclares(const PropertyDict& info, const std::string& version);
    static bool infoDeclares(const PropertyDict& info, const SemVer& version);

    // None when the bundle's signature is valid and meets the requirement,
    // else the reason.
    std::optional<std::string> checkSignature(const std::string& bundle, const std::string& requirement) const;

    // None when the unpacked release checks out, else the first reason: the
    // app's identifier and version, the system it needs, each bundle's
    // signature, and that the programs the release runs (the agent's, the
    // updater's, and the window app's when the release carries one) are
    // executable files.
    std::optional<std::string> checkBundle(const std::string& app, const SemVer& version,
                                           const OSVersion& system) const;

    // The program a process runs, or none. The kernel hides the program of
    // a process that is not dumpable (the agent) from its own user; for such
    // a process the absolute path it was started by stands in.
    static std::optional<std::string> path(pid_t pid);
    // Whether the process is not dumpable, so that its memory and program
    // are hidden from its own user: its files in /proc are owned by root
    // while its folder there keeps its user.
    static bool hiddenFromItsUser(pid_t pid);
    // Processes of this user running the window app's program from exactly
    // this bundle, or the agent's program from exactly its agent bundle.
    static std::vector<pid_t> runningApps(const std::string& app);
    static std::vector<pid_t> runningAgents(const std::string& app);

    // Starts the app's program (Contents/MacOS/<CFBundleExecutable>) in a new
    // session without a shell and does not wait; nothing when a copy from
    // that bundle already runs.
    static void open(const std::string& app);
};

// A path in its lexically normal form, without trailing slashes ("/" stays).
std::string standardized(const std::string& p);

}  // namespace morvane
