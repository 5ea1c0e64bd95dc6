#pragma once
// The agent's login item: on Linux the XDG autostart entry
// "<agent id>.desktop" in the user's autostart folder. Only its status is
// read; registering it is not part of the agent's start.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

class LoginItem {
public:
    static constexpr std::string_view agentIdentifier = "dev.morvane.app.agent";

    // The status values, numbered as the login-item service numbers them.
    enum class Status : int { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

    // "notRegistered", "enabled", "requiresApproval", "notFound", or "raw:"
    // and the number for any other value.
    static std::string text(int rawStatus);

    // The status of the autostart entry in `autostartDir`: no file, not
    // registered; an entry switched off (Hidden=true or
    // X-GNOME-Autostart-enabled=false), requires approval; an entry that
    // cannot be read or whose absolute program is not an executable file,
    // not found; otherwise enabled.
    static Status status(const std::filesystem::path& autostartDir);

    // What the full set-up writes after "MorvaneAgent: login item ": "not an
    // app bundle" unless the agent runs from a ".app" bundle folder with the
    // agent's identifier, else the text of the entry's status.
    static std::string statusText(const std::filesystem::path& bundle, std::string_view identifier,
                                  const std::optional<std::filesystem::path>& autostartDir);
    // The same for this process (bundle: its executable's folder).
    static std::string currentStatusText();
};

}  // namespace morvane
