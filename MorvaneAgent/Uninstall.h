#pragma once
// Removing the product from this machine, asked by the window app: close
// what shows values, forget this machine's copy of the pouch (files and
// keys; the user's other machines and cloud copy are not touched), clear
// the agent's preferences and the desktop shortcut it added, log the
// outcome and quit half a second later.
// It works from the running agent (with an engine and surfaces) and from
// the closed mode (with neither, over a fresh environment).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "MorvaneAgent/AgentSurfaces.h"
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Ports/PouchEnvironment.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"

namespace morvane {

class Uninstall {
public:
    struct Parts {
        std::shared_ptr<Pouch> pouch;
        std::shared_ptr<AgentSurfaces> surfaces;
        // Used only when there is no engine.
        std::optional<PouchEnvironment> unopened;
        std::function<void()> clearPreferences;
        // Run on `main` 0.5 s after the steps.
        std::function<void()> quit;
        Executor* main = nullptr;
        PouchLogSink log;
        // Removes left-over file previews.
        std::function<void()> sweepPreviews = [] { morvane::sweepPreviews(); };
        // Removes the desktop keyboard shortcut the person added for the hot key.
        std::function<void()> removeDesktopShortcut;
    };

    static constexpr double quitDelaySeconds = 0.5;

    // Runs every step even when one fails; schedules the quit; then throws
    // the forgetting step's error (a PouchError as it is, anything else as
    // `internal` without a message).
    static void run(Parts parts);
    // run() as the dispatcher's asynchronous body.
    static Task<void> runTask(Parts parts);

    // The agent's preferences on Linux: the folder of the agent's identifier
    // in the user's configuration folder. Removed only when the agent runs
    // from its own bundle.
    static std::filesystem::path preferencesPath();
    static void clearPreferences();
};

}  // namespace morvane
