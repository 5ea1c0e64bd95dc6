/*
 * Removes this machine's data in a fixed order, from surfaces and previews to the pouch,
 * preferences and shortcut. An exception from forgetting the pouch is held while the later steps,
 * the log line and the delayed quit go ahead, then thrown to the caller. An open pouch takes
 * precedence over the unopened environment.
 */
#include "MorvaneAgent/Uninstall.h"

#include <cstdlib>
#include <exception>

#include "PouchUI/Core/Shell/LoginItem.h"

namespace morvane {

void Uninstall::run(Parts parts) {
    std::exception_ptr failure;
    if (parts.surfaces) parts.surfaces->lockEvent();
    if (parts.sweepPreviews) parts.sweepPreviews();
    try {
        if (parts.pouch) {
            parts.pouch->forgetThisMac();
        } else if (parts.unopened) {
            Pouch::forget(*parts.unopened);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (parts.clearPreferences) parts.clearPreferences();
    if (parts.removeDesktopShortcut) parts.removeDesktopShortcut();
    if (parts.log) {
        if (failure) parts.log("uninstall: a step failed; the rest ran");
        else parts.log("uninstall: this computer's files and keys deleted");
    }
    // Queued before the rethrow below, so a failed forgetting still ends in a quit.
    if (parts.quit && parts.main) parts.main->postAfter(quitDelaySeconds, parts.quit);
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const PouchError&) {
        throw;
    } catch (...) {
        throw PouchError(PouchError::Code::internal);
    }
}

Task<void> Uninstall::runTask(Parts parts) {
    run(std::move(parts));
    co_return;
}

std::filesystem::path Uninstall::preferencesPath() {
    std::filesystem::path base;
    // A relative or empty XDG_CONFIG_HOME is passed over: with HOME=/home/u the base becomes
    // /home/u/.config.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        base = std::filesystem::path(home) / ".config";
    } else {
        return {};
    }
    return base / std::string(LoginItem::agentIdentifier);
}

void Uninstall::clearPreferences() {
    // Only the agent's own bundle has a preferences domain to clear.
    if (LoginItem::currentStatusText() == "not an app bundle") return;
    const auto path = preferencesPath();
    if (path.empty()) return;
    std::error_code ec;
    // The error code keeps filesystem errors from throwing; a folder already gone is no error.
    std::filesystem::remove_all(path, ec);
}

}  // namespace morvane
