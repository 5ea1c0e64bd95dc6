/*
 * Turns manifest bytes into a checked record and writes a record back as its one accepted text.
 * Control runs through parse: size limit, JSON, keys, decoding by fromJSON, the rules in validate,
 * then a comparison with canonicalText. The order matters, because later stages look up keys that
 * an earlier one has proved present. One timestamp reader serves both the validity test and the
 * conversion to a date, so the two can't disagree about which texts are readable.
 */
#include "feed/FeedManifest.h"
#include "feed/FeedSettings.h"

#include <set>

#include "feed/Feed.h"
#include "feed/Versions.h"
#include "model/Hex.h"
#include "model/JSONCodec.h"
#include "model/Utf8.h"

namespace morvane {

namespace {

// JSON string syntax with the fewest escapes: quote and backslash, the five
// short forms, \u00xx for the other control characters, everything else
// (the solidus, U+007F, non-ASCII) as itself.
void writeString(std::string& out, std::string_view text) {
    out += '"';
    for (char ch : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the c < 0x20
        // test; as unsigned it is copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hexDigit(c >> 4);
                    out += hexDigit(c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// The members of an object must be exactly these keys.
bool hasExactly(const JSONValue& value, std::initializer_list<std::string_view> keys) {
    if (!value.isObject()) return false;
    const auto& object = value.asObject();
    // The size test refuses extra keys and the lookups refuse missing ones; either test alone
    // would let a wrong set through.
    if (object.size() != keys.size()) return false;
    for (auto key : keys)
        if (value.find(key) == nullptr) return false;
    return true;
}

// Century years are leap years only when 400 divides them: 2000 is one, 1900 is not.
bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1 to 12, since it indexes the table; readTimestamp tests the month before it calls
    // this.
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last and
    // keeps the month formula free of leap cases.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted to round down: y = -1 gives
    // era -1 and year 399 within it.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March: March gives (0 + 2) / 5 = 0, and January, as month 10, gives 1532 / 5 =
    // 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01, era is 4 and doe is 135080, so 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Timestamp {
    int year, month, day, hour, minute, second;
};

// "yyyy-MM-ddTHH:mm:ssZ" read strictly: every field its fixed width, a real
// calendar day, hours 0-23, minutes and seconds 0-59.
std::optional<Timestamp> readTimestamp(std::string_view t) {
    // The exact length comes first because the loop and the fixed offsets below index t without
    // further bounds checks.
    if (t.size() != 20) return std::nullopt;
    static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // In the shape, d stands for a digit and every other character for itself.
        if (shape[i] == 'd' ? !isAsciiDigit(t[i]) : t[i] != shape[i]) return std::nullopt;
    }
    // Runs only after the shape check, so each character it reads is a digit.
    auto num = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) v = v * 10 + (t[at + i] - '0');
        return v;
    };
    Timestamp ts{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2)};
    // The month is tested before daysInMonth is called, and || stops at the first failure. A
    // second of 60 is refused, so leap seconds can't be expressed.
    if (ts.year < 1 || ts.month < 1 || ts.month > 12 || ts.day < 1 || ts.day > daysInMonth(ts.year, ts.month) ||
        ts.hour > 23 || ts.minute > 59 || ts.second > 59)
        return std::nullopt;
    return ts;
}

// Characters a link may not hold: the white space of the notes rule.
bool isLinkSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

void validateArchive(const FeedManifest::Archive& archive, const std::string& expectedName) {
    // The name must be the one derived from the version and also pass the general name rule, which
    // adds the length limit.
    if (archive.name != expectedName || !Feed::isArchiveName(archive.name)) throw FeedError::malformed("archive name");
    // Both ends are allowed: 1 byte and exactly 2147483648 bytes pass.
    if (archive.size < 1 || archive.size > Feed::maxArchiveBytes) throw FeedError::malformed("archive size");
    if (!FeedManifest::isSHA256(archive.sha256)) throw FeedError::malformed("archive sha256");
}

JSONValue archiveJSON(const FeedManifest::Archive& a) {
    JSONObjectWriter w;
    w.set("name", a.name);
    w.set("size", a.size);
    w.set("sha256", a.sha256);
    return w.build();
}

FeedManifest::Archive archiveFromJSON(const JSONValue& v, std::string_view what) {
    const JSONObjectReader r(v, what);
    return FeedManifest::Archive(r.string("name"), r.integer("size"), r.string("sha256"));
}

}  // namespace

const std::vector<std::string_view>& FeedManifest::fields() {
    // parse uses this list as a set of required keys, while canonicalText spells out its own
    // order. A key added here but not written there would make every manifest fail.
    static const std::vector<std::string_view> keys = {"format",   "app",      "channel", "version", "minimumSystemVersion",
                                                       "issuedAt", "sequence", "zip",     "dmg",     "notes"};
    return keys;
}

std::string_view FeedManifest::notesPrefix() { return MORVANE_FEED_NOTES_PREFIX; }

// MARK: Canonical text

std::string FeedManifest::canonicalText() const {
    std::string out;
    out.reserve(1024);
    // `last` decides the comma: JSON allows none after an object's final member, so the flag must
    // follow the order of the calls.
    auto text = [&](std::string_view indent, std::string_view key, std::string_view value, bool last) {
        out += indent;
        writeString(out, key);
        out += ": ";
        writeString(out, value);
        out += last ? "\n" : ",\n";
    };
    auto number = [&](std::string_view indent, std::string_view key, std::int64_t value, bool last) {
        out += indent;
        writeString(out, key);
        out += ": ";
        out += std::to_string(value);
        out += last ? "\n" : ",\n";
    };
    auto archive = [&](std::string_view key, const Archive& a) {
        out += "  ";
        writeString(out, key);
        out += ": {\n";
        text("    ", "name", a.name, false);
        number("    ", "size", a.size, false);
        text("    ", "sha256", a.sha256, true);
        // The comma is fixed because an archive is never the last member; notes follows both.
        out += "  },\n";
    };
    out += "{\n";
    number("  ", "format", format, false);
    text("  ", "app", app, false);
    text("  ", "channel", toString(channel), false);
    text("  ", "version", version, false);
    text("  ", "minimumSystemVersion", minimumSystemVersion, false);
    text("  ", "issuedAt", issuedAt, false);
    number("  ", "sequence", sequence, false);
    archive("zip", zip);
    archive("dmg", dmg);
    out += "  \"notes\": {\n";
    text("    ", "en", notes.en, false);
    text("    ", "ko", notes.ko, true);
    out += "  }\n}\n";
    return out;
}

std::vector<std::uint8_t> FeedManifest::canonicalBytes() const {
    const std::string text = canonicalText();
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// MARK: Parsing

FeedManifest FeedManifest::parse(std::string_view bytes, std::optional<std::string_view> name) {
    return parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                 name);
}

// Empty input is reported as tooLarge, just like input over the limit.
FeedManifest FeedManifest::parse(std::span<const std::uint8_t> bytes, std::optional<std::string_view> name) {
    // 1. Bounded before anything reads it.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(Feed::maxManifestBytes))
        throw FeedError(FeedError::Case::tooLarge);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());

    // 2. JSON whose top level is an object.
    JSONValue document;
    try {
        document = JSONValue::parse(text);
    } catch (const JSONError&) {
        throw FeedError(FeedError::Case::notJSON);
    }
    if (!document.isObject()) throw FeedError(FeedError::Case::notJSON);

    // 3. A format this program does not read says so before anything else.
    if (const JSONValue* f = document.find("format"); f != nullptr && f->isNumber()) {
        try {
            // This FeedError leaves the try block, since the handler catches only JSONError. A
            // newer format is thus named as unsupported even when its keys differ from the ones
            // expected below.
            if (f->asInt64() != currentFormat) throw FeedError(FeedError::Case::unsupportedFormat);
        } catch (const JSONError&) {
            // Not an integer within range: decoding refuses it below.
        }
    }

    // 4-7. The shape.
    {
        const auto& object = document.asObject();
        bool exact = object.size() == fields().size();
        for (auto key : fields()) exact = exact && document.find(key) != nullptr;
        if (!exact) throw FeedError::malformed("fields");
    }
    // The lookups here are dereferenced without a null test, which relies on the field check above
    // having thrown for a missing key.
    if (!hasExactly(*document.find("zip"), {"name", "size", "sha256"})) throw FeedError::malformed("zip");
    if (!hasExactly(*document.find("dmg"), {"name", "size", "sha256"})) throw FeedError::malformed("dmg");
    if (!hasExactly(*document.find("notes"), {"en", "ko"})) throw FeedError::malformed("notes");

    // 8. The types.
    FeedManifest manifest;
    try {
        // An unknown channel name fails in decoding and so is reported as malformed types, not as
        // wrongChannel.
        manifest = fromJSON(document);
    } catch (const JSONError&) {
        throw FeedError::malformed("types");
    }

    // 9. The content rules.
    manifest.validate(name);

    // 10. Only the canonical text is accepted.
    const std::string canonical = manifest.canonicalText();
    // Catches what decoding hides: other spacing, another key order, a repeated key or a needless
    // escape such as \/ can give the same record but not the same bytes.
    if (canonical != text) throw FeedError(FeedError::Case::notCanonical);
    return manifest;
}

// MARK: Content rules

void FeedManifest::validate(std::optional<std::string_view> name) const {
    // Repeated from parse because validate can also be called on a record that was built directly.
    if (format != currentFormat) throw FeedError(FeedError::Case::unsupportedFormat);
    if (app != Feed::app) throw FeedError(FeedError::Case::wrongApp);
    // Without a name the channel goes unchecked; with one, a stable manifest served as beta.json
    // is refused.
    if (name && *name != Feed::manifestName(channel)) throw FeedError(FeedError::Case::wrongChannel);
    if (!versionFits(version, channel)) throw FeedError::malformed("version");
    if (!isSystemVersion(minimumSystemVersion)) throw FeedError::malformed("minimumSystemVersion");
    if (!isIssuedAt(issuedAt)) throw FeedError::malformed("issuedAt");
    if (sequence < 1 || sequence > maxSequence) throw FeedError::malformed("sequence");
    // The expected names are built from the version, so it has to be validated first.
    validateArchive(zip, Feed::zipName(version));
    validateArchive(dmg, Feed::dmgName(version));
    if (!isNotesLink(notes.en) || !isNotesLink(notes.ko)) throw FeedError::malformed("notes");
}

bool FeedManifest::versionFits(std::string_view version, UpdateChannel channel) {
    const auto v = SemVer::parse(version);
    if (!v) return false;
    const auto& pre = v->prerelease();
    // A plain release fits both channels; a prerelease fits only beta, and only in the form
    // beta.N, as in 1.4.0-beta.2.
    if (pre.empty()) return true;
    if (channel != UpdateChannel::beta || pre.size() != 2 || pre[0] != "beta") return false;
    for (char c : pre[1])
        if (!isAsciiDigit(c)) return false;
    return true;
}

bool FeedManifest::isSystemVersion(std::string_view text) {
    std::size_t pieces = 0;
    for (;;) {
        const auto dot = text.find('.');
        // When no dot is left, substr takes the whole remainder, which is the last component.
        if (!parseNumericComponent(text.substr(0, dot))) return false;
        ++pieces;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    // "14" has one piece and is refused, while "14.0" and "13.6.1" pass.
    return pieces == 2 || pieces == 3;
}

bool FeedManifest::isIssuedAt(std::string_view text) { return readTimestamp(text).has_value(); }

bool FeedManifest::isSHA256(std::string_view text) {
    if (text.size() != 64) return false;
    // Upper-case digits are refused, which matches the lower-case form FeedHash produces.
    for (char c : text)
        if (!isAsciiDigit(c) && !(c >= 'a' && c <= 'f')) return false;
    return true;
}

bool FeedManifest::isNotesLink(std::string_view text) {
    if (!text.starts_with(notesPrefix())) return false;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::size_t units = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = utf8SequenceLength(bytes, at);
        // Zero marks bytes that are no valid sequence; returning here also keeps the loop from
        // standing still.
        if (n == 0) return false;
        // The mask strips the length bits of the lead byte, and each further byte adds six bits:
        // E3 80 80 gives 3, then 0xC0, then 0x3000, which isLinkSpace refuses.
        char32_t c = n == 1 ? bytes[at] : bytes[at] & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (bytes[at + k] & 0x3F);
        if (isLinkSpace(c)) return false;
        // Code points above 0xFFFF take a surrogate pair in UTF-16, so they count twice toward the
        // limit.
        units += c > 0xFFFF ? 2 : 1;
        at += n;
    }
    return units <= maxNotesLength;
}

std::optional<Date> FeedManifest::issuedDate() const {
    const auto ts = readTimestamp(issuedAt);
    // A record that was never validated may hold an unreadable time; it gives none instead of an
    // error.
    if (!ts) return std::nullopt;
    const std::int64_t days =
        daysFromCivil(ts->year, static_cast<unsigned>(ts->month), static_cast<unsigned>(ts->day));
    // The time part of 09:30:00 adds 9 * 3600 + 30 * 60 = 34200 seconds to the whole days.
    const std::int64_t seconds = days * 86400 + ts->hour * 3600 + ts->minute * 60 + ts->second;
    return dateFromSeconds(static_cast<double>(seconds));
}

// MARK: JSON form

JSONValue FeedManifest::toJSON() const {
    // parse doesn't compare against this value; the accepted layout comes from canonicalText
    // alone.
    JSONObjectWriter w;
    w.set("format", format);
    w.set("app", app);
    w.set("channel", toString(channel));
    w.set("version", version);
    w.set("minimumSystemVersion", minimumSystemVersion);
    w.set("issuedAt", issuedAt);
    w.set("sequence", sequence);
    w.set("zip", archiveJSON(zip));
    w.set("dmg", archiveJSON(dmg));
    JSONObjectWriter n;
    n.set("en", notes.en);
    n.set("ko", notes.ko);
    w.set("notes", n.build());
    return w.build();
}

FeedManifest FeedManifest::fromJSON(const JSONValue& value) {
    // Checks types, not content: extra keys, ranges and names are left to parse and validate, so a
    // record from here alone is not yet validated.
    const JSONObjectReader r(value, "FeedManifest");
    FeedManifest m;
    m.format = r.integer("format");
    m.app = r.string("app");
    m.channel = readEnum<UpdateChannel>(r, "channel");
    m.version = r.string("version");
    m.minimumSystemVersion = r.string("minimumSystemVersion");
    m.issuedAt = r.string("issuedAt");
    m.sequence = r.integer("sequence");
    m.zip = archiveFromJSON(r.required("zip"), "FeedManifest.zip");
    m.dmg = archiveFromJSON(r.required("dmg"), "FeedManifest.dmg");
    const JSONObjectReader n(r.required("notes"), "FeedManifest.notes");
    m.notes = Notes(n.string("en"), n.string("ko"));
    return m;
}

}  // namespace morvane
