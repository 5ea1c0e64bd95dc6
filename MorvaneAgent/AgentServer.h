#pragma once
// Starts the agent's socket server for a window dispatcher: lines of window
// connections go to that dispatcher, lines of updater connections to the
// server's own updater dispatcher.

#include <functional>
#include <memory>

#include "PouchUI/Core/Socket/SocketServer.h"
#include "PouchUI/Core/Socket/UpdaterDispatcher.h"
#include "PouchUI/Core/Socket/WireDispatcher.h"
#include "model/Async/Executor.h"

namespace morvane {

class AgentLines final : public WireLines {
public:
    AgentLines(std::shared_ptr<WireDispatcher> window, std::shared_ptr<UpdaterDispatcher> updater, Executor& main)
        : window_(std::move(window)), updater_(std::move(updater)), main_(main) {}

    void handle(PeerChannel channel, std::string line, std::function<void(std::string)> answer,
                std::shared_ptr<Cancellation> gone) override;

    const std::shared_ptr<UpdaterDispatcher>& updater() const { return updater_; }

private:
    std::shared_ptr<WireDispatcher> window_;
    std::shared_ptr<UpdaterDispatcher> updater_;
    Executor& main_;
};

// Makes and starts a server for a window dispatcher; throws what
// WireServer::start throws. The server is given no updater dispatcher and
// makes its own.
using ServerStarter = std::function<std::unique_ptr<WireServer>(std::shared_ptr<WireDispatcher>)>;

struct ServerSettings {
    std::string path;
    PeerPolicy policy;
    CodeIdentity identity;
};

// The starter over real sockets with the standard peer requirements.
ServerStarter liveServerStarter(std::function<ServerSettings()> settings, Executor& main);

// The error's text form for the "window's socket didn't start" line: a
// start error as its case name with its values in parentheses (texts in
// double quotes); any other error by what() (or "unknown").
std::string startErrorText(std::exception_ptr error);

}  // namespace morvane
