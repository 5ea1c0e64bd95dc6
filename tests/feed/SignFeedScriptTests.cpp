// The release script's key records and signature files are the ones the
// library accepts.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FeedTestSupport.h"
#include "feed/FeedVerifier.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

// Runs a shell command line made only of paths this test chose; its
// standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
    // popen hands the line to the shell, which is why the commands can quote paths and redirect
    // output. The -1 returned on failure cannot be confused with an exit status, which is 0 to
    // 255.
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {"", -1};
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    // Waits for the command, after its output was read to the end. A command ended by a signal has
    // no exit status and also gives -1.
    const int status = ::pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A file that cannot be opened gives no bytes, so the fault shows up in the verifier and not here.
std::vector<std::uint8_t> read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(SignFeedScript, KeyRecordAndSignatureVerify) {
    const fs::path dir = fs::temp_directory_path() / ("sign-feed-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string script = std::string(MORVANE_SOURCE_DIR) + "/scripts/sign-feed.sh";
    const std::string key = (dir / "key.pem").string();
    // Needs the openssl tool on the path; the assertion stops the test early, as the later steps
    // depend on this key.
    ASSERT_EQ(run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + key + "' 2>/dev/null").second, 0);

    const auto [record, status] = run("/bin/sh '" + script + "' key '" + key + "'");
    ASSERT_EQ(status, 0);
    const auto nl = record.find('\n');
    ASSERT_NE(nl, std::string::npos);
    // The record is two lines, the id and the key in base64. The count leaves out the last line
    // feed: 142 bytes with the first line feed at 16 give 142 - 16 - 2 = 124.
    const FeedKey release(record.substr(0, nl), FeedKey::Role::release, record.substr(nl + 1, record.size() - nl - 2));
    EXPECT_EQ(release.id.size(), 16u);
    // A P-256 public key in SPKI form is 91 bytes, which base64 pads to 31 groups of 4 characters.
    EXPECT_EQ(release.spki.size(), 124u);
    ASSERT_TRUE(release.publicKey(std::set<std::string>{}));

    const fs::path manifest = dir / "beta.json";
    const std::string text = feedtest::manifest(UpdateChannel::beta, "2.0.0-beta.3").canonicalText();
    std::ofstream(manifest, std::ios::binary) << text;
    ASSERT_EQ(run("/bin/sh '" + script + "' sign '" + key + "' '" + manifest.string() + "' >/dev/null").second, 0);
    // The script puts the signature next to the manifest under the same name plus ".sig"; the
    // second signing below replaces this file.
    const auto signature = read(dir / "beta.json.sig");
    const FeedVerifier verifier({release}, {});
    const auto verified = verifier.verify("beta.json", read(manifest), signature);
    EXPECT_EQ(verified.key, release);
    EXPECT_EQ(verified.manifest.version, "2.0.0-beta.3");

    // Signed under the other name, it does not verify as beta.json.
    ASSERT_EQ(run("/bin/sh '" + script + "' sign '" + key + "' '" + manifest.string() + "' stable.json >/dev/null").second, 0);
    EXPECT_THROW(verifier.verify("beta.json", read(manifest), read(dir / "beta.json.sig")), FeedError);
    // Names other than the two manifests are refused.
    EXPECT_EQ(run("/bin/sh '" + script + "' sign '" + key + "' '" + manifest.string() + "' other.json 2>/dev/null").second, 2);
    fs::remove_all(dir);
}
