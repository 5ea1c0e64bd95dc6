// Where a saved copy starts: the documents folder the desktop names in
// user-dirs.dirs when it exists, else the home folder.

#include "PouchUI/Core/Host/UserFolders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace morvane {
namespace {

namespace fs = std::filesystem;

TEST(UserFolders, TheDocumentsLineIsReadAsTheDesktopWritesIt) {
    // The rows pass with folders that need not exist: the text is turned into a path without
    // looking at the disk, and "$HOME/Dokumente" becomes /home/ana/Dokumente with the home given
    // here.
    const fs::path home = "/home/ana";
    struct Case {
        const char* name;
        const char* text;
        // No value means the text named no usable folder, so a caller can tell that from a real
        // path and fall back to home.
        std::optional<fs::path> want;
    };
    const Case cases[] = {
        {"under home", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
         fs::path("/home/ana/Dokumente")},
        {"absolute", "XDG_DOCUMENTS_DIR=\"/srv/papers\"", fs::path("/srv/papers")},
        {"home itself", "XDG_DOCUMENTS_DIR=\"$HOME\"", home},
        {"the last line wins", "XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"", fs::path("/home/ana/b")},
        {"spaces and a CR", "  XDG_DOCUMENTS_DIR=\"$HOME/My Papers\"\r\n", fs::path("/home/ana/My Papers")},
        {"no such line", "XDG_MUSIC_DIR=\"$HOME/Music\"", std::nullopt},
        {"unquoted", "XDG_DOCUMENTS_DIR=$HOME/Docs", std::nullopt},
        {"relative", "XDG_DOCUMENTS_DIR=\"Docs\"", std::nullopt},
        {"a command", "XDG_DOCUMENTS_DIR=\"`rm -rf`\"", std::nullopt},
        {"commented out", "# XDG_DOCUMENTS_DIR=\"$HOME/x\"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(UserFolders::documentsIn(c.text, home), c.want) << c.name;
}

TEST(UserFolders, ASaveStartsInTheDocumentsFolderWhenItExistsElseAtHome) {
    // mkdtemp writes the unique name into this array, so it can't be a string literal.
    char tmpl[] = "/tmp/mvhome-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    // The old values are copied because setenv may invalidate what getenv returned; an empty
    // string stands for unset when they are put back.
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    const std::string savedConfig = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(UserFolders::documents(), home);  // no user-dirs.dirs
    fs::create_directories(home / ".config");
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // documents() reads it.
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
    EXPECT_EQ(UserFolders::documents(), home);  // named but missing
    fs::create_directory(home / "Papers");
    EXPECT_EQ(UserFolders::documents(), home / "Papers");
    ::setenv("XDG_CONFIG_HOME", (home / "elsewhere").c_str(), 1);
    // Papers still exists and .config still names it, but that folder is no longer consulted.
    EXPECT_EQ(UserFolders::documents(), home);  // read from the configuration folder named
    ::setenv("HOME", "relative", 1);
    // A relative HOME gives no folder, instead of a path that would depend on the working
    // directory.
    EXPECT_EQ(UserFolders::documents(), std::nullopt);
    if (savedHome.empty()) ::unsetenv("HOME"); else ::setenv("HOME", savedHome.c_str(), 1);
    if (savedConfig.empty()) ::unsetenv("XDG_CONFIG_HOME"); else ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
    fs::remove_all(home);
}

}  // namespace
}  // namespace morvane
