// The coordinator's set-up. The closures hold the surfaces weakly and the
// pouch service and engine strongly; "busy" is true while a surface the
// person works in is open or the pouch's last copied value is still on the
// clipboard.

#include "MorvaneAgent/AgentUpdates.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include "PouchCore/Engine/Pouch.h"
#include "PouchUI/Core/AgentEnvironment.h"
#include "PouchUI/Core/AgentVersion.h"
#include "PouchUI/Core/WindowLauncher.h"
#include "feed/FeedKeys.h"
#include "model/Base64.h"

extern char** environ;

namespace morvane {

UpdateParts liveUpdateParts(Executor& main, std::function<bool()> screenLocked) {
    UpdateParts parts;
    parts.queue = UpdaterJobQueue::shared(main);
    parts.launcher = UpdaterLauncher::shared();
    parts.keys = FeedKeys::trusted();
#ifdef MORVANE_DEV_BUILD
    // A development build lets a test name the feed key it signs with (base64
    // of its SubjectPublicKeyInfo), as the updater's own setting does.
    if (const char* key = std::getenv("MORVANE_FEED_KEY"); key != nullptr && *key != '\0') {
        const auto der = base64Decode(key);
        parts.keys = {FeedKey(der ? FeedKey::idOfSPKI(*der) : std::string(), FeedKey::Role::release, key)};
    }
#endif
    parts.running = AgentVersion::current();
    parts.system = OSVersion::current();
    parts.screenLocked = std::move(screenLocked);
    parts.openURL = openLink;
    return parts;
}

std::shared_ptr<Updates> makeUpdates(Executor& main, const Built& built, std::weak_ptr<AgentSurfaces> surfaces,
                                     WireDispatcher& dispatcher, UpdateParts parts) {
    std::shared_ptr<UpdateMemory> memory;
    if (built.pouch) {
        std::shared_ptr<Pouch> pouch = built.pouch;
        memory = std::make_shared<SealedUpdateMemory>(
            [pouch] { return pouch->sealedUpdateRecord(); },
            [pouch](std::optional<std::vector<std::uint8_t>> bytes) { pouch->setSealedUpdateRecord(std::move(bytes)); });
    } else {
        memory = std::make_shared<InMemoryUpdateMemory>();
    }
    auto updates = std::make_shared<Updates>(main, parts.queue, parts.launcher, memory, FeedVerifier(parts.keys),
                                             parts.running);
    updates->system = parts.system;
    std::shared_ptr<PouchService> service = built.service;
    updates->mode = [service] { return service->settings().updates; };
    updates->language = [surfaces] {
        auto s = surfaces.lock();
        return s ? s->language() : Language::en;
    };
    updates->screenLocked = parts.screenLocked;
    std::shared_ptr<Pouch> pouch = built.pouch;
    updates->busy = [surfaces, pouch] {
        auto s = surfaces.lock();
        if (!s) return false;
        if (s->busy()) return true;
        return pouch && pouch->clipboard() && pouch->clipboard()->holdsOurCopy();
    };
    if (built.preview) {
        updates->installed = [] { return false; };
    } else {
        std::shared_ptr<UpdaterLauncher> launcher = parts.launcher;
        updates->installed = [launcher] { return launcher->canUpdate(); };
    }
    updates->onChange = [broadcast = parts.broadcast](const UpdateState&) {
        if (broadcast) broadcast(WireDispatcher::event(PouchChange::state));
    };
    updates->openURL = parts.openURL;
    dispatcher.updates = updates;
    updates->start();
    return updates;
}

void openLink(const std::string& link) {
    const auto environment =
        WindowLauncher::environmentFor(AgentEnvironment::honoured(AgentEnvironment::current(), false));
    std::vector<std::string> envStrings;
    for (const auto& [key, value] : environment) envStrings.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = "xdg-open";
    std::string argument = link;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, envp.data()) != 0) return;
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
}

}  // namespace morvane
