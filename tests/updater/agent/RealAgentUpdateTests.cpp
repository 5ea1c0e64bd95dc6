// The real agent updates itself through the real updater. Morvane.app 1.0.0,
// holding this build's MorvaneAgent and Morvane Updater signed with a team
// key made for the test, is installed in a temporary Applications folder and
// running over a pouch that holds one item (the private X server, session
// bus and keyring of with-session.sh, with trayer as the tray). 1.1.0, the
// same programs under another version, is published to a loopback HTTPS
// feed. The signed window client asks the agent to check: the agent has the
// updater check and download. The ready update then shows in the list
// panel: its "What's New" opens the release notes through the agent's
// opener (a stand-in xdg-open), and its "Restart to update" has the updater
// install. Afterwards the 1.1.0 agent answers `hello`, the previous copy is
// gone, the pouch opens with its item, and the first opening of the panel
// shows the "updated" notice, the next one does not. Pictures of the panel
// and of the notices are written beside the test when ImageMagick's import
// is there (agent-update-panel.png, agent-updating-notice.png,
// agent-updated-notice.png).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "../HTTPSTestServer.h"
#include "../ReleaseFixture.h"
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Ports/PouchEnvironment.h"
#include "PouchUI/Core/PeerCheck/CodeIdentity.h"
#include "PouchUI/Core/Update/UpdaterLauncher.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"
#include "model/Base64.h"
#include "model/Draft.h"
#include "model/DraftHead.h"
#include "model/UpdateState.h"
#include "model/Wire.h"

namespace morvane {
namespace {

using namespace morvane::testing;
namespace fs = std::filesystem;
using Route = HTTPSTestServer::Route;
using Clock = std::chrono::steady_clock;

const std::string host(Feed::host());


// Polls `condition` until it holds or `limit` passes: the agent, the updater
// and the new agent are other processes, and what they do shows only on
// their socket and on disk.
bool within(std::chrono::seconds limit, const std::function<bool()>& condition) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

// Writes the signature file the agent's peer check asks of a program, signed
// with the test's team key.
void signProgram(const P256PrivateKey& team, const fs::path& program, std::string_view identifier) {
    const std::string bytes = readText(program);
    std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    const std::string message = CodeIdentity::signedMessage(digest, identifier, Wire::teamId);
    const auto der = team.sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.data()),
                                                              message.size()));
    writeText(CodeIdentity::signaturePath(program.string()), CodeIdentity::signatureFile(identifier, Wire::teamId, der));
}

// A copy of a program of this build without its debugging sections: it is
// hashed, zipped and downloaded several times.
void stripped(const std::string& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    const std::string command = "strip -o '" + to.string() + "' '" + from + "'";
    if (std::system(command.c_str()) != 0) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

// Starts the program in a session of its own, not as our child (the updater
// stops it and starts its successor, as it would in a person's session), with
// standard error appended to `errors`.
void startDetached(const std::string& program, const std::string& errors) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (err >= 0) ::dup2(err, 2);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
        ::execv(program.c_str(), argv);
        ::_exit(121);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Runs a program of ours to its end (at most `limit`); its standard output.
std::optional<std::string> output(const std::vector<std::string>& args, std::chrono::seconds limit) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::execv(argv[0], argv.data());
        ::_exit(121);
    }
    ::close(pipeFds[1]);
    std::string out;
    const auto end = Clock::now() + limit;
    for (;;) {
        pollfd p{pipeFds[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return out;
}

// treeOf with each file's bytes given by their SHA-256: the trees hold the
// agent's program, which is large in a sanitizer build.
std::map<std::string, std::string> digestsOf(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        const auto st = it->symlink_status();
        if (fs::is_symlink(st)) out[rel] = "l:" + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st)) out[rel] = "d";
        else out[rel] = "f" + std::to_string(static_cast<int>(st.permissions())) + ":" + FeedHash::sha256OfFile(it->path().string());
    }
    return out;
}

// This user's processes whose program lies under `folder` (a program
// replaced or removed meanwhile is still named by its old path).
std::vector<pid_t> programsUnder(const fs::path& folder) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto exe = fs::read_symlink(entry.path() / "exe", ec);
        if (ec) continue;
        if (exe.string().starts_with(folder.string() + "/")) out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

template <class T>
T runTask(ManualExecutor& main, Task<T> task) {
    std::optional<Outcome<T>> outcome;
    spawn(main, std::move(task), [&](Outcome<T> o) { outcome.emplace(std::move(o)); });
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!outcome && Clock::now() < end) {
        main.drain();
        if (!outcome) main.waitForWork(std::chrono::milliseconds(50));
    }
    if (!outcome) throw std::runtime_error("the engine's task did not finish");
    if constexpr (std::is_void_v<T>) {
        if (auto e = outcome->error()) std::rethrow_exception(e);
    } else {
        return std::move(outcome->value());
    }
}

// A program of the system by its name, or none.
std::optional<std::string> tool(const std::string& name) {
    for (const char* folder : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        const std::string path = folder + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

// The test's X server as a person would use it: windows found and clicked,
// keys typed, pictures taken, through xdotool and import.
struct Screen {
    struct Window {
        int x = 0, y = 0, width = 0, height = 0;
    };
    std::string xdotool = tool("xdotool").value_or("");

    std::string run(std::vector<std::string> args) const {
        args.insert(args.begin(), xdotool);
        return output(args, std::chrono::seconds(10)).value_or("");
    }
    std::optional<Window> geometry(const std::string& id) const {
        const std::string text = "\n" + run({"getwindowgeometry", "--shell", id});
        const auto value = [&](const std::string& key) -> std::optional<int> {
            const auto at = text.find("\n" + key + "=");
            if (at == std::string::npos) return std::nullopt;
            return std::atoi(text.c_str() + at + key.size() + 2);
        };
        const auto x = value("X"), y = value("Y"), width = value("WIDTH"), height = value("HEIGHT");
        if (!x || !y || !width || !height) return std::nullopt;
        return Window{*x, *y, *width, *height};
    }
    std::vector<Window> visible(const std::vector<std::string>& search) const {
        std::vector<std::string> args = {"search", "--onlyvisible"};
        args.insert(args.end(), search.begin(), search.end());
        std::vector<Window> out;
        const std::string ids = run(args);
        for (std::size_t start = 0; start < ids.size();) {
            auto end = ids.find('\n', start);
            if (end == std::string::npos) end = ids.size();
            if (end > start)
                if (auto w = geometry(ids.substr(start, end - start)); w && w->width > 1 && w->height > 1) out.push_back(*w);
            start = end + 1;
        }
        return out;
    }
    void click(int x, int y) const { run({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}); }
    void keys(const std::vector<std::string>& names) const {
        std::vector<std::string> args = {"key", "--delay", "150"};
        args.insert(args.end(), names.begin(), names.end());
        run(args);
    }
    static void picture(const std::string& name) {
        if (const auto import = tool("import"))
            output({*import, "-window", "root", (fs::current_path() / name).string()}, std::chrono::seconds(20));
    }
};

class RealAgentUpdate : public ::testing::Test {
protected:
    RealAgentUpdate() : server(ca.certFile, ca.keyFile) {}

    void SetUp() override {
        char tmpl[] = "/tmp/mvagentupdXXXXXX";
        dir = fs::canonical(::mkdtemp(tmpl));
        app = dir / "Applications/Morvane.app";
        fs::create_directories(dir / "run");
        ::chmod((dir / "run").c_str(), 0700);
        fs::create_directories(dir / "config/Morvane");
        const auto spki = keys.team.publicKey().spki();
        const std::vector<std::uint8_t> point(spki.end() - 65, spki.end());
        env = {
            {"HOME", dir.string()},
            {"XDG_RUNTIME_DIR", (dir / "run").string()},
            {"XDG_DATA_HOME", (dir / "data").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"LANG", "C.UTF-8"},
            {"MORVANE_APPLICATIONS", (dir / "Applications").string()},
            {"MORVANE_TEAM_KEY", base64Encode(point)},
            {"MORVANE_NOTARY_KEY", base64Encode(keys.notary.publicKey().spki())},
            {"MORVANE_FEED_KEY", base64Encode(keys.feed.publicKey().spki())},
            {"MORVANE_FEED_CONNECT_TO", host + ":443:127.0.0.1:" + std::to_string(server.port())},
            {"MORVANE_FEED_CA", ca.caFile.string()},
        };
        // The agent's opener of links finds this xdg-open first: it notes
        // what it was asked to open.
        writeText(dir / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir / "opened").string() + "'\n", 0755);
        env["PATH"] = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        for (const auto& [k, v] : env) {
            if (const char* was = std::getenv(k.c_str())) saved[k] = was;
            ::setenv(k.c_str(), v.c_str(), 1);
        }
        ::unsetenv("MORVANE_SOCKET");
        ::unsetenv("MORVANE_DEV");
        socket = Wire::socketPath({{"XDG_RUNTIME_DIR", (dir / "run").string()}});

        // The window app: the test client signed as the window app.
        client = dir / "morvane-window";
        fs::copy_file(MORVANE_WINDOW_CLIENT, client);
        signProgram(keys.team, client, "dev.morvane.app");

        // The programs as they ship, once for both versions.
        stripped(MORVANE_AGENT_PROGRAM, dir / "programs/MorvaneAgent");
        stripped(MORVANE_UPDATER_PROGRAM, dir / "programs/Morvane Updater");
        BundleOptions o;
        o.agentProgram = (dir / "programs/MorvaneAgent").string();
        o.updaterProgram = (dir / "programs/Morvane Updater").string();
        // The rule table beside the agent's program, where the agent looks first.
        for (const auto& entry : fs::directory_iterator(MORVANE_AGENT_RULES))
            o.agentFiles["Contents/MacOS/MorvanePouch_PouchDetect.bundle/" + entry.path().filename().string()] =
                readText(entry.path());
        signProgram(keys.team, o.updaterProgram, Wire::updaterIdentifier);
        o.updaterFiles["Contents/MacOS/Morvane Updater.sig"] = readText(o.updaterProgram + ".sig");
        makeBundle(app, "1.0.0", keys, o);
        makeBundle(dir / "build/Morvane.app", "1.1.0", keys, o);
        fs::remove_all(dir / "programs");
        release = publish(dir / "build/Morvane.app", dir / "feed", "1.1.0", 3, keys);
        server.route("/pouch/stable.json", bytesRoute(release.manifest));
        server.route("/pouch/stable.json.sig", bytesRoute(release.signature));
        server.route("/pouch/" + Feed::zipName("1.1.0"), fileRoute(release.zip));
    }

    // trayer at the top right of the screen, as the agent's tray.
    bool startTray() {
        const auto trayer = tool("trayer");
        if (!trayer || screen.xdotool.empty() || !std::getenv("DISPLAY")) return false;
        trayPid = ::fork();
        if (trayPid == 0) {
            const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execl(trayer->c_str(), trayer->c_str(), "--edge", "top", "--align", "right", "--widthtype", "request",
                    "--height", "24", "--SetDockType", "true", "--transparent", "false", static_cast<char*>(nullptr));
            ::_exit(121);
        }
        return within(std::chrono::seconds(10), [&] { return !screen.visible({"--class", "trayer"}).empty(); });
    }
    // The agent running from the installed app now.
    pid_t agentPid() const {
        for (pid_t pid : UpdaterSystem::runningAgents(app.string())) return pid;
        return 0;
    }
    // The list panel (the agent's tall window) and the notices (wide and
    // short; the tray icon is a small window of the agent's too) on the
    // screen now.
    std::optional<Screen::Window> panel() const {
        for (const auto& w : screen.visible({"--pid", std::to_string(agentPid())}))
            if (w.height >= 150) return w;
        return std::nullopt;
    }
    std::size_t notices() const {
        std::size_t n = 0;
        for (const auto& w : screen.visible({"--pid", std::to_string(agentPid())}))
            if (w.height < 150 && w.width >= 100) ++n;
        return n;
    }
    // A click on the tray icon until the panel is open; `noticeSeen` says
    // whether a notice showed on the way, and a picture of the first one is
    // taken under `noticePicture`.
    std::optional<Screen::Window> openPanel(const std::string& noticePicture = "") {
        std::optional<Screen::Window> open;
        noticeSeen = 0;
        within(std::chrono::seconds(30), [&] {
            const auto trays = screen.visible({"--class", "trayer"});
            if (trays.empty()) return false;
            const auto& t = trays.front();
            screen.click(t.x + t.width / 2, t.y + t.height / 2);
            return within(std::chrono::seconds(3), [&] {
                if (const auto n = notices(); n > 0 && noticeSeen == 0) {
                    noticeSeen = n;
                    if (!noticePicture.empty()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(400));
                        Screen::picture(noticePicture);
                    }
                }
                return (open = panel()).has_value() && (noticePicture.empty() || noticeSeen > 0);
            });
        });
        return open;
    }
    std::size_t noticeSeen = 0;
    // A click on the tray icon until the panel is closed.
    void closePanel() {
        within(std::chrono::seconds(10), [&] {
            if (!panel()) return true;
            for (const auto& t : screen.visible({"--class", "trayer"})) screen.click(t.x + t.width / 2, t.y + t.height / 2);
            return within(std::chrono::seconds(2), [&] { return !panel(); });
        });
    }
    // The panel's More button, then the menu's entry at `index` (from 1).
    void chooseFromMore(const Screen::Window& p, int index, const std::string& menuPicture = "") {
        const std::vector<std::string> agentsWindows{"--pid", std::to_string(agentPid())};
        const std::size_t before = screen.visible(agentsWindows).size();
        screen.click(p.x + p.width - 21, p.y + p.height - 20);
        // The keys go to the menu once its window shows.
        EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return screen.visible(agentsWindows).size() > before; }))
            << "the More menu did not open";
        if (!menuPicture.empty()) Screen::picture(menuPicture);
        std::vector<std::string> keys(static_cast<std::size_t>(index), "Down");
        keys.push_back("Return");
        screen.keys(keys);
    }

    void TearDown() override {
        if (trayPid > 0) {
            ::kill(trayPid, SIGTERM);
            ::waitpid(trayPid, nullptr, 0);
        }
        // The agents and any updater this test started (an updater is left
        // only after a failure) run programs from the test's folder.
        for (pid_t pid : programsUnder(dir)) ::kill(pid, SIGKILL);
        for (const auto& [k, v] : env) {
            if (auto it = saved.find(k); it != saved.end()) ::setenv(k.c_str(), it->second.c_str(), 1);
            else ::unsetenv(k.c_str());
        }
        std::error_code ec;
        if (!std::getenv("MVAGENTUPD_KEEP")) fs::remove_all(dir, ec);
    }

    // A pouch in the agent's folder with one item, made by the engine over
    // the same keyring the agent opens it with.
    void makePouchWithAnItem() {
        ManualExecutor main;
        auto pouch = Pouch::create(PouchEnvironment::live(PouchEnvironment::defaultDirectory(), true, main));
        runTask(main, pouch->start());
        runTask(main, pouch->createPouch());
        DraftHead head;
        head.title = "Deploy token";
        head.kind = ItemKind::key;
        head.kindLabel = LocalizedText("Key", "키");
        runTask(main, pouch->tuckIn(Draft(SecretBytes(std::string_view("tok-3141592653")), head)));
        pouch->stop();
        main.drain();
    }

    // The agent's answer to one request from the signed window client.
    std::optional<WireResponse> ask(const std::string& op) {
        const std::string line = R"({"v":1,"id":1,"op":")" + op + R"(","args":{}})";
        const auto out = output({client.string(), socket, line}, std::chrono::seconds(30));
        if (!out || out->empty()) return std::nullopt;
        try {
            return WireResponse::fromLine(out->substr(0, out->find('\n')));
        } catch (...) {
            return std::nullopt;
        }
    }
    std::optional<std::string> helloVersion() {
        const auto r = ask("hello");
        if (!r || !r->ok || !r->result || !r->result->find("agent")) return std::nullopt;
        return r->result->find("agent")->asString();
    }
    std::optional<UpdateState> updateState() {
        const auto r = ask("state");
        if (!r || !r->ok || !r->result || !r->result->find("update")) return std::nullopt;
        return UpdateState::fromJSON(*r->result->find("update"));
    }
    std::vector<std::string> itemTitles() {
        std::vector<std::string> titles;
        const auto r = ask("items");
        if (!r || !r->ok || !r->result || !r->result->find("items")) return titles;
        for (const auto& item : r->result->find("items")->asArray())
            if (const auto* title = item.find("title")) titles.push_back(title->asString());
        return titles;
    }
    bool updaterRuns() const { return UpdaterLauncher::lockHeld(dir / "data/Morvane Updater/updater.lock"); }
    std::string agentErrors() const { return readText(dir / "agent.err"); }

    Screen screen;
    pid_t trayPid = 0;
    TestCA ca{host};
    HTTPSTestServer server;
    ReleaseKeys keys;
    fs::path dir;
    fs::path app;
    fs::path client;
    std::string socket;
    PublishedRelease release;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> saved;
};

TEST_F(RealAgentUpdate, TheAgentChecksDownloadsAndInstallsFromThePanelAndThePouchStillOpens) {
    ASSERT_TRUE(startTray()) << "no X server, trayer or xdotool";
    makePouchWithAnItem();
    startDetached((app / std::string(MorvaneCode::agentPath) / "Contents/MacOS/MorvaneAgent").string(),
                  (dir / "agent.err").string());
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return helloVersion() == "1.0.0"; })) << agentErrors();
    // An agent answers before its pouch has opened; the item shows once it has.
    const auto hasTheItem = [&] { return itemTitles() == std::vector<std::string>{"Deploy token"}; };
    ASSERT_TRUE(within(std::chrono::seconds(30), hasTheItem)) << agentErrors();
    const auto installed = digestsOf(app);

    // The check and the download: the agent starts the updater for each.
    const auto checked = ask("checkForUpdates");
    ASSERT_TRUE(checked && checked->ok) << agentErrors();
    std::optional<UpdateState> state;
    ASSERT_TRUE(within(std::chrono::seconds(90), [&] {
        state = updateState();
        return state && (state->phase == UpdateState::Phase::ready || state->phase == UpdateState::Phase::failed);
    })) << agentErrors();
    ASSERT_EQ(state->phase, UpdateState::Phase::ready)
        << (state->refusal ? state->refusal->en : std::string("no refusal")) << "\n" << agentErrors();
    EXPECT_EQ(state->version, "1.1.0");
    // Nothing is installed before the person asks.
    EXPECT_EQ(digestsOf(app), installed);

    // The panel shows the ready update; its "What's New" opens the notes.
    const std::string notes = std::string(FeedManifest::notesPrefix()) + "notes/1.1.0";
    auto open = openPanel();
    ASSERT_TRUE(open) << agentErrors();
    chooseFromMore(*open, 2, "agent-update-panel.png");
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return readText(dir / "opened") == notes + "\n"; }))
        << readText(dir / "opened") << agentErrors();
    EXPECT_EQ(digestsOf(app), installed);
    // Its "Restart to update" installs.
    open = openPanel();
    ASSERT_TRUE(open) << agentErrors();
    chooseFromMore(*open, 1);
    // The "updating" notice shows under the tray icon while the updater
    // works (for a picture only: how long the old agent lasts is the
    // updater's business).
    if (within(std::chrono::seconds(5), [&] { return notices() == 1; })) Screen::picture("agent-updating-notice.png");
    // The updater swaps the bundles, hears the new agent and ends its run.
    EXPECT_TRUE(within(std::chrono::seconds(120), [&] { return helloVersion() == "1.1.0" && !updaterRuns(); }))
        << agentErrors();
    EXPECT_EQ(digestsOf(app), digestsOf(dir / "build/Morvane.app"));
    EXPECT_FALSE(fs::exists(dir / "Applications/.Morvane.app.previous"));
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(dir / "data/Morvane Updater/staged") || fs::is_empty(dir / "data/Morvane Updater/staged", ec));
    EXPECT_EQ(UpdaterSystem::runningAgents(app.string()).size(), 1u);
    // The pouch opens in the new agent with its item, and the install is done.
    EXPECT_TRUE(within(std::chrono::seconds(30), hasTheItem)) << agentErrors();
    EXPECT_TRUE(within(std::chrono::seconds(30), [&] {
        state = updateState();
        return state && state->phase == UpdateState::Phase::idle;
    })) << (state && state->refusal ? state->refusal->en : std::string("no refusal")) << "\n" << agentErrors();

    // The first opening of the new agent's panel says it was updated, once.
    ASSERT_TRUE(openPanel("agent-updated-notice.png")) << agentErrors();
    EXPECT_EQ(noticeSeen, 1u) << agentErrors();
    EXPECT_TRUE(within(std::chrono::seconds(15), [&] { return notices() == 0; }));
    closePanel();
    ASSERT_TRUE(openPanel()) << agentErrors();
    EXPECT_FALSE(within(std::chrono::seconds(2), [&] { return notices() > 0; }));
    EXPECT_EQ(noticeSeen, 0u);
}

}  // namespace
}  // namespace morvane
