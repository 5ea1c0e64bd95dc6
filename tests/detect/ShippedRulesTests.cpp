// The rule table that ships with the detector: it loads, every pattern
// compiles, every rule id the detector names itself exists, and each rule
// recognises a real-shaped (made-up) example and refuses a near miss. The
// examples live in fixtures/shipped-rules.json, one per rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "detect/Codecs.h"
#include "detect/DetectJSON.h"
#include "detect/RuleMatcher.h"
#include "detect/RuleTable.h"
#include "tests/detect/DetectTestSupport.h"

namespace morvane::detect {
namespace {

using namespace testing_support;

std::shared_ptr<const RuleTable> shipped() {
    static const auto table = std::make_shared<const RuleTable>(
        RuleTable::load(std::string(MORVANE_SOURCE_DIR) + "/detect/Resources/rules.json"));
    return table;
}

struct Fixture {
    std::string id;
    Units example;
    Units nearMiss;
    std::optional<Units> name;
};

// The value with its checksum appended, computed as the matcher checks it.
Units withChecksum(const RuleTable& table, std::size_t rule, const Units& value, const std::string& scheme) {
    const auto prefix = table.longestPrefix(rule, value);
    const Units body = value.slice(static_cast<std::ptrdiff_t>(prefix ? prefix->size() : 0));
    std::string text = value.toPlainString();
    if (scheme == "crc32-base62-6") {
        text += Codecs::base62(Codecs::crc32(body), 6).toPlainString();
    } else {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(Codecs::crc32(body)));
        text += hex;
    }
    return Units::fromString(text);
}

std::vector<Fixture> fixtures(const RuleTable& table) {
    const auto text = Units::fromUTF8(readFile(std::string(MORVANE_SOURCE_DIR) + "/tests/detect/fixtures/shipped-rules.json"));
    EXPECT_TRUE(text);
    const auto json = JSONValue::parse(*text);
    EXPECT_TRUE(json && json->isArray());
    std::vector<Fixture> out;
    for (const JSONValue& item : *json->array()) {
        Fixture f;
        f.id = item["id"]->string()->toPlainString();
        f.example = *item["example"]->string();
        f.nearMiss = *item["nearMiss"]->string();
        if (const JSONValue* n = item["name"]) f.name = *n->string();
        if (const JSONValue* c = item["appendChecksum"]) {
            const std::string scheme = c->string()->toPlainString();
            const auto rule = table.position(f.id);
            EXPECT_TRUE(rule) << f.id;
            if (rule) f.example = withChecksum(table, *rule, f.example, scheme);
        }
        out.push_back(std::move(f));
    }
    return out;
}

TEST(ShippedRules, LoadCompileAndKeepTheirIdsUnique) {
    const RuleTable& t = *shipped();
    ASSERT_GT(t.count(), 60u);
    EXPECT_EQ(t.regexes().size(), t.count());
    const auto ids = t.ruleIds();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    for (const Rule& r : t.rules()) {
        SCOPED_TRACE(r.id);
        EXPECT_FALSE(r.vendor.empty());
        EXPECT_FALSE(r.label.en.empty());
        EXPECT_FALSE(r.label.ko.empty());
        EXPECT_FALSE(r.names.canonical.empty());
        // "{mode}" only makes sense for rules that have modes.
        if (r.label.en.find("{mode}") != std::string::npos) {
            EXPECT_TRUE(r.mode);
        }
        // Rules found by single values must bound their length or their prefix.
        if (r.matchesTokens()) {
            EXPECT_TRUE(r.match.len || !r.match.prefix.empty());
        }
        // Collision lists name rules of the table.
        if (r.collides) {
            for (const auto& id : r.collides->with) EXPECT_TRUE(t.rule(id)) << id;
            if (r.collides->wins) {
                for (const auto& id : *r.collides->wins) EXPECT_TRUE(t.rule(id)) << id;
            }
        }
        if (r.pair) {
            EXPECT_TRUE(t.rule(r.pair->with)) << r.pair->with;
        }
        // The detector's own ids are never table rows.
        for (auto own : RuleID::all) EXPECT_NE(r.id, own);
    }
}

TEST(ShippedRules, EveryIdTheDetectorNamesExists) {
    const RuleTable& t = *shipped();
    for (const char* id :
         {"openssh.private-key", "pgp.private-key", "pem.encrypted-private-key", "pem.private-key", "apple.asc-key",
          "apple.apns-key", "google.service-account", "aws.credentials-csv", "kube.config", "url.postgres",
          "url.credentials", "aws.secret-access-key", "github.pat.classic", "github.oauth", "github.app.user",
          "github.refresh", "github.app.installation", "npm.token", "google.gemini", "google.gemini.auth", "aws.bedrock",
          "1password.secret-key"}) {
        EXPECT_TRUE(t.rule(id)) << id;
    }
    // The cut-short test needs a length range on these.
    for (const char* id : {"github.pat.classic", "github.oauth", "github.app.user", "github.refresh",
                           "github.app.installation", "npm.token"}) {
        ASSERT_TRUE(t.rule(id)->match.len) << id;
        EXPECT_FALSE(t.rule(id)->match.prefix.empty()) << id;
    }
    // Structure rules are reached only through the scans; URL rules are the URL scan's.
    for (const char* id : {"openssh.private-key", "pem.private-key", "kube.config", "aws.credentials-csv"})
        EXPECT_FALSE(t.rule(id)->matchesTokens()) << id;
    for (const char* id : {"url.postgres", "url.credentials"}) {
        const auto pos = *t.position(id);
        EXPECT_NE(std::find(t.urlRules().begin(), t.urlRules().end(), pos), t.urlRules().end()) << id;
    }
}

TEST(ShippedRules, TheResourceIsFoundInTheBuildTree) {
#ifndef MORVANE_DEV_BUILD
    GTEST_SKIP() << "only development builds look into the build tree";
#endif
    const auto url = RuleTable::resourceURL();
    ASSERT_TRUE(url);
    EXPECT_EQ(url->filename(), "rules.json");
    EXPECT_EQ(RuleTable::bundled().count(), shipped()->count());
}

TEST(ShippedRules, EveryRuleRecognisesItsExampleAndRefusesItsNearMiss) {
    const auto table = shipped();
    const Matcher matcher(table);
    const auto all = fixtures(*table);

    std::set<std::string> covered;
    for (const Fixture& f : all) covered.insert(f.id);
    for (const Rule& r : table->rules()) EXPECT_TRUE(covered.count(r.id)) << "no fixture for " << r.id;

    const DetectContext context;
    for (const Fixture& f : all) {
        SCOPED_TRACE(f.id);
        const auto pos = table->position(f.id);
        ASSERT_TRUE(pos);
        const Rule& rule = table->rules()[*pos];
        if (!rule.matchesTokens()) {
            // Reached through a structure or URL scan: the pattern describes the text.
            EXPECT_TRUE(table->regexes()[*pos].coversWhole({f.example.data(), f.example.size()}));
            EXPECT_FALSE(table->regexes()[*pos].coversWhole({f.nearMiss.data(), f.nearMiss.size()}));
            continue;
        }
        const auto hit = matcher.evaluate(*pos, f.example, context, f.name, std::nullopt);
        if (!hit) {
            ADD_FAILURE() << "example not recognised";
            continue;
        }
        EXPECT_GE(hit->confidence, Confidence::possible);
        if (rule.verify && rule.verify->checksum) {
            EXPECT_TRUE(matcher.checksumPasses(*pos, f.example));
            EXPECT_NE(std::find(hit->evidence.begin(), hit->evidence.end(), Evidence::checksum(true)),
                      hit->evidence.end());
        }
        // Through the whole matcher the rule is among the candidates.
        const auto candidates = matcher.candidates(f.example, context, f.name, std::nullopt);
        EXPECT_TRUE(std::any_of(candidates.begin(), candidates.end(),
                                [&](const Matched& m) { return m.rule == *pos; }))
            << "lost among the candidates";
        EXPECT_FALSE(matcher.evaluate(*pos, f.nearMiss, context, f.name, std::nullopt)) << "near miss recognised";
    }
}

TEST(ShippedRules, CertainNeedsVerificationAndTheDecodersReportFacts) {
    const auto table = shipped();
    const Matcher matcher(table);
    const DetectContext context;

    // An access key id: its account is decoded, and a temporary one is flagged.
    const auto aws = matcher.candidates(u"ASIAQ3EGRT5VW2XZ7ABC", context, std::nullopt, std::nullopt);
    ASSERT_EQ(aws.size(), 1u);
    EXPECT_EQ(table->rules()[aws[0].rule].id, "aws.access-key-id");
    EXPECT_EQ(aws[0].confidence, Confidence::certain);
    ASSERT_TRUE(aws[0].facts->awsAccount);
    EXPECT_EQ(aws[0].facts->awsAccount->size(), 12u);
    EXPECT_EQ(aws[0].facts->temporary, true);

    // A classic token with a broken checksum stays possible.
    const Units bad = u"ghp_Zq8Xw2Lm4Np6Rt0Vy3Bc5Df7Gh9Jk1Mn3Pq5";
    const auto gh = matcher.candidates(bad, context, std::nullopt, std::nullopt);
    ASSERT_EQ(gh.size(), 1u);
    EXPECT_EQ(gh[0].confidence, Confidence::possible);
    EXPECT_EQ(gh[0].evidence.front(), Evidence::checksum(false));
}

TEST(ShippedRules, SiblingRulesResolveThroughContextAndCollisions) {
    const auto table = shipped();
    const Matcher matcher(table);
    const DetectContext context;
    const auto idsOf = [&](const std::vector<Matched>& ms) {
        std::vector<std::string> ids;
        for (const auto& m : ms) ids.push_back(table->rules()[m.rule].id);
        return ids;
    };
    const Units google = u"AIzaSyB7qX2mN9pL4vR8tK1wZ6cH3jF5dG0sY2e";
    // No context: a Google key could be either; both are offered, each possible.
    const auto both = matcher.candidates(google, context, std::nullopt, std::nullopt);
    EXPECT_EQ(idsOf(both), (std::vector<std::string>{"google.api-key", "google.gemini"}));
    for (const auto& m : both) EXPECT_EQ(m.confidence, Confidence::possible);
    // Its variable name settles it.
    EXPECT_EQ(idsOf(matcher.candidates(google, context, Units(u"GEMINI_API_KEY"), std::nullopt)),
              std::vector<std::string>{"google.gemini"});

    // A Supabase service-role token beats the plain JWT rule; the anon rule's decoder refuses it.
    const auto jwtFixture = fixtures(*table);
    const auto service = std::find_if(jwtFixture.begin(), jwtFixture.end(),
                                      [](const Fixture& f) { return f.id == "supabase.service-role"; });
    ASSERT_NE(service, jwtFixture.end());
    const auto sb = matcher.candidates(service->example, context, std::nullopt, std::nullopt);
    EXPECT_EQ(idsOf(sb), std::vector<std::string>{"supabase.service-role"});
    ASSERT_EQ(sb.size(), 1u);
    EXPECT_EQ(sb[0].facts->jwtRole, Units(u"service_role"));

    // A Stripe test key reports its mode.
    const auto stripe = matcher.candidates(u"sk_test_4eC39HqLyjWDarjtT1zdp7dc", context, std::nullopt, std::nullopt);
    ASSERT_EQ(idsOf(stripe), std::vector<std::string>{"stripe.secret-key"});
    EXPECT_EQ(stripe[0].mode, ModeId::test);

    // The secret access key is gated: only its name lets it through.
    const Units secret = u"wJq7Ht2Lm9/Vb3Rz+Pk8Xy4Nd6Fs1Ga5Ce0Ty2Ui";
    EXPECT_TRUE(matcher.candidates(secret, context, std::nullopt, std::nullopt).empty());
    EXPECT_EQ(idsOf(matcher.candidates(secret, context, Units(u"aws_secret_access_key"), std::nullopt)),
              std::vector<std::string>{"aws.secret-access-key"});
}

TEST(ShippedRules, DocumentedExamplesAndPlaceholdersAreNotRecognised) {
    const auto table = shipped();
    const Matcher matcher(table);
    const DetectContext context;
    struct Case {
        const char16_t* value;
        const char16_t* name;  // a name that would otherwise settle the rule
    };
    const Case cases[] = {
        {u"AKIAIOSFODNN7EXAMPLE", u"AWS_ACCESS_KEY_ID"},
        {u"ASIAIOSFODNN7EXAMPLE", u"AWS_ACCESS_KEY_ID"},
        {u"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", u"AWS_SECRET_ACCESS_KEY"},
        {u"ghp_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", u"GITHUB_TOKEN"},
        {u"sk_live_000000000000000000000000", u"STRIPE_SECRET_KEY"},
        {u"hvs.XXXXXXXXXXXXXXXXXXXXXXXXXXXX", u"VAULT_TOKEN"},
        {u"xkeysib-0000000000000000000000000000000000000000000000000000000000000000-0000000000000000",
         u"BREVO_API_KEY"},
        {u"0000000000000000000000000000000000000000", u"AWS_SECRET_ACCESS_KEY"},
    };
    for (const Case& c : cases) {
        const Units value(c.value);
        SCOPED_TRACE(value.toPlainString());
        EXPECT_TRUE(matcher.candidates(value, context, Units(c.name), std::nullopt).empty());
    }
    // The same shapes with real-looking bodies are still recognised.
    for (const char16_t* live : {u"AKIAQ3EGRT5VW2XZ7ABC", u"hvs.Q3EGRT5VW2XZ7ABCq3egrt5vw2"}) {
        EXPECT_FALSE(matcher.candidates(Units(live), context, std::nullopt, std::nullopt).empty());
    }
    // A short run is no placeholder: only a whole body of one unit is.
    EXPECT_FALSE(Matcher::isPlaceholder(Units(u"ab_00000"), 3));
    EXPECT_TRUE(Matcher::isPlaceholder(Units(u"ab_000000"), 3));
    EXPECT_TRUE(Matcher::isPlaceholder(Units(u"ab_000-000-000"), 3));
    EXPECT_FALSE(Matcher::isPlaceholder(Units(u"ab_"), 3));
}

TEST(ShippedRules, NoPatternRunsOutOfStepsOnLongHostileValues) {
    const auto table = shipped();
    // Values of the longest length the matcher takes, made to provoke
    // backtracking: long runs of one class with the separators the
    // patterns look for, and a mismatch at the very end.
    std::vector<std::u16string> fillers = {u"a", u"a.", u"a-", u"a_", u"A", u"0", u"a/", u"a=", u"ey.", u"a:", u" a", u"$a", u"@a"};
    for (std::size_t r = 0; r < table->count(); ++r) {
        const Rule& rule = table->rules()[r];
        std::vector<std::u16string> starts = {u""};
        for (const auto& p : rule.match.prefix) {
            const Units units = Units::fromString(p);
            starts.emplace_back(units.begin(), units.end());
        }
        for (const auto& start : starts) {
            for (const auto& filler : fillers) {
                std::u16string v = start;
                while (v.size() < Matcher::kMaxValueUnits - 1) v += filler;
                v.resize(Matcher::kMaxValueUnits - 1);
                v += u'!';
                bool gaveUp = false;
                (void)table->regexes()[r].firstMatch(v, &gaveUp);
                EXPECT_FALSE(gaveUp) << rule.id;
            }
        }
    }
}

TEST(ShippedRules, OneTableServesSeveralThreads) {
    const auto table = shipped();
    const Matcher matcher(table);
    const auto all = fixtures(*table);
    std::vector<std::thread> threads;
    std::vector<int> misses(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round)
                for (const Fixture& f : all)
                    if (table->rule(f.id)->matchesTokens() &&
                        !matcher.evaluate(*table->position(f.id), f.example, DetectContext{}, f.name, std::nullopt))
                        ++misses[t];
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(misses, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace morvane::detect
