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
        // Each test begins where GNOME begins: nothing written (the tests
        // share one dconf).
        ASSERT_EQ(gsettings({"reset", kList, "custom-keybindings"}), "");
        for (const char* key : {"name", "command", "binding"}) ASSERT_EQ(gsettings({"reset", kEntry, key}), "");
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

// dconf's own reading of a key: empty when nothing is written there (the
// schema's default holds), the value as dconf stores it otherwise.
std::string dconfRead(const std::string& key) {
    FILE* pipe = ::popen(("dconf read '" + key + "' 2>&1").c_str(), "r");
    if (!pipe) return "(dconf did not run)";
    std::string out;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
    const int status = ::pclose(pipe);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(failed) " + out;
    return out;
}

bool haveDconf() { return std::system("command -v dconf >/dev/null 2>&1") == 0; }

const std::string kListPath = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings";

// A change of the agent's key moves the binding it wrote; a binding the
// person changed or turned off in GNOME's settings stays as they left it,
// and is read back as it is.
TEST_F(GnomeShortcutTest, AChangeOfKeyMovesTheBindingTheAgentWroteAndNoOther) {
    const std::string v = "<Control><Alt><Super>v";
    const std::string k = "<Control><Shift>k";
    EXPECT_FALSE(GnomeShortcut::rebind(v, k)) << "no entry: nothing to move";
    EXPECT_EQ(gsettings({"get", kList, "custom-keybindings"}), "@as []");

    ASSERT_TRUE(GnomeShortcut::add({"Morvane: Tuck In", "/opt/Morvane/morvane-tuck-in", v}));
    EXPECT_TRUE(GnomeShortcut::rebind(v, k));
    EXPECT_EQ(gsettings({"get", kEntry, "binding"}), "'" + k + "'");
    EXPECT_EQ(gsettings({"get", kEntry, "command"}), "'/opt/Morvane/morvane-tuck-in'");
    EXPECT_EQ(GnomeShortcut::current()->binding, k);

    // GNOME's settings may spell the same key their own way.
    ASSERT_EQ(gsettings({"set", kEntry, "binding", "<Shift><Primary>K"}), "");
    EXPECT_TRUE(GnomeShortcut::rebind(k, v));
    EXPECT_EQ(gsettings({"get", kEntry, "binding"}), "'" + v + "'");

    // The person's own key, then the shortcut turned off: theirs.
    for (const std::string theirs : {"<Super>t", ""}) {
        SCOPED_TRACE(theirs);
        ASSERT_EQ(gsettings({"set", kEntry, "binding", theirs}), "");
        EXPECT_FALSE(GnomeShortcut::rebind(v, k));
        EXPECT_EQ(gsettings({"get", kEntry, "binding"}), "'" + theirs + "'");
        ASSERT_TRUE(GnomeShortcut::current());
        EXPECT_EQ(GnomeShortcut::current()->binding, theirs);
    }
    GnomeShortcut::remove();
    EXPECT_FALSE(GnomeShortcut::rebind(v, k)) << "removed: nothing to move";
    EXPECT_EQ(gsettings({"get", kEntry, "binding"}), "''") << "the schema's default";
}

// The list the agent's entry leaves empty goes back to GNOME's default,
// as if nothing had been written, rather than an empty list of its own.
TEST_F(GnomeShortcutTest, RemovingTheOnlyEntryGivesTheListBackToItsDefault) {
    if (!haveDconf()) GTEST_SKIP() << "dconf (dconf-cli) is not installed";
    EXPECT_EQ(dconfRead(kListPath), "");
    ASSERT_TRUE(GnomeShortcut::add({"Morvane: Tuck In", "/opt/Morvane/morvane-tuck-in", "<Control><Alt><Super>v"}));
    EXPECT_EQ(dconfRead(kListPath), "['" + std::string(GnomeShortcut::entryPath) + "']");
    GnomeShortcut::remove();
    EXPECT_EQ(dconfRead(kListPath), "") << "not @as []";
    EXPECT_EQ(gsettings({"get", kList, "custom-keybindings"}), "@as []");
    EXPECT_EQ(dconfRead(std::string(GnomeShortcut::entryPath) + "binding"), "");
}

}  // namespace
}  // namespace morvane
