#include "PouchUI/Core/Shell/AgentVersion.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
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

TEST(AgentVersion, AnInstalledBundleSaysItsVersionInItsInformationFile) {
    char tmpl[] = "/tmp/mvversion-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path bundle = std::filesystem::path(tmpl) / "MorvaneAgent.app";
    EXPECT_FALSE(AgentVersion::infoFile(bundle.string()).has_value());
    std::filesystem::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "  <key>MorvaneVersion</key>\n  <string>1.1.0</string>\n"
           "  <key>CFBundleShortVersionString</key>\n  <string>1.1</string>\n</dict>\n</plist>\n";
    const auto info = AgentVersion::infoFile(bundle.string());
    EXPECT_EQ(AgentVersion::fromBundle(bundle.string(), info), "1.1.0");
    std::ofstream(bundle / "Contents/Info.plist", std::ios::trunc) << "not a property list";
    EXPECT_FALSE(AgentVersion::infoFile(bundle.string()).has_value());
    std::filesystem::remove_all(tmpl);
}

TEST(AgentVersion, ATestProgramRunsOutsideABundle) { EXPECT_EQ(AgentVersion::current(), "1.0.0"); }

}  // namespace
}  // namespace morvane
