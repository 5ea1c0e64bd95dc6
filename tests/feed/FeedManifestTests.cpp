// The manifest's canonical text, the strict parser and the content rules,
// with every error in the order the parser meets it.
#include "feed/FeedManifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FeedTestSupport.h"

using namespace morvane;
using feedtest::manifest;

namespace {

using E = FeedError::Case;

FeedError error(E c) { return FeedError(c); }
// The field name is part of the error's identity, so a case that expects malformed("zip") fails if
// the parser blames another field.
FeedError malformed(const std::string& field) { return FeedError::malformed(field); }

// The error parsing gives, or none when it parses.
std::optional<FeedError> parseError(const std::string& text, std::optional<std::string_view> name = std::nullopt) {
    try {
        // The parsed record is dropped because only the error matters here. Without a name the
        // parser has no file name to hold the channel against.
        FeedManifest::parse(text, name);
        return std::nullopt;
    } catch (const FeedError& e) {
        return e;
    }
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Only the first match is replaced. A fragment that isn't found is reported as a failure,
    // because the text would otherwise come back unchanged and the case would test the good
    // manifest instead.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

TEST(FeedManifest, CanonicalTextIsTheDocumentedLayout) {
    const auto m = manifest();
    // The notes prefix and the architecture come from the code, so the test holds on every build.
    // The key order, the indentation and the final line feed are spelled out, so a change to any
    // of them shows up here.
    const std::string prefix(FeedManifest::notesPrefix());
    const std::string arch(Feed::arch);
    const std::string expected =
        "{\n"
        "  \"format\": 1,\n"
        "  \"app\": \"dev.morvane.app\",\n"
        "  \"channel\": \"stable\",\n"
        "  \"version\": \"1.4.0\",\n"
        "  \"minimumSystemVersion\": \"2.36\",\n"
        "  \"issuedAt\": \"2025-03-01T09:30:00Z\",\n"
        "  \"sequence\": 42,\n"
        "  \"zip\": {\n"
        "    \"name\": \"Morvane-1.4.0-" + arch + ".zip\",\n"
        "    \"size\": 12345678,\n"
        "    \"sha256\": \"" + std::string(64, 'a') + "\"\n"
        "  },\n"
        "  \"dmg\": {\n"
        "    \"name\": \"Morvane-1.4.0-" + arch + ".dmg\",\n"
        "    \"size\": 23456789,\n"
        "    \"sha256\": \"" + std::string(64, 'b') + "\"\n"
        "  },\n"
        "  \"notes\": {\n"
        "    \"en\": \"" + prefix + "notes/1.4.0\",\n"
        "    \"ko\": \"" + prefix + "ko/notes/1.4.0\"\n"
        "  }\n"
        "}\n";
    EXPECT_EQ(m.canonicalText(), expected);
    const auto bytes = m.canonicalBytes();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

TEST(FeedManifest, CanonicalTextRoundTrips) {
    // The second record adds a prerelease version and the largest sequence allowed, which shows
    // that a number of that size passes through the JSON without losing digits.
    for (const auto& m : {manifest(), manifest(UpdateChannel::beta, "2.0.0-beta.3", FeedManifest::maxSequence)}) {
        const std::string text = m.canonicalText();
        // The name is derived from the record's own channel, since a name for another channel
        // would be refused.
        const auto parsed = FeedManifest::parse(text, Feed::manifestName(m.channel));
        EXPECT_EQ(parsed, m);
        EXPECT_EQ(parsed.canonicalText(), text);
        EXPECT_EQ(FeedManifest::fromJSON(m.toJSON()), m);
    }
}

TEST(FeedManifest, EscapesOnlyWhatJSONRequires) {
    auto m = manifest();
    m.app = std::string("a\"b\\c/d\x7f\b\t\n\f\r\x1b\x01 \xed\x95\x9c");
    const std::string text = m.canonicalText();
    EXPECT_NE(text.find("\"app\": \"a\\\"b\\\\c/d\x7f\\b\\t\\n\\f\\r\\u001b\\u0001 \xed\x95\x9c\",\n"), std::string::npos)
        << text;
    // Korean is written as itself.
    const std::string korean = "\xeb\xaa\xa8\xeb\xa5\xb4\xeb\xb2\xa0\xec\x9d\xb8";
    m.notes.ko = std::string(FeedManifest::notesPrefix()) + korean;
    EXPECT_NE(m.canonicalText().find("/" + korean + "\"\n"), std::string::npos);
}

TEST(FeedManifest, ParserErrorsInOrder) {
    const std::string good = manifest().canonicalText();
    struct Case {
        const char* what;
        std::string text;
        // No value means that the text has to parse.
        std::optional<FeedError> expected;
    };
    // The size is checked before the JSON: 16384 spaces are read and fail as notJSON, while 16385,
    // and also empty text, give tooLarge. The format comes before the set of keys, so a later
    // format with other keys is reported as unsupported and not as malformed. A format of 1.0
    // equals 1 and gets past that check, but the canonical text writes it as 1, so it ends as
    // notCanonical. The same goes for compact JSON and needless escapes: they decode to the same
    // values from different bytes.
    const std::vector<Case> cases = {
        {"empty", "", error(E::tooLarge)},
        {"one byte over the limit", std::string(16385, ' '), error(E::tooLarge)},
        {"exactly the limit is read", std::string(16384, ' '), error(E::notJSON)},
        {"an array", "[]", error(E::notJSON)},
        {"null", "null", error(E::notJSON)},
        {"broken JSON", good.substr(0, good.size() - 3), error(E::notJSON)},
        {"an empty object", "{}", malformed("fields")},
        {"format 2 with keys missing", "{\"format\": 2}", error(E::unsupportedFormat)},
        {"format 2.0 with keys missing", "{\"format\": 2.0}", error(E::unsupportedFormat)},
        {"format 0", replaced(good, "\"format\": 1", "\"format\": 0"), error(E::unsupportedFormat)},
        {"format as a string", replaced(good, "\"format\": 1", "\"format\": \"1\""), malformed("types")},
        {"format as a boolean", replaced(good, "\"format\": 1", "\"format\": true"), malformed("types")},
        {"format 1.5", replaced(good, "\"format\": 1", "\"format\": 1.5"), malformed("types")},
        {"format 1.0", replaced(good, "\"format\": 1", "\"format\": 1.0"), error(E::notCanonical)},
        {"an eleventh key", replaced(good, "{\n", "{\n  \"extra\": 1,\n"), malformed("fields")},
        {"a key missing", replaced(good, "  \"sequence\": 42,\n", ""), malformed("fields")},
        {"a fourth key in zip", replaced(good, "\"zip\": {\n", "\"zip\": {\n    \"x\": 1,\n"), malformed("zip")},
        {"dmg as a string", [&] {
             auto t = good;
             const auto from = t.find("\"dmg\": {");
             // Adding 1 keeps the closing brace inside the replaced part and leaves the comma
             // after it, so the result is still valid JSON and the case reaches the check on dmg.
             const auto to = t.find("},\n", from) + 1;
             return t.replace(from, to - from, "\"dmg\": \"x\"");
         }(), malformed("dmg")},
        {"notes with a third key", replaced(good, "\"notes\": {\n", "\"notes\": {\n    \"de\": \"x\",\n"),
         malformed("notes")},
        {"sequence as a string", replaced(good, "\"sequence\": 42", "\"sequence\": \"42\""), malformed("types")},
        {"sequence beyond 64 bits", replaced(good, "\"sequence\": 42", "\"sequence\": 1e30"), malformed("types")},
        {"size null", replaced(good, "\"size\": 12345678", "\"size\": null"), malformed("types")},
        {"an unknown channel", replaced(good, "\"stable\"", "\"nightly\""), malformed("types")},
        {"wrong app", replaced(good, "dev.morvane.app", "dev.morvane.other"), error(E::wrongApp)},
        {"CRLF line endings", [&] {
             // JSON allows a carriage return as white space, so this text parses to the same
             // record and fails only when its bytes are compared with the canonical ones.
             std::string t;
             for (char c : good) t += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return t;
         }(), error(E::notCanonical)},
        {"one more space of indentation", replaced(good, "  \"app\"", "   \"app\""), error(E::notCanonical)},
        {"no final line feed", good.substr(0, good.size() - 1), error(E::notCanonical)},
        {"two final line feeds", good + "\n", error(E::notCanonical)},
        {"zip keys in another order",
         replaced(good, "    \"size\": 12345678,\n    \"sha256\": \"" + std::string(64, 'a') + "\"\n",
                  "    \"sha256\": \"" + std::string(64, 'a') + "\",\n    \"size\": 12345678\n"),
         error(E::notCanonical)},
        {"compact JSON", manifest().toJSON().write(), error(E::notCanonical)},
        {"an escaped solidus", replaced(good, "://", ":\\/\\/"), error(E::notCanonical)},
        {"an escaped letter", replaced(good, "\"dev.morvane.app\"", "\"\\u0064ev.morvane.app\""),
         error(E::notCanonical)},
        {"the canonical text", good, std::nullopt},
    };
    for (const auto& c : cases) {
        // The sample manifest is on the stable channel, so this name fits and adds no error of its
        // own.
        const auto got = parseError(c.text, "stable.json");
        // Presence is compared first and the values only when both are there. A missing or an
        // unexpected error therefore fails here and is never dereferenced.
        EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.what << (got ? std::string(": ") + got->what() : "");
        if (got && c.expected) {
            EXPECT_EQ(*got, *c.expected) << c.what << ": " << got->what();
        }
    }
}

// Cases that break two fields at once show which rule speaks first: format, then app, then
// version, then the system version. Within an archive the name comes before the size and the
// digest.
TEST(FeedManifest, ContentRulesInOrder) {
    using Edit = std::function<void(FeedManifest&)>;
    // Links are padded from this prefix to reach an exact length. The limit is 256 UTF-16 code
    // units, not bytes or characters: in the astral case the prefix and the filler make 255 units
    // and the emoji adds two, so the link has 257 units in 256 characters and is refused.
    const std::string prefix(FeedManifest::notesPrefix());
    struct Case {
        const char* what;
        // The edit changes a valid record in place, so the fields it leaves alone can't cause the
        // error.
        Edit edit;
        std::optional<FeedError> expected;
    };
    // The limits are tried on both sides. A sequence runs from 1 to 2^53 - 1, the range in which a
    // double holds each whole number exactly, and an archive may have from 1 to 2^31 bytes. A
    // system version has two or three pieces without needless zeros, so "13.6.1" passes and "14"
    // and "14.00" don't. An issue time must be a real day and hour in UTC, with full-width fields
    // and no fraction. The last case builds a whole new manifest, so that its archive names fit
    // the beta version and only the channel is wrong.
    const std::vector<Case> cases = {
        {"format and app both wrong", [](auto& m) { m.format = 2; m.app = "x"; }, error(E::unsupportedFormat)},
        {"app and version both wrong", [](auto& m) { m.app = "x"; m.version = "x"; }, error(E::wrongApp)},
        {"version before system", [](auto& m) { m.version = "1.4"; m.minimumSystemVersion = "2"; },
         malformed("version")},
        {"system version of one piece", [](auto& m) { m.minimumSystemVersion = "14"; }, malformed("minimumSystemVersion")},
        {"system version of four pieces", [](auto& m) { m.minimumSystemVersion = "14.0.0.1"; },
         malformed("minimumSystemVersion")},
        {"system version 14.00", [](auto& m) { m.minimumSystemVersion = "14.00"; }, malformed("minimumSystemVersion")},
        {"system version 13.6.1", [](auto& m) { m.minimumSystemVersion = "13.6.1"; }, std::nullopt},
        {"issued on 30 February", [](auto& m) { m.issuedAt = "2025-02-30T09:30:00Z"; }, malformed("issuedAt")},
        {"issued 29 February in a leap year", [](auto& m) { m.issuedAt = "2024-02-29T23:59:59Z"; }, std::nullopt},
        {"issued with short fields", [](auto& m) { m.issuedAt = "2025-3-1T09:30:00Z"; }, malformed("issuedAt")},
        {"issued with a fraction", [](auto& m) { m.issuedAt = "2025-03-01T09:30:00.000Z"; }, malformed("issuedAt")},
        {"issued with an offset", [](auto& m) { m.issuedAt = "2025-03-01T09:30:00+00:00"; }, malformed("issuedAt")},
        {"issued at hour 24", [](auto& m) { m.issuedAt = "2025-03-01T24:00:00Z"; }, malformed("issuedAt")},
        {"sequence 0", [](auto& m) { m.sequence = 0; }, malformed("sequence")},
        {"sequence 2^53", [](auto& m) { m.sequence = FeedManifest::maxSequence + 1; }, malformed("sequence")},
        {"sequence 2^53 - 1", [](auto& m) { m.sequence = FeedManifest::maxSequence; }, std::nullopt},
        {"zip named for another version", [](auto& m) { m.zip.name = Feed::zipName("1.3.9"); }, malformed("archive name")},
        {"dmg named as a zip", [](auto& m) { m.dmg.name = m.zip.name; }, malformed("archive name")},
        {"archive size 0", [](auto& m) { m.zip.size = 0; }, malformed("archive size")},
        {"archive size 2^31 + 1", [](auto& m) { m.dmg.size = Feed::maxArchiveBytes + 1; }, malformed("archive size")},
        {"archive size 2^31", [](auto& m) { m.zip.size = Feed::maxArchiveBytes; }, std::nullopt},
        {"upper-case digest", [](auto& m) { m.zip.sha256 = std::string(64, 'A'); }, malformed("archive sha256")},
        {"short digest", [](auto& m) { m.dmg.sha256 = std::string(63, 'a'); }, malformed("archive sha256")},
        {"archive name before size and digest", [](auto& m) { m.zip.name = "x"; m.zip.size = 0; m.zip.sha256 = ""; },
         malformed("archive name")},
        {"notes link elsewhere", [](auto& m) { m.notes.en = "https://example.org/"; }, malformed("notes")},
        {"notes link with a space", [prefix](auto& m) { m.notes.ko = prefix + "a b"; }, malformed("notes")},
        {"notes link with a no-break space", [prefix](auto& m) { m.notes.en = prefix + "a\xc2\xa0"; }, malformed("notes")},
        {"notes link after a byte-order mark", [prefix](auto& m) { m.notes.en = "\xef\xbb\xbf" + prefix; },
         malformed("notes")},
        {"notes link with an ideographic space", [prefix](auto& m) { m.notes.en = prefix + "\xe3\x80\x80"; },
         malformed("notes")},
        {"notes link of 256 code units", [prefix](auto& m) { m.notes.en = prefix + std::string(256 - prefix.size(), 'x'); },
         std::nullopt},
        {"notes link of 257 code units", [prefix](auto& m) { m.notes.en = prefix + std::string(257 - prefix.size(), 'x'); },
         malformed("notes")},
        {"an astral character counts twice",
         [prefix](auto& m) { m.notes.en = prefix + std::string(255 - prefix.size(), 'x') + "\xf0\x9f\x98\x80"; },
         malformed("notes")},
        {"a beta version on stable", [](auto& m) { m = manifest(UpdateChannel::stable, "2.0.0-beta.3"); },
         malformed("version")},
    };
    for (const auto& c : cases) {
        // A fresh record for each case keeps one edit from reaching the next.
        auto m = manifest();
        c.edit(m);
        std::optional<FeedError> got;
        try {
            // validate takes the file name as well, because the channel in the record has to fit
            // it.
            m.validate("stable.json");
        } catch (const FeedError& e) {
            got = e;
        }
        EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.what << (got ? std::string(": ") + got->what() : "");
        if (got && c.expected) {
            EXPECT_EQ(*got, *c.expected) << c.what << ": " << got->what();
        }
        // The parser reaches the same verdict on the record's canonical text.
        const auto parsed = parseError(m.canonicalText(), "stable.json");
        // The text comes from canonicalText, so its layout can't be at fault and an error here has
        // to come from the content rules.
        EXPECT_EQ(parsed.has_value(), c.expected.has_value()) << c.what;
        if (parsed && c.expected) {
            EXPECT_EQ(*parsed, *c.expected) << c.what;
        }
    }
}

TEST(FeedManifest, ChannelAndFileName) {
    const std::string beta = manifest(UpdateChannel::beta, "2.0.0-beta.3").canonicalText();
    EXPECT_FALSE(parseError(beta, "beta.json"));
    // Without a file name the channel isn't compared with anything, so the same beta text parses.
    EXPECT_FALSE(parseError(beta));
    EXPECT_EQ(parseError(beta, "stable.json"), error(E::wrongChannel));
    // A name that belongs to neither channel is reported as wrongChannel too, not as an error of
    // its own.
    EXPECT_EQ(parseError(beta, "other.json"), error(E::wrongChannel));

    struct Fit {
        std::string version;
        UpdateChannel channel;
        bool fits;
    };
    // Stable takes plain three-part versions only. Beta takes those as well, so a final release
    // can go out on both channels, and besides them only "-beta." followed by a single number:
    // "-rc.1", a bare "-beta", "-beta.3.1" and "-beta.x" all fail.
    for (const auto& f : std::vector<Fit>{{"2.0.0", UpdateChannel::stable, true},
                                          {"2.0.0", UpdateChannel::beta, true},
                                          {"2.0.0-beta.3", UpdateChannel::beta, true},
                                          {"2.0.0-beta.3", UpdateChannel::stable, false},
                                          {"2.0.0-rc.1", UpdateChannel::beta, false},
                                          {"2.0.0-beta", UpdateChannel::beta, false},
                                          {"2.0.0-beta.3.1", UpdateChannel::beta, false},
                                          {"2.0.0-beta.x", UpdateChannel::beta, false},
                                          {"2.0", UpdateChannel::stable, false}})
        EXPECT_EQ(FeedManifest::versionFits(f.version, f.channel), f.fits) << f.version;
}

TEST(FeedManifest, DerivedValues) {
    auto m = manifest(UpdateChannel::beta, "2.0.0-beta.3");
    EXPECT_EQ(m.semver()->description(), "2.0.0-beta.3");
    // The sample's minimum is "2.36", and the missing third piece is read as 0.
    EXPECT_EQ(m.minimumSystem(), OSVersion(2, 36, 0));
    // 1 March 2025 begins at 1,740,787,200 seconds, and 9 hours 30 minutes add 34,200. A local
    // time zone slipping into the conversion would shift this sum.
    EXPECT_EQ(secondsSince1970(*m.issuedDate()), 1740821400.0);
    EXPECT_EQ(m.notes.url(Language::ko), m.notes.ko);
    EXPECT_EQ(m.notes.url(Language::en), m.notes.en);
    // The date is worked out from the text at each call, so the edit takes effect at once. A day
    // that doesn't exist gives no date and doesn't roll over into March.
    m.issuedAt = "2025-02-30T09:30:00Z";
    EXPECT_FALSE(m.issuedDate());
}

TEST(FeedError, CodesAndEquality) {
    // The code leaves the field name out, so all malformed errors share one code, while the
    // comparisons below still tell "zip" from "dmg".
    EXPECT_EQ(malformed("notes").code(), "malformed");
    EXPECT_EQ(error(E::notAManifestName).code(), "not-a-manifest-name");
    EXPECT_EQ(error(E::badSignatureEncoding).code(), "bad-signature-encoding");
    EXPECT_EQ(error(E::noTrustedKeys).code(), "no-trusted-keys");
    // The capitals of an abbreviation stay together as one word, so notJSON becomes "not-json" and
    // isn't split letter by letter.
    EXPECT_EQ(error(E::notJSON).code(), "not-json");
    EXPECT_EQ(error(E::unsupportedFormat).code(), "unsupported-format");
    EXPECT_EQ(error(E::otherVersion).code(), "other-version");
    EXPECT_NE(malformed("zip"), malformed("dmg"));
    EXPECT_EQ(malformed("zip"), malformed("zip"));
    EXPECT_NE(error(E::rollback), error(E::otherVersion));
}
