/*
 * Passes the life cycle's calls on to the one shared Surfaces, most of them unchanged. The status
 * and card adapters hold plain references into it, so it must not be null and has to live as long
 * as they do. Hooks are installed by install() and hookUpdates(), and the destructor swaps them
 * for empty functions.
 */
#include "MorvaneAgent/CoordinatedSurfaces.h"

namespace morvane {

CoordinatedSurfaces::CoordinatedSurfaces(std::shared_ptr<Surfaces> surfaces)
    : surfaces_(std::move(surfaces)), status_(*surfaces_), card_(*surfaces_) {}

CoordinatedSurfaces::~CoordinatedSurfaces() {
    // A task that still runs keeps the coordinator; the hooks of the life
    // cycle go with this object.
    surfaces_->openWindow = [](std::optional<std::string>, std::optional<std::string>) {};
    surfaces_->quit = [] {};
    hookUpdates({});
}

// A hook left unset keeps whatever the coordinator already has. All are in place before the
// surfaces install.
void CoordinatedSurfaces::install() {
    if (openWindow) surfaces_->openWindow = openWindow;
    if (quit) surfaces_->quit = quit;
    if (card_.clearSource) surfaces_->card().clearSource = card_.clearSource;
    surfaces_->install();
}

void CoordinatedSurfaces::lockEvent() { surfaces_->lockEvent(); }

Language CoordinatedSurfaces::language() { return surfaces_->language(); }

void CoordinatedSurfaces::copied(const CopyReceipt& receipt, const ItemHead& head, bool hud) {
    surfaces_->copied(receipt, head, hud);
}

bool CoordinatedSurfaces::busy() { return surfaces_->busy(); }

void CoordinatedSurfaces::hookUpdates(UpdateHooks hooks) {
    // An empty function throws when called, so a missing hook becomes one that does nothing.
    const auto orNothing = [](std::function<void()> f) { return f ? f : [] {}; };
    PanelController& panel = surfaces_->panel();
    panel.onRestartToUpdate = orNothing(std::move(hooks.restartToUpdate));
    panel.onWhatsNew = orNothing(std::move(hooks.whatsNew));
    panel.onOpened = orNothing(std::move(hooks.opened));
}

void CoordinatedSurfaces::showUpdate(const UpdateState& state) { surfaces_->panelModel().setUpdate(state); }

// Null when no maker is set.
std::shared_ptr<NoticeWindow> CoordinatedSurfaces::noticeWindow() { return noticeWindows ? noticeWindows() : nullptr; }

std::optional<PanelRect> CoordinatedSurfaces::statusFrame() { return surfaces_->status().frame(); }

}  // namespace morvane
