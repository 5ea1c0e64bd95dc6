/*
 * Weighs a manifest's versions against the running app and system, and the age of the last check
 * against a fixed limit, using nothing but the arguments.
 */
#include "feed/FeedDecision.h"

namespace morvane {

FeedDecision FeedDecisions::decide(const FeedManifest& manifest, std::string_view running, const OSVersion& system) {
    const auto current = SemVer::parse(running);
    if (!current) return FeedDecision::upToDate;
    const auto offered = SemVer::parse(manifest.version);
    if (!offered) return FeedDecision::upToDate;
    // Equal versions stop here too, so a manifest for the running version is no update.
    if (!(*current < *offered)) return FeedDecision::upToDate;
    const auto minimum = OSVersion::parse(manifest.minimumSystemVersion);
    if (!minimum) return FeedDecision::available;
    return system < *minimum ? FeedDecision::needsNewerSystem : FeedDecision::available;
}

bool FeedDecisions::stale(std::optional<Date> lastCheck, std::optional<Date> since, Date now) {
    // `since` counts only while no check is recorded; with neither, nothing is stale.
    const auto reference = lastCheck ? lastCheck : since;
    if (!reference) return false;
    return secondsSince1970(now) - secondsSince1970(*reference) >= staleAfterSeconds;
}

}  // namespace morvane
