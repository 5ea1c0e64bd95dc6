// The agent's entry in GNOME's keyboard shortcuts through real GSettings
// over a private dconf (with-dconf.sh), read back as GNOME's own tools
// read it (gsettings in another process): written whole and listed once,
// the person's own shortcuts kept, and removed again.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "PouchUI/Qt/Hotkey/GnomeShortcut.h"

namespace morvane {
namespace {

const std::string kList = GnomeShortcut::listSchema;
const std::string kEntry = std::string(GnomeShortcut::entrySchema) + ":" + GnomeShortcut::entryPath;
const std::string kTheirs = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";

// gsettings run as another program would; its output without the last line feed.
std::string gsettings(const std::vector<std::string>& arguments) {
    std::string command = "gsettings";
    for (const auto& a : arguments) {
        command += " '";
        for (const char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "'";
    }
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return "(gsettings did not run)";
    std::string out;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
    const int status = ::pclose(pipe);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(failed) " + out;
    return out;
}

class GnomeShortcutTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("GSETTINGS_SCHEMA_DIR")) GTEST_SKIP() << "run through tests/gnome/with-dconf.sh";
        ASSERT_EQ(gsettings({"get", kList, "custom-keybindings"}), "@as []");
    }
};

TEST_F(GnomeShortcutTest, TheEntryIsWrittenListedOnceBesideThePersonsOwnAndRemovedAgain) {
    ASSERT_TRUE(GnomeShortcut::available());
    EXPECT_FALSE(GnomeShortcut::current().has_value());

    // A shortcut the person made in GNOME's settings.
    ASSERT_EQ(gsettings({"set", kList, "custom-keybindings", "['" + kTheirs + "']"}), "");

    const GnomeShortcut::Entry entry{"Morvane: Tuck In", "'/home/kim/My Apps/morvane-tuck-in'",
                                     "<Control><Alt><Super>v"};
    ASSERT_TRUE(GnomeShortcut::add(entry));
    ASSERT_TRUE(GnomeShortcut::add(entry)) << "a second click changes nothing";
    EXPECT_EQ(gsettings({"get", kList, "custom-keybindings"}),
              "['" + kTheirs + "', '" + GnomeShortcut::entryPath + "']");
    EXPECT_EQ(gsettings({"get", kEntry, "name"}), "'Morvane: Tuck In'");
    EXPECT_EQ(gsettings({"get", kEntry, "command"}), "\"'/home/kim/My Apps/morvane-tuck-in'\"");
    EXPECT_EQ(gsettings({"get", kEntry, "binding"}), "'<Control><Alt><Super>v'");
    EXPECT_EQ(GnomeShortcut::current(), entry);

    GnomeShortcut::remove();
    EXPECT_EQ(gsettings({"get", kList, "custom-keybindings"}), "['" + kTheirs + "']");
    EXPECT_EQ(gsettings({"get", kEntry, "command"}), "''");
    EXPECT_FALSE(GnomeShortcut::current().has_value());
    GnomeShortcut::remove();  // nothing left to remove
    EXPECT_EQ(gsettings({"get", kList, "custom-keybindings"}), "['" + kTheirs + "']");
}

}  // namespace
}  // namespace morvane
