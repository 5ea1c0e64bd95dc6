#pragma once
// Opens the window app (or brings it forward) and tells it what to show by
// a `show` event on the socket. The window app may not run yet, so the
// latest request waits until it has connected and said hello.
//
// On Linux a bundle is a folder whose name ends in ".app" and that holds its
// program, either at Contents/MacOS/<CFBundleExecutable> (the install
// layout) or named after the folder ("Morvane.app/Morvane"); the agent's
// bundle is the one whose Contents/MacOS holds its executable, else the
// executable's folder. The window app lies four levels
// above the agent's bundle, or else its desktop entry
// "dev.morvane.app.desktop" names the program.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/Wire.h"

namespace morvane {

class WindowLauncher {
public:
    static constexpr std::string_view windowAppIdentifier = "dev.morvane.app";

    // Why the window app did not open: not found (`error` 0; `where` is the
    // place it was looked for beside the agent, or, for an agent that is
    // not in an app bundle (a development build), the agent's own folder),
    // or its program did not start (`where` is the program, `error` the
    // error number).
    struct OpenProblem {
        std::filesystem::path where;
        int error = 0;
        bool developmentBuild = false;
        bool missing() const { return error == 0; }
        friend bool operator==(const OpenProblem&, const OpenProblem&) = default;
    };

    // The request waiting for the window app; at most one.
    std::vector<WireEvent> pending;
    // Delivers an event to the connected window app.
    std::function<void(const WireEvent&)> send = [](const WireEvent&) {};
    // Whether a window app is connected now.
    std::function<bool()> connected = [] { return false; };
    // Opens or activates the window app; the problem when it could not.
    std::function<std::optional<OpenProblem>()> openApp = [] { return WindowLauncher::openWindowApp(); };
    // Told when opening the app failed, so the person learns why.
    std::function<void(const OpenProblem&)> onProblem;

    // Main thread. Sends at once when connected, else keeps this request
    // (the latest wins); opens the app in both cases, and tells onProblem
    // when that fails (the request stays pending).
    void request(const std::optional<std::string>& id, const std::optional<std::string>& pane);
    // Main thread. Delivers and clears the pending request.
    void flush();

    // `show` with {"id"?, "pane"?} as data.
    static WireEvent showEvent(const std::optional<std::string>& id, const std::optional<std::string>& pane);

    // Four levels above the agent's bundle, when that is a ".app" folder
    // other than the agent's own.
    static std::optional<std::filesystem::path> appURL(const std::filesystem::path& agentBundle);
    // Four levels above the agent's bundle, whatever it is: where the
    // window app is looked for beside the agent.
    static std::filesystem::path appPlace(const std::filesystem::path& agentBundle);
    // The program inside a bundle: the folder's name without ".app".
    static std::filesystem::path programIn(const std::filesystem::path& bundle);
    // The program a bundle runs: in the install layout (a Contents/Info.plist
    // naming CFBundleExecutable, a plain file name) Contents/MacOS/<that
    // name>; otherwise programIn(bundle).
    static std::filesystem::path programOf(const std::filesystem::path& bundle);
    // The bundle of a running executable: the bundle whose Contents/MacOS
    // holds it (the install layout), else the executable's folder.
    static std::filesystem::path bundleOfExecutable(const std::filesystem::path& executable);
    // The program the window app's desktop entry names, searched in the
    // "applications" folder of each data folder; only an absolute path
    // counts.
    static std::optional<std::filesystem::path> programByIdentifier(const std::vector<std::filesystem::path>& dataDirs);

    // Variables every program the agent opens gets, whatever the agent's
    // own environment holds.
    static const Wire::Environment& launchEnvironment();
    // The agent's environment with launchEnvironment laid over it.
    static Wire::Environment environmentFor(const Wire::Environment& agent);

    // Starts `program` with `arguments`: every signal at its default
    // disposition, an empty signal mask, no descriptor beyond the standard
    // three, the given environment. The child is reaped in the background.
    // Gives its pid, or the error number.
    struct Launched {
        pid_t pid = -1;
        int error = 0;
    };
    static Launched launch(const std::filesystem::path& program, const Wire::Environment& environment,
                           const std::vector<std::string>& arguments = {});
    // The same for a program named without a folder, found on the
    // environment's PATH; ENOENT where it is on none of its folders.
    static Launched launchFromPath(const std::string& name, const Wire::Environment& environment,
                                   const std::vector<std::string>& arguments = {});

    // Finds and opens the window app; a failure is also written to
    // standard error.
    static std::optional<OpenProblem> openWindowApp();
};

}  // namespace morvane
