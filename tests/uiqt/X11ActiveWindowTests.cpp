#include "PouchUI/Qt/X11ActiveWindow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QProcess>

#include <chrono>
#include <filesystem>

#include "tests/uiqt/X11Client.h"

namespace morvane {
namespace {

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
// stands in for.
struct OtherProgram {
    QProcess process;
    OtherProgram() {
        process.start("sleep", {"60"});
        process.waitForStarted(5000);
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
    testing::spinFor(std::chrono::milliseconds(100));
    client.publishActive(false, std::nullopt);
    testing::spinFor(std::chrono::milliseconds(100));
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

}  // namespace
}  // namespace morvane
