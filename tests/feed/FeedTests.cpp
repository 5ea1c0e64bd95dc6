// Feed locations, archive names, the signed bytes, the requirement texts and
// the SHA-256 of files.
#include "feed/Feed.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

using namespace morvane;

namespace {

// Archive names carry the architecture of the running build, so the expected names are built from
// it and the tables hold on either one.
const std::string kArch(Feed::arch);
const std::string kOtherArch = Feed::arch == "arm64" ? "x86_64" : "arm64";

// Whatever follows the architecture goes into ext, dot included, so a case can append a query or a
// path to an otherwise good name, as in ".zip?x=1".
std::string archive(const std::string& version, const std::string& ext) { return "Morvane-" + version + "-" + kArch + ext; }

}  // namespace

TEST(Feed, ManifestNamesAndChannels) {
    EXPECT_EQ(Feed::manifestName(UpdateChannel::stable), "stable.json");
    EXPECT_EQ(Feed::manifestName(UpdateChannel::beta), "beta.json");
    EXPECT_EQ(Feed::channel("stable.json"), UpdateChannel::stable);
    EXPECT_EQ(Feed::channel("beta.json"), UpdateChannel::beta);
    // Only the whole name in exact case gives a channel: the bare channel word, the signature's
    // name and a path in front are each refused with an empty result.
    for (const char* name : {"stable", "Stable.json", "stable.json.sig", "", "beta.JSON", "./beta.json"})
        EXPECT_FALSE(Feed::channel(name)) << name;
}

TEST(Feed, URLsHaveTheFixedHostAndFolderOnly) {
    // Taking the host from Feed leaves its value open here; what this pins is the https scheme,
    // the folder and the order of the parts.
    const std::string base = "https://" + std::string(Feed::host()) + "/pouch/";
    EXPECT_EQ(Feed::manifestURL(UpdateChannel::stable), base + "stable.json");
    EXPECT_EQ(Feed::signatureURL(UpdateChannel::stable), base + "stable.json.sig");
    EXPECT_EQ(Feed::signatureURL(UpdateChannel::beta), base + "beta.json.sig");
    // The host is a bare name: no port, path, query or fragment can ride in.
    for (char c : std::string(Feed::host())) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-');
    EXPECT_EQ(Feed::archiveURL(archive("1.0.0", ".zip")), base + archive("1.0.0", ".zip"));
}

TEST(Feed, ArchiveNames) {
    struct Case {
        std::string name;
        bool accepted;
    };
    // The length limit is on the version: "1.0.0-" is 6 bytes, so 34 letters make 40, which is
    // accepted, and 35 make 41, which is not. Several refused rows are a good name with one
    // change, so each shows a single rule.
    const std::vector<Case> cases = {
        {archive("1.4.0", ".zip"), true},
        {archive("2.0.0-beta.3", ".dmg"), true},
        {archive("1.0.0-rc.1", ".zip"), true},
        {archive("1.4", ".zip"), false},
        {"morvane-1.4.0-" + kArch + ".zip", false},
        {"Morvane-1.4.0-" + kOtherArch + ".zip", false},
        {archive("01.4.0", ".zip"), false},
        {"Morvane--" + kArch + ".zip", false},
        {"Morvane-" + kArch + ".zip", false},
        {archive("1.4.0", ".ZIP"), false},
        {archive("1.4.0", ".zip") + "/../x", false},
        {archive("1.4.0", ".zip/../../etc/passwd"), false},
        {"../" + archive("1.4.0", ".zip"), false},
        {archive("1.4.0/../1.4.0", ".zip"), false},
        {archive("1.4.0", ".zip?x=1"), false},
        {archive("1.0.0-" + std::string(34, 'a'), ".zip"), true},  // a 40-byte version
        {archive("1.0.0-" + std::string(35, 'a'), ".zip"), false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Feed::isArchiveName(c.name), c.accepted) << c.name;
        // Both functions must agree on each row, so that a refused name gets no URL at all instead
        // of one pointing outside the folder.
        EXPECT_EQ(Feed::archiveURL(c.name).has_value(), c.accepted) << c.name;
    }
    // The longest accepted version gives 8 + 40 + 1 + 4 bytes plus the architecture: 58 for arm64
    // and 59 for x86_64.
    EXPECT_LE(archive("1.0.0-" + std::string(34, 'a'), ".zip").size(), 64u);
}

TEST(Feed, SignedBytesFrameTheNameAndManifest) {
    const auto empty = Feed::signedBytes("beta.json", {});
    // "morvane-feed-v3" and its line feed are 16 bytes, "beta.json" and its line feed 10, and the
    // empty manifest adds none.
    EXPECT_EQ(empty.size(), 26u);
    EXPECT_EQ(std::string(empty.begin(), empty.end()), "morvane-feed-v3\nbeta.json\n");
    // CR LF and the trailing space must come through untouched, with no line feed added after
    // them: the signature covers the bytes as they are, so any tidying would break it.
    const std::vector<std::uint8_t> manifest = {'{', '\r', '\n', '}', ' '};
    const auto framed = Feed::signedBytes("stable.json", manifest);
    EXPECT_EQ(std::string(framed.begin(), framed.end()), "morvane-feed-v3\nstable.json\n{\r\n} ");
}

TEST(MorvaneCode, RequirementTextsAreByteExact) {
    EXPECT_EQ(MorvaneCode::requirement(MorvaneCode::agent, MorvaneCode::team),
              "anchor apple generic and identifier \"dev.morvane.app.agent\" and certificate "
              "1[field.1.2.840.113635.100.6.2.6] and certificate leaf[field.1.2.840.113635.100.6.1.13] and "
              "certificate leaf[subject.OU] = \"KX7WQ2PJ4N\"");
    // This ties the two texts together: whatever requirement() makes of a quote inside the
    // identifier, the notarized text must be the same with its suffix.
    EXPECT_EQ(MorvaneCode::notarizedRequirement("a\"b", "T"), MorvaneCode::requirement("a\"b", "T") + " and notarized");
    EXPECT_EQ(MorvaneCode::agentPath, "Contents/Library/LoginItems/MorvaneAgent.app");
    EXPECT_EQ(MorvaneCode::updaterPath, "Contents/Library/Helpers/Morvane Updater.app");
}

TEST(FeedHash, DigestsOfBytesAndFiles) {
    const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ(FeedHash::sha256(std::string_view()), emptyDigest);
    EXPECT_EQ(FeedHash::sha256(std::string_view("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // The process id keeps test processes that run at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("feed-hash-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto emptyFile = (dir / "empty").string();
    std::ofstream(emptyFile).close();
    EXPECT_EQ(FeedHash::sha256OfFile(emptyFile), emptyDigest);

    // Larger than one read chunk, so the running digest spans reads.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // Since 31 is odd, the pattern goes through all 256 byte values before it repeats. The size,
    // 3,145,745 bytes, is odd as well, so with a chunk of even size the last read is a short one.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    const auto bigFile = (dir / "big").string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line reads it back.
    std::ofstream(bigFile, std::ios::binary).write(big.data(), static_cast<std::streamsize>(big.size()));
    EXPECT_EQ(FeedHash::sha256OfFile(bigFile), FeedHash::sha256(std::string_view(big)));

    // A failed read must throw; returning the digest of no bytes would make a missing file look
    // like an empty one.
    EXPECT_THROW(FeedHash::sha256OfFile((dir / "missing").string()), std::system_error);
    // A folder opens but cannot be read.
    EXPECT_THROW(FeedHash::sha256OfFile(dir.string()), std::system_error);
    std::filesystem::remove_all(dir);
}

// The environment is passed in as a map, so no case changes the variables of the test process. The
// development switch is an argument of applications() alone; updaterState() takes its folder from
// XDG_DATA_HOME or the home folder.
TEST(UpdatePlaces, TheAgentAndTheUpdaterNameTheSameFoldersByOneRule) {
    // The fallback rows expect this home, which stands in when HOME is absent or relative.
    const std::string realHome = Wire::realHome();
    struct Case {
        const char* name;
        Wire::Environment environment;
        bool devSwitches;
        std::string applications;
        std::string state;
    };
    // Relative values are ignored, not resolved against the working directory: HOME "home" falls
    // back to the real home, XDG_DATA_HOME "data" to "/h/.local/share", and the switch "Apps" to
    // "/h/Applications". A trailing slash is dropped before joining, so "/data/" gives
    // "/data/Morvane Updater" with one slash.
    const std::vector<Case> cases = {
        // HOME wins over the user database when they differ.
        {"HOME", {{"HOME", "/srv/other-home/"}}, false, "/srv/other-home/Applications",
         "/srv/other-home/.local/share/Morvane Updater"},
        {"no HOME", {}, false, realHome + "/Applications", realHome + "/.local/share/Morvane Updater"},
        {"a relative HOME", {{"HOME", "home"}}, false, realHome + "/Applications",
         realHome + "/.local/share/Morvane Updater"},
        {"XDG_DATA_HOME", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/data/"}}, false, "/h/Applications", "/data/Morvane Updater"},
        {"a relative XDG_DATA_HOME", {{"HOME", "/h"}, {"XDG_DATA_HOME", "data"}}, false, "/h/Applications",
         "/h/.local/share/Morvane Updater"},
        {"the development switch", {{"HOME", "/h"}, {"MORVANE_APPLICATIONS", "/t/Apps"}}, true, "/t/Apps",
         "/h/.local/share/Morvane Updater"},
        {"the switch where it is not honoured", {{"HOME", "/h"}, {"MORVANE_APPLICATIONS", "/t/Apps"}}, false,
         "/h/Applications", "/h/.local/share/Morvane Updater"},
        {"a relative switch", {{"HOME", "/h"}, {"MORVANE_APPLICATIONS", "Apps"}}, true, "/h/Applications",
         "/h/.local/share/Morvane Updater"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UpdatePlaces::applications(c.environment, c.devSwitches), c.applications);
        EXPECT_EQ(UpdatePlaces::updaterState(c.environment), c.state);
    }
}
