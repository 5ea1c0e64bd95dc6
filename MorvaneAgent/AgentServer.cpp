/*
 * Routes each line a connected peer sends to the dispatcher for its channel, and builds the socket
 * server that feeds those lines in. The starter from liveServerStarter reads the settings, wraps
 * the given window dispatcher and a new updater dispatcher in one AgentLines, and hands that to
 * the server before starting it. When a start throws, startErrorText turns the exception into one
 * line of text.
 */
#include "MorvaneAgent/AgentServer.h"

#include <string>

#include "PouchCore/Ports/PouchLog.h"
#include "PouchUI/Core/Update/UpdaterJobQueue.h"

namespace morvane {

void AgentLines::handle(PeerChannel channel, std::string line, std::function<void(std::string)> answer,
                        std::shared_ptr<Cancellation> gone) {
    if (channel == PeerChannel::updater) {
        updater_->submit(main_, std::move(line), std::move(answer), std::move(gone));
    } else {
        window_->submit(main_, std::move(line), std::move(answer), std::move(gone));
    }
}

ServerStarter liveServerStarter(std::function<ServerSettings()> settings, Executor& main) {
    return [settings = std::move(settings), &main](std::shared_ptr<WireDispatcher> dispatcher) {
        // Read at each call of the starter, not when it is made, so a later start picks up
        // settings that changed in between.
        ServerSettings s = settings();
        auto lines = std::make_shared<AgentLines>(std::move(dispatcher), std::make_shared<UpdaterDispatcher>(UpdaterJobQueue::shared(main)), main);
        auto server = std::make_unique<WireServer>(std::move(s.path), s.policy, PeerRequirements::standard(),
                                                   std::move(s.identity), std::move(lines), main);
        // Why a client was turned away goes to the agent's log (syslog,
        // identity dev.morvane.app.agent), where the README sends people.
        server->setLog(&PouchLog::agent);
        // If this throws, the unique_ptr destroys the server while the exception goes on to the
        // caller.
        server->start();
        return server;
    };
}

std::string startErrorText(std::exception_ptr error) {
    try {
        // A null pointer has nothing to rethrow and ends as "unknown", as does an exception not
        // derived from std::exception.
        if (error) std::rethrow_exception(error);
    } catch (const WireServer::StartError& e) {
        const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
        using Kind = WireServer::StartError::Kind;
        switch (e.kind) {
            case Kind::pathTooLong: return "pathTooLong(" + std::to_string(e.length) + ")";
            case Kind::notASocket: return "notASocket(" + quoted(e.path) + ")";
            case Kind::alreadyServing: return "alreadyServing(" + quoted(e.path) + ")";
            case Kind::system: return "system(" + quoted(e.call) + ", " + std::to_string(e.error) + ")";
            case Kind::folder: return "folder(" + quoted(e.path) + ", " + std::to_string(e.error) + ")";
            case Kind::unsafeFolder: return "unsafeFolder(" + quoted(e.path) + ")";
        }
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown";
}

}  // namespace morvane
