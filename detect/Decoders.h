#pragma once
// Value decoders that a rule can name in its "verify" object. After a rule's
// pattern has matched, the matcher hands the value to the named decoder,
// which checks that the value really has the claimed inner structure and
// reports the facts it read on the way.
//
// Decoder names are exact: "aws-account", "jwt", "supabase-anon",
// "supabase-service-role", "clerk-publishable", "mapbox", "base64-json",
// "sentry-org", "discord-bot". An unknown name verifies nothing: lookup()
// gives none (the rule table refuses such a rule) and decode() by name
// answers ok false.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "detect/DetectJSON.h"
#include "detect/Facts.h"
#include "detect/Units.h"

namespace morvane::detect::Decoders {

enum class Decoder {
    awsAccount,
    jwt,
    supabaseAnon,
    supabaseServiceRole,
    clerkPublishable,
    mapbox,
    base64JSON,
    sentryOrg,
    discordBot,
};

struct Decoded {
    bool ok = false;  // the value has the structure the decoder checks
    Facts facts;      // all absent unless ok
    friend bool operator==(const Decoded&, const Decoded&) = default;
};

// The decoder with this exact name, or none.
std::optional<Decoder> lookup(std::string_view name) noexcept;
// The decoder's name as rules write it.
std::string_view name(Decoder decoder) noexcept;

// `nowMs`: the detection's clock in milliseconds since 1970-01-01 UTC.
Decoded decode(Decoder decoder, const Units& value, std::optional<double> nowMs);
// By name; an unknown name answers ok false.
Decoded decode(std::string_view name, const Units& value, std::optional<double> nowMs);

struct JWT {
    std::shared_ptr<const JSONObject> header;
    std::shared_ptr<const JSONObject> payload;
};
// Exactly two "."; non-empty header and payload parts (the signature may be
// empty); both base64 (at most 65,536 bytes) UTF-8 JSON objects; the header
// has a string "alg". None otherwise.
std::optional<JWT> parseJWT(const Units& value);
// role, iss (first 80 units), exp (expiresAt, expired against nowMs), ref.
Facts jwtFacts(const JSONObject& payload, std::optional<double> nowMs);
// Exactly 20 units, each a-z or 0-9.
bool isSupabaseRef(const Units& text) noexcept;
// UTC, proleptic Gregorian: YYYY-MM-DDTHH:MM:SS.mmmZ; years outside 0..9999
// as "+" or "-" and six digits. Milliseconds are rounded down.
std::string isoTimestamp(double milliseconds);

}  // namespace morvane::detect::Decoders
