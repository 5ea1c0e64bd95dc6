/*
 * Builds one complete manifest in memory for the feed tests, which change the channel, version or
 * sequence and keep the rest. Archive names and both notes paths are derived from the version, so
 * changing it keeps those fields in step.
 */
#pragma once
// A valid manifest to start each case from, and key records for tests.

#include <string>

#include "feed/Feed.h"
#include "feed/FeedManifest.h"

namespace morvane::feedtest {

// SHA-256 in hex has 64 digits, so one repeated hex letter has the right form.
inline std::string digest(char c) { return std::string(64, c); }

inline FeedManifest manifest(UpdateChannel channel = UpdateChannel::stable, const std::string& version = "1.4.0",
                             std::int64_t sequence = 42) {
    const std::string prefix(FeedManifest::notesPrefix());
    return FeedManifest(1, "dev.morvane.app", channel, version, "2.36", "2025-03-01T09:30:00Z", sequence,
                        FeedManifest::Archive(Feed::zipName(version), 12345678, digest('a')),
                        FeedManifest::Archive(Feed::dmgName(version), 23456789, digest('b')),
                        FeedManifest::Notes(prefix + "notes/" + version, prefix + "ko/notes/" + version));
}

inline std::string text(const FeedManifest& m) { return m.canonicalText(); }

}  // namespace morvane::feedtest
