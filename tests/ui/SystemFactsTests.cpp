/*
 * Checks how a process id becomes an app's path, name and desktop id, and how a blocked hotkey is
 * explained. The fixture tests build a small process tree in the temporary folder and point
 * `RunningApp` at it through a static root, which is put back to /proc after each test. The live
 * test then reads the real /proc, so it depends on that restoring. The hotkey tests need no files:
 * they pass facts straight to `explain` and compare whole answers.
 */
#include "PouchUI/Core/Shell/SystemFacts.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace morvane {
namespace {

namespace fs = std::filesystem;

// A /proc of our own: each pid folder holds an "exe" link.
class ProcFixture : public ::testing::Test {
protected:
    // The pid in the folder's name keeps test processes that run side by side apart. Clearing the
    // folder first matters because `create_symlink` throws when a link of that name is already
    // there.
    void SetUp() override {
        root = fs::temp_directory_path() / ("morvane-proc-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        RunningApp::setProcRoot(root);
    }
    void TearDown() override {
        // The root is static, so without this line it would outlive the fixture and later tests
        // would look for processes in a deleted folder.
        RunningApp::setProcRoot("/proc");
        fs::remove_all(root);
    }
    // The target need not exist: the link may dangle, since only its text matters here. Call this
    // once per pid in a test, as a second link at the same path throws.
    void link(int pid, const std::string& target) {
        fs::create_directories(root / std::to_string(pid));
        fs::create_symlink(target, root / std::to_string(pid) / "exe");
    }
    fs::path root;
};

// The name is the last component of the path. The bundle id stays empty in these cases because no
// environ file is written.
TEST_F(ProcFixture, NamesComeFromTheExecutablePath) {
    link(100, "/usr/lib/firefox/firefox-bin");
    // The literal is split after \xff because a hex escape takes in every hex digit that follows,
    // and the A of App is one.
    link(101,
         "/opt/Odd \xff"
         "App/prog\xfe");  // not UTF-8
    link(102, "/usr/bin/vim.basic (deleted)");
    fs::create_directories(root / "103");  // a process whose exe cannot be read

    EXPECT_EQ(RunningApp::path(100), std::optional<std::string>("/usr/lib/firefox/firefox-bin"));
    EXPECT_EQ(RunningApp::of(100), (RunningApp{100, std::nullopt, "firefox-bin"}));
    // Each byte that is not UTF-8 turns into one U+FFFD, and the text around it is kept.
    EXPECT_EQ(RunningApp::path(101), std::optional<std::string>("/opt/Odd \uFFFDApp/prog\uFFFD"));
    EXPECT_EQ(RunningApp::of(101).name, std::optional<std::string>("prog\uFFFD"));
    // Linux adds " (deleted)" to the link once the executable has been removed, for example by an
    // upgrade. Only that suffix goes; ".basic" stays part of the name.
    EXPECT_EQ(RunningApp::of(102).name, std::optional<std::string>("vim.basic"));
    EXPECT_EQ(RunningApp::of(103), (RunningApp{103, std::nullopt, std::nullopt}));
    // 103 has a folder without a link and 104 has no folder, and both give the same answer: the
    // pid with nothing known about it.
    EXPECT_EQ(RunningApp::of(104), (RunningApp{104, std::nullopt, std::nullopt}));
    // Zero and negative numbers name no single process, yet the answer still carries the number it
    // was asked about.
    for (int pid : {0, -1, -100}) {
        EXPECT_EQ(RunningApp::path(pid), std::nullopt) << pid;
        EXPECT_EQ(RunningApp::of(pid), (RunningApp{pid, std::nullopt, std::nullopt})) << pid;
    }
}

TEST_F(ProcFixture, TheFrontmostAppIsTheActiveWindowsProcess) {
    link(200, "/usr/bin/gnome-terminal-server");
    EXPECT_EQ(RunningApp::frontmost([] { return std::optional<std::int32_t>(200); }),
              (RunningApp{200, std::nullopt, "gnome-terminal-server"}));
    // No window, a pid of zero and no lookup function at all each give no app, rather than an app
    // with empty fields.
    EXPECT_EQ(RunningApp::frontmost([] { return std::optional<std::int32_t>(); }), std::nullopt);
    EXPECT_EQ(RunningApp::frontmost([] { return std::optional<std::int32_t>(0); }), std::nullopt);
    EXPECT_EQ(RunningApp::frontmost({}), std::nullopt);
}

// The launch variables are inherited by child processes, so the pid entry decides whose they are.
// With 301 the entry matches and "kate" is taken; with 302 it says 77, so the id is dropped.
// Without a pid entry, as with 300, the file entry alone is enough, but it must end in .desktop.
TEST_F(ProcFixture, TheDesktopIdIsTheEntryThisVeryProcessWasLaunchedFrom) {
    using namespace std::string_literals;
    struct Case {
        int pid;
        std::string environ;  // the entries, each ended by a zero byte
        std::optional<std::string> want;
    };
    // The `s` suffix keeps the zero bytes inside each literal; a plain C string would end at the
    // first one.
    const Case cases[] = {
        {300, "HOME=/home/a\0GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.gnome.TextEditor.desktop\0"s,
         "org.gnome.TextEditor"},
        {301, "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/kate.desktop\0GIO_LAUNCHED_DESKTOP_FILE_PID=301\0"s,
         "kate"},
        // Inherited from the program that was launched (a shell in a terminal).
        {302, "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.gnome.Terminal.desktop\0"
              "GIO_LAUNCHED_DESKTOP_FILE_PID=77\0"s,
         std::nullopt},
        {303, "PATH=/usr/bin\0API_TOKEN=sk-not-ours\0"s, std::nullopt},
        {304, "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/not-an-entry.txt"s, std::nullopt},
        {305, ""s, std::nullopt},
    };
    for (const Case& c : cases) {
        link(c.pid, "/usr/bin/prog");
        // `link` has to come first, since it makes the folder this file goes into. The stream is a
        // temporary that closes at the end of the statement, so the bytes are on disk before they
        // are read.
        std::ofstream(root / std::to_string(c.pid) / "environ", std::ios::binary) << c.environ;
        EXPECT_EQ(RunningApp::desktopId(c.pid), c.want) << c.pid;
        EXPECT_EQ(RunningApp::of(c.pid).bundleId, c.want) << c.pid;
    }
    EXPECT_EQ(RunningApp::desktopId(399), std::nullopt);  // no such process
}

TEST(RunningAppLive, ThisProcessAndOneThatHasExited) {
    const auto self = RunningApp::of(::getpid());
    ASSERT_TRUE(self.name.has_value());
    EXPECT_EQ(*self.name, fs::read_symlink("/proc/self/exe").filename().string());

    const pid_t child = ::fork();
    // `_exit` ends the child at once, without running the test program's exit handlers or flushing
    // its copied output buffers.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    // The child must be reaped before the check, because an exited process keeps its /proc folder
    // until its parent has waited for it.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(RunningApp::of(child), (RunningApp{child, std::nullopt, std::nullopt}));
}

TEST(SecureInput, LinuxHasNoneSoEveryProbeAnswersUnknown) {
    EXPECT_EQ(SecureInput::state(), std::nullopt);
    EXPECT_EQ(SecureInput::ours(), std::nullopt);
    EXPECT_EQ(SecureInput::holder(), std::nullopt);
    EXPECT_FALSE(SecureInput::releaseIfOurs());
    // With no state to go on, the answer is "unknown" and not "not blocked", which agrees with the
    // first row of the table below.
    const auto now = HotkeyExplain::now(false);
    EXPECT_EQ(now.blocked, std::nullopt);
    EXPECT_EQ(now.reason, HotkeyExplain::Reason::unknown);
}

// The first rule that fits wins: unknown state, input off, held by ourselves, screen locked or
// login window in front, a terminal with a known setting, then any other holder. Several rows also
// set inputs of later rules, to show that those are passed over.
TEST(HotkeyExplain, RowsAreTriedInOrder) {
    using R = HotkeyExplain::Reason;
    const RunningApp iterm{42, "com.googlecode.iterm2", "iTerm2"};
    const RunningApp login{7, "com.apple.loginwindow", "loginwindow"};
    const RunningApp other{9, "org.example.editor", "Editor"};
    const RunningApp unnamed{11, std::nullopt, std::nullopt};
    struct Case {
        const char* what;
        std::optional<bool> enabled;
        std::optional<RunningApp> holder;
        bool ours, screenLocked, released;
        // The answer holds, in order, whether input is blocked, the reason, the holder and the
        // fix. In the "ours" rows the holder is left out even when one was given, and `released`
        // turns blocked to false.
        HotkeyExplain::Answer want;
    };
    const std::vector<std::string> itermFix{"iTerm2", "Secure Keyboard Entry"};
    const Case cases[] = {
        {"unknown", std::nullopt, iterm, true, true, true, {std::nullopt, R::unknown, std::nullopt, std::nullopt}},
        {"off keeps the holder", false, other, false, false, false, {false, R::none, other, std::nullopt}},
        {"ours, not released", true, iterm, true, true, false, {true, R::ours, std::nullopt, std::nullopt}},
        {"ours, released", true, std::nullopt, true, false, true, {false, R::ours, std::nullopt, std::nullopt}},
        {"login window, screen unlocked",
         true,
         login,
         false,
         false,
         false,
         {true, R::screenLocked, login, std::nullopt}},
        {"screen locked beats the table",
         true,
         iterm,
         false,
         true,
         false,
         {true, R::screenLocked, iterm, std::nullopt}},
        {"terminal setting", true, iterm, false, false, false, {true, R::secureKeyboardEntry, iterm, itermFix}},
        {"another app", true, other, false, false, false, {true, R::secureInput, other, std::nullopt}},
        {"no bundle id", true, unnamed, false, false, false, {true, R::secureInput, unnamed, std::nullopt}},
        {"no holder", true, std::nullopt, false, false, false, {true, R::secureInput, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(HotkeyExplain::explain(c.enabled, c.holder, c.ours, c.screenLocked, c.released), c.want);
    }
}

TEST(HotkeyExplain, ReasonRawValuesRoundTrip) {
    using R = HotkeyExplain::Reason;
    // A new reason has to be added to this list by hand, or its raw value goes unchecked.
    for (R r : {R::none, R::screenLocked, R::secureKeyboardEntry, R::secureInput, R::ours, R::unknown})
        EXPECT_EQ(HotkeyExplain::reasonFromRaw(HotkeyExplain::rawValue(r)), r);
    EXPECT_EQ(HotkeyExplain::reasonFromRaw("blocked"), std::nullopt);
    EXPECT_EQ(HotkeyExplain::reasonFromRaw(""), std::nullopt);
    EXPECT_EQ(HotkeyExplain::secureKeyboardEntry().size(), 3u);
}

}  // namespace
}  // namespace morvane
