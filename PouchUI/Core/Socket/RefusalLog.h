#pragma once
// Why the socket server turned a client away, on the agent's log, so that a
// person whose genuine app is told "Only the Morvane app may talk to its
// tray part." can find out why. A line names what happened, the peer
// check's reason and the program's path as the kernel names it:
//
//     client refused: the peer runs a library its program never asked for; program /opt/morvane/Morvane
//     served client closed: the peer runs code from memory that no file backs; program /usr/bin/morvane
//
// The reason is the check's own words cut before any value it names (what
// follows ": "); nothing the client sent is written. Each program and
// reason is logged once: a client that comes back again and again adds no
// line, and what was logged is remembered for the last `remembered` of
// them (the oldest forgotten first), so a flood of programs costs bounded
// memory. Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "PouchCore/Ports/PouchLog.h"
#include "PouchUI/Core/PeerCheck/PeerVerifier.h"

namespace morvane {

class RefusalLog {
public:
    enum class What {
        refused,  // the check refused the client
        closed,   // a served client was closed: a look before a request found foreign code
    };
    static constexpr std::size_t remembered = 256;

    explicit RefusalLog(PouchLogSink sink) : sink_(std::move(sink)) {}

    // Logs it unless the same happened to the same program for the same
    // reason lately. `program`: its path, empty when unknown.
    void note(What what, std::string_view reason, std::string_view program);
    // The same for the process `pid`: its program's path when it still
    // runs `program` (the file it was checked with). Nothing when the
    // process has ended: nobody is left to be told, and its check may
    // have failed for that alone.
    void noteProcess(What what, std::string_view reason, std::int32_t pid, const std::optional<ProgramFile>& program);

    // The reason as it is logged: cut before the first ": ".
    static std::string_view loggedReason(std::string_view reason);
    // The path of the program the process `pid` runs, when that is still
    // `program`; empty when it can't be told.
    static std::string programPath(std::int32_t pid, const std::optional<ProgramFile>& program);

private:
    PouchLogSink sink_;
    std::mutex mutex_;
    std::unordered_set<std::uint64_t> seen_;
    std::deque<std::uint64_t> order_;
};

}  // namespace morvane
