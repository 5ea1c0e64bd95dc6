#pragma once
// Finds the updater inside the installed app, tells whether this copy of the
// agent may update itself, and starts the updater in the background so that
// it connects to the agent's socket and asks for jobs.
//
// A started updater serves every waiting job, so the launcher starts one
// only when none runs: a running updater holds a lock on "updater.lock" in
// its state folder, and while that lock is held nothing is started, so two
// updaters never race over one install.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/Wire.h"

namespace morvane {

class UpdaterLauncher {
public:
    static constexpr std::string_view lockName = "updater.lock";
    static constexpr std::string_view stateFolderName = "Morvane Updater";

    // The agent's one launcher.
    static const std::shared_ptr<UpdaterLauncher>& shared();

    // Where the running agent's bundle is.
    std::function<std::filesystem::path()> agent = [] { return runningBundle(); };
    // The Applications folder an updatable app lies directly in.
    std::function<std::filesystem::path()> applications = [] { return applicationsFolder(); };
    // Whether an updater runs now.
    std::function<bool()> updaterRuns = [] { return lockHeld(stateFolder() / lockName); };
    // Opens the updater app.
    std::function<void(const std::filesystem::path&)> open = [](const std::filesystem::path& app) { launch(app); };
    // How many times this launcher opened the updater.
    int launches = 0;

    // The updater bundle inside the window app above the agent, when that
    // is a folder.
    static std::optional<std::filesystem::path> helperURL(const std::filesystem::path& agentBundle);
    // Whether the window app above the agent lies directly in `applications`,
    // both compared by their real paths.
    static bool inApplications(const std::filesystem::path& agentBundle, const std::filesystem::path& applications);

    // Installed in the Applications folder with the updater present.
    bool canUpdate() const;
    // Starts the updater unless one runs; false when the updater is missing.
    // A running updater counts as reached: it asks for work on its own.
    bool kick();

    // Starts the updater's program in the background with the agent's
    // environment cleaned of its development switches and the launch
    // variables laid over it; a failure is one line on standard error.
    static void launch(const std::filesystem::path& updaterApp);

    // The bundle of the running executable (WindowLauncher::bundleOfExecutable).
    static std::filesystem::path runningBundle();
    // The agent's environment's Applications folder and the updater's state
    // folder, by the rule the updater uses too (UpdatePlaces).
    static std::filesystem::path applicationsFolder();
    static std::filesystem::path stateFolder();
    // Whether another process holds a lock on the file (a missing file is
    // nobody's). Creates nothing.
    static bool lockHeld(const std::filesystem::path& lockFile);
};

}  // namespace morvane
