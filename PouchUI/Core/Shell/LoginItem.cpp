/*
 * Reports the state of the agent's autostart entry as a word. currentStatusText() finds the
 * running program's folder and the autostart folder, statusText() answers early for anything but
 * the agent's bundle, and status() reads the entry through DesktopEntry.
 */
#include "PouchUI/Core/Shell/LoginItem.h"

#include <unistd.h>

#include <system_error>

#include "PouchUI/Core/Shell/DesktopEntry.h"

namespace morvane {

std::string LoginItem::text(int rawStatus) {
    switch (rawStatus) {
        case static_cast<int>(Status::notRegistered):
            return "notRegistered";
        case static_cast<int>(Status::enabled):
            return "enabled";
        case static_cast<int>(Status::requiresApproval):
            return "requiresApproval";
        case static_cast<int>(Status::notFound):
            return "notFound";
        default:
            return "raw:" + std::to_string(rawStatus);
    }
}

LoginItem::Status LoginItem::status(const std::filesystem::path& autostartDir) {
    const auto file = autostartDir / (std::string(agentIdentifier) + ".desktop");
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as an entry that exists and
    // ends as notFound when read() fails.
    if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found)
        return Status::notRegistered;
    auto entry = DesktopEntry::read(file);
    if (!entry) return Status::notFound;
    // An absent key, or a value other than "true" or "false", gives an empty optional, which
    // equals neither side, so the entry counts as switched on.
    if (entry->flag("Hidden") == true || entry->flag("X-GNOME-Autostart-enabled") == false)
        return Status::requiresApproval;
    auto program = entry->program();
    if (!program) return Status::notFound;
    const std::filesystem::path p(*program);
    if (p.is_absolute()) {
        // The file type is tested too because access() with X_OK also succeeds on folders that may
        // be entered. A bare program name skips this check and counts as enabled, without a search
        // of PATH.
        if (!std::filesystem::is_regular_file(p, ec) || ::access(p.c_str(), X_OK) != 0) return Status::notFound;
    }
    return Status::enabled;
}

std::string LoginItem::statusText(const std::filesystem::path& bundle, std::string_view identifier,
                                  const std::optional<std::filesystem::path>& autostartDir) {
    if (!bundle.string().ends_with(".app") || identifier != agentIdentifier) return "not an app bundle";
    if (!autostartDir) return text(static_cast<int>(Status::notRegistered));
    return text(static_cast<int>(status(*autostartDir)));
}

std::string LoginItem::currentStatusText() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return "not an app bundle";
    return statusText(exe.parent_path(), agentIdentifier, DesktopEntry::autostartDir());
}

}  // namespace morvane
