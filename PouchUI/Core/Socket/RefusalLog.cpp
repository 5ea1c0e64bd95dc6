#include "PouchUI/Core/Socket/RefusalLog.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>

namespace morvane {

std::string_view RefusalLog::loggedReason(std::string_view reason) {
    const auto value = reason.find(": ");
    return value == std::string_view::npos ? reason : reason.substr(0, value);
}

std::string RefusalLog::programPath(std::int32_t pid, const std::optional<ProgramFile>& program) {
    if (pid < 1 || !program) return {};
    char procExe[64];
    std::snprintf(procExe, sizeof procExe, "/proc/%d/exe", static_cast<int>(pid));
    char target[PATH_MAX];
    const ssize_t n = ::readlink(procExe, target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
    // Looked at after the link was read: a program run in its place since
    // the check has another path.
    struct stat st {};
    if (::stat(procExe, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != program->device ||
        static_cast<std::uint64_t>(st.st_ino) != program->inode)
        return {};
    return std::string(target, static_cast<std::size_t>(n));
}

void RefusalLog::note(What what, std::string_view reason, std::string_view program) {
    if (!sink_) return;
    const std::string_view logged = loggedReason(reason);
    std::string key(what == What::refused ? "r" : "c");
    key += program;
    key += '\0';
    key += logged;
    const std::uint64_t hash = std::hash<std::string>{}(key);
    {
        std::lock_guard lock(mutex_);
        if (!seen_.insert(hash).second) return;
        order_.push_back(hash);
        if (order_.size() > remembered) {
            seen_.erase(order_.front());
            order_.pop_front();
        }
    }
    using NotSecret = PouchLogLine::NotSecret;
    const auto write = [&](PouchLogLine::Piece happened) {
        if (program.empty()) {
            sink_({happened, NotSecret(logged), "; its program can't be looked up"});
        } else {
            sink_({happened, NotSecret(logged), "; program ", NotSecret(program)});
        }
    };
    if (what == What::refused) {
        write("client refused: ");
    } else {
        write("served client closed: ");
    }
}

void RefusalLog::noteProcess(What what, std::string_view reason, std::int32_t pid,
                             const std::optional<ProgramFile>& program) {
    if (!sink_) return;
    // A client that has ended is told nothing any more (its check or look
    // failed for that alone).
    if (pid < 1 || (::kill(pid, 0) != 0 && errno == ESRCH)) return;
    note(what, reason, programPath(pid, program));
}

}  // namespace morvane
