#pragma once
// What the agent remembers about updates across its own restarts: the
// highest manifest sequence seen per channel, when a manifest last passed,
// the update that waits to be installed, the install in flight, the version
// that ran last and the "updated" notice still to show.
//
// The stored form is deterministic (compact, keys sorted, whole-second UTC
// dates, "/" written as "\/"), so saving an unchanged record gives the same
// bytes and the engine writes nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/Date.h"

namespace morvane {

struct UpdateRecord {
    // The release-note links in English and Korean, as the verified
    // manifest gave them.
    struct Notes {
        std::string en;
        std::string ko;
        friend bool operator==(const Notes&, const Notes&) = default;
    };
    // The downloaded update that waits to be installed.
    struct Ready {
        std::string version;
        std::optional<Notes> notes;
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    // The install in flight: the updater job that carries it, the version
    // being installed, the one being replaced and when it began.
    struct Installing {
        std::string job;
        std::string version;
        std::string from;
        Date at;
        std::optional<Notes> notes;
        friend bool operator==(const Installing&, const Installing&) = default;
    };
    // The "updated" notice still to be shown.
    struct Announce {
        std::string version;
        std::optional<Notes> notes;
        friend bool operator==(const Announce&, const Announce&) = default;
    };

    std::int64_t v = 1;
    std::map<std::string, std::int64_t> sequences;
    std::optional<Date> lastCheck;
    std::optional<Date> since;
    std::optional<Ready> ready;
    std::optional<Installing> installing;
    std::optional<std::string> lastRunVersion;
    std::optional<Announce> announce;

    friend bool operator==(const UpdateRecord&, const UpdateRecord&) = default;

    // The stored bytes.
    std::vector<std::uint8_t> encode() const;
    // Reads the stored form; none when the bytes are not such a record.
    static std::optional<UpdateRecord> decode(const std::vector<std::uint8_t>& bytes);
};

}  // namespace morvane
