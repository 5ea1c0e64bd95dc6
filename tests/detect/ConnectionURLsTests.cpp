#include "detect/ConnectionURLs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/detect/DetectTestSupport.h"

namespace morvane::detect {
namespace {

using namespace testing_support;

std::string urlRule(const std::string& id, const std::string& regex, const std::string& hosts = "") {
    std::string r = R"({"id": ")" + id + R"(", "vendor": "V", "label": {"en": "L", "ko": "K"}, "kind": "connectionUrl",)" +
                    R"( "class": "secret", "match": {"regex": ")" + regex + R"("}, "names": {"canonical": "X_URL"})";
    if (!hosts.empty()) r += R"(, "context": {"hosts": )" + hosts + "}";
    return r + "}";
}

const RuleTable& emptyTable() {
    static const RuleTable t = tableOf({});
    return t;
}

TEST(ConnectionURLs, Parsing) {
    struct Case {
        const char* what;
        std::u16string text;
        bool ok;
        std::u16string scheme, user, password, host;
    };
    const std::vector<Case> cases{
        {"full", u"postgres://app:pw@db.example.com:5432/main", true, u"postgres", u"app", u"pw", u"db.example.com"},
        {"@ in password", u"mysql://u:p@ss@h.io/x", true, u"mysql", u"u", u"p@ss", u"h.io"},
        {"colon in password", u"redis://u:a:b@h.io", true, u"redis", u"u", u"a:b", u"h.io"},
        {"no user info", u"HTTPS://Example.COM:443/path?q#f", true, u"https", u"", u"", u"example.com"},
        {"ipv6 keeps case", u"postgres://u:p@[FE80::1]:5432/db", true, u"postgres", u"u", u"p", u"[FE80::1]"},
        {"unclosed bracket", u"postgres://u:p@[fe80::1", true, u"postgres", u"u", u"p", u""},
        {"host cut at ?", u"amqp://h.io?x=1:2", true, u"amqp", u"", u"", u"h.io"},
        {"scheme of 16", std::u16string(16, u'a') + u"://h", true, std::u16string(16, u'a'), u"", u"", u"h"},
        {"scheme of 17", std::u16string(17, u'a') + u"://h", false, u"", u"", u"", u""},
        {"empty scheme", u"://h", false, u"", u"", u"", u""},
        {"bad scheme unit", u"a_b://h", false, u"", u"", u"", u""},
        {"space", u"postgres://u:p@h and more", false, u"", u"", u"", u""},
        {"line feed", u"postgres://u:p@h\nx", false, u"", u"", u"", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto url = Structure::parseURL(Units(c.text));
        ASSERT_EQ(url.has_value(), c.ok);
        if (!url) continue;
        EXPECT_EQ(url->scheme, Units(c.scheme));
        EXPECT_EQ(url->user, Units(c.user));
        EXPECT_EQ(url->password, Units(c.password));
        EXPECT_EQ(url->host, Units(c.host));
    }
}

TEST(ConnectionURLs, HitsWithoutURLRules) {
    const std::u16string ref = u"abcdefghij0123456789";
    struct Case {
        const char* what;
        std::u16string text;
        std::optional<std::string> ruleId;  // none: not-secret hit
        bool hit;
        std::u16string host, scheme;
        std::optional<std::u16string> supabase = std::nullopt;
    };
    const std::vector<Case> cases{
        {"postgres with password", u"postgres://app:s3cret@db.example.com:5432/main", "url.postgres", true,
         u"db.example.com", u"postgres"},
        {"postgres without password", u"postgres://app@db.example.com/main", std::nullopt, true, u"db.example.com",
         u"postgres"},
        {"postgres with an empty password", u"postgres://app:@db.example.com/main", std::nullopt, true,
         u"db.example.com", u"postgres"},
        {"postgres without user info", u"postgresql://localhost/x", std::nullopt, true, u"localhost", u"postgresql"},
        {"redis with empty user", u"redis://:s3cret@cache.example.com:6379", "url.postgres", true,
         u"cache.example.com", u"redis"},
        {"capital scheme", u"POSTGRES://a:b@H.example", "url.postgres", true, u"h.example", u"postgres"},
        {"https without user info", u"https://example.com/x", std::nullopt, false, u"", u""},
        {"https with user only", u"https://me@example.com/x", std::nullopt, false, u"", u""},
        {"https with password", u"https://me:pw@example.com/x", "url.credentials", true, u"example.com", u"https"},
        {"ssh with password", u"ssh://me:pw@example.com", std::nullopt, false, u"", u""},
        {"supabase host", u"postgresql://postgres:pw@db." + ref + u".supabase.co:5432/postgres", "url.postgres", true,
         u"db." + ref + u".supabase.co", u"postgresql", ref},
        {"pooled supabase user", u"postgres://postgres." + ref + u":pw@aws-0-eu.pooler.supabase.com:6543/postgres",
         "url.postgres", true, u"aws-0-eu.pooler.supabase.com", u"postgres", ref},
        {"not a reference", u"postgres://postgres.ABC:pw@db.abc.supabase.co/x", "url.postgres", true,
         u"db.abc.supabase.co", u"postgres"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Units text(c.text);
        const auto hit = Structure::urlHit(text, emptyTable());
        ASSERT_EQ(hit.has_value(), c.hit);
        if (!hit) continue;
        EXPECT_EQ(hit->value, text);
        EXPECT_EQ(hit->facts.dbHost, Units(c.host));
        EXPECT_EQ(hit->facts.scheme, Units(c.scheme));
        EXPECT_EQ(hit->facts.supabaseRef, c.supabase ? std::optional<Units>(Units(*c.supabase)) : std::nullopt);
        EXPECT_FALSE(hit->pairSecret.has_value());
        if (c.ruleId) {
            EXPECT_EQ(hit->ruleIds, std::vector<std::string>{*c.ruleId});
            EXPECT_EQ(hit->notSecret, std::nullopt);
            EXPECT_EQ(hit->evidence.size(), 1u);
            const std::ptrdiff_t sep = text.index(Units(u"://"));
            EXPECT_EQ(hit->prefix, text.slice(0, sep + 3));
        } else {
            EXPECT_TRUE(hit->ruleIds.empty());
            EXPECT_EQ(hit->notSecret, NotSecretWhy::dbUrlNoPassword);
            EXPECT_TRUE(hit->evidence.empty());
            EXPECT_FALSE(hit->prefix.has_value());
            EXPECT_FALSE(hit->facts.supabaseRef.has_value());
        }
    }
}

TEST(ConnectionURLs, ChoosingTheRule) {
    const RuleTable t = tableOf({
        urlRule("generic.pg", "^postgres://.+$"),
        urlRule("hosted.pg", "^postgres://[^\\\\s]+$", R"(["db.hosted.io"])"),
        urlRule("other.host", "^postgres://never$", R"(["x.example"])"),
        urlRule("web", "^https://.+$", R"([])"),
    });
    struct Case {
        const char* what;
        std::u16string text;
        std::string ruleId;
    };
    const std::vector<Case> cases{
        {"host rule before hostless", u"postgres://u:p@db.hosted.io/x", "hosted.pg"},
        {"suffix after a dot", u"postgres://u:p@eu.db.hosted.io/x", "hosted.pg"},
        {"no dot, no suffix", u"postgres://u:p@xdb.hosted.io/x", "generic.pg"},
        {"host fits but pattern does not: hostless rule", u"postgres://u:p@x.example/y", "generic.pg"},
        {"empty hosts count as hostless", u"https://u:p@a.b", "web"},
        {"no rule covers: default", u"mysql://u:p@a.b", "url.postgres"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto hit = Structure::urlHit(Units(c.text), t);
        ASSERT_TRUE(hit.has_value());
        EXPECT_EQ(hit->ruleIds, std::vector<std::string>{c.ruleId});
    }
}

TEST(ConnectionURLs, ShippedRules) {
    const RuleTable shipped = RuleTable::load(std::string(MORVANE_SOURCE_DIR) + "/detect/Resources/rules.json");
    const std::u16string ref = u"abcdefghij0123456789";
    struct Case {
        std::u16string text;
        std::string ruleId;
    };
    const std::vector<Case> cases{
        {u"postgresql://postgres:pw@db." + ref + u".supabase.co:5432/postgres", "supabase.db-url"},
        {u"postgres://app:pw@db.example.com/main", "url.postgres"},
        {u"rediss://default:pw@cache.example.com:6380", "url.redis"},
        {u"mongodb+srv://u:pw@cluster0.example.net/db", "url.mongodb"},
        {u"https://me:pw@example.com/x", "url.credentials"},
    };
    for (const auto& c : cases) {
        const auto hit = Structure::urlHit(Units(c.text), shipped);
        ASSERT_TRUE(hit.has_value()) << c.ruleId;
        EXPECT_EQ(hit->ruleIds, std::vector<std::string>{c.ruleId});
    }
}

}  // namespace
}  // namespace morvane::detect
