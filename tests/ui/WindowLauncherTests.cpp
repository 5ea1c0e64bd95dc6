/*
 * Checks how the agent gets the window app onto the screen: a request opens the app and is sent as
 * a show event, at once when the window is connected, or else kept until flush. The first tests
 * replace the launcher's callbacks with a Recorder, so no process starts. The middle ones check
 * path rules as plain functions from path to path. The LaunchFixture tests start real shell
 * children and judge them from outside, through files they write and their entries in /proc,
 * because the launcher reaps them itself and the test can't wait for them.
 */
#include "PouchUI/Core/Shell/WindowLauncher.h"
#include "tests/ui/AgentSignals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Both script and record for a launcher under test: isConnected and problem are what its callbacks
// answer, the rest is what it did. The callbacks hold a reference and read it when called, so it
// must outlive the launcher and may be changed between two requests.
struct Recorder {
    std::vector<std::string> sent;  // event lines
    int opened = 0;
    bool isConnected = false;
    std::optional<WindowLauncher::OpenProblem> problem;  // what opening answers
    std::vector<WindowLauncher::OpenProblem> told;
};

WindowLauncher wired(Recorder& r) {
    WindowLauncher launcher;
    launcher.send = [&r](const WireEvent& e) { r.sent.push_back(e.line()); };
    launcher.connected = [&r] { return r.isConnected; };
    launcher.openApp = [&r] {
        ++r.opened;
        return r.problem;
    };
    launcher.onProblem = [&r](const WindowLauncher::OpenProblem& p) { r.told.push_back(p); };
    return launcher;
}

// flush is called by hand where the hello would come. It empties pending as it sends, so the
// second call finds nothing and the event isn't sent twice.
TEST(WindowLauncher, ARequestWaitsForHelloAndIsDeliveredOnce) {
    Recorder r;
    WindowLauncher launcher = wired(r);
    launcher.request("item-1", std::nullopt);
    EXPECT_EQ(r.opened, 1);
    EXPECT_TRUE(r.sent.empty());
    ASSERT_EQ(launcher.pending.size(), 1u);

    launcher.flush();
    EXPECT_EQ(r.sent, (std::vector<std::string>{R"({"data":{"id":"item-1"},"event":"show","v":1})"
                                                "\n"}));
    EXPECT_TRUE(launcher.pending.empty());
    launcher.flush();
    EXPECT_EQ(r.sent.size(), 1u);
}

// A waiting request is replaced whole, not merged: the id "first" is gone from the event that is
// sent. Openings are not merged either, so the app is opened twice.
TEST(WindowLauncher, TheLatestRequestWins) {
    Recorder r;
    WindowLauncher launcher = wired(r);
    launcher.request("first", std::nullopt);
    launcher.request(std::nullopt, "settings");
    EXPECT_EQ(r.opened, 2);
    launcher.flush();
    EXPECT_EQ(r.sent, (std::vector<std::string>{R"({"data":{"pane":"settings"},"event":"show","v":1})"
                                                "\n"}));
}

TEST(WindowLauncher, AnOpeningThatFailsIsToldEachTimeAndTheRequestStillWaits) {
    Recorder r;
    WindowLauncher launcher = wired(r);
    launcher.request("first", std::nullopt);
    EXPECT_TRUE(r.told.empty()) << "an app that opened is no problem";

    r.problem = WindowLauncher::OpenProblem{"/home/me/Applications/x", 0};
    launcher.request(std::nullopt, "general");
    launcher.request(std::nullopt, "general");
    ASSERT_EQ(r.told.size(), 2u) << "every click that fails says so";
    EXPECT_EQ(r.told[0], *r.problem);
    // An app installed later still gets the request once it says hello.
    ASSERT_EQ(launcher.pending.size(), 1u);
    EXPECT_EQ(launcher.pending[0], WindowLauncher::showEvent(std::nullopt, "general"));
}

TEST(WindowLauncher, WhenConnectedItSendsAtOnceAndStillActivates) {
    Recorder r;
    WindowLauncher launcher = wired(r);
    // Made before isConnected turns true, so it goes to pending. The request that follows is sent
    // directly and neither flushes nor replaces it.
    launcher.request("kept", std::nullopt);  // waits
    r.isConnected = true;
    launcher.request("a", "history");
    EXPECT_EQ(r.sent, (std::vector<std::string>{R"({"data":{"id":"a","pane":"history"},"event":"show","v":1})"
                                                "\n"}));
    EXPECT_EQ(r.opened, 2);
    // The earlier request is left as it was.
    ASSERT_EQ(launcher.pending.size(), 1u);
    EXPECT_EQ(launcher.pending[0], WindowLauncher::showEvent("kept", std::nullopt));
}

TEST(WindowLauncher, NeitherIdNorPaneSendsTheEmptyObject) {
    EXPECT_EQ(WindowLauncher::showEvent(std::nullopt, std::nullopt).line(), R"({"data":{},"event":"show","v":1})"
                                                                            "\n");
}

TEST(WindowLauncher, TheWindowAppLiesFourLevelsAboveTheAgent) {
    struct Case {
        const char* agent;
        std::optional<fs::path> app;
    };
    // The folder four levels up must end in exactly ".app". From
    // /Applications/Morvane.app/Contents/Library/LoginItems/Agent.app the steps drop Agent.app,
    // LoginItems, Library and Contents, leaving /Applications/Morvane.app. A trailing slash must
    // not count as a level, though std::filesystem treats it as an empty last component.
    const Case cases[] = {
        {"/Applications/Morvane.app/Contents/Library/LoginItems/Agent.app", fs::path("/Applications/Morvane.app")},
        {"/opt/Morvane.app/Contents/Library/LoginItems/Agent.app/", fs::path("/opt/Morvane.app")},
        {"/home/me/build/MorvaneAgent", std::nullopt},
        {"/a/b/c/d/e", std::nullopt},
        {"/x.app", std::nullopt},  // four levels up from here is "/" itself
        {"/Morvane.app/a/b/c/d", fs::path("/Morvane.app")},
        {"/Morvane.apps/a/b/c/d", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(WindowLauncher::appURL(c.agent), c.app) << c.agent;
    EXPECT_EQ(WindowLauncher::programIn("/Applications/Morvane.app"), fs::path("/Applications/Morvane.app/Morvane"));
}

TEST(WindowLauncher, TheInstallLayoutKeepsProgramsInContentsMacOS) {
    struct Case {
        const char* exe;
        fs::path bundle;
    };
    // A program directly under X.app/Contents/MacOS belongs to X.app; otherwise its own folder is
    // the answer. The folder above Contents must end in ".app" for the first rule, so
    // /a/Contents/MacOS/MorvaneAgent gives /a/Contents/MacOS and not /a.
    const Case cases[] = {
        {"/a/Morvane.app/Contents/Library/LoginItems/MorvaneAgent.app/Contents/MacOS/MorvaneAgent",
         "/a/Morvane.app/Contents/Library/LoginItems/MorvaneAgent.app"},
        {"/a/MorvaneAgent.app/MorvaneAgent", "/a/MorvaneAgent.app"},
        {"/home/me/build/MorvaneAgent/MorvaneAgent", "/home/me/build/MorvaneAgent"},
        {"/a/Contents/MacOS/MorvaneAgent", "/a/Contents/MacOS"},  // no ".app" above
    };
    for (const auto& c : cases) EXPECT_EQ(WindowLauncher::bundleOfExecutable(c.exe), c.bundle) << c.exe;

    char tmpl[] = "/tmp/mvlauncher-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path updater = fs::path(tmpl) / "Morvane Updater.app";
    // Without an information file: named after the folder.
    EXPECT_EQ(WindowLauncher::programOf(updater), updater / "Morvane Updater");
    fs::create_directories(updater / "Contents");
    const auto plist = [&](const std::string& executable) {
        std::ofstream(updater / "Contents/Info.plist", std::ios::trunc)
            << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n  <key>CFBundleExecutable</key>\n  <string>"
            << executable << "</string>\n</dict>\n</plist>\n";
    };
    plist("Morvane Updater");
    // The information file moves the answer into Contents/MacOS. No program exists at either
    // place, so the result is a path to try and not proof that it can be run.
    EXPECT_EQ(WindowLauncher::programOf(updater), updater / "Contents/MacOS/Morvane Updater");
    // A name that would leave Contents/MacOS is not followed.
    for (const char* bad : {"../../evil", "..", ""}) {
        plist(bad);
        // The three names fall back to the answer for a missing information file. Followed,
        // "../../evil" would have led from Contents/MacOS up to a file beside Contents.
        EXPECT_EQ(WindowLauncher::programOf(updater), updater / "Morvane Updater") << bad;
    }
    fs::remove_all(tmpl);
}

TEST(WindowLauncher, TheLaunchEnvironmentEmptiesTheTwoVariables) {
    const Wire::Environment agent{{"PATH", "/usr/bin"}, {"ELECTRON_RUN_AS_NODE", "1"}, {"NODE_OPTIONS", "--inspect"}};
    const auto env = WindowLauncher::environmentFor(agent);
    // The two are set to the empty string, not removed, while PATH passes through. From an empty
    // environment the result is launchEnvironment(), so that is the part laid over whatever the
    // agent has.
    EXPECT_EQ(env, (Wire::Environment{{"PATH", "/usr/bin"}, {"ELECTRON_RUN_AS_NODE", ""}, {"NODE_OPTIONS", ""}}));
    EXPECT_EQ(WindowLauncher::environmentFor({}), WindowLauncher::launchEnvironment());
}

// Gives each test an empty folder, since the children report through files. The process id keeps
// parallel runs apart, and SetUp clears the folder first because an id can come round again after
// a run that never reached TearDown.
class LaunchFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("morvane-launch-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Waits for `done` to appear (the child is not ours to wait for).
    static bool waitFor(const fs::path& done) {
        for (int i = 0; i < 500; ++i) {
            if (fs::exists(done)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    fs::path dir;
};

TEST_F(LaunchFixture, TheChildGetsDefaultSignalsNoStrayDescriptorsAndTheEmptiedVariables) {
    const fs::path out = dir / "report";
    // The probe writes its signal lines first, then appends its variables and descriptors, and
    // creates report.done last. Waiting for that marker, not for the report, is what keeps the
    // test from reading half a report.
    const fs::path script = dir / "probe";
    {
        // The inner scope closes the script before it is launched: Linux refuses to execute a file
        // that is still open for writing (ETXTBSY).
        std::ofstream s(script);
        // The signal lines are read with builtins only: while the shell
        // forks a command it blocks signals itself for a moment.
        s << "#!/bin/sh\n"
             "while read -r line; do case \"$line\" in Sig*) echo \"$line\";; esac; done "
             "< /proc/$$/status > \"$MORVANE_PROBE_OUT\"\n"
             "{ env | grep -E '^(ELECTRON_RUN_AS_NODE|NODE_OPTIONS|MORVANE_PROBE_OUT)='\n"
             "  ls /proc/$$/fd\n"
             "} >> \"$MORVANE_PROBE_OUT\"\n"
             "touch \"$MORVANE_PROBE_OUT.done\"\n";
    }
    fs::permissions(script, fs::perms::owner_all);

    // What the agent has that must not leak: a blocked and an ignored
    // signal, a descriptor without close-on-exec.
    const int stray = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(stray, 3);

    // PATH lets the script find env, grep, ls and touch. NODE_OPTIONS is absent here, so finding
    // it in the report shows that it was added, not merely emptied.
    Wire::Environment agent{
        {"PATH", "/usr/bin:/bin"}, {"ELECTRON_RUN_AS_NODE", "1"}, {"MORVANE_PROBE_OUT", out.string()}};
    const auto launched = [&] {
        const testing::AgentSignals signals;
        return WindowLauncher::launch(script, WindowLauncher::environmentFor(agent));
    }();
    ::close(stray);

    ASSERT_EQ(launched.error, 0);
    EXPECT_GT(launched.pid, 0);
    ASSERT_TRUE(waitFor(out.string() + ".done"));
    const std::string report = slurp(out);
    EXPECT_NE(report.find("SigBlk:\t0000000000000000"), std::string::npos) << report;
    // The standard signals all at their default (glibc keeps two internal
    // real-time signals of its own out of reach).
    const auto ign = report.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << report;
    // "SigIgn:\t" is 8 characters long and 16 hexadecimal digits follow. Signal n is bit n-1, so
    // the mask 0x7fffffff covers signals 1 to 31; an ignored SIGPIPE, number 13, would leave
    // 0x1000.
    const unsigned long long ignored = std::stoull(report.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << report;
    EXPECT_NE(report.find("\nELECTRON_RUN_AS_NODE=\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nNODE_OPTIONS=\n"), std::string::npos) << report;
    // Newlines on both sides make it a whole line, so descriptor 5 is not found inside 15.
    std::string strayLine = "\n";
    strayLine += std::to_string(stray);
    strayLine += '\n';
    EXPECT_EQ(report.find(strayLine), std::string::npos) << report;
}

TEST_F(LaunchFixture, OpenedProgramsAreReapedWhenTheyEndWhileOthersStillRun) {
    // A reaped child leaves /proc; one nobody reaps stays there as a zombie.
    const auto gone = [](pid_t pid) {
        for (int i = 0; i < 1000; ++i) {
            if (!fs::exists("/proc/" + std::to_string(pid))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    // The first child polls for this file, so the test decides when it ends; it must still be
    // running while the second, started later, ends and is reaped.
    const fs::path release = dir / "release";
    const Wire::Environment environment{{"PATH", "/usr/bin:/bin"}};
    const auto waiting = WindowLauncher::launch(
        "/bin/sh", environment, {"-c", "while [ ! -e '" + release.string() + "' ]; do sleep 0.02; done"});
    const auto quick = WindowLauncher::launch("/bin/sh", environment, {"-c", "exit 3"});
    ASSERT_GT(waiting.pid, 0);
    ASSERT_GT(quick.pid, 0);
    EXPECT_TRUE(gone(quick.pid));
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(waiting.pid)));
    std::ofstream(release.string()) << "go";
    EXPECT_TRUE(gone(waiting.pid));
    // Opened again after the reaper ended: reaped all the same.
    const auto later = WindowLauncher::launch("/bin/sh", environment, {"-c", "exit 0"});
    ASSERT_GT(later.pid, 0);
    EXPECT_TRUE(gone(later.pid));
}

TEST_F(LaunchFixture, AMissingProgramGivesItsErrorNumber) {
    const auto launched = WindowLauncher::launch(dir / "nothing-here", {});
    EXPECT_EQ(launched.error, ENOENT);
    EXPECT_EQ(launched.pid, -1);
}

TEST_F(LaunchFixture, TheDesktopEntryNamesTheProgramWhenTheBundleDoesNot) {
    const fs::path first = dir / "first";
    const fs::path second = dir / "second";
    fs::create_directories(first / "applications");
    fs::create_directories(second / "applications");
    // A relative program does not count; the next folder's entry does.
    std::ofstream(first / "applications/dev.morvane.app.desktop") << "[Desktop Entry]\nExec=morvane %u\n";
    // Exec=/wrong stands in another group and is passed over, though it comes first. From the
    // quoted value the quotes and the trailing %U are dropped and the space is kept, giving
    // /opt/Mor vane/bin/morvane.
    std::ofstream(second / "applications/dev.morvane.app.desktop")
        << "[Desktop Action x]\nExec=/wrong\n[Desktop Entry]\nType=Application\nExec=\"/opt/Mor vane/bin/morvane\" "
           "%U\n";
    EXPECT_EQ(WindowLauncher::programByIdentifier({first, second}), fs::path("/opt/Mor vane/bin/morvane"));
    EXPECT_EQ(WindowLauncher::programByIdentifier({first}), std::nullopt);
    EXPECT_EQ(WindowLauncher::programByIdentifier({}), std::nullopt);
}

TEST_F(LaunchFixture, OpeningWithoutAWindowAppSaysSoOnStandardError) {
    // At the end these pointers just tell set from unset; setenv may invalidate what they point
    // to, so the texts are copied. Both search variables then lead to an empty place, which keeps
    // an app installed on the machine from being found.
    const char* oldHome = std::getenv("XDG_DATA_HOME");
    const char* oldDirs = std::getenv("XDG_DATA_DIRS");
    const std::string savedHome = oldHome ? oldHome : "";
    const std::string savedDirs = oldDirs ? oldDirs : "";
    ::setenv("XDG_DATA_HOME", (dir / "empty").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir / "empty").c_str(), 1);

    // The test program is in no app bundle, as an agent in a build folder:
    // a development build, named by its own folder (four folders above it
    // is no place the app is installed).
    const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
    ::testing::internal::CaptureStderr();
    // Error number 0 means no app was found, as opposed to one that failed to start; true marks a
    // development build, which also adds the words in brackets to the message.
    EXPECT_EQ(WindowLauncher::openWindowApp(), (WindowLauncher::OpenProblem{folder, 0, true}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "MorvaneAgent: Morvane.app isn't installed (this agent is a development build)\n");

    fs::create_directories(dir / "empty/applications");
    std::ofstream(dir / "empty/applications/dev.morvane.app.desktop")
        << "[Desktop Entry]\nExec=" << (dir / "missing-program").string() << "\n";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(WindowLauncher::openWindowApp(), (WindowLauncher::OpenProblem{dir / "missing-program", ENOENT}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "MorvaneAgent: can't open the window: No such file or directory\n");

    if (oldHome)
        ::setenv("XDG_DATA_HOME", savedHome.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    if (oldDirs)
        ::setenv("XDG_DATA_DIRS", savedDirs.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
}  // namespace morvane
