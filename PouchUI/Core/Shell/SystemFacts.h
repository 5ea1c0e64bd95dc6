#pragma once
// Read-only probes of the running system, asked afresh on every call.
//
// On Linux: running programs come from /proc; the frontmost application is
// found by the X11 layer (_NET_ACTIVE_WINDOW and _NET_WM_PID) and handed in
// as a process id; there is no system-wide secure keyboard input, so its
// probes answer "unknown" (none) and releasing it does nothing. The
// machine's name and model are PouchEnvironment::machineName and
// PouchEnvironment::hardwareModel.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvane {

struct RunningApp {
    std::int32_t pid = 0;
    // On Linux the desktop-entry id ("org.gnome.TextEditor"), when one can
    // be found: the entry the process was launched from, else (for the
    // program in front) the installed entry its window names.
    std::optional<std::string> bundleId;
    std::optional<std::string> name;      // the executable's file name

    friend bool operator==(const RunningApp&, const RunningApp&) = default;

    // Facts about any process; a process that has exited (or that is not
    // ours to read) gives its pid and no name.
    static RunningApp of(std::int32_t pid);
    // The executable path of a process; none for a pid below 1 or when it
    // cannot be read. Invalid UTF-8 is replaced.
    static std::optional<std::string> path(std::int32_t pid);
    // The desktop-entry id of the file GIO_LAUNCHED_DESKTOP_FILE names in the
    // process's environment, when the launch was for this very process
    // (GIO_LAUNCHED_DESKTOP_FILE_PID, when given, is its pid: children
    // inherit the variable); none otherwise. Nothing else of the environment
    // is kept.
    static std::optional<std::string> desktopId(std::int32_t pid);
    // The application in front, from the process id the window system gives
    // for the active window; none when there is none.
    static std::optional<RunningApp> frontmost(const std::function<std::optional<std::int32_t>()>& activePid);

    // The process root these probes read; tests point it at a fixture.
    static void setProcRoot(std::filesystem::path root);
};

// Secure keyboard input: one process holding every key press. X11 has no
// such state, so the probes answer as when the login state cannot be read.
struct SecureInputState {
    bool enabled = false;
    std::int32_t pid = 0;
    friend bool operator==(const SecureInputState&, const SecureInputState&) = default;
};

namespace SecureInput {
std::optional<SecureInputState> state();
std::optional<bool> ours();
std::optional<RunningApp> holder();
// Nothing to give back on Linux: false.
bool releaseIfOurs();
}  // namespace SecureInput

namespace HotkeyExplain {

enum class Reason { none, screenLocked, secureKeyboardEntry, secureInput, ours, unknown };

const char* rawValue(Reason reason);
std::optional<Reason> reasonFromRaw(std::string_view text);

struct Answer {
    std::optional<bool> blocked;
    Reason reason = Reason::unknown;
    std::optional<RunningApp> holder;
    std::optional<std::vector<std::string>> fix;
    friend bool operator==(const Answer&, const Answer&) = default;
};

// Terminal programs whose own setting holds secure input, by bundle
// identifier, with the menu path that turns it off.
const std::map<std::string, std::vector<std::string>>& secureKeyboardEntry();

// Why the global hot key may not reach the agent.
Answer explain(std::optional<bool> enabled, const std::optional<RunningApp>& holder, bool ours, bool screenLocked,
               bool released);
// The same from the current state (on Linux always unknown).
Answer now(bool screenLocked);

}  // namespace HotkeyExplain

}  // namespace morvane
