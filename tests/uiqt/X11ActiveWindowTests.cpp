#include "PouchUI/Qt/Desktop/X11ActiveWindow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/uiqt/X11Client.h"
#include "tests/uiqt/XRoundTrip.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::spinUntil;

TEST(X11ActiveWindow, TheFrontmostAppIsTheActiveWindowsProcess) {
    testing::X11Client client;
    ASSERT_TRUE(client.ok());

    client.publishActive(true, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(X11ActiveWindow::pid(), std::optional<std::int32_t>(::getpid()));
    const auto app = X11ActiveWindow::frontmost();
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->pid, ::getpid());
    EXPECT_EQ(app->name, std::filesystem::read_symlink("/proc/self/exe").filename().string());

    client.publishActive(true, std::nullopt);  // a window without a pid
    EXPECT_EQ(X11ActiveWindow::pid(), std::nullopt);
    client.publishActive(false, std::nullopt);  // no active window
    EXPECT_EQ(X11ActiveWindow::frontmost(), std::nullopt);
}

// Another program: a process of its own, whose window the test client
// stands in for. Ready once its environment can be read: the toolkit hears
// that the program started as the new program replaces the process, a
// moment before the kernel has laid out the new environment (read until
// then, it is empty).
struct OtherProgram {
    QProcess process;
    explicit OtherProgram(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        process.setProcessEnvironment(env);
        process.start("sleep", {"60"});
        if (!process.waitForStarted(5000)) return;
        const std::string envFile = "/proc/" + std::to_string(process.processId()) + "/environ";
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::ifstream(envFile, std::ios::binary).peek() == std::char_traits<char>::eof() &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~OtherProgram() {
        process.kill();
        process.waitForFinished(3000);
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(process.processId()); }
};

TEST(X11ActiveWindow, TheProgramInFrontIsTheLastOtherOneNeverOurs) {
    testing::X11Client client;
    ASSERT_TRUE(client.ok());
    OtherProgram other;
    ASSERT_GT(other.pid(), 0u);
    X11ActiveWindow::startWatching();

    client.publishActive(true, other.pid());
    ASSERT_TRUE(testing::spinUntil([&] { return X11ActiveWindow::otherPid() == std::int32_t(other.pid()); },
                                   std::chrono::seconds(5)));
    // One of our windows takes the focus, then none is active: the program
    // the person came from stays the answer, and only the watch saw it go.
    client.publishActive(true, static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(testing::xRoundTrip());  // the watch has seen our window in front
    client.publishActive(false, std::nullopt);
    ASSERT_TRUE(testing::xRoundTrip());
    const auto app = X11ActiveWindow::frontmostOther();
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->pid, std::int32_t(other.pid()));
    EXPECT_EQ(app->name, std::optional<std::string>("sleep"));
}

TEST(X11ActiveWindow, TheClipboardsHolderIsNamedUnlessItIsUs) {
    testing::X11Client client;
    ASSERT_TRUE(client.ok());
    OtherProgram other;
    client.publishActive(false, other.pid());  // gives the client's window that pid
    client.takeSelection();
    const auto holder = X11ActiveWindow::clipboardOwner();
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->pid, std::int32_t(other.pid()));
    EXPECT_EQ(holder->name, std::optional<std::string>("sleep"));

    client.publishActive(false, std::nullopt);  // a holder without a pid
    EXPECT_EQ(X11ActiveWindow::clipboardOwner(), std::nullopt);
    client.publishActive(false, static_cast<std::uint32_t>(::getpid()));  // a holder that says it is us
    EXPECT_EQ(X11ActiveWindow::clipboardOwner(), std::nullopt);
}

// Installed desktop entries of the test's own, in place of the system's.
struct FakeEntries {
    fs::path base = fs::temp_directory_path() / ("morvane-apps-" + std::to_string(::getpid()));
    QByteArray home = qgetenv("XDG_DATA_HOME"), dirs = qgetenv("XDG_DATA_DIRS");
    FakeEntries() {
        fs::create_directories(base / "applications");
        std::ofstream(base / "applications/org.example.Keeper.desktop")
            << "[Desktop Entry]\nName=Keeper\nStartupWMClass=keeper-app\n";
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(base.string()));
        qputenv("XDG_DATA_DIRS", QByteArray::fromStdString((base / "none").string()));
    }
    ~FakeEntries() {
        qputenv("XDG_DATA_HOME", home);
        qputenv("XDG_DATA_DIRS", dirs);
        fs::remove_all(base);
    }
};

TEST(X11ActiveWindow, TheProgramInFrontCarriesItsDesktopEntryId) {
    FakeEntries entries;
    testing::X11Client client;
    ASSERT_TRUE(client.ok());
    X11ActiveWindow::startWatching();
    OtherProgram plain;
    struct Case {
        std::string gtkId, instance, windowClass;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"org.example.Keeper", "", "", "org.example.Keeper"},  // the GTK application id
        {"", "keeper-app", "Keeper-app", "org.example.Keeper"},  // the window class, through StartupWMClass
        {"org.example.Missing", "other", "Other", std::nullopt},  // nothing installed fits
        {"", "", "", std::nullopt},
    };
    for (const Case& c : cases) {
        client.nameApp(c.gtkId, c.instance, c.windowClass);
        client.publishActive(true, plain.pid());
        ASSERT_TRUE(spinUntil([&] { return X11ActiveWindow::otherPid() == std::int32_t(plain.pid()); }));
        const auto app = X11ActiveWindow::frontmostOther();
        ASSERT_TRUE(app.has_value());
        EXPECT_EQ(app->bundleId, c.want) << c.gtkId << " / " << c.windowClass;
    }

    // Launched from a desktop entry: that entry wins over the window's names.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("GIO_LAUNCHED_DESKTOP_FILE", "/usr/share/applications/org.example.Launched.desktop");
    OtherProgram launched(env);
    client.nameApp("org.example.Keeper", "", "");
    client.publishActive(true, launched.pid());
    ASSERT_TRUE(spinUntil([&] { return X11ActiveWindow::otherPid() == std::int32_t(launched.pid()); }));
    EXPECT_EQ(X11ActiveWindow::frontmostOther()->bundleId, std::optional<std::string>("org.example.Launched"));
    client.takeSelection();  // the clipboard's holder is named the same way
    EXPECT_EQ(X11ActiveWindow::clipboardOwner()->bundleId, std::optional<std::string>("org.example.Launched"));
    client.publishActive(false, std::nullopt);
}

}  // namespace
}  // namespace morvane
