#pragma once
// The updater's one log: syslog with the identity "dev.morvane.app.updater",
// every line prefixed with its category "jobs". Lines are built only from
// literal text, enumeration names, numbers and the short English reasons of
// the bundle checks (which hold no paths and no secrets). Tests replace the
// sink to read the lines.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace morvane {

class UpdaterLog {
public:
    enum class Level { normal, error };
    using Sink = std::function<void(Level, const std::string&)>;

    static constexpr const char* subsystem = "dev.morvane.app.updater";
    static constexpr const char* category = "jobs";

    static void write(Level level, const std::string& line);
    static void write(const std::string& line) { write(Level::normal, line); }
    // Replaces the sink (syslog by default); an empty sink restores syslog.
    static void setSink(Sink sink);
};

// A sink that keeps the lines, for tests.
class CapturedUpdaterLog {
public:
    CapturedUpdaterLog();
    ~CapturedUpdaterLog();
    CapturedUpdaterLog(const CapturedUpdaterLog&) = delete;
    CapturedUpdaterLog& operator=(const CapturedUpdaterLog&) = delete;
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace morvane
