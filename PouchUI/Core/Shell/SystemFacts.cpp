/*
 * Looks up facts about a process in a /proc-style tree and works out why a global hot key may be
 * blocked. `RunningApp::of` joins two independent lookups, the desktop id from the process's
 * environment and the name from its exe link; `frontmost` and `holder` both go through it. Those
 * lookups share one replaceable root folder, guarded by a mutex. The hot key part feeds the secure
 * input state into `explain`, which decides from its arguments alone. Since `state` returns none
 * here, the functions built on it take their unknown branches.
 */
#include "PouchUI/Core/Shell/SystemFacts.h"

#include <unistd.h>
#include <unicode/unistr.h>

#include <fcntl.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>

#include "PouchUI/Core/Shell/DesktopEntry.h"
#include "model/SecretBytes.h"

namespace morvane {

namespace {

std::mutex& rootMutex() {
    static std::mutex m;
    return m;
}
// Hands out a reference to shared state, so callers must hold `rootMutex()` for as long as they
// use it.
std::filesystem::path& procRoot() {
    static std::filesystem::path root = "/proc";
    return root;
}
// Each invalid UTF-8 sequence becomes U+FFFD.
std::string utf8Repaired(const std::string& bytes) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
    return out;
}

// Returns a copy made under the lock, so callers can build paths and do slow file reads without
// holding the mutex.
std::filesystem::path currentRoot() {
    std::lock_guard lock(rootMutex());
    return procRoot();
}

}  // namespace

void RunningApp::setProcRoot(std::filesystem::path root) {
    std::lock_guard lock(rootMutex());
    procRoot() = std::move(root);
}

std::optional<std::string> RunningApp::path(std::int32_t pid) {
    if (pid < 1) return std::nullopt;
    std::error_code ec;
    // The `error_code` overload reports an exited process or a refused read through `ec` instead
    // of throwing. With the default root, pid 42 reads the link /proc/42/exe.
    const auto target = std::filesystem::read_symlink(currentRoot() / std::to_string(pid) / "exe", ec);
    if (ec || target.empty()) return std::nullopt;
    std::string bytes = target.string();
    // The text ends at the first zero byte, as a C path would.
    if (auto zero = bytes.find('\0'); zero != std::string::npos) bytes.resize(zero);
    if (bytes.empty()) return std::nullopt;
    return utf8Repaired(bytes);
}

RunningApp RunningApp::of(std::int32_t pid) {
    RunningApp app;
    app.pid = pid;
    app.bundleId = desktopId(pid);
    if (auto p = path(pid)) {
        std::string name = std::filesystem::path(*p).filename().string();
        // A program replaced on disk while it runs reads "name (deleted)".
        static constexpr std::string_view deleted = " (deleted)";
        // The strict size comparison keeps at least one character: "app (deleted)" has 13 and
        // loses 10, leaving "app", while a file named just " (deleted)" keeps its name.
        if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
        if (!name.empty()) app.name = std::move(name);
    }
    return app;
}

std::optional<std::string> RunningApp::desktopId(std::int32_t pid) {
    if (pid < 1) return std::nullopt;
    const std::string environPath = (currentRoot() / std::to_string(pid) / "environ").string();
    const int fd = ::open(environPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Another program's environment may hold its secrets: read straight
    // into a scratch buffer that is wiped, and keep only the two entries
    // wanted.
    static constexpr std::size_t limit = 1 << 20;
    // Allocated at full size up front: a buffer that grew would free earlier copies of the
    // environment without wiping them. Entries past 1 MiB are not seen.
    std::vector<char> scratch(limit);
    std::size_t size = 0;
    // One read may return only part of the file, so reading goes on until end of file, a full
    // buffer or an error; after an error, the bytes already read are still searched.
    while (size < scratch.size()) {
        const ssize_t n = ::read(fd, scratch.data() + size, scratch.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::optional<std::string> file, launchedPid;
    // `rest` and `entry` point into `scratch`, so wanted values are copied into strings before the
    // wipe below and neither view may be used after it.
    std::string_view rest(scratch.data(), size);
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        static constexpr std::string_view fileKey = "GIO_LAUNCHED_DESKTOP_FILE=";
        static constexpr std::string_view pidKey = "GIO_LAUNCHED_DESKTOP_FILE_PID=";
        // The '=' in each key keeps the two apart, as the longer name has '_' at that position. If
        // a key occurs twice, the last entry wins.
        if (entry.starts_with(fileKey)) file = std::string(entry.substr(fileKey.size()));
        if (entry.starts_with(pidKey)) launchedPid = std::string(entry.substr(pidKey.size()));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    secureZero(scratch.data(), scratch.size());
    if (!file) return std::nullopt;
    // If a program launched as pid 500 starts child 501, the child inherits "500", which differs
    // from "501", so it does not take its parent's id.
    if (launchedPid && *launchedPid != std::to_string(pid)) return std::nullopt;
    auto id = DesktopEntry::idOfFile(*file);
    if (!id) return std::nullopt;
    return utf8Repaired(*id);
}

std::optional<RunningApp> RunningApp::frontmost(const std::function<std::optional<std::int32_t>()>& activePid) {
    // Calling an empty `std::function` would throw, so a missing callback counts as no active
    // window.
    if (!activePid) return std::nullopt;
    const auto pid = activePid();
    if (!pid || *pid < 1) return std::nullopt;
    return of(*pid);
}

namespace SecureInput {

std::optional<SecureInputState> state() { return std::nullopt; }

std::optional<bool> ours() {
    const auto s = state();
    if (!s) return std::nullopt;
    return s->pid >= 1 && s->pid == static_cast<std::int32_t>(::getpid());
}

std::optional<RunningApp> holder() {
    const auto s = state();
    if (!s || !s->enabled || s->pid < 1 || s->pid == static_cast<std::int32_t>(::getpid())) return std::nullopt;
    return RunningApp::of(s->pid);
}

bool releaseIfOurs() { return false; }

}  // namespace SecureInput

namespace HotkeyExplain {

const char* rawValue(Reason reason) {
    switch (reason) {
        case Reason::none:
            return "none";
        case Reason::screenLocked:
            return "screenLocked";
        case Reason::secureKeyboardEntry:
            return "secureKeyboardEntry";
        case Reason::secureInput:
            return "secureInput";
        case Reason::ours:
            return "ours";
        case Reason::unknown:
            return "unknown";
    }
    return "unknown";
}

std::optional<Reason> reasonFromRaw(std::string_view text) {
    // A reason added to the enum must be added here too, or its text from `rawValue` would not
    // convert back.
    for (Reason r : {Reason::none, Reason::screenLocked, Reason::secureKeyboardEntry, Reason::secureInput, Reason::ours,
                     Reason::unknown})
        if (text == rawValue(r)) return r;
    return std::nullopt;
}

const std::map<std::string, std::vector<std::string>>& secureKeyboardEntry() {
    static const std::map<std::string, std::vector<std::string>> table{
        {"com.apple.Terminal", {"Terminal", "Secure Keyboard Entry"}},
        {"com.googlecode.iterm2", {"iTerm2", "Secure Keyboard Entry"}},
        {"com.mitchellh.ghostty", {"Ghostty", "Secure Keyboard Entry"}},
    };
    return table;
}

// The order of the tests sets priority: unknown state, input off, our own process, locked screen,
// a listed terminal, then any other holder. With "com.apple.Terminal" as holder and the screen
// locked, the answer is `screenLocked` without a fix; unlocked, it is `secureKeyboardEntry` with
// the menu path.
Answer explain(std::optional<bool> enabled, const std::optional<RunningApp>& holder, bool ours, bool screenLocked,
               bool released) {
    Answer a;
    if (!enabled) return a;  // blocked none, unknown
    if (!*enabled) {
        a.blocked = false;
        a.reason = Reason::none;
        a.holder = holder;
        return a;
    }
    if (ours) {
        a.blocked = !released;
        a.reason = Reason::ours;
        return a;
    }
    a.blocked = true;
    a.holder = holder;
    // A holder without a desktop id skips the table and ends as plain `secureInput`, still named
    // in the answer.
    const std::optional<std::string> bundle = holder ? holder->bundleId : std::nullopt;
    if ((bundle && *bundle == "com.apple.loginwindow") || screenLocked) {
        a.reason = Reason::screenLocked;
        return a;
    }
    if (bundle) {
        const auto& table = secureKeyboardEntry();
        if (auto it = table.find(*bundle); it != table.end()) {
            a.reason = Reason::secureKeyboardEntry;
            a.fix = it->second;
            return a;
        }
    }
    a.reason = Reason::secureInput;
    return a;
}

Answer now(bool screenLocked) {
    const auto s = SecureInput::state();
    if (!s) return explain(std::nullopt, std::nullopt, false, screenLocked, false);
    std::optional<RunningApp> holder;
    if (s->pid >= 1) holder = RunningApp::of(s->pid);
    const bool ours = s->pid == static_cast<std::int32_t>(::getpid());
    return explain(s->enabled, holder, ours, screenLocked, false);
}

}  // namespace HotkeyExplain

}  // namespace morvane
