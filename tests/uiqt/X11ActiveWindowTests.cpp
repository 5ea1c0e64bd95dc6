#include "PouchUI/Qt/X11ActiveWindow.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace morvane
