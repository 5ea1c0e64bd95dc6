#pragma once
// The person's own folders, as the desktop names them: the documents
// folder is XDG_DOCUMENTS_DIR of user-dirs.dirs in the configuration folder
// (what `xdg-user-dir DOCUMENTS` prints) when it names a folder that
// exists, else the home folder.

#include <filesystem>
#include <optional>
#include <string_view>

namespace morvane::UserFolders {

// The home folder ($HOME); none when it is unset or not absolute.
std::optional<std::filesystem::path> home();

// The value XDG_DOCUMENTS_DIR gets in a user-dirs.dirs text, with $HOME
// put in: a quoted "$HOME/..." or absolute path; none when the line is
// missing or names something else.
std::optional<std::filesystem::path> documentsIn(std::string_view userDirs, const std::filesystem::path& home);

// Where a save starts: the documents folder when it exists, else home;
// none without a home folder.
std::optional<std::filesystem::path> documents();

}  // namespace morvane::UserFolders
