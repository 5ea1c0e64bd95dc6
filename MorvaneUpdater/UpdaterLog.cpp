/*
 * Sends each log line to the installed sink, or to syslog when none is set. The sink is shared by
 * the whole process and guarded by one lock, which is released before the sink runs.
 */
#include "MorvaneUpdater/UpdaterLog.h"

#include <syslog.h>

namespace morvane {

namespace {

std::mutex& sinkLock() {
    static std::mutex m;
    return m;
}

UpdaterLog::Sink& currentSink() {
    static UpdaterLog::Sink sink;
    return sink;
}

void toSyslog(UpdaterLog::Level level, const std::string& line) {
    static std::once_flag opened;
    std::call_once(opened, [] { openlog(UpdaterLog::subsystem, LOG_PID | LOG_NDELAY, LOG_USER); });
    const std::string text = std::string(UpdaterLog::category) + ": " + line;
    syslog(level == UpdaterLog::Level::error ? LOG_ERR : LOG_NOTICE, "%s", text.c_str());
}

}  // namespace

void UpdaterLog::write(Level level, const std::string& line) {
    // The sink is copied and called outside the lock, so a sink that itself logs or replaces the
    // sink does not deadlock.
    Sink sink;
    {
        std::lock_guard g(sinkLock());
        sink = currentSink();
    }
    if (sink) {
        sink(level, line);
    } else {
        toSyslog(level, line);
    }
}

void UpdaterLog::setSink(Sink sink) {
    std::lock_guard g(sinkLock());
    currentSink() = std::move(sink);
}

CapturedUpdaterLog::CapturedUpdaterLog() {
    UpdaterLog::setSink([this](UpdaterLog::Level, const std::string& line) {
        std::lock_guard g(mutex_);
        lines_.push_back(line);
    });
}

// Goes back to syslog, not to whatever sink was set before the capture.
CapturedUpdaterLog::~CapturedUpdaterLog() { UpdaterLog::setSink({}); }

std::vector<std::string> CapturedUpdaterLog::lines() const {
    std::lock_guard g(mutex_);
    return lines_;
}

void CapturedUpdaterLog::clear() {
    std::lock_guard g(mutex_);
    lines_.clear();
}

}  // namespace morvane
