#pragma once
// A channel's manifest in the update feed: the offered version, the lowest
// system it needs, when it was issued, its sequence number, the two release
// archives and the release-note links.
//
// Only one form of a manifest is accepted: its canonical text (two-space
// indentation, the ten keys in their fixed order, a line feed after every
// line, only the escapes JSON requires). `parse` is the only way served
// bytes become a record; it checks the shape, decodes, applies the content
// rules and then compares the input with the record's canonical text, so
// the same bytes always give the same error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "feed/FeedError.h"
#include "feed/Versions.h"
#include "model/Date.h"
#include "model/JSONValue.h"
#include "model/Language.h"
#include "model/UpdaterLink.h"

namespace morvane {

struct FeedManifest {
    struct Archive {
        std::string name;
        std::int64_t size = 0;
        std::string sha256;

        Archive() = default;
        Archive(std::string name, std::int64_t size, std::string sha256)
            : name(std::move(name)), size(size), sha256(std::move(sha256)) {}
        friend bool operator==(const Archive&, const Archive&) = default;
    };

    struct Notes {
        std::string en;
        std::string ko;

        Notes() = default;
        Notes(std::string en, std::string ko) : en(std::move(en)), ko(std::move(ko)) {}
        // The Korean link for ko, the English one for every other language.
        const std::string& url(Language language) const { return language == Language::ko ? ko : en; }
        friend bool operator==(const Notes&, const Notes&) = default;
    };

    static constexpr std::int64_t currentFormat = 1;
    static constexpr std::int64_t maxSequence = 9007199254740991LL;  // 2^53 - 1
    static constexpr std::size_t maxNotesLength = 256;                // UTF-16 code units
    static const std::vector<std::string_view>& fields();
    // Every release-notes link begins with this (a build setting).
    static std::string_view notesPrefix();

    std::int64_t format = currentFormat;
    std::string app;
    UpdateChannel channel = UpdateChannel::stable;
    std::string version;
    std::string minimumSystemVersion;
    std::string issuedAt;
    std::int64_t sequence = 0;
    Archive zip;
    Archive dmg;
    Notes notes;

    FeedManifest() = default;
    FeedManifest(std::int64_t format, std::string app, UpdateChannel channel, std::string version,
                 std::string minimumSystemVersion, std::string issuedAt, std::int64_t sequence, Archive zip,
                 Archive dmg, Notes notes)
        : format(format),
          app(std::move(app)),
          channel(channel),
          version(std::move(version)),
          minimumSystemVersion(std::move(minimumSystemVersion)),
          issuedAt(std::move(issuedAt)),
          sequence(sequence),
          zip(std::move(zip)),
          dmg(std::move(dmg)),
          notes(std::move(notes)) {}

    friend bool operator==(const FeedManifest&, const FeedManifest&) = default;

    // The served bytes, and the manifest's file name when known; the
    // validated record, or a thrown FeedError.
    static FeedManifest parse(std::span<const std::uint8_t> bytes, std::optional<std::string_view> name = std::nullopt);
    static FeedManifest parse(std::string_view bytes, std::optional<std::string_view> name = std::nullopt);
    // The content rules in order; throws the first failing rule's FeedError.
    void validate(std::optional<std::string_view> name = std::nullopt) const;
    // The canonical text as UTF-8 bytes.
    std::vector<std::uint8_t> canonicalBytes() const;
    std::string canonicalText() const;

    // The record's JSON form, field names as keys. `fromJSON` throws
    // JSONError for a wrong type, a number out of range or an unknown channel.
    JSONValue toJSON() const;
    static FeedManifest fromJSON(const JSONValue& value);

    std::optional<SemVer> semver() const { return SemVer::parse(version); }
    std::optional<OSVersion> minimumSystem() const { return OSVersion::parse(minimumSystemVersion); }
    std::optional<Date> issuedDate() const;

    static bool versionFits(std::string_view version, UpdateChannel channel);
    // Two or three numeric components: "14.0", "13.6.1".
    static bool isSystemVersion(std::string_view text);
    // "2025-03-01T09:30:00Z": exactly 20 bytes naming a real UTC moment.
    static bool isIssuedAt(std::string_view text);
    static bool isSHA256(std::string_view text);
    static bool isNotesLink(std::string_view text);
};

}  // namespace morvane
