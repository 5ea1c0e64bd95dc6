/*
 * Checks how the login item's status is read from an autostart entry, and how desktop entries are
 * parsed and found. The status tests write a real entry file into a folder of their own and ask
 * LoginItem about that folder, so the user's own autostart folder plays no part in them. The
 * DesktopEntry tests work on text in memory, except the lookup test, which builds and removes its
 * own tree. Folder names carry the process id so that test programs running side by side do not
 * share files.
 */
#include "PouchUI/Core/Shell/LoginItem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "PouchUI/Core/Shell/DesktopEntry.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Numbers outside 0–3 keep their value in the text, as in "raw:4", so an unknown status can still
// be told from the named ones.
TEST(LoginItem, StatusTexts) {
    EXPECT_EQ(LoginItem::text(0), "notRegistered");
    EXPECT_EQ(LoginItem::text(1), "enabled");
    EXPECT_EQ(LoginItem::text(2), "requiresApproval");
    EXPECT_EQ(LoginItem::text(3), "notFound");
    EXPECT_EQ(LoginItem::text(4), "raw:4");
    EXPECT_EQ(LoginItem::text(-1), "raw:-1");
}

class AutostartFixture : public ::testing::Test {
protected:
    // Clearing first matters when an earlier run with the same process id ended before TearDown:
    // an entry left behind would break the tests that expect none.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("morvane-autostart-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next status call. Writing again replaces the old entry.
    void entry(const std::string& text) { std::ofstream(dir / "dev.morvane.app.agent.desktop") << text; }
    fs::path dir;
};

// No file and no folder both mean notRegistered. Once the file exists, an entry without a usable
// program is notFound, and one that is switched off is requiresApproval.
TEST_F(AutostartFixture, TheEntryGivesTheStatus) {
    using S = LoginItem::Status;
    EXPECT_EQ(LoginItem::status(dir), S::notRegistered);
    EXPECT_EQ(LoginItem::status(dir / "no-such-folder"), S::notRegistered);

    struct Case {
        const char* text;
        S want;
    };
    // /bin/sh stands in as a program that exists, so the cases need it on the machine. A bare name
    // such as MorvaneAgent counts as enabled without being found first, unlike a full path that
    // leads nowhere.
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=/bin/sh -c true\n", S::enabled},
        {"[Desktop Entry]\nExec=MorvaneAgent\n", S::enabled},  // found through PATH at login
        {"[Desktop Entry]\nExec=/bin/sh\nHidden=true\n", S::requiresApproval},
        {"[Desktop Entry]\nExec=/bin/sh\nX-GNOME-Autostart-enabled=false\n", S::requiresApproval},
        {"[Desktop Entry]\nExec=/bin/sh\nHidden=false\nX-GNOME-Autostart-enabled=true\n", S::enabled},
        {"# comment\n[Other]\nHidden=true\n[Desktop Entry]\nExec=/bin/sh\n", S::enabled},  // other groups ignored
        {"[Desktop Entry]\nExec=/no/such/program\n", S::notFound},
        {"[Desktop Entry]\nType=Application\n", S::notFound},
        {"not a desktop entry\n", S::notFound},
    };
    for (const auto& c : cases) {
        entry(c.text);
        EXPECT_EQ(LoginItem::status(dir), c.want) << c.text;
    }
}

// The bundle path and the identifier are judged before the entry: if either is wrong, the answer
// is "not an app bundle". Only then does the folder count, and having no folder reads like having
// no entry.
TEST_F(AutostartFixture, OnlyAnAppBundleWithTheAgentsIdentifierHasAStatus) {
    EXPECT_EQ(LoginItem::statusText("/home/me/build", LoginItem::agentIdentifier, dir), "not an app bundle");
    EXPECT_EQ(LoginItem::statusText("/opt/Agent.app", "dev.morvane.app", dir), "not an app bundle");
    EXPECT_EQ(LoginItem::statusText("/opt/Agent.app", LoginItem::agentIdentifier, dir), "notRegistered");
    // The same call is made before and after this write, so the entry alone turns notRegistered
    // into enabled.
    entry("[Desktop Entry]\nExec=/bin/sh\n");
    EXPECT_EQ(LoginItem::statusText("/opt/Agent.app", LoginItem::agentIdentifier, dir), "enabled");
    EXPECT_EQ(LoginItem::statusText("/opt/Agent.app", LoginItem::agentIdentifier, std::nullopt), "notRegistered");
    // The test program does not run from a bundle.
    EXPECT_EQ(LoginItem::currentStatusText(), "not an app bundle");
}

// Spaces around key and value are trimmed, and the Name of the later group does not replace the
// first. The program is the first word of Exec with its quotes and escapes undone: "/a b/c\"d" --x
// gives /a b/c"d, without the argument.
TEST(DesktopEntry, ReadsTheMainGroupOnly) {
    auto e = DesktopEntry::parse(
        "[Desktop Entry]\nName = Morvane \nExec=\"/a b/c\\\"d\" --x\nHidden=yes\n"
        "[Desktop Action new]\nName=Other\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->value("Name"), std::optional<std::string>("Morvane"));
    EXPECT_EQ(e->program(), std::optional<std::string>("/a b/c\"d"));
    EXPECT_EQ(e->flag("Hidden"), std::nullopt);  // "yes" is not a boolean here
    EXPECT_EQ(e->value("Missing"), std::nullopt);
    // Without the main group nothing is parsed at all. A bad or empty Exec is milder: the entry
    // still parses and only program() gives none.
    EXPECT_EQ(DesktopEntry::parse("Name=x\n"), std::nullopt);
    EXPECT_EQ(DesktopEntry::parse("[Desktop Entry]\nExec=\"/unterminated\n")->program(), std::nullopt);
    EXPECT_EQ(DesktopEntry::parse("[Desktop Entry]\nExec=\n")->program(), std::nullopt);
    EXPECT_EQ(DesktopEntry::parse("[Desktop Entry]\r\nExec=/bin/x\r\n")->program(),
              std::optional<std::string>("/bin/x"));
}

// The result is the id taken from the file that was found, not the name asked for: "diodon" gives
// "Diodon", and a window class gives the id of the entry that declares it.
TEST(DesktopEntry, AnIdOrWindowClassFindsTheInstalledEntry) {
    const fs::path base = fs::temp_directory_path() / ("morvane-entries-" + std::to_string(::getpid()));
    fs::remove_all(base);
    const fs::path home = base / "home", system = base / "system";
    fs::create_directories(home / "applications");
    fs::create_directories(system / "applications");
    std::ofstream(home / "applications/org.example.Notes.desktop") << "[Desktop Entry]\nName=Notes\n";
    std::ofstream(system / "applications/org.keepassxc.KeePassXC.desktop")
        << "[Desktop Entry]\nName=KeePassXC\nStartupWMClass=keepassxc\n";
    std::ofstream(system / "applications/Diodon.desktop") << "[Desktop Entry]\nName=Diodon\n";
    // This file lies where "../secret" would lead from applications/, so the case below would find
    // it if the name were simply joined to the folder.
    std::ofstream(system / "secret.desktop") << "[Desktop Entry]\nName=Outside\n";

    const std::vector<fs::path> dirs{home, system};
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"org.example.Notes", "org.example.Notes"},              // an application id, exactly
        {"org.keepassxc.KeePassXC", "org.keepassxc.KeePassXC"},  // in a later folder
        {"diodon", "Diodon"},                                    // a window class, ignoring case
        {"keepassxc", "org.keepassxc.KeePassXC"},                // through StartupWMClass
        {"gedit", std::nullopt},                                 // not installed
        {"../secret", std::nullopt},                             // never outside applications/
        {"", std::nullopt},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(DesktopEntry::installedId(name, dirs), want) << name;
    // With no folders to search, even an id found above gives none.
    EXPECT_EQ(DesktopEntry::installedId("org.example.Notes", {}), std::nullopt);

    // Only the path's text is used, as none of these files is created here. The id is the file
    // name without its .desktop ending; an empty id or another ending gives none.
    EXPECT_EQ(DesktopEntry::idOfFile("/usr/share/applications/org.gnome.Calculator.desktop"),
              std::optional<std::string>("org.gnome.Calculator"));
    EXPECT_EQ(DesktopEntry::idOfFile("kate.desktop"), std::optional<std::string>("kate"));
    EXPECT_EQ(DesktopEntry::idOfFile("/a/.desktop"), std::nullopt);
    EXPECT_EQ(DesktopEntry::idOfFile("/a/kate.desktop.bak"), std::nullopt);
    fs::remove_all(base);
}

}  // namespace
}  // namespace morvane
