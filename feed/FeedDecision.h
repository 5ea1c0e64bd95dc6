#pragma once
// Whether a verified manifest offers an update to the running app, whether
// the last successful check is old enough that the person must be told, and
// what a caller expects a manifest to match before it trusts it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "feed/FeedManifest.h"
#include "feed/Versions.h"
#include "model/Date.h"
#include "model/UpdaterLink.h"

namespace morvane {

enum class FeedDecision { upToDate, available, needsNewerSystem };

struct FeedDecisions {
    // 90 days.
    static constexpr double staleAfterSeconds = 7776000;

    // Never offers an older version; offers a release over a prerelease of
    // its core. Unreadable versions give upToDate; an unreadable minimum
    // system version gives available.
    static FeedDecision decide(const FeedManifest& manifest, std::string_view running, const OSVersion& system);
    // True when the last check (or, without one, the time counting began) is
    // at least 90 days before now.
    static bool stale(std::optional<Date> lastCheck, std::optional<Date> since, Date now);
};

struct FeedExpect {
    std::optional<UpdateChannel> channel;
    std::optional<std::string> version;
    std::optional<std::int64_t> minSequence;

    FeedExpect() = default;
    FeedExpect(std::optional<UpdateChannel> channel, std::optional<std::string> version = std::nullopt,
               std::optional<std::int64_t> minSequence = std::nullopt)
        : channel(channel), version(std::move(version)), minSequence(minSequence) {}

    friend bool operator==(const FeedExpect&, const FeedExpect&) = default;
};

}  // namespace morvane
