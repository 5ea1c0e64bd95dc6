#include "PouchUI/Core/AgentVersion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane {
namespace {

TEST(AgentVersion, ComesFromTheBundleOnlyInsideAnAppBundle) {
    using Info = AgentVersion::BundleInfo;
    struct Case {
        std::string name;
        std::string path;
        std::optional<Info> info;
        std::string version;
    };
    const std::vector<Case> cases = {
        {"own version first", "/opt/Morvane.app", Info{{"MorvaneVersion", "2.3.0"}, {"CFBundleShortVersionString", "2.3"}},
         "2.3.0"},
        {"short version next", "/opt/Morvane.app", Info{{"MorvaneVersion", ""}, {"CFBundleShortVersionString", "2.3"}},
         "2.3"},
        {"neither", "/opt/Morvane.app", Info{{"Other", "x"}}, "1.0.0"},
        {"no information", "/opt/Morvane.app", std::nullopt, "1.0.0"},
        {"outside a bundle", "/home/kim/build/MorvaneAgent", Info{{"MorvaneVersion", "2.3.0"}}, "1.0.0"},
        {"suffix is case-sensitive", "/opt/Morvane.APP", Info{{"MorvaneVersion", "2.3.0"}}, "1.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AgentVersion::fromBundle(c.path, c.info), c.version);
    }
}

TEST(AgentVersion, ATestProgramRunsOutsideABundle) { EXPECT_EQ(AgentVersion::current(), "1.0.0"); }

}  // namespace
}  // namespace morvane
