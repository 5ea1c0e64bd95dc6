/*
 * Checks that the main thread is told of no problem, while a second thread, joined before the
 * comparison, gets "not-main-thread".
 */
#include "PouchUI/Qt/UIProblem.h"

#include <gtest/gtest.h>

#include <thread>

namespace morvane {
namespace {

TEST(UIProblem, OnlyTheMainThreadWithARunningAppMayDraw) {
    EXPECT_EQ(UI::problem(), std::nullopt);
    std::optional<std::string> off;
    std::thread([&] { off = UI::problem(); }).join();
    EXPECT_EQ(off, std::optional<std::string>("not-main-thread"));
}

}  // namespace
}  // namespace morvane
