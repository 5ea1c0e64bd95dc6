/*
 * Checks how the agent picks its display platform from environment variables, passed in as plain
 * values so the process's real environment plays no part. The choice goes in order: a non-empty
 * QT_QPA_PLATFORM is left as set, then a non-empty DISPLAY means X11, and otherwise there is no
 * X11 to use. Detecting a Wayland session is a separate question with its own table, and the last
 * test covers the message for the case without X11.
 */
#include <gtest/gtest.h>

#include "PouchUI/Core/Shell/DisplayPlatform.h"

namespace morvane {
namespace {

TEST(DisplayPlatform, X11UnlessThePersonChoseOrThereIsNoDisplay) {
    struct Case {
        Wire::Environment environment;
        DisplayPlatform expected;
    };
    const Case cases[] = {
        // A Wayland session with XWayland: X11, though Qt would take Wayland.
        {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_SESSION_TYPE", "wayland"}}, DisplayPlatform::x11},
        {{{"DISPLAY", ":1"}}, DisplayPlatform::x11},
        // The person's own choice stands, even Wayland and even without a display.
        {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"QT_QPA_PLATFORM", "wayland"}}, DisplayPlatform::asSet},
        {{{"QT_QPA_PLATFORM", "offscreen"}}, DisplayPlatform::asSet},
        // Set but empty is not set.
        {{{"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", ""}}, DisplayPlatform::x11},
        // Wayland without XWayland, or nothing at all.
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, DisplayPlatform::noX11},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}}, DisplayPlatform::noX11},
        {{}, DisplayPlatform::noX11},
    };
    // The variables are joined into one string so that a failure shows which environment gave the
    // wrong answer.
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.environment) shown += name + "=" + value + " ";
        EXPECT_EQ(chooseDisplayPlatform(c.environment), c.expected) << shown;
    }
}

// Either sign is enough, and DISPLAY has no say, since XWayland sets it inside a Wayland session
// too. An empty WAYLAND_DISPLAY counts as unset.
TEST(DisplayPlatform, AWaylandSessionIsNamedByItsDisplayOrItsSessionType) {
    struct Case {
        Wire::Environment environment;
        bool wayland;
    };
    const Case cases[] = {
        {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}}, true},
        {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, false},
        {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", ""}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& [name, value] : c.environment) shown += name + "=" + value + " ";
        EXPECT_EQ(waylandSession(c.environment), c.wayland) << shown;
    }
}

TEST(DisplayPlatform, TheNoDisplayLineIsOneLineInEachLanguage) {
    for (const auto language : {Language::en, Language::ko}) {
        const auto line = needsX11Line(language);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check.
        EXPECT_EQ(line.rfind("MorvaneAgent: ", 0), 0U) << line;
        EXPECT_NE(line.find("X11"), std::string::npos) << line;
        EXPECT_NE(line.find("XWayland"), std::string::npos) << line;
        // The first newline must also be the last character, which proves there is exactly one and
        // that it ends the line.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
    EXPECT_NE(needsX11Line(Language::en), needsX11Line(Language::ko));
}

}  // namespace
}  // namespace morvane
