/*
 * Checks whether a token's inner structure fits its claimed kind and draws facts from it. A
 * decoder name is looked up in one table, the switch in decode picks the function, and that
 * function returns a default Decoded as soon as something does not fit. Most of them share one
 * chain: base64 to bytes, bytes to UTF-8 units, units to a JSON object. The token decoders go
 * through parseJWT and jwtFacts, which callers can also use directly. Nothing is kept between
 * calls, and the current time comes in as a parameter.
 */
#include "detect/Decoders.h"

#include <array>
#include <cmath>
#include <cstdio>

#include "detect/Codecs.h"

namespace morvane::detect::Decoders {

namespace {

struct Named {
    std::string_view name;
    Decoder decoder;
};

// Read in both directions, by lookup and by name, so a new decoder needs an entry here as well as
// a case in decode.
constexpr std::array<Named, 9> kDecoders{{
    {"aws-account", Decoder::awsAccount},
    {"jwt", Decoder::jwt},
    {"supabase-anon", Decoder::supabaseAnon},
    {"supabase-service-role", Decoder::supabaseServiceRole},
    {"clerk-publishable", Decoder::clerkPublishable},
    {"mapbox", Decoder::mapbox},
    {"base64-json", Decoder::base64JSON},
    {"sentry-org", Decoder::sentryOrg},
    {"discord-bot", Decoder::discordBot},
}};

// base64 (either alphabet) -> UTF-8 text -> units; none on any fault.
std::optional<Units> base64Text(const Units& text, std::size_t maxBytes) {
    auto bytes = Codecs::base64Decode(text, maxBytes);
    if (!bytes) return std::nullopt;
    return Codecs::utf8Units(*bytes);
}

// base64 text that reads as a JSON object.
std::shared_ptr<const JSONObject> base64Object(const Units& text, std::size_t maxBytes) {
    auto units = base64Text(text, maxBytes);
    if (!units) return nullptr;
    // Parsing makes its own value, and the object is handed out as a shared pointer, so it
    // outlives the local value. Callers test for null.
    auto value = JSONValue::parse(*units);
    if (!value) return nullptr;
    return value->objectRef();
}

bool isStringMember(const JSONObject& o, std::string_view key) {
    const JSONValue* v = o[key];
    return v && v->isString();
}

// The 16 units after the four-unit prefix decode to 10 bytes, of which the first six are read as
// one 48-bit number, high byte first. The account number is the 40 bits below the top bit and
// above the low seven.
Decoded awsAccount(const Units& value) {
    if (value.size() != 20) return {};
    auto bytes = Codecs::base32Decode(value.slice(4));
    if (!bytes || bytes->size() < 6) return {};
    std::uint64_t n = 0;
    for (int i = 0; i < 6; ++i) n = (n << 8) | (*bytes)[static_cast<std::size_t>(i)];
    // The shift drops the low seven bits and the mask drops the top one: the bytes 00 00 00 00 00
    // 80 give 0x80 >> 7 = 1, written "000000000001".
    n = (n >> 7) & ((std::uint64_t{1} << 40) - 1);
    char digits[24];
    std::snprintf(digits, sizeof digits, "%012llu", static_cast<unsigned long long>(n));
    Decoded out;
    out.ok = true;
    out.facts.awsAccount = std::string(digits);
    out.facts.temporary = value.hasPrefix(u"ASIA");
    return out;
}

// Expiry does not affect ok: an expired token still decodes, and only its facts say so. The third
// segment is not decoded.
Decoded jwt(const Units& value, std::optional<double> nowMs) {
    auto parsed = parseJWT(value);
    if (!parsed) return {};
    return {true, jwtFacts(*parsed->payload, nowMs)};
}

// Serves two decoders that differ only in the role they ask for. Issuer and role must both be
// strings and match exactly.
Decoded supabase(const Units& value, std::optional<double> nowMs, std::u16string_view role) {
    auto parsed = parseJWT(value);
    if (!parsed) return {};
    const JSONObject& p = *parsed->payload;
    const JSONValue* iss = p["iss"];
    const JSONValue* r = p["role"];
    if (!iss || !iss->string() || *iss->string() != Units(u"supabase")) return {};
    if (!r || !r->string() || *r->string() != Units(role)) return {};
    return {true, jwtFacts(p, nowMs)};
}

// Skips the first eight units and decodes the rest, which must be a host name followed by "$".
// "a.bc$" passes, while "a.b$" fails because its host has only three units.
Decoded clerkPublishable(const Units& value) {
    auto text = base64Text(value.slice(8), 512);
    if (!text || !text->hasSuffix(u"$")) return {};
    const Units host = text->slice(0, -1);
    if (host.size() <= 3 || !host.contains(u'.')) return {};
    for (char16_t u : host) {
        const bool fits = (u >= u'a' && u <= u'z') || Units::isASCIIDigit(u) || u == u'-' || u == u'.';
        if (!fits) return {};
    }
    return {true, {}};
}

// Positions of the first and last "." in the value, -1 when none.
std::pair<std::ptrdiff_t, std::ptrdiff_t> dots(const Units& value) {
    std::ptrdiff_t first = -1, last = -1;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != u'.') continue;
        if (first < 0) first = static_cast<std::ptrdiff_t>(i);
        last = static_cast<std::ptrdiff_t>(i);
    }
    return {first, last};
}

Decoded mapbox(const Units& value) {
    auto [first, last] = dots(value);
    // Two different dots are needed to enclose a payload. With more than two, the slice would hold
    // a dot, which base64 decoding refuses.
    if (first < 0 || first == last) return {};
    auto object = base64Object(value.slice(first + 1, last), 4096);
    if (!object || !isStringMember(*object, "u")) return {};
    return {true, {}};
}

Decoded base64JSON(const Units& value) {
    // An underscore is also a base64 digit, so only one at index 0 to 7 is taken as the end of a
    // prefix. A later one belongs to the data, and the whole value is decoded.
    const std::ptrdiff_t underscore = value.index(u"_");
    const Units rest = (underscore >= 0 && underscore <= 7) ? value.slice(underscore + 1) : value;
    if (!base64Object(rest, 65536)) return {};
    return {true, {}};
}

Decoded sentryOrg(const Units& value) {
    std::ptrdiff_t last = -1;
    for (std::size_t i = 0; i < value.size(); ++i)
        if (value[i] == u'_') last = static_cast<std::ptrdiff_t>(i);
    // The data runs from index 7 up to the last underscore, so an underscore at 8 leaves one unit
    // and anything lower leaves none.
    if (last < 8) return {};
    auto object = base64Object(value.slice(7, last), 4096);
    if (!object) return {};
    const JSONValue* iat = (*object)["iat"];
    if (!iat || !iat->isNumber()) return {};
    if (!isStringMember(*object, "url") && !isStringMember(*object, "region_url")) return {};
    return {true, {}};
}

Decoded discordBot(const Units& value) {
    const std::ptrdiff_t dot = value.index(u".");
    // Covers both a value without a dot (-1) and one with nothing before it (0). What follows the
    // dot is not looked at.
    if (dot <= 0) return {};
    auto text = base64Text(value.slice(0, dot), 64);
    // The decoded text must be an id of 17 to 20 decimal digits.
    if (!text || text->size() < 17 || text->size() > 20) return {};
    for (char16_t u : *text)
        if (!Units::isASCIIDigit(u)) return {};
    return {true, {}};
}

}  // namespace

std::optional<Decoder> lookup(std::string_view name) noexcept {
    for (const auto& d : kDecoders)
        if (d.name == name) return d.decoder;
    return std::nullopt;
}

std::string_view name(Decoder decoder) noexcept {
    for (const auto& d : kDecoders)
        if (d.decoder == decoder) return d.name;
    // Reached only for an enum value that the table lacks; the name is then empty.
    return {};
}

Decoded decode(Decoder decoder, const Units& value, std::optional<double> nowMs) {
    switch (decoder) {
        case Decoder::awsAccount: return awsAccount(value);
        case Decoder::jwt: return jwt(value, nowMs);
        case Decoder::supabaseAnon: return supabase(value, nowMs, u"anon");
        case Decoder::supabaseServiceRole: return supabase(value, nowMs, u"service_role");
        case Decoder::clerkPublishable: return clerkPublishable(value);
        case Decoder::mapbox: return mapbox(value);
        case Decoder::base64JSON: return base64JSON(value);
        case Decoder::sentryOrg: return sentryOrg(value);
        case Decoder::discordBot: return discordBot(value);
    }
    // The switch has no default, so this line answers for an enum value outside its cases.
    return {};
}

Decoded decode(std::string_view decoderName, const Units& value, std::optional<double> nowMs) {
    // An unknown decoder verifies nothing.
    auto decoder = lookup(decoderName);
    if (!decoder) return {};
    return decode(*decoder, value, nowMs);
}

// Accepts exactly two dots with a non-empty header and payload; the third segment may be empty.
// Both parts must be JSON objects and the header must have a string "alg". In the result both
// pointers are set, so callers use them without a test.
std::optional<JWT> parseJWT(const Units& value) {
    std::ptrdiff_t first = -1, second = -1;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != u'.') continue;
        if (first < 0) {
            first = static_cast<std::ptrdiff_t>(i);
        } else if (second < 0) {
            second = static_cast<std::ptrdiff_t>(i);
        } else {
            return std::nullopt;  // a third "."
        }
    }
    if (second < 0 || first == 0 || second == first + 1) return std::nullopt;
    auto header = base64Object(value.slice(0, first), 65536);
    if (!header) return std::nullopt;
    auto payload = base64Object(value.slice(first + 1, second), 65536);
    if (!payload) return std::nullopt;
    if (!isStringMember(*header, "alg")) return std::nullopt;
    return JWT{std::move(header), std::move(payload)};
}

// Each claim is read on its own: one that is absent or of the wrong type leaves its fact unset and
// does not stop the others.
Facts jwtFacts(const JSONObject& payload, std::optional<double> nowMs) {
    Facts facts;
    if (const JSONValue* role = payload["role"]; role && role->string()) facts.jwtRole = *role->string();
    // The issuer is free text from the token, so at most 80 units of it are kept.
    if (const JSONValue* iss = payload["iss"]; iss && iss->string()) facts.jwtIssuer = iss->string()->slice(0, 80);
    if (const JSONValue* exp = payload["exp"]; exp && exp->number() && std::isfinite(*exp->number())) {
        // The claim is in seconds and the timestamps here are in milliseconds: 86400 becomes
        // 86400000, one day after the epoch.
        const double t = *exp->number() * 1000;
        // Zero, negative and too large times give no expiry facts at all. The upper limit keeps t
        // within what isoTimestamp can write without clamping.
        if (t > 0 && t < 8.64e15) {
            facts.expiresAt = isoTimestamp(t);
            // Without a current time the question stays open. A token whose expiry equals the
            // current time is not yet expired.
            if (nowMs) facts.expired = t < *nowMs;
        }
    }
    if (const JSONValue* ref = payload["ref"]; ref && ref->string() && isSupabaseRef(*ref->string()))
        facts.supabaseRef = *ref->string();
    return facts;
}

bool isSupabaseRef(const Units& text) noexcept {
    if (text.size() != 20) return false;
    for (char16_t u : text)
        if (!((u >= u'a' && u <= u'z') || Units::isASCIIDigit(u))) return false;
    return true;
}

std::string isoTimestamp(double milliseconds) {
    // Rounded down to a whole millisecond; the detector passes |t| < 8.64e15.
    const double whole = std::floor(milliseconds);
    // Clamped before the cast, because converting a double outside the integer's range is
    // undefined. fmin also replaces NaN by the upper limit.
    const double bounded = std::fmax(std::fmin(whole, 8.64e15), -8.64e15);
    const auto ms = static_cast<std::int64_t>(bounded);
    std::int64_t days = ms / 86400000;
    std::int64_t rem = ms % 86400000;
    // Integer division rounds toward zero, so times before 1970 need a correction: -1 ms gives day
    // 0 and rem -1, which become day -1 and 86399999, the last millisecond of that day.
    if (rem < 0) {
        rem += 86400000;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    const std::int64_t z = days + 719468;
    // An era is 400 years or 146097 days, counted from 1 March of year 0. Subtracting 146096 first
    // makes the division round down for negative z.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, which puts the leap day at the end of the year. Day 0 gives
    // doy 306 and mp 10, and so day 1 of month 1.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year:
    // 369 + 4 * 400 + 1 = 1970.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    char yearText[16];
    // ISO 8601 years outside 0 to 9999 are written with a sign and six digits, such as "+010000".
    if (year >= 0 && year <= 9999) {
        std::snprintf(yearText, sizeof yearText, "%04lld", static_cast<long long>(year));
    } else {
        std::snprintf(yearText, sizeof yearText, "%c%06lld", year < 0 ? '-' : '+',
                      static_cast<long long>(year < 0 ? -year : year));
    }
    char out[64];
    std::snprintf(out, sizeof out, "%s-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", yearText,
                  static_cast<long long>(month), static_cast<long long>(day),
                  static_cast<long long>(rem / 3600000), static_cast<long long>(rem / 60000 % 60),
                  static_cast<long long>(rem / 1000 % 60), static_cast<long long>(rem % 1000));
    return out;
}

}  // namespace morvane::detect::Decoders
