#include "detect/Decoders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/Base64.h"

namespace morvane::detect {
namespace {

using Decoders::decode;

// Standard base64 with padding, as the model encodes bytes.
std::string b64(std::string_view text) {
    return base64Encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// URL-safe base64 without padding, as tokens carry their parts.
std::string b64url(std::string_view text) {
    std::string s = b64(text);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return s;
}

Units U(std::string_view ascii) {
    return Units::fromString(ascii);
}

std::string jwt(std::string_view header, std::string_view payload, std::string_view signature = "c2lnbmF0dXJl") {
    return b64url(header) + "." + b64url(payload) + "." + std::string(signature);
}

const char* kHeader = R"({"alg":"HS256","typ":"JWT"})";

TEST(Decoders, LookupByExactName) {
    const std::vector<std::pair<std::string_view, Decoders::Decoder>> all{
        {"aws-account", Decoders::Decoder::awsAccount},
        {"jwt", Decoders::Decoder::jwt},
        {"supabase-anon", Decoders::Decoder::supabaseAnon},
        {"supabase-service-role", Decoders::Decoder::supabaseServiceRole},
        {"clerk-publishable", Decoders::Decoder::clerkPublishable},
        {"mapbox", Decoders::Decoder::mapbox},
        {"base64-json", Decoders::Decoder::base64JSON},
        {"sentry-org", Decoders::Decoder::sentryOrg},
        {"discord-bot", Decoders::Decoder::discordBot},
    };
    for (const auto& [name, decoder] : all) {
        EXPECT_EQ(Decoders::lookup(name), decoder) << name;
        EXPECT_EQ(Decoders::name(decoder), name);
    }
    for (std::string_view unknown : {"", "JWT", "jwt ", "aws_account", "base64"})
        EXPECT_FALSE(Decoders::lookup(unknown).has_value()) << unknown;
}

TEST(Decoders, UnknownNameVerifiesNothing) {
    const Units token = U(jwt(kHeader, R"({"sub":"1"})"));
    EXPECT_TRUE(decode("jwt", token, std::nullopt).ok);
    const auto d = decode("no-such-decoder", token, std::nullopt);
    EXPECT_FALSE(d.ok);
    EXPECT_TRUE(d.facts.isEmpty());
}

TEST(Decoders, AwsAccount) {
    struct Case {
        const char* id;
        bool ok;
        const char* account;
        bool temporary;
    };
    const std::vector<Case> cases{
        {"ASIAY34FZKBOKMUTVV7A", true, "609629065308", true},
        {"AKIAQYLPMN5HHHFPZAM2", true, "052310077262", false},
        {"AKIAAAAAAAAAAAAAAAAA", true, "000000000000", false},
        {"AKIA7777777777777777", true, "1099511627775", false},  // 40 bits: 13 digits
        {"AKIAQYLPMN5HHHFPZAM", false, "", false},               // 19 units
        {"AKIAQYLPMN5HHHFPZAM22", false, "", false},             // 21 units
        {"AKIAQYLPMN5HHHFPZAM1", false, "", false},              // 1 is not base32
        {"AKIAqylpmn5hhhfpzam2", false, "", false},              // small letters are not base32
    };
    for (const auto& c : cases) {
        const auto d = decode("aws-account", U(c.id), std::nullopt);
        EXPECT_EQ(d.ok, c.ok) << c.id;
        if (!c.ok) {
            EXPECT_TRUE(d.facts.isEmpty());
            continue;
        }
        EXPECT_EQ(d.facts.awsAccount, std::string(c.account)) << c.id;
        EXPECT_EQ(d.facts.temporary, c.temporary) << c.id;
        Facts onlyAccount;
        onlyAccount.awsAccount = d.facts.awsAccount;
        onlyAccount.temporary = d.facts.temporary;
        EXPECT_EQ(d.facts, onlyAccount);
    }
}

TEST(Decoders, ParseJWTShapes) {
    const std::string payload = R"({"sub":"1"})";
    struct Case {
        std::string token;
        bool ok;
    };
    const std::vector<Case> cases{
        {jwt(kHeader, payload), true},
        {jwt(kHeader, payload, ""), true},                         // empty signature part
        {b64(kHeader) + "." + b64(payload) + ".sig", true},       // padded standard base64
        {jwt(kHeader, payload) + ".x", false},                     // three dots
        {"." + b64url(payload) + ".sig", false},                   // empty header part
        {b64url(kHeader) + "..sig", false},                        // empty payload part
        {b64url(kHeader) + "." + b64url(payload), false},          // one dot
        {jwt(R"({"typ":"JWT"})", payload), false},                 // no alg
        {jwt(R"({"alg":256})", payload), false},                   // numeric alg
        {jwt(kHeader, "[1,2]"), false},                            // payload is an array
        {jwt("[]", payload), false},                               // header is an array
        {jwt(kHeader, R"({"sub":1,})"), false},                    // payload not strict JSON
        {jwt(kHeader, "\xC0\xAF"), false},                         // payload not UTF-8
        {"e*J." + b64url(payload) + ".sig", false},                // not base64
    };
    for (const auto& c : cases) EXPECT_EQ(Decoders::parseJWT(U(c.token)).has_value(), c.ok) << c.token;

    // A header with a leading byte-order mark still reads.
    EXPECT_TRUE(Decoders::parseJWT(U(jwt("\xEF\xBB\xBF" + std::string(kHeader), payload))).has_value());
}

TEST(Decoders, JWTFacts) {
    const std::string ref = "abcdefghij0123456789";
    const std::string iss(100, 'i');
    const auto d = decode("jwt", U(jwt(kHeader, R"({"role":"anon","iss":")" + iss + R"(","exp":1700000000,"ref":")" + ref + R"("})")),
                          1700000000000.0 + 1);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.facts.jwtRole, U("anon"));
    EXPECT_EQ(d.facts.jwtIssuer, U(std::string(80, 'i')));
    EXPECT_EQ(d.facts.expiresAt, std::string("2023-11-14T22:13:20.000Z"));
    EXPECT_EQ(d.facts.expired, true);
    EXPECT_EQ(d.facts.supabaseRef, U(ref));
    EXPECT_FALSE(d.facts.awsAccount.has_value());
}

TEST(Decoders, JWTExpiry) {
    struct Case {
        const char* exp;
        std::optional<double> now;
        std::optional<std::string> expiresAt;
        std::optional<bool> expired;
    };
    const std::vector<Case> cases{
        {"1700000000", 1700000000000.0, "2023-11-14T22:13:20.000Z", false},  // equal to now: not expired
        {"1700000000", 1700000000001.0, "2023-11-14T22:13:20.000Z", true},
        {"1700000000.5", 1700000000000.0, "2023-11-14T22:13:20.500Z", false},
        {"1700000000", std::nullopt, "2023-11-14T22:13:20.000Z", std::nullopt},  // no clock
        {"0", 1.0, std::nullopt, std::nullopt},
        {"-5", 1.0, std::nullopt, std::nullopt},
        {"8.64e12", 1.0, std::nullopt, std::nullopt},
        {"8639999999999.999", 1.0, "+275760-09-12T23:59:59.999Z", false},
        {"1e400", 1.0, std::nullopt, std::nullopt},  // infinite
        {"\"1700000000\"", 1.0, std::nullopt, std::nullopt},  // not a number
    };
    for (const auto& c : cases) {
        const auto d = decode("jwt", U(jwt(kHeader, std::string(R"({"exp":)") + c.exp + "}")), c.now);
        ASSERT_TRUE(d.ok) << c.exp;
        EXPECT_EQ(d.facts.expiresAt, c.expiresAt) << c.exp;
        EXPECT_EQ(d.facts.expired, c.expired) << c.exp;
    }
}

TEST(Decoders, JWTRefMustBeASupabaseRef) {
    for (const char* ref : {"abcdefghij012345678A", "abcdefghij012345678", "abcdefghij0123456789x"}) {
        const auto d = decode("jwt", U(jwt(kHeader, std::string(R"({"ref":")") + ref + "\"}")), std::nullopt);
        ASSERT_TRUE(d.ok);
        EXPECT_FALSE(d.facts.supabaseRef.has_value()) << ref;
    }
    EXPECT_TRUE(Decoders::isSupabaseRef(u"abcdefghij0123456789"));
    EXPECT_FALSE(Decoders::isSupabaseRef(u"abcdefghij012345678-"));
}

TEST(Decoders, Supabase) {
    auto token = [](const char* iss, const char* role) {
        return U(jwt(kHeader, std::string(R"({"iss":")") + iss + R"(","role":")" + role +
                                  R"(","ref":"abcdefghij0123456789"})"));
    };
    struct Case {
        Units value;
        bool anon, service;
    };
    const std::vector<Case> cases{
        {token("supabase", "anon"), true, false},
        {token("supabase", "service_role"), false, true},
        {token("supabase-demo", "anon"), false, false},
        {token("Supabase", "service_role"), false, false},
        {token("supabase", "authenticated"), false, false},
        {U(jwt(kHeader, R"({"iss":"supabase"})")), false, false},
        {U("not.a.jwt"), false, false},
    };
    for (const auto& c : cases) {
        const auto anon = decode("supabase-anon", c.value, std::nullopt);
        const auto service = decode("supabase-service-role", c.value, std::nullopt);
        EXPECT_EQ(anon.ok, c.anon);
        EXPECT_EQ(service.ok, c.service);
        for (const auto* d : {&anon, &service}) {
            if (d->ok) {
                EXPECT_EQ(d->facts.supabaseRef, U("abcdefghij0123456789"));
                EXPECT_EQ(d->facts.jwtIssuer, U("supabase"));
            } else {
                EXPECT_TRUE(d->facts.isEmpty());
            }
        }
    }
}

TEST(Decoders, ClerkPublishable) {
    struct Case {
        std::string value;
        bool ok;
    };
    const std::vector<Case> cases{
        {"pk_test_" + b64("example.clerk.accounts.dev$"), true},
        {"pk_live_" + b64url("clerk.my-site.com$"), true},
        {"pk_test_" + b64("example.clerk.accounts.dev"), false},  // no "$"
        {"pk_test_" + b64("a.b$"), false},                        // host of 3 units
        {"pk_test_" + b64("abcd$"), false},                       // no "."
        {"pk_test_" + b64("Example.com$"), false},                // capital letter
        {"pk_test_" + b64("exa_mple.com$"), false},
        {"pk_test_", false},
        {"pk_test", false},
        {"pk_test_***", false},
    };
    for (const auto& c : cases) EXPECT_EQ(decode("clerk-publishable", U(c.value), std::nullopt).ok, c.ok) << c.value;
}

TEST(Decoders, Mapbox) {
    struct Case {
        std::string value;
        bool ok;
    };
    const std::vector<Case> cases{
        {"pk." + b64url(R"({"u":"someone","a":"ck123"})") + ".sigPart", true},
        {"sk.x." + b64url(R"({"u":"someone"})") + ".sig", false},  // the middle runs from the first to the last dot
        {"pk." + b64url(R"({"u":5})") + ".sig", false},
        {"pk." + b64url(R"({"user":"x"})") + ".sig", false},
        {"pk." + b64url(R"({"u":"x"})"), false},                    // one dot
    };
    for (const auto& c : cases) EXPECT_EQ(decode("mapbox", U(c.value), std::nullopt).ok, c.ok) << c.value;
}

TEST(Decoders, Base64JSON) {
    const std::string obj = b64(R"({"k":"v"})");
    struct Case {
        std::string value;
        bool ok;
    };
    const std::vector<Case> cases{
        {obj, true},
        {"abc_" + obj, true},
        {"abcdefg_" + obj, true},       // "_" at position 7: dropped with the prefix
        {"abcdefgh_" + obj, false},     // "_" at position 8: the whole value is decoded
        {"_" + obj, true},
        {b64("[1]"), false},
        {"abc_" + b64("not json"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(decode("base64-json", U(c.value), std::nullopt).ok, c.ok) << c.value;
}

TEST(Decoders, SentryOrg) {
    auto token = [](std::string_view json) { return U("sntrys_" + b64(json) + "_SecretPartABCDEF"); };
    struct Case {
        Units value;
        bool ok;
    };
    const std::vector<Case> cases{
        {token(R"({"iat":1700000000.1,"url":"https://sentry.io","org":"acme"})"), true},
        {token(R"({"iat":1,"region_url":"https://us.sentry.io"})"), true},
        {token(R"({"iat":1,"url":null,"region_url":"https://us.sentry.io"})"), true},
        {token(R"({"iat":1,"url":5})"), false},
        {token(R"({"url":"https://sentry.io"})"), false},
        {token(R"({"iat":"1","url":"https://sentry.io"})"), false},
        {U("sntrys_x"), false},
        {U("sntrys__"), false},  // last "_" at position 7
    };
    for (const auto& c : cases) EXPECT_EQ(decode("sentry-org", c.value, std::nullopt).ok, c.ok);
}

TEST(Decoders, DiscordBot) {
    struct Case {
        std::string value;
        bool ok;
    };
    const std::vector<Case> cases{
        {b64url("123456789012345678") + ".GhIjKl.abcdefghijklmnopqrstuvwxyz", true},
        {b64("12345678901234567") + ".x.y", true},                 // 17 digits
        {b64url("12345678901234567890") + ".x", true},              // 20 digits
        {b64url("1234567890123456") + ".x.y", false},               // 16 digits
        {b64url("123456789012345678901") + ".x.y", false},          // 21 digits
        {b64url("12345678901234567a") + ".x.y", false},
        {"." + b64url("123456789012345678"), false},                // "." first
        {b64url("123456789012345678"), false},                      // no "."
    };
    for (const auto& c : cases) EXPECT_EQ(decode("discord-bot", U(c.value), std::nullopt).ok, c.ok) << c.value;
}

TEST(Decoders, IsoTimestamp) {
    struct Case {
        double ms;
        const char* want;
    };
    const std::vector<Case> cases{
        {0, "1970-01-01T00:00:00.000Z"},
        {1700000000123.9, "2023-11-14T22:13:20.123Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {253402300800000, "+010000-01-01T00:00:00.000Z"},
        {-62167219200000, "0000-01-01T00:00:00.000Z"},
        {-62167219200001, "-000001-12-31T23:59:59.999Z"},
        {8.64e15, "+275760-09-13T00:00:00.000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(Decoders::isoTimestamp(c.ms), c.want) << c.ms;
}

TEST(Facts, MergingOverlaysKnownFields) {
    Facts base;
    base.awsAccount = "000000000001";
    base.temporary = false;
    base.jwtRole = Units(u"anon");
    Facts over;
    over.temporary = true;
    over.clusters = 2;
    over.jwtRole = Units(u"service_role");
    const Facts merged = base.merging(over);
    EXPECT_EQ(merged.awsAccount, std::string("000000000001"));
    EXPECT_EQ(merged.temporary, true);
    EXPECT_EQ(merged.clusters, 2);
    EXPECT_EQ(merged.jwtRole, Units(u"service_role"));
    EXPECT_EQ(base.merging(Facts{}), base);
    EXPECT_TRUE(Facts{}.isEmpty());
    EXPECT_FALSE(merged.isEmpty());
}

}  // namespace
}  // namespace morvane::detect
