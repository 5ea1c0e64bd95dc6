// App bundles built in a temporary folder, signed with keys made here, and
// checked as the updater and the agent check them: each fault gives its own
// reason.
#include "feed/BundleSignature.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "feed/Feed.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

// Small app bundles are written to disk, signed with BundleSigner, changed in some way and then
// shown to BundleIdentity, which must name the right reason. makeApp() signs the nested agent and
// updater first and the app last, because the app's signed list covers the files and signatures
// inside them. The fixture's team and notary keys are made anew for each test, and identity() gets
// just their public halves, so a signature by a third key has to fail. staticCheck() judges a
// whole bundle and program() one opened file, while the last two tests work on text alone.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time out of each
        // other's folders; the remove_all below clears what an earlier process with the same id
        // may have left.
        root_ = fs::temp_directory_path() /
                ("bundle-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Morvane.app with a program, resources, an inner link, and the agent
    // and the updater nested in it, each signed by the team; the app is
    // notarized too.
    std::string makeApp(const std::string& name = "Morvane.app") {
        const fs::path app = root_ / name;
        write(app / "Contents/Info.plist", "<plist><dict><key>CFBundleIdentifier</key></dict></plist>\n");
        write(app / "Contents/MacOS/Morvane", "the window program");
        write(app / "Contents/Resources/words.txt", "words");
        fs::create_directories(app / "Contents/Frameworks/Kit/Versions/A");
        write(app / "Contents/Frameworks/Kit/Versions/A/Kit", "kit");
        // The link's text is relative to the folder the link is in, so it leads to
        // Kit/Versions/A/Kit and stays inside the bundle.
        fs::create_symlink("Versions/A/Kit", app / "Contents/Frameworks/Kit/Kit");
        const fs::path agent = app / std::string(MorvaneCode::agentPath);
        write(agent / "Contents/MacOS/MorvaneAgent", "the agent program");
        const fs::path updater = app / std::string(MorvaneCode::updaterPath);
        write(updater / "Contents/MacOS/Morvane Updater", "the updater program");
        // The inner bundles must be signed before the app: signing writes files into them, and
        // files written after the app's list was made would not match it.
        BundleSigner::sign(agent.string(), MorvaneCode::agent, MorvaneCode::team, team_);
        BundleSigner::sign(updater.string(), MorvaneCode::updater, MorvaneCode::team, team_);
        // Only the app gets the notary key. The agent and the updater carry a team signature
        // alone, so they must be checked with the plain requirement.
        BundleSigner::sign(app.string(), MorvaneCode::app, MorvaneCode::team, team_, &notary_);
        return app.string();
    }

    // A BundleIdentity can be made from public keys only; the private halves stay with the signer.
    BundleIdentity identity() const { return BundleIdentity(team_.publicKey(), notary_.publicKey()); }
    std::string appRequirement() const { return MorvaneCode::notarizedRequirement(MorvaneCode::app, MorvaneCode::team); }

    fs::path root_;
    P256PrivateKey team_ = P256PrivateKey::generate();
    P256PrivateKey notary_ = P256PrivateKey::generate();
};

}  // namespace

TEST_F(BundleTest, ASignedBundleAndItsNestedBundlesPass) {
    const std::string app = makeApp();
    const auto check = identity().staticCheck(app, appRequirement());
    EXPECT_TRUE(check.ok) << check.reason.value_or("");
    EXPECT_EQ(check.identifier, "dev.morvane.app");
    EXPECT_EQ(check.team, "KX7WQ2PJ4N");
    EXPECT_TRUE(check.notarized);
    for (const auto& [path, id] : {std::pair{MorvaneCode::agentPath, MorvaneCode::agent},
                                   std::pair{MorvaneCode::updaterPath, MorvaneCode::updater}}) {
        // The nested bundles are checked here on their own, by their own signature and identifier,
        // and not as part of the app.
        const auto nested = identity().staticCheck(app + "/" + std::string(path), MorvaneCode::requirement(id, MorvaneCode::team));
        EXPECT_TRUE(nested.ok) << path << ": " << nested.reason.value_or("");
        EXPECT_FALSE(nested.notarized);
    }
    // The outer document lists the nested bundles' files and signatures.
    std::ifstream in(app + "/Contents/Signature/resources");
    const std::string doc((std::istreambuf_iterator<char>(in)), {});
    const auto parsed = BundleDocument::parse(doc);
    ASSERT_TRUE(parsed);
    // Writing the parsed document out again must give the same bytes, so parsing loses nothing and
    // reorders nothing.
    EXPECT_EQ(parsed->text(), doc);
    EXPECT_TRUE(parsed->find("Contents/Library/Helpers/Morvane Updater.app/Contents/MacOS/Morvane Updater"));
    EXPECT_TRUE(parsed->find("Contents/Library/LoginItems/MorvaneAgent.app/Contents/Signature/team.sig"));
    // The document cannot list itself, since putting its own hash in would change that hash.
    EXPECT_FALSE(parsed->find("Contents/Signature/resources"));
    ASSERT_TRUE(parsed->find("Contents/Frameworks/Kit/Kit"));
    // For a link the entry's value is the link's text, not a hash of the file it leads to.
    EXPECT_EQ(parsed->find("Contents/Frameworks/Kit/Kit")->value, "Versions/A/Kit");
}

TEST_F(BundleTest, EachFaultHasItsOwnReason) {
    using Fault = std::function<void(const fs::path& app)>;
    // Each case starts from a newly signed app, applies its fault and compares the one reason
    // reported. Where a fault breaks several things at once, the expected reason also fixes which
    // check speaks first.
    struct Case {
        const char* what;
        Fault fault;
        std::string requirement;  // empty: the notarized requirement of the app
        std::string reason;
    };
    // A proper key that identity() does not know, so what fails is whose signature it is and not
    // its form.
    const P256PrivateKey stranger = P256PrivateKey::generate();
    const std::vector<Case> cases = {
        {"unsigned", [](const fs::path& app) { fs::remove_all(app / "Contents/Signature"); }, "",
         "the bundle is not signed"},
        {"no team signature", [](const fs::path& app) { fs::remove(app / "Contents/Signature/team.sig"); }, "",
         "the bundle is not signed"},
        {"signed by another key",
         [&](const fs::path& app) {
             // Identifier, team name and notary signature are all as they should be; the team name
             // written in the document does not help without the team's key.
             BundleSigner::sign(app.string(), MorvaneCode::app, MorvaneCode::team, stranger, &notary_);
         },
         "", "the bundle's signature is not valid"},
        {"a document edited after signing",
         [](const fs::path& app) {
             std::ofstream(app / "Contents/Signature/resources", std::ios::app) << "";
             std::fstream f(app / "Contents/Signature/resources", std::ios::in | std::ios::out);
             // The first line takes 17 bytes and "identifier" with its tab 11, so the name starts
             // at offset 28 and offset 30 is the "v" of "dev". The document then says
             // "dex.morvane.app" and is still well formed, yet the reason is the signature and not
             // the identifier: the signature is judged first.
             f.seekp(30);
             f.put('x');
         },
         "", "the bundle's signature is not valid"},
        {"a document that is not one",
         [](const fs::path& app) { write(app / "Contents/Signature/resources", "morvane-bundle 1\n"); }, "",
         "the bundle's signature is malformed"},
        {"wrong identifier", [](const fs::path&) {}, MorvaneCode::requirement(MorvaneCode::agent, MorvaneCode::team),
         "the bundle has another identifier"},
        {"signed as another identifier",
         [&](const fs::path& app) {
             // Both signatures are good here, so it is the requirement that turns the bundle down.
             BundleSigner::sign(app.string(), "dev.other.app", MorvaneCode::team, team_, &notary_);
         },
         "", "the bundle has another identifier"},
        {"wrong team", [](const fs::path&) {}, MorvaneCode::requirement(MorvaneCode::app, "AAAAAAAAAA"),
         "the bundle is signed by another team"},
        {"a changed file", [](const fs::path& app) { write(app / "Contents/Resources/words.txt", "other words"); }, "",
         "a file of the bundle was changed"},
        {"a changed program", [](const fs::path& app) { write(app / "Contents/MacOS/Morvane", "patched"); }, "",
         "a file of the bundle was changed"},
        {"a link pointed elsewhere inside",
         [](const fs::path& app) {
             fs::remove(app / "Contents/Frameworks/Kit/Kit");
             // The new target is inside the bundle too, so the link does not leave it; its text
             // differs from the signed "Versions/A/Kit", and that counts as a change.
             fs::create_symlink("Versions/A", app / "Contents/Frameworks/Kit/Kit");
         },
         "", "a file of the bundle was changed"},
        {"a file swapped for a link",
         [](const fs::path& app) {
             fs::remove(app / "Contents/Resources/words.txt");
             // The link stays inside the bundle, but the signed entry is for a plain file, so a
             // link in its place is a change whatever it leads to.
             fs::create_symlink("../Info.plist", app / "Contents/Resources/words.txt");
         },
         "", "a file of the bundle was changed"},
        {"an extra file", [](const fs::path& app) { write(app / "Contents/Resources/extra.txt", "x"); }, "",
         "the bundle holds a file its signature does not list"},
        {"an extra file beside the signature",
         [](const fs::path& app) { write(app / "Contents/Signature/resources.old", "x"); }, "",
         "the bundle holds a file its signature does not list"},
        {"a missing file", [](const fs::path& app) { fs::remove(app / "Contents/Resources/words.txt"); }, "",
         "a file the bundle's signature lists is missing"},
        {"a link leaving the bundle",
         [](const fs::path& app) { fs::create_symlink("../../../outside", app / "Contents/Resources/out"); }, "",
         "a link leaves the bundle"},
        {"an absolute link", [](const fs::path& app) { fs::create_symlink("/etc/passwd", app / "Contents/pw"); }, "",
         "a link leaves the bundle"},
        // Each text stays inside; followed, "b" leads to the bundle's parent.
        {"a chain of links leaving the bundle",
         [](const fs::path& app) {
             fs::create_symlink(".", app / "a");
             // Read as text, "a/.." cancels out to the app's folder. Followed, "a" is the app's
             // folder already and ".." goes one above it, so a check of the text alone would let
             // this pass.
             fs::create_symlink("a/..", app / "b");
         },
         "", "a link leaves the bundle"},
        {"a changed file in a nested bundle",
         [](const fs::path& app) {
             // This file is in the agent's list and in the app's list as well. The reason has no
             // words about a nested bundle, so the app's own list is what reports it.
             write(app / std::string(MorvaneCode::agentPath) / "Contents/MacOS/MorvaneAgent", "patched agent");
         },
         "", "a file of the bundle was changed"},
        {"a nested bundle re-signed by another key after the app was signed",
         [&](const fs::path& app) {
             const auto agent = (app / std::string(MorvaneCode::agentPath)).string();
             BundleSigner::sign(agent, MorvaneCode::agent, MorvaneCode::team, stranger);
             // Signing the app again makes its list match the agent's new files, and the app alone
             // would pass. The fault shows only because nested bundles are checked against the
             // team's key too.
             BundleSigner::sign(app.string(), MorvaneCode::app, MorvaneCode::team, team_, &notary_);
         },
         "", "a bundle nested in the bundle is not valid: the bundle's signature is not valid"},
        {"a missing notary signature", [](const fs::path& app) { fs::remove(app / "Contents/Signature/notary.sig"); },
         "", "the bundle is not notarized"},
        {"a notary signature by another key",
         [&](const fs::path& app) {
             // The team signature is good, so the check gets as far as the notary's, which is
             // there but made with an unknown key.
             BundleSigner::sign(app.string(), MorvaneCode::app, MorvaneCode::team, team_, &stranger);
         },
         "", "the bundle's notarization is not valid"},
        {"a requirement that does not compile", [](const fs::path&) {}, "identifier dev.morvane.app",
         "the code requirement doesn't compile"},
        {"an unrelated folder", [](const fs::path& app) { fs::remove_all(app); fs::create_directories(app); }, "",
         "the bundle is not signed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A folder of its own for each case, so that one fault cannot show up in the next case.
        const fs::path app = makeApp("Case" + std::to_string(n++) + ".app");
        c.fault(app);
        const auto check = identity().staticCheck(app.string(), c.requirement.empty() ? appRequirement() : c.requirement);
        EXPECT_FALSE(check.ok) << c.what;
        EXPECT_EQ(check.reason.value_or(""), c.reason) << c.what;
    }
}

TEST_F(BundleTest, WithoutANotaryKeyNothingIsNotarized) {
    const std::string app = makeApp();
    // Without a notary key the app still passes the plain requirement. The notarized one fails
    // with the same reason as a missing notary signature, although the app has one.
    const BundleIdentity noNotary(team_.publicKey(), std::nullopt);
    EXPECT_TRUE(noNotary.staticCheck(app, MorvaneCode::requirement(MorvaneCode::app, MorvaneCode::team)).ok);
    EXPECT_EQ(noNotary.staticCheck(app, appRequirement()).reason, "the bundle is not notarized");
    // This build names no notary key.
    EXPECT_FALSE(BundleIdentity::builtInNotaryKey());
}

TEST_F(BundleTest, SignerRefusesALinkLeavingTheBundle) {
    const fs::path app = root_ / "Bad.app";
    write(app / "Contents/MacOS/Bad", "x");
    fs::create_symlink("/tmp", app / "Contents/tmp");
    // The signer throws for an absolute link, so a bundle that staticCheck() would refuse for it
    // is not signed in the first place.
    EXPECT_THROW(BundleSigner::sign(app.string(), "dev.bad", "T", team_), std::runtime_error);
    // A chain whose every text stays inside but which, followed, does not.
    fs::remove(app / "Contents/tmp");
    fs::create_symlink("..", app / "Contents/MacOS/up");
    // As text, from Contents, "MacOS/up/../.." comes back to Contents. Followed, "MacOS/up" is
    // Contents, the first ".." is Bad.app and the second is the folder above it, outside the
    // bundle.
    fs::create_symlink("MacOS/up/../..", app / "Contents/out");
    EXPECT_THROW(BundleSigner::sign(app.string(), "dev.bad", "T", team_), std::runtime_error);
    // Links that stay inside however they are followed sign.
    fs::remove(app / "Contents/out");
    // Followed, "MacOS/up" is Contents again and the rest leads to the program itself. The link
    // "up" is still there, so a ".." in a link is no fault as long as the way stays inside.
    fs::create_symlink("MacOS/up/MacOS/Bad", app / "Contents/program");
    EXPECT_NO_THROW(BundleSigner::sign(app.string(), "dev.bad", "T", team_));
}

TEST_F(BundleTest, ProgramAgainstItsSignedEntry) {
    const std::string app = makeApp();
    const std::string program = app + "/" + std::string(MorvaneCode::agentPath) + "/Contents/MacOS/MorvaneAgent";
    auto check = [&](const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        // Somebody already read part of it through this descriptor.
        char byte = 0;
        // The read moves the descriptor's offset to 1. Hashing from there would miss the first
        // byte, so the good program below passes only if program() covers the whole file whatever
        // the offset.
        EXPECT_EQ(::read(fd, &byte, 1), 1);
        auto result = identity().program(fd, path);
        ::close(fd);
        return result;
    };
    const auto good = check(program);
    EXPECT_TRUE(good.inBundle);
    EXPECT_TRUE(good.ok) << good.reason.value_or("");
    // The agent lies inside two bundles, and the identifier is the agent's own: the innermost
    // bundle decides, not the app around it.
    EXPECT_EQ(good.identifier, "dev.morvane.app.agent");

    write(program, "a patched agent");
    const auto patched = check(program);
    // inBundle tells where the program lies, not whether it is good, so it stays true for a
    // patched file.
    EXPECT_TRUE(patched.inBundle);
    EXPECT_FALSE(patched.ok);
    EXPECT_EQ(patched.reason, "the program is not the one its bundle signed");

    const std::string unlisted = app + "/Contents/MacOS/Helper";
    // The file is put in after signing, in the right folder of a signed app, but no entry names
    // it.
    write(unlisted, "helper");
    EXPECT_EQ(check(unlisted).reason, "the bundle's signature does not list the program");

    const std::string loose = (root_ / "morvane-agent").string();
    write(loose, "loose");
    const auto outside = check(loose);
    // With no bundle around it, inBundle is false. A caller can tell this from a program whose
    // bundle does not vouch for it, where only ok is false.
    EXPECT_FALSE(outside.inBundle);
    EXPECT_FALSE(outside.ok);
}

TEST(BundleIdentity, BundleOfProgram) {
    // Only the path's text counts; these files need not exist. A match needs a named ".app"
    // folder, then Contents/MacOS, then exactly one more part. So "sub/Morvane" is one part too
    // many, a path ending in "/" has no program, and ".app" alone has no name. With two bundles in
    // the path, the inner one is given.
    struct Case {
        std::string path;
        std::optional<std::string> bundle;
    };
    const std::vector<Case> cases = {
        {"/home/a/Applications/Morvane.app/Contents/MacOS/Morvane", "/home/a/Applications/Morvane.app"},
        {"/x/Morvane.app/Contents/Library/Helpers/Morvane Updater.app/Contents/MacOS/Morvane Updater",
         "/x/Morvane.app/Contents/Library/Helpers/Morvane Updater.app"},
        {"/x/Morvane.app/Contents/MacOS/sub/Morvane", std::nullopt},
        {"/x/Morvane/Contents/MacOS/Morvane", std::nullopt},
        {"/x/.app/Contents/MacOS/Morvane", std::nullopt},
        {"/x/Morvane.app/Contents/MacOS/", std::nullopt},
        {"/usr/bin/morvane-agent", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(BundleIdentity::bundleOfProgram(c.path), c.bundle) << c.path;
}

TEST(BundleDocument, ParseIsStrict) {
    // 64 is the number of hex digits in a SHA-256 hash; the same length in capitals is among the
    // refused documents below.
    const std::string sha(64, 'a');
    // The accepted form: a version line, the identifier, the team, then one entry a line with tabs
    // between the fields and a line end after the last.
    const std::string good = "morvane-bundle 1\nidentifier\tdev.morvane.app\nteam\tKX7WQ2PJ4N\nfile\t" + sha +
                             "\tContents/A\nlink\tContents/B\tA\n";
    ASSERT_TRUE(BundleDocument::parse(good));
    EXPECT_EQ(BundleDocument::parse(good)->text(), good);
    // The refused texts include a missing last line end, another version (substr(16) cuts off
    // exactly "morvane-bundle 1"), B listed before A, a path with ".." or a leading "/", the same
    // path twice, and an entry for the signature's own folder. Being this strict leaves one way to
    // write a given list, which the round trip above relies on.
    for (const std::string& bad : std::vector<std::string>{
             good.substr(0, good.size() - 1),
             "morvane-bundle 2" + good.substr(16),
             "morvane-bundle 1\nidentifier\tdev.morvane.app\nteam\tKX7WQ2PJ4N\nlink\tContents/B\tA\nfile\t" + sha +
                 "\tContents/A\n",
             "morvane-bundle 1\nidentifier\tdev.morvane.app\nteam\tKX7WQ2PJ4N\nfile\t" + sha + "\tContents/../A\n",
             "morvane-bundle 1\nidentifier\tdev.morvane.app\nteam\tKX7WQ2PJ4N\nfile\t" + sha + "\t/Contents/A\n",
             "morvane-bundle 1\nidentifier\tdev.morvane.app\nteam\tKX7WQ2PJ4N\nfile\t" + std::string(64, 'A') + "\tA\n",
             "morvane-bundle 1\nidentifier\tdev.morvane.app\nteam\tKX7WQ2PJ4N\nfile\t" + sha + "\tA\nfile\t" + sha + "\tA\n",
             "morvane-bundle 1\nidentifier\tdev.morvane.app\nteam\tKX7WQ2PJ4N\nfile\t" + sha +
                 "\tContents/Signature/team.sig\n",
             "morvane-bundle 1\nidentifier\tdev morvane\nteam\tKX7WQ2PJ4N\n",
             "morvane-bundle 1\nidentifier\tdev.morvane.app\nteam\tkx7\n",
         })
        EXPECT_FALSE(BundleDocument::parse(bad)) << bad;
}
