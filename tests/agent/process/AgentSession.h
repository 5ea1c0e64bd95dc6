#pragma once
// What the tests that start the real MorvaneAgent as a process share: the
// environment it runs in, and the answers its signed client prints.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "model/Base64.h"
#include "model/Wire.h"
#include "tests/agent/process/ChildProcess.h"
#include "tests/ui/socket/SocketTestSupport.h"

namespace morvane::testing {

// The environment of an agent a test starts: this session's display and
// bus (and the sanitizers' options), a home, config and runtime folder in
// `dir` (the runtime folder made here), its socket at `socket`, and
// `team`'s key as the team key. Its data folder is the caller's to set.
inline Env agentEnvironment(const TempDir& dir, const std::string& socket, const TestTeamKey& team) {
    Env env;
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM", "PATH", "ASAN_OPTIONS",
                             "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) env[name] = v;
    }
    env["HOME"] = dir.path();
    env["XDG_CONFIG_HOME"] = dir / "config";
    env["XDG_RUNTIME_DIR"] = dir / "run";
    env["LANG"] = "C.UTF-8";
    env["LSAN_OPTIONS"] += env["LSAN_OPTIONS"].empty() ? "print_suppressions=0" : ":print_suppressions=0";
    env["MORVANE_SOCKET"] = socket;
    env["MORVANE_TEAM_KEY"] = base64Encode(team.publicKey());
    ::mkdir(env["XDG_RUNTIME_DIR"].c_str(), 0700);
    return env;
}

// The answers in what the signed client printed, by id; events are passed
// over, and a line that is neither fails the test.
inline std::map<std::int64_t, WireResponse> answersIn(const std::string& out) {
    std::map<std::int64_t, WireResponse> answers;
    std::size_t start = 0, nl;
    while ((nl = out.find('\n', start)) != std::string::npos) {
        const auto line = out.substr(start, nl - start);
        start = nl + 1;
        if (line.find(R"("event":)") != std::string::npos) continue;
        try {
            auto response = WireResponse::fromLine(line);
            answers[response.id] = response;
        } catch (...) {
            ADD_FAILURE() << "not an answer: " << line;
        }
    }
    return answers;
}

}  // namespace morvane::testing
