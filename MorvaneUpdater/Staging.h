#pragma once
// The updater's own state folder under the XDG data home ("Morvane Updater"):
//
//   state.json                 {"sequences": {channel: highest sequence seen}}
//   staged/<version>/          a checked download waiting for an install:
//       stable.json | beta.json, the same name + ".sig", and the archive
//   work/<UUID>/               one download in progress
//
// Every folder it makes or uses is 0700 (tightened again when it already
// exists); files are written whole and renamed into place. A version text
// that is not a semantic version never becomes a path. Recorded sequences
// only rise. Each download removes its own work folder when it ends; a prune
// removes only work folders no running job holds.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "feed/Versions.h"
#include "model/UpdaterLink.h"
#include "model/Wire.h"

namespace morvane {

class Staging {
public:
    struct Staged {
        UpdateChannel channel = UpdateChannel::stable;
        std::vector<std::uint8_t> manifest;
        std::vector<std::uint8_t> signature;
        std::string zip;
    };

    explicit Staging(std::string root) : root_(std::move(root)) {}
    // The updater's state folder (UpdatePlaces::updaterState).
    static std::string defaultRoot(const Wire::Environment& environment);

    const std::string& root() const { return root_; }

    // The staged folder of a version, when the text is a semantic version.
    std::optional<std::string> folder(const std::string& version) const;
    std::string folder(const SemVer& version) const;
    std::optional<Staged> stagedCopy(const std::string& version) const;
    std::optional<Staged> stagedCopy(const SemVer& version) const;

    std::optional<std::int64_t> lastSequence(UpdateChannel channel);
    // Records the sequence when it is higher than the recorded one (above 0
    // when none is recorded); never fails.
    void raise(std::int64_t sequence, UpdateChannel channel);

    // A new, empty work folder, held for the calling job until
    // finishWork(). Throws std::system_error.
    std::string workFolder();
    // Removes a job's own work folder; errors are ignored.
    void finishWork(const std::string& folder);

    // Stages a checked download: the manifest, its signature, and the
    // archive moved (not copied) into the version's folder, which is
    // replaced whole. Throws on any failure.
    void stage(const std::string& version, UpdateChannel channel, const std::vector<std::uint8_t>& manifest,
               const std::vector<std::uint8_t>& signature, const std::string& zip);

    // Removes every staged version but `keeping`, and the work folders no
    // job holds; never fails.
    void prune(const std::optional<std::string>& keeping);

    // Creates the folder and its missing parents with mode 0700 and sets
    // 0700 on it. Throws std::system_error.
    static void makeFolder(const std::string& path);

private:
    std::map<std::string, std::int64_t> readSequences() const;

    std::string root_;
    std::mutex lock_;
    std::mutex workLock_;
    std::set<std::string> activeWork_;
};

// Writes the bytes to a hidden temporary file beside `path` (0600,
// O_EXCL, O_NOFOLLOW), syncs it and renames it over `path`, then syncs the
// folder. Throws std::system_error.
void writeFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace morvane
