#pragma once
// Turns one check or download job into one result; never throws. A check
// fetches the channel's manifest and signature and hands both back
// unverified (the agent verifies and decides). A download fetches them
// again, verifies them here, downloads the archive the manifest names,
// checks its size, digest and the app bundle inside, and stages it for a
// later install. Installs belong to the installer. One log line per job.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "MorvaneUpdater/HTTPNetwork.h"
#include "MorvaneUpdater/Staging.h"
#include "MorvaneUpdater/UpdaterSystem.h"
#include "feed/FeedVerifier.h"
#include "feed/Versions.h"
#include "model/UpdaterLink.h"

namespace morvane {

class JobRunner {
public:
    JobRunner(const HTTPNetwork& net, const FeedVerifier& verifier, Staging& staging, const UpdaterSystem& system,
              std::string running)
        : net(net), verifier(verifier), staging(staging), system(system), running(std::move(running)) {}

    const HTTPNetwork& net;
    const FeedVerifier& verifier;
    Staging& staging;
    const UpdaterSystem& system;
    // The installed app's version.
    std::string running;
    // The app that contains this updater, and the folder it must sit in.
    std::function<std::optional<std::string>()> containingApp = [] { return UpdaterSystem::containingApp(); };
    std::string applications = UpdaterSystem::applicationsFolder(Wire::Environment{});
    OSVersion osVersion = OSVersion::current();

    // A step's value, or the result to return unchanged.
    template <class T>
    using Step = std::variant<T, UpdaterResult>;
    struct Bodies {
        std::vector<std::uint8_t> manifest;
        std::vector<std::uint8_t> signature;
    };

    UpdaterResult run(const UpdaterJob& job) const;
    Step<Bodies> fetch(UpdateChannel channel) const;
    UpdaterResult download(const UpdaterJob& job) const;
    Step<FeedManifest> verify(const std::vector<std::uint8_t>& manifest, const std::vector<std::uint8_t>& signature,
                              UpdateChannel channel, const std::string& version) const;

    static constexpr std::int64_t manifestLimit = 16384;
    static constexpr std::int64_t signatureLimit = 1024;
};

}  // namespace morvane
