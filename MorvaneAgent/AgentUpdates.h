#pragma once
// Builds the update coordinator for the running agent: where its record
// lives (the engine's sealed state, or memory in a preview run), every
// timing, and the closures that connect it to the pouch, the surfaces and
// the socket server. Called once, after the socket server is running.

#include <functional>
#include <memory>
#include <string>

#include "MorvaneAgent/AgentSurfaces.h"
#include "MorvaneAgent/Assembly.h"
#include "PouchUI/Core/Update/Updates.h"
#include "PouchUI/Core/Socket/WireDispatcher.h"

namespace morvane {

struct UpdateParts {
    std::shared_ptr<UpdaterJobQueue> queue;
    std::shared_ptr<UpdaterLauncher> launcher;
    std::vector<FeedKey> keys;
    std::string running;
    OSVersion system;
    // Whether the session's screen is locked; no answer counts as unlocked.
    std::function<bool()> screenLocked = [] { return false; };
    // Opens a checked https link in the person's browser.
    std::function<void(const std::string&)> openURL = [](const std::string&) {};
    // Sends an event to every window connection; empty without a server.
    std::function<void(const WireEvent&)> broadcast;
    // The agent's log.
    std::function<void(const PouchLogLine&)> log = [](const PouchLogLine&) {};
};

// The parts of the running agent: the shared queue and launcher, the
// trusted feed keys, the agent's version, the C library's version, the
// session's lock and xdg-open.
UpdateParts liveUpdateParts(Executor& main, std::function<bool()> screenLocked);

// Makes, wires and starts the coordinator; the dispatcher then answers
// checkForUpdates and installUpdate with it.
std::shared_ptr<Updates> makeUpdates(Executor& main, const Built& built, std::weak_ptr<AgentSurfaces> surfaces,
                                     WireDispatcher& dispatcher, UpdateParts parts);

// Starts xdg-open for the link as the window app is started (no shell;
// reaped in the background).
void openLink(const std::string& link);

}  // namespace morvane
