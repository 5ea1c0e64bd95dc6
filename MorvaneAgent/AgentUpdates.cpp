// The coordinator's set-up. The closures hold the surfaces weakly and the
// pouch service, the engine and the update notices strongly; "busy" is true
// while a surface the person works in is open or the pouch's last copied
// value is still on the clipboard. Every new state reaches the list panel
// and, as one `state` change event, every window connection.

#include "MorvaneAgent/AgentUpdates.h"

#include <cstdlib>

#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Ports/PouchLog.h"
#include "PouchUI/Core/Shell/AgentEnvironment.h"
#include "PouchUI/Core/Notices/UpdateNotices.h"
#include "PouchUI/Core/Shell/AgentVersion.h"
#include "PouchUI/Core/Shell/WindowLauncher.h"
#include "feed/FeedKeys.h"
#include "model/Base64.h"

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
    parts.log = [](const PouchLogLine& line) { PouchLog::agent(line); };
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
    updates->onChange = [surfaces, broadcast = parts.broadcast](const UpdateState& state) {
        if (auto s = surfaces.lock()) s->showUpdate(state);
        if (broadcast) broadcast(WireDispatcher::event(PouchChange::state));
    };

    // One notice panel serves both notices; without surfaces there is none.
    std::shared_ptr<UpdateNotices> notices;
    if (auto s = surfaces.lock()) {
        if (auto window = s->noticeWindow()) notices = std::make_shared<UpdateNotices>(std::move(window), main);
    }
    const auto languageOf = [](const std::shared_ptr<AgentSurfaces>& s) { return s ? s->language() : Language::en; };
    updates->announce = [surfaces, notices, languageOf, openURL = parts.openURL](
                            const std::string& version, const std::optional<std::string>& link) {
        if (!notices) return;
        std::function<void()> whatsNew;
        if (link) whatsNew = [openURL, url = *link] { openURL(url); };
        notices->showUpdated(version, languageOf(surfaces.lock()), std::move(whatsNew));
    };
    updates->showInstalling = [surfaces, notices, languageOf] {
        if (!notices) return;
        const auto s = surfaces.lock();
        notices->showUpdating(languageOf(s), s ? s->statusFrame() : std::nullopt);
    };
    updates->openURL = parts.openURL;
    updates->log = parts.log;

    // The list panel's update items, holding the coordinator weakly.
    if (auto s = surfaces.lock()) {
        std::weak_ptr<Updates> weak = updates;
        AgentSurfaces::UpdateHooks hooks;
        hooks.restartToUpdate = [weak] {
            if (auto u = weak.lock()) u->restartToUpdate();
        };
        hooks.whatsNew = [weak] {
            if (auto u = weak.lock()) u->openNotes();
        };
        hooks.opened = [weak] {
            if (auto u = weak.lock()) u->announcePending();
        };
        s->hookUpdates(std::move(hooks));
        s->showUpdate(updates->state());
    }
    dispatcher.updates = updates;
    updates->start();
    return updates;
}

void openLink(const std::string& link) {
    // Started as the window app is: with the signals the agent blocks or
    // ignores back at their defaults, and none of its descriptors.
    WindowLauncher::launchFromPath(
        "xdg-open", WindowLauncher::environmentFor(AgentEnvironment::honoured(AgentEnvironment::current(), false)),
        {link});
}

}  // namespace morvane
