// The HTTPS client against a loopback HTTPS server with a CA made for the
// test: URL refusals before any connection, the body limits, statuses
// returned as answers, redirects not followed, time-outs (a trickling body
// included), an endless body cut one byte past the limit, downloads
// replacing their destination, and the mapping of transfer failures onto
// job statuses.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "HTTPSTestServer.h"
#include "MorvaneUpdater/HTTPNetwork.h"
#include "feed/Feed.h"

using namespace morvane;
using morvane::testing::feedHost;
using morvane::testing::HTTPSTestServer;
using morvane::testing::TestCA;
namespace fs = std::filesystem;
using RouteKind = HTTPSTestServer::Route::Kind;

namespace {

std::string url(const std::string& path) { return "https://" + feedHost + path; }

class HTTPNetworkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca_ = new TestCA(feedHost); }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }

    HTTPNetworkTest() : server(ca_->certFile, ca_->keyFile) {
        char tmpl[] = "/tmp/mvnetXXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~HTTPNetworkTest() override { fs::remove_all(dir); }

    HTTPOptions options() const {
        HTTPOptions o;
        o.connectTo = {feedHost + ":443:127.0.0.1:" + std::to_string(server.port())};
        o.caFile = ca_->caFile.string();
        o.idleTimeout = std::chrono::seconds(1);
        return o;
    }
    HTTPNetwork client() const { return HTTPNetwork("Morvane/1.4.0", options()); }

    static TestCA* ca_;
    HTTPSTestServer server;
    fs::path dir;
};
TestCA* HTTPNetworkTest::ca_ = nullptr;

template <class F>
std::optional<NetError::Kind> netErrorOf(F&& f) {
    try {
        f();
    } catch (const NetError& e) {
        return e.kind;
    }
    return std::nullopt;
}

}  // namespace

TEST_F(HTTPNetworkTest, URLsOtherThanHTTPSOnTheFeedHostAreRefusedWithoutAConnection) {
    const std::vector<std::string> refused = {
        "http://" + feedHost + "/pouch/stable.json",
        "HTTPS://" + feedHost + "/pouch/stable.json",
        "https://elsewhere.example/pouch/stable.json",
        "https://" + feedHost + ".evil.example/pouch/stable.json",
        url("/pouch/stable.json?x=1"),
        url("/pouch/stable.json?"),
        url("/pouch/stable.json#top"),
        "https://user@" + feedHost + "/pouch/stable.json",
        "https://" + feedHost + ":443/pouch/stable.json",
        "https://" + feedHost + ":8443/pouch/stable.json",
        "not a url",
    };
    const auto net = client();
    for (const auto& u : refused) {
        SCOPED_TRACE(u);
        EXPECT_EQ(netErrorOf([&] { net.get(u, 100); }), NetError::Kind::notAllowed);
        EXPECT_EQ(netErrorOf([&] { net.download(u, (dir / "x").string()); }), NetError::Kind::notAllowed);
    }
    EXPECT_EQ(server.connections(), 0);
    EXPECT_NO_THROW(HTTPNetwork::checkAllowed(url("/pouch/stable.json")));
}

TEST_F(HTTPNetworkTest, ABodyOfExactlyTheLimitIsReturnedAndOneByteMoreIsTooLarge) {
    server.route("/pouch/at", {RouteKind::fixed, 200, std::string(16384, 'm'), {}, {}});
    server.route("/pouch/over", {RouteKind::fixed, 200, std::string(16385, 'm'), {}, {}});
    const auto net = client();
    const auto body = net.get(url("/pouch/at"), Feed::maxManifestBytes);
    EXPECT_EQ(body.status, 200);
    EXPECT_EQ(body.bytes.size(), 16384u);
    EXPECT_EQ(netErrorOf([&] { net.get(url("/pouch/over"), Feed::maxManifestBytes); }), NetError::Kind::tooLarge);

    // The request says who asks and in which language, and carries no cookie.
    const auto head = server.requests().front();
    EXPECT_NE(head.find("User-Agent: Morvane/1.4.0\r\n"), std::string::npos);
    EXPECT_NE(head.find("Accept-Language: en\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Cookie:"), std::string::npos);
}

TEST_F(HTTPNetworkTest, StatusesAreAnswersAndARedirectIsNotFollowed) {
    server.route("/pouch/old",
                 {RouteKind::fixed, 302, "moved", {"Location: " + url("/pouch/new"), "Set-Cookie: a=b"}, {}});
    server.route("/pouch/new", {RouteKind::fixed, 200, "new", {}, {}});
    const auto net = client();
    auto body = net.get(url("/pouch/old"), 100);
    EXPECT_EQ(body.status, 302);
    EXPECT_EQ(std::string(body.bytes.begin(), body.bytes.end()), "moved");

    body = net.get(url("/pouch/missing"), 100);
    EXPECT_EQ(body.status, 404);
    EXPECT_EQ(std::string(body.bytes.begin(), body.bytes.end()), "not here");

    const auto d = net.download(url("/pouch/old"), (dir / "a.zip").string());
    EXPECT_EQ(d.status, 302);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.find("GET /pouch/new"), std::string::npos);
        EXPECT_EQ(r.find("Cookie:"), std::string::npos);
    }
}

TEST_F(HTTPNetworkTest, ADownloadReplacesItsDestinationAndHashesWhatItStored) {
    const std::string payload(300000, 'z');
    server.route("/pouch/Morvane-1.4.0.zip", {RouteKind::fixed, 200, payload, {}, {}});
    const fs::path dest = dir / "Morvane.zip";
    std::ofstream(dest) << "old content";
    const auto d = client().download(url("/pouch/Morvane-1.4.0.zip"), dest.string());
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.size, 300000);
    EXPECT_EQ(d.sha256, FeedHash::sha256(payload));
    EXPECT_EQ(FeedHash::sha256OfFile(dest.string()), d.sha256);
    // Nothing but the destination is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(HTTPNetworkTest, AnEndlessBodyStopsOneBytePastTheLimitAndLeavesNothingBehind) {
    server.route("/pouch/endless", {RouteKind::endless, 200, "", {}, {}});
    const auto net = client();
    EXPECT_EQ(netErrorOf([&] { net.get(url("/pouch/endless"), Feed::maxManifestBytes); }), NetError::Kind::tooLarge);
    // A download's limit is the archive's size in its manifest (here 9,777
    // bytes): the transfer ends as soon as more arrives, so the server gets
    // no further than what the connection's buffers take.
    const fs::path dest = dir / "a.zip";
    EXPECT_EQ(netErrorOf([&] { net.download(url("/pouch/endless"), dest.string(), 9777); }), NetError::Kind::tooLarge);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_TRUE(fs::is_empty(dir));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.endlessSent() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(server.endlessSent(), 0);
    EXPECT_LT(server.endlessSent(), 16L << 20);
}

TEST_F(HTTPNetworkTest, TransferFailuresMapOntoOfflineTimeoutAndFailed) {
    server.route("/pouch/stall", {RouteKind::stall, 200, "", {}, {}});
    auto failureOf = [](auto&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return HTTPNetwork::failure(e);
        }
        ADD_FAILURE() << "no failure";
        return UpdaterResult::Status::ok;
    };
    const auto net = client();
    EXPECT_EQ(failureOf([&] { net.get(url("/pouch/stall"), 16384); }), UpdaterResult::Status::timeout);

    // A trickle of a byte now and then is a stalled transfer too: it ends
    // after the idle time, not after the whole transfer's half hour.
    HTTPSTestServer::Route drip{RouteKind::drip, 200, "", {}, {}};
    drip.every = std::chrono::milliseconds(300);
    server.route("/pouch/drip", drip);
    HTTPOptions slow = options();
    slow.downloadTimeout = std::chrono::seconds(60);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { HTTPNetwork("t", slow).download(url("/pouch/drip"), (dir / "d.zip").string(), 100000); }),
              UpdaterResult::Status::timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    // The connection lost in the middle of a body, with and without the
    // server's TLS close, is the network gone.
    for (const bool abrupt : {false, true}) {
        SCOPED_TRACE(abrupt ? "abrupt" : "closed");
        HTTPSTestServer::Route cut{RouteKind::cut, 200, std::string(5000, 'c'), {}, {}};
        cut.abrupt = abrupt;
        server.route("/pouch/cut", cut);
        EXPECT_EQ(failureOf([&] { net.download(url("/pouch/cut"), (dir / "c.zip").string(), 1 << 20); }),
                  UpdaterResult::Status::offline);
    }
    EXPECT_TRUE(fs::is_empty(dir));

    // Nothing listens on the port the host is mapped to.
    int closedPort;
    {
        HTTPSTestServer gone(ca_->certFile, ca_->keyFile);
        closedPort = gone.port();
    }
    HTTPOptions o = options();
    o.connectTo = {feedHost + ":443:127.0.0.1:" + std::to_string(closedPort)};
    EXPECT_EQ(failureOf([&] { HTTPNetwork("t", o).get(url("/x"), 10); }), UpdaterResult::Status::offline);

    // A server whose certificate the client's CA did not sign.
    TestCA other(feedHost);
    o = options();
    o.caFile = other.caFile.string();
    EXPECT_EQ(failureOf([&] { HTTPNetwork("t", o).get(url("/pouch/missing"), 10); }), UpdaterResult::Status::failed);

    EXPECT_EQ(HTTPNetwork::failure(NetError(NetError::Kind::tooLarge)), UpdaterResult::Status::failed);
}
