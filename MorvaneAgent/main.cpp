// MorvaneAgent: the tray agent. With --snapshots it renders the surfaces to
// PNG files and exits; otherwise it starts, keeps to one agent per user,
// opens the pouch (or serves the closed mode) and serves the window app on
// its socket until it is asked to quit.

#include <QApplication>
#include <QObject>
#include <QSocketNotifier>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "MorvaneAgent/AgentEntry.h"
#include "MorvaneAgent/AgentLife.h"
#include "MorvaneAgent/Assembly.h"
#include "MorvaneAgent/QtAgentPlatform.h"
#include "PouchCore/Ports/PreferredLanguages.h"
#include "PouchCore/Ports/SystemKeychain.h"
#include "PouchUI/Core/Shell/AgentEnvironment.h"
#include "PouchUI/Core/Shell/DisplayPlatform.h"
#include "PouchUI/Qt/Desktop/FrontProgram.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "PouchUI/Qt/Snapshots/SnapshotRun.h"
#include "PouchUI/Qt/Clipboard/LivePasteboard.h"
#include "model/Async/WorkerPool.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVANE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MORVANE_ASAN 1
#endif
#if defined(MORVANE_ASAN)
// Blocks the desktop libraries keep for the life of the process.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_options();
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6\nleak:libdbus\nleak:libfontconfig\nleak:libglib\nleak:libgobject\nleak:libgio\n"
           "leak:libX11\nleak:libxcb\nleak:libxkbcommon\nleak:libpam.so\n";
}
#endif

namespace {

// How long the exit waits for work under way on the workers.
constexpr std::chrono::milliseconds workersExitWait{2000};

void writeError(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The fontconfig file the build puts beside the program; the pictures use
// only the fonts it names, so they come out the same on every machine with
// the same packages.
std::string fontsConfBesideProgram() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const auto conf = program.parent_path() / "fonts.conf";
    return std::filesystem::exists(conf, error) ? conf.string() : std::string();
}


int runAgent(int argc, char** argv) {
    using namespace morvane;
    // No core file, not dumpable or traceable; SIGPIPE ignored (see
    // ProcessHardening for why).
    const auto hardening = ProcessHardening::apply();
    if (!hardening.coreLimitZero || !hardening.notDumpable)
        writeError("MorvaneAgent: core files could not be turned off\n");
    // Before any thread starts, so every thread inherits the blocked mask.
    std::shared_ptr<TerminationSignals> signals;
    try {
        signals = TerminationSignals::install(TerminationSignals::standard,
                                              [](int) { QCoreApplication::quit(); });
    } catch (const std::exception&) {
        writeError("MorvaneAgent: the termination signals could not be watched\n");
    }

    // X11 (on Wayland, XWayland) unless the person named a platform.
    std::vector<char*> qtArguments(argv, argv + argc);
    static char platformOption[] = "-platform";
    static char xcb[] = "xcb";
    switch (chooseDisplayPlatform(AgentEnvironment::current())) {
        case DisplayPlatform::asSet: break;
        case DisplayPlatform::x11: qtArguments.insert(qtArguments.begin() + 1, {platformOption, xcb}); break;
        case DisplayPlatform::noX11: writeError(needsX11Line(systemLanguage(preferredLanguages()))); return 1;
    }
    // An operation the keyring fails says it was not done, and why.
    setKeyringWords(OpeningProblem::keyringWords());
    // The keyring's connection and first reads are made while the toolkit
    // starts; the first opening of the pouch takes them.
    EarlyStart early = Built::startEarly(AgentEnvironment::current());
    int qtArgumentCount = static_cast<int>(qtArguments.size());
    qtArguments.push_back(nullptr);
    QApplication app(qtArgumentCount, qtArguments.data());
    QApplication::setQuitOnLastWindowClosed(false);
    // The executor outlives every part and every worker: a worker (a cloud
    // call, a password check) may still hand back its result after the loop
    // ended, and finds an executor that keeps it.
    QtMainExecutor main;
    const LivePasteboard pasteboard = installLivePasteboard();
    int status = 0;
    {
        QtAgentPlatform platform(main, std::move(early));
        auto delegate = std::make_shared<AppDelegate>(platform);

        std::unique_ptr<QSocketNotifier> notifier;
        if (signals) {
            notifier = std::make_unique<QSocketNotifier>(signals->fd(), QSocketNotifier::Read);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, [signals] { signals->dispatch(); });
        }
        const auto quitting = QObject::connect(&app, &QCoreApplication::aboutToQuit, [delegate, pasteboard] {
            // From here the keyring has the exit's moment, whatever it
            // does: the stop's save and what is still waiting to be stored
            // are given up, each said, once it is over.
            SystemKeychain::exitBegins();
            delegate->applicationWillTerminate();
            pasteboard.releaseOnQuit();
            FrontProgram::stopWatching();
        });
        main.post([delegate] { delegate->applicationDidFinishLaunching(); });
        status = QApplication::exec();
        SystemKeychain::exitBegins();
        delegate->applicationWillTerminate();
        // The agent's parts go at the end of this block, while the toolkit
        // is still up.
        QObject::disconnect(quitting);
    }
    main.close();
    // The last save's counter is stored before the process ends, unless the
    // keyring does not answer: then the exit gives it up after a moment.
    SystemKeychain::finish();
    // Work not begun is dropped; work under way (a password check, a
    // password's stretching, a cloud call, a clipboard read, a wait for a
    // started program) has a moment to end, and every worker of both pools
    // is joined.
    if (!WorkerPool::stopProcessPools(workersExitWait)) {
        // A worker still inside PAM, OpenSSL or a cloud call: the exit
        // clean-ups of those libraries would pull the ground from under
        // it, so the process ends without them.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    // Drawn offscreen, without a display; the names written come back.
    const auto render = [argv](const morvane::AgentEntry::Snapshots& options) {
        return morvane::Snapshots::runOffscreen(options.folder, options.filter, fontsConfBesideProgram(), argv[0]);
    };
    if (auto snapshot = morvane::AgentEntry::snapshotRun(arguments, render)) return *snapshot;
    return runAgent(argc, argv);
}
