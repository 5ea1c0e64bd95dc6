#pragma once
// A check run by a process of another user: the test forks, the child takes
// that user (switching needs root; none keeps the test's own user), works in
// a fresh folder under /tmp and reports one small number as its exit code.

#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace morvane::testing {

// What `body` returned in the child, given its folder; 3 when the child
// could not be set up or did not end by itself.
inline int inChildAs(std::optional<uid_t> uid, const std::function<int(const std::string& folder)>& body) {
    const pid_t child = ::fork();
    if (child < 0) return 3;
    if (child == 0) {
        if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(3);
        // A change of user leaves a process not dumpable, and the children
        // it forks with it until they start a program.
        if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) ::_exit(3);
        char folder[] = "/tmp/mvchildXXXXXX";
        if (!::mkdtemp(folder)) ::_exit(3);
        const int result = body(folder);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
        ::_exit(result);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 3;
    return WEXITSTATUS(status);
}

// nobody where the test runs as root, else the test's own user.
inline std::optional<uid_t> otherThanRoot() {
    return ::getuid() == 0 ? std::optional<uid_t>(65534) : std::nullopt;
}

}  // namespace morvane::testing
