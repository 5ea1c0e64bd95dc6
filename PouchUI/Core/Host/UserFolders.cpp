/*
 * Finds the folder a save dialog can start in, from the environment and the desktop's own settings
 * text. `documents()` needs a home folder first, then reads the settings file and hands its text
 * to `documentsIn`, which only parses and never touches the disk. Whether the folder found really
 * exists is checked afterwards, and each failure on the way ends at the home folder. No state is
 * kept, so every call reads the environment and the file afresh.
 */
#include "PouchUI/Core/Host/UserFolders.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace morvane::UserFolders {

std::optional<std::filesystem::path> home() {
    const char* value = std::getenv("HOME");
    if (!value || !*value) return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> documentsIn(std::string_view userDirs, const std::filesystem::path& home) {
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    std::optional<std::filesystem::path> found;
    while (!userDirs.empty()) {
        const std::size_t end = userDirs.find('\n');
        // Without a final newline `end` is npos: this takes the whole rest, and the next line
        // empties `userDirs`, which ends the loop.
        std::string_view line = userDirs.substr(0, end);
        userDirs = end == std::string_view::npos ? std::string_view() : userDirs.substr(end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        // The length test matters for a lone quote, which would otherwise pass as both the opening
        // and the closing one.
        if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
        line = line.substr(1, line.size() - 2);
        if (line.find('"') != std::string_view::npos || line.find('`') != std::string_view::npos) continue;
        if (line == "$HOME") {
            found = home;
        } else if (line.starts_with("$HOME/")) {
            // Cutting 6 characters drops the slash as well: "$HOME/Docs" with home "/home/u" gives
            // "/home/u/Docs", while joining "/Docs" would discard the home part.
            found = home / std::string(line.substr(6));
        } else if (line.starts_with("/")) {
            found = std::filesystem::path(std::string(line));
        }
        // The last line wins, as when the file is read by a shell.
    }
    return found;
}

std::optional<std::filesystem::path> documents() {
    const auto homeFolder = home();
    if (!homeFolder) return std::nullopt;
    std::filesystem::path config;
    // A relative value is ignored like an unset one, so the result never depends on the working
    // directory.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && std::filesystem::path(xdg).is_absolute())
        config = xdg;
    else
        config = *homeFolder / ".config";
    std::ifstream in(config / "user-dirs.dirs", std::ios::binary);
    if (in) {
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (const auto docs = documentsIn(text, *homeFolder)) {
            std::error_code ec;
            if (std::filesystem::is_directory(*docs, ec)) return docs;
        }
    }
    return homeFolder;
}

}  // namespace morvane::UserFolders
