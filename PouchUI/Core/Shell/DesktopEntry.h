#pragma once
// The few parts of an XDG desktop entry file that the agent reads: the keys
// of its "[Desktop Entry]" group and the program its Exec line starts.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

class DesktopEntry {
public:
    // None when the file cannot be read or has no "[Desktop Entry]" group.
    static std::optional<DesktopEntry> read(const std::filesystem::path& file);
    static std::optional<DesktopEntry> parse(std::string_view text);

    // The value of an unlocalised key of the group.
    std::optional<std::string> value(std::string_view key) const;
    // A boolean key: "true" or "false"; none when absent or anything else.
    std::optional<bool> flag(std::string_view key) const;
    // The first word of Exec (double quotes and their escapes undone); none
    // when Exec is missing or empty.
    std::optional<std::string> program() const;

    // The folders holding "applications/": $XDG_DATA_HOME (or
    // ~/.local/share), then each of $XDG_DATA_DIRS (or /usr/local/share and
    // /usr/share). Relative entries are skipped.
    static std::vector<std::filesystem::path> dataDirs();
    // $XDG_CONFIG_HOME (or ~/.config) + "/autostart"; none without a home.
    static std::optional<std::filesystem::path> autostartDir();

    // The desktop-entry id a file names: its file name without ".desktop";
    // none for any other name.
    static std::optional<std::string> idOfFile(std::string_view path);
    // The id of the installed entry for an application id or a window
    // class: "<name>.desktop" under applications/ of the first data folder
    // that has it, else one whose name matches ignoring case, else one
    // whose StartupWMClass is the name. None when no entry fits.
    static std::optional<std::string> installedId(std::string_view name,
                                                  const std::vector<std::filesystem::path>& dataDirs);

private:
    std::map<std::string, std::string, std::less<>> keys_;
};

}  // namespace morvane
