// The job runner against a loopback HTTPS feed: a check hands the bodies on
// unchanged or reports the feed's status; a download is refused before any
// request when it cannot apply, verifies the manifest, fetches, checks and
// stages the archive, takes the short cut when the same archive is already
// staged, and leaves no work folder behind whatever happens.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "HTTPSTestServer.h"
#include "MorvaneUpdater/JobRunner.h"
#include "MorvaneUpdater/UpdaterLog.h"
#include "ReleaseFixture.h"

using namespace morvane;
using namespace morvane::testing;
namespace fs = std::filesystem;
using Status = UpdaterResult::Status;
using Route = HTTPSTestServer::Route;

namespace {

// Drives one JobRunner per test against an in-process HTTPS server, with temporary folders
// standing in for the state and Applications folders. The fixture's serve() builds, signs and
// publishes a release and sets the routes; a test then spoils a route, a key or a runner field,
// runs a job and compares the whole UpdaterResult. What a download leaves behind is read back
// through the Staging object shared with the runner, the folders under dir, the server's request
// list and the captured log. The order matters: routes must be set before a run, and a later
// serve() replaces the channel's manifest and signature.
Route fixed(const std::string& body, int status = 200) {
    Route r;
    r.status = status;
    r.body = body;
    return r;
}
// The range constructor copies by length, so zero bytes inside a manifest or signature survive the
// move into a string body.
Route bytes(const std::vector<std::uint8_t>& b) { return fixed(std::string(b.begin(), b.end())); }

// makeBundle puts this identifier in the app's Info.plist and also signs with it, so the two agree
// and only the expected identifier is missed.
BundleOptions otherIdentifier() {
    BundleOptions o;
    o.identifier = "dev.other";
    return o;
}

class JobRunnerTest : public ::testing::Test {
protected:
    // One certificate authority serves the whole suite. It must exist before any fixture is
    // constructed, because the constructor hands its certificate and key files to the server.
    static void SetUpTestSuite() { ca_ = new TestCA(feedHost); }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }

    // The network, staging and runner are optionals because they need the server's port and the
    // temporary folder, which are known only in the body. They are filled in that order, each
    // before the runner that takes them.
    JobRunnerTest() : server(ca_->certFile, ca_->keyFile) {
        char tmpl[] = "/tmp/mvjobXXXXXX";
        // mkdtemp writes the final name into tmpl, hence a writable array. canonical resolves
        // links, such as /tmp itself where it is one, so every path built from dir has the same
        // resolved start.
        dir = fs::canonical(::mkdtemp(tmpl));
        fs::create_directories(dir / "Applications/Morvane.app/Contents");
        HTTPOptions o;
        o.connectTo = {feedHost + ":443:127.0.0.1:" + std::to_string(server.port())};
        o.caFile = ca_->caFile.string();
        o.idleTimeout = std::chrono::seconds(2);
        net.emplace("Morvane/1.0.0", o);
        staging.emplace((dir / "state").string());
        runner.emplace(*net, verifier, *staging, system, "1.0.0");
        // Reads dir when called, not when set. Tests replace this function to move the running app
        // elsewhere.
        runner->containingApp = [this] { return std::optional<std::string>((dir / "Applications/Morvane.app").string()); };
        runner->applications = (dir / "Applications").string();
        runner->osVersion = OSVersion(2, 36, 0);
    }
    ~JobRunnerTest() override {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Builds 1.1.0 (or what is asked), publishes it and serves it.
    PublishedRelease serve(const std::string& version = "1.1.0", std::int64_t sequence = 5,
                           const BundleOptions& options = {},
                           const std::vector<std::pair<std::string, std::string>>& extra = {}, bool deflate = false) {
        // Each version has its own build folder, and makeBundle clears it first, so serving the
        // same version again starts from a whole bundle.
        makeBundle(dir / "build" / version / "Morvane.app", version, keys, options);
        auto r = publish(dir / "build" / version / "Morvane.app", dir / "feed", version, sequence, keys,
                         UpdateChannel::stable, extra, deflate);
        // The manifest and signature have one address per channel, so the last release served is
        // the one on offer. Archives are addressed by version: serving 1.2.0 leaves the route of
        // 1.1.0's archive as it was.
        server.route("/pouch/stable.json", bytes(r.manifest));
        server.route("/pouch/stable.json.sig", bytes(r.signature));
        server.route("/pouch/" + Feed::zipName(version), fileRoute(r.zip));
        return r;
    }
    bool archiveFetched() {
        for (const auto& r : server.requests())
            if (r.find(".zip") != std::string::npos) return true;
        return false;
    }
    // A work folder that was never made counts as clean, as does an empty one. If it can't be
    // read, is_empty gives false and the check fails.
    bool noWorkLeft() const {
        std::error_code ec;
        return !fs::exists(dir / "state/work") || fs::is_empty(dir / "state/work", ec);
    }
    // Passing nullopt makes a job that names no version, which is not the same as leaving the
    // argument out.
    static UpdaterJob download(std::optional<std::string> version = "1.1.0") {
        return UpdaterJob("j-00000000000000d1", UpdaterJob::Kind::download, UpdateChannel::stable, std::move(version));
    }

    static TestCA* ca_;
    HTTPSTestServer server;
    fs::path dir;
    ReleaseKeys keys;
    // Members are initialised in the order declared, so keys must stay above verifier and system,
    // which are derived from it.
    FeedVerifier verifier = keys.verifier();
    UpdaterSystem system = keys.system();
    std::optional<HTTPNetwork> net;
    std::optional<Staging> staging;
    std::optional<JobRunner> runner;
    CapturedUpdaterLog log;
};
TestCA* JobRunnerTest::ca_ = nullptr;

TEST_F(JobRunnerTest, ACheckHandsTheBodiesOnUnchangedOrTheFeedsStatus) {
    const auto r = serve();
    const UpdaterJob check("j-00000000000000c1", UpdaterJob::Kind::check);
    EXPECT_EQ(runner->run(check), UpdaterResult(Status::ok, std::nullopt, r.manifest, r.signature));

    server.route("/pouch/stable.json", fixed("gone", 404));
    EXPECT_EQ(runner->run(check), UpdaterResult(Status::failed, 404));
    // The manifest answers 200 again, so the 503 can only come from the signature's request.
    server.route("/pouch/stable.json", fixed("{}"));
    server.route("/pouch/stable.json.sig", fixed("", 503));
    EXPECT_EQ(runner->run(check), UpdaterResult(Status::failed, 503));
    // Installs are the installer's.
    EXPECT_EQ(runner->run(UpdaterJob("j-00000000000000e1", UpdaterJob::Kind::install, std::nullopt, "1.1.0")),
              UpdaterResult(Status::refused));
    // The log is never cleared in this test, so the list must match all four runs in order. The
    // number is the HTTP status, or 0 when the result has none.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"check: ok 0", "check: failed 404", "check: failed 503",
                                                     "install: refused 0"}));
}

TEST_F(JobRunnerTest, ADownloadThatCannotApplyIsRefusedBeforeAnyRequest) {
    // A good release is on offer, so a refusal below can't be put down to an empty feed.
    serve();
    struct Case {
        const char* name;
        UpdaterJob job;
        std::string running;
        UpdaterResult expected;
    };
    // The first two jobs have no usable version and are refused without a text. The others are
    // roll-backs: 1.0.0 is not newer than the running 1.0.0, and nothing counts as newer than a
    // running version that can't be read.
    const std::vector<Case> cases = {
        {"no version", download(std::nullopt), "1.0.0", UpdaterResult(Status::refused)},
        {"not a version", download("one"), "1.0.0", UpdaterResult(Status::refused)},
        {"the running version", download("1.0.0"), "1.0.0",
         UpdaterResult(Status::refused, std::nullopt, std::nullopt, std::nullopt, refusalText(UpdateRefusal::rollback))},
        {"an unreadable running version", download(), "0.0", UpdaterResult(Status::refused, std::nullopt, std::nullopt,
                                                                             std::nullopt, refusalText(UpdateRefusal::rollback))},
    };
    for (const auto& c : cases) {
        runner->running = c.running;
        EXPECT_EQ(runner->run(c.job), c.expected) << c.name;
    }
    // The loop leaves the unreadable version behind. Without this reset the next refusals would be
    // roll-backs and not about the app's place.
    runner->running = "1.0.0";
    runner->containingApp = [] { return std::optional<std::string>(); };
    EXPECT_EQ(runner->run(download()).refusal, refusalText(UpdateRefusal::notInApplications));
    // Here there is an app, but it sits beside the Applications folder and not in it.
    runner->containingApp = [this] { return std::optional<std::string>((dir / "Morvane.app").string()); };
    EXPECT_EQ(runner->run(download()).refusal, refusalText(UpdateRefusal::notInApplications, "1.1.0"));
    // Covers all the runs above at once, since the request list is never reset.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(JobRunnerTest, ADownloadStagesTheCheckedArchiveAndTheSameArchiveAgainTakesTheShortCut) {
    const auto r = serve("1.1.0", 5);
    EXPECT_EQ(runner->run(download()), UpdaterResult(Status::ok));
    const auto staged = staging->stagedCopy("1.1.0");
    // Stops the test here if nothing was staged, as the lines below dereference the optional.
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->manifest, r.manifest);
    EXPECT_EQ(staged->signature, r.signature);
    EXPECT_EQ(FeedHash::sha256OfFile(staged->zip), r.offered.zip.sha256);
    EXPECT_EQ(staging->lastSequence(UpdateChannel::stable), 5);
    EXPECT_TRUE(noWorkLeft());

    // The same archive under a later manifest: no download, the sequence rises.
    const auto again = publish(dir / "build/1.1.0/Morvane.app", dir / "feed2", "1.1.0", 6, keys);
    // Only the manifest and signature are routed again. The short cut needs the second zip to have
    // the same hash as the first, which holds because zipFolder sorts its paths and sets no entry
    // times.
    server.route("/pouch/stable.json", bytes(again.manifest));
    server.route("/pouch/stable.json.sig", bytes(again.signature));
    const auto before = server.requests().size();
    EXPECT_EQ(runner->run(download()), UpdaterResult(Status::ok));
    // Two more requests are the manifest and its signature; a third would mean that the archive
    // was fetched again.
    EXPECT_EQ(server.requests().size(), before + 2);
    EXPECT_EQ(staging->lastSequence(UpdateChannel::stable), 6);
    // An older manifest is now a roll-back.
    server.route("/pouch/stable.json", bytes(r.manifest));
    server.route("/pouch/stable.json.sig", bytes(r.signature));
    // The version and archive are those already staged and the signature is good. Only the
    // sequence differs, 5 against the recorded 6, and that alone makes it a roll-back.
    EXPECT_EQ(runner->run(download()), UpdaterResult(Status::refused, std::nullopt, std::nullopt, std::nullopt,
                                                     refusalText(UpdateRefusal::rollback)));
}

TEST_F(JobRunnerTest, TwoDownloadsOfDifferentVersionsAtOnceDoNotPruneEachOther) {
    // 1.1.0's archive is held back until the test lets it go; 1.2.0 is
    // published meanwhile and its whole download, ending in a prune, runs
    // while 1.1.0's is under way. A connection that waits so long is no
    // stall here.
    HTTPOptions o;
    o.connectTo = {feedHost + ":443:127.0.0.1:" + std::to_string(server.port())};
    o.caFile = ca_->caFile.string();
    const HTTPNetwork patient("Morvane/1.0.0", o);
    // One runner, over the fixture's staging, takes both jobs from two threads at once.
    JobRunner both(patient, verifier, *staging, system, "1.0.0");
    both.containingApp = runner->containingApp;
    both.applications = runner->applications;
    both.osVersion = runner->osVersion;

    const auto first = serve("1.1.0", 5);
    Route held = fileRoute(first.zip);
    // The gate is shared between the test and the server's route, and is atomic because different
    // threads use it.
    held.gate = std::make_shared<std::atomic<bool>>(false);
    server.route("/pouch/" + Feed::zipName("1.1.0"), held);
    UpdaterResult firstResult;
    std::thread early([&] { firstResult = both.run(download("1.1.0")); });
    const auto asked = [&] {
        for (const auto& r : server.requests())
            if (r.find(Feed::zipName("1.1.0")) != std::string::npos) return true;
        return false;
    };
    // Waits up to 1000 times 10 ms, about ten seconds, for the request for 1.1.0's archive. By
    // then that job has read its manifest; had 1.2.0 been served earlier, the job could have found
    // the wrong version on offer.
    for (int i = 0; i < 1000 && !asked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Must not be an ASSERT: returning early would destroy a thread that is still joinable, which
    // ends the program.
    EXPECT_TRUE(asked());
    serve("1.2.0", 6);
    EXPECT_EQ(both.run(download("1.2.0")), UpdaterResult(Status::ok));
    EXPECT_TRUE(staging->stagedCopy("1.2.0"));
    *held.gate = true;
    // firstResult is written by the other thread, so it may be read only after the join.
    early.join();
    // The held download kept its work folder through the other's prune and
    // staged; its own prune then took the other version.
    EXPECT_EQ(firstResult, UpdaterResult(Status::ok));
    const auto staged = staging->stagedCopy("1.1.0");
    ASSERT_TRUE(staged);
    EXPECT_EQ(FeedHash::sha256OfFile(staged->zip), first.offered.zip.sha256);
    EXPECT_FALSE(staging->stagedCopy("1.2.0"));
    // 1.1.0 finished last with sequence 5, yet the recorded sequence stays at 6: it does not go
    // down.
    EXPECT_EQ(staging->lastSequence(UpdateChannel::stable), 6);
    EXPECT_TRUE(noWorkLeft());
}

TEST_F(JobRunnerTest, ArchivesAndManifestsThatDoNotCheckOutAreRefusedAndLeaveNothing) {
    const auto didntCheckOut =
        UpdaterResult(Status::refused, std::nullopt, std::nullopt, std::nullopt, refusalText(UpdateRefusal::didntCheckOut, "1.1.0"));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        UpdaterResult expected;
    };
    // The cases run in turn on one fixture. Each calls serve() first, which replaces whatever
    // manifest and signature the case before left.
    const std::vector<Case> cases = {
        {"one byte short",
         [&] {
             const auto r = serve();
             const std::string bytes = readText(r.zip);
             // The manifest still gives the size and hash of the whole archive.
             writeText(dir / "short.zip", bytes.substr(0, bytes.size() - 1));
             server.route("/pouch/" + Feed::zipName("1.1.0"), fileRoute(dir / "short.zip"));
         },
         didntCheckOut},
        {"one byte flipped",
         [&] {
             const auto r = serve();
             std::string bytes = readText(r.zip);
             // Changes one bit and keeps the length, so the size still matches the manifest and
             // only the contents differ.
             bytes[bytes.size() / 2] ^= 1;
             writeText(dir / "flipped.zip", bytes);
             server.route("/pouch/" + Feed::zipName("1.1.0"), fileRoute(dir / "flipped.zip"));
         },
         didntCheckOut},
        {"an entry reaching outside", [&] { serve("1.1.0", 5, {}, {{"../evil", "x"}}); }, didntCheckOut},
        {"another identifier", [&] { serve("1.1.0", 5, otherIdentifier()); }, didntCheckOut},
        {"another version in the manifest",
         [&] { serve("1.2.0"); },
         UpdaterResult(Status::failed, std::nullopt, std::nullopt, std::nullopt, refusalText(UpdateRefusal::downloadAgain, "1.1.0"))},
        {"an untrusted feed key",
         [&] {
             const auto r = serve();
             // The signature is well formed and covers the right manifest, but the verifier was
             // not given this key.
             const SoftwareFeedSigner other{P256PrivateKey::generate()};
             const auto sig = FeedSignature::file(r.manifest, "stable.json", other);
             server.route("/pouch/stable.json.sig", bytes(sig));
         },
         didntCheckOut},
        {"the archive missing", [&] { serve(); server.route("/pouch/" + Feed::zipName("1.1.0"), fixed("", 404)); },
         UpdaterResult(Status::failed, 404)},
        {"the archive followed by more bytes",
         [&] {
             const auto r = serve();
             // The body starts with the complete, correct archive and then runs on for 1 MiB, so
             // its opening bytes alone would match the manifest.
             server.route("/pouch/" + Feed::zipName("1.1.0"), fixed(readText(r.zip) + std::string(1 << 20, 'x')));
         },
         didntCheckOut},
        {"the archive followed by an endless body",
         [&] {
             const auto r = serve();
             Route endless = fixed(readText(r.zip));
             endless.kind = Route::Kind::endless;
             server.route("/pouch/" + Feed::zipName("1.1.0"), endless);
         },
         didntCheckOut},
        {"a link chain leading out of the folder",
         [&] { serve("1.1.0", 5, {}, {{"l2", "@link:."}, {"l1", "@link:l2/.."}}); },
         didntCheckOut},
        // A signed release whose 24 MiB of zeros deflate to some 24 KB: it
        // would check out, but it unpacks to far more than its archive's
        // size allows.
        {"an archive unpacking to far more than its size",
         [&] {
             BundleOptions zeros;
             // Added through agentFiles, the zeros are in place before makeBundle signs, so the
             // signatures cover them.
             zeros.agentFiles["Contents/Resources/zeros"] = std::string(24 << 20, '\0');
             serve("1.1.0", 5, zeros, {}, true);
         },
         didntCheckOut},
    };
    for (const auto& c : cases) {
        c.arrange();
        log.clear();
        EXPECT_EQ(runner->run(download()), c.expected) << c.name;
        EXPECT_FALSE(staging->stagedCopy("1.1.0")) << c.name;
        EXPECT_TRUE(noWorkLeft()) << c.name;
        // Where "../evil" would land depends on the folder it is unpacked in: from state/work it
        // is state/evil, and from state it is dir/evil. One level deeper it would stay in
        // state/work, where noWorkLeft() finds it.
        EXPECT_FALSE(fs::exists(dir / "state/evil")) << c.name;
        EXPECT_FALSE(fs::exists(dir / "evil")) << c.name;
    }
    // The endless body was cut right after the archive's size.
    EXPECT_GT(server.endlessSent(), 0);
    // The 16 MiB limit is loose because the server can send more than the client reads, as sockets
    // buffer data.
    EXPECT_LT(server.endlessSent(), 16L << 20);
    // The bundle check's reason goes to the log.
    serve("1.1.0", 5, otherIdentifier());
    // The loop's last run logged as well, and the comparison below takes the whole log.
    log.clear();
    runner->run(download());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"download: the archive's Morvane didn't check out (not dev.morvane.app)",
                                                     "download: refused 0"}));
}

}  // namespace
