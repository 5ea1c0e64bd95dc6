#include "detect/StructureScan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/detect/KeyMaker.h"

namespace morvane::detect {
namespace {

using testing_keys::concat;
using testing_keys::KeyMaker;

const RuleTable& noRules() {
    static const RuleTable t = RuleTable::fromJSON(std::string(R"({"schema": 1, "rules": []})"));
    return t;
}

std::optional<StructureHit> scan(const Units& text) { return Structure::scan(text, {}, noRules()); }

class StructureScan : public ::testing::Test {
protected:
    void SetUp() override {
        auto& maker = KeyMaker::shared();
        auto rsa = maker.make("scan-rsa.p8", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out {dir}/scan-rsa.p8");
        if (!rsa) GTEST_SKIP() << "openssl is not available";
        auto traditional = maker.make("scan-rsa.pem", "openssl rsa -in {dir}/scan-rsa.p8 -traditional -out {dir}/scan-rsa.pem");
        auto cert = maker.make("scan-cert.pem",
                               "openssl req -x509 -key {dir}/scan-rsa.p8 -subj /CN=t -days 2 -out {dir}/scan-cert.pem");
        ASSERT_TRUE(traditional && cert);
        block = traditional->trimmed();
        certificate = cert->trimmed();
    }
    Units block;        // an RSA private-key block, from BEGIN to the closing dashes
    Units certificate;
};

TEST_F(StructureScan, PemAtTheStartAndBehindALabel) {
    const Units label300(std::u16string(299, u'x') + u"\n");
    const Units label301(std::u16string(300, u'x') + u"\n");
    struct Case {
        const char* what;
        Units text;
        bool hit;
    };
    const std::vector<Case> cases{
        {"one-line label and a final line feed", concat({Units(u"prod deploy key\n"), block, Units(u"\n")}), true},
        {"two label lines and blank lines", concat({Units(u"server\n\n  key for db\n"), block}), true},
        {"label of 300 units", concat({label300, block}), true},
        {"label of 301 units", concat({label301, block}), false},
        {"three label lines", concat({Units(u"a\nb\nc\n"), block}), false},
        {"text after the END line", concat({Units(u"label\n"), block, Units(u"\nmore")}), false},
        {"an assignment in front", concat({Units(u"KEY=\""), block}), false},
        {"braces in the label", concat({Units(u"{x}\n"), block}), false},
        {"a certificate behind a label", concat({Units(u"my cert\n"), certificate}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto hit = scan(c.text);
        ASSERT_EQ(hit.has_value(), c.hit);
        if (!hit) continue;
        EXPECT_EQ(hit->ruleIds, std::vector<std::string>{"pem.private-key"});
        EXPECT_EQ(hit->value, block);  // neither the label nor the final line feed
        EXPECT_EQ(hit->facts.pemLabel, "RSA");
    }

    const auto cert = scan(certificate);
    ASSERT_TRUE(cert.has_value());
    EXPECT_EQ(cert->notSecret, NotSecretWhy::certificate);
    // A block at the start keeps the whole text, trailing line feed included.
    const Units withFeed = concat({block, Units(u"\n")});
    const auto whole = scan(withFeed);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->value, withFeed);
}

TEST_F(StructureScan, OrderOfTheRecognisers) {
    const std::u16string id = u"AKIAIOSFODNN7EXAMPLE";
    const std::u16string secret = u"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    struct Case {
        const char* what;
        Units text;
        std::vector<std::string> ruleIds;
        std::optional<NotSecretWhy> why;
    };
    const std::vector<Case> cases{
        {"public key line", Units(u"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA me@host"), {}, NotSecretWhy::publicKey},
        {"service account",
         Units(u"{\"type\": \"service_account\", \"private_key\": \"k\", \"client_email\": \"e@x\"}"),
         {"google.service-account"}, std::nullopt},
        {"credentials CSV", Units(u"Access key ID,Secret access key\n" + id + u"," + secret), {"aws.credentials-csv"},
         std::nullopt},
        {"kubeconfig with a server URL", Units(u"kind: Config\nclusters:\n- cluster:\n    server: https://u:p@k.example\n"),
         {"kube.config"}, std::nullopt},
        {"database URL without password", Units(u"postgres://app@db.example.com/main"), {},
         NotSecretWhy::dbUrlNoPassword},
        {"URL with a password", Units(u"https://me:pw@example.com"), {"url.credentials"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto hit = scan(c.text);
        ASSERT_TRUE(hit.has_value());
        EXPECT_EQ(hit->ruleIds, c.ruleIds);
        EXPECT_EQ(hit->notSecret, c.why);
        EXPECT_EQ(hit->evidence.empty(), c.why.has_value());
    }
}

TEST_F(StructureScan, NothingStructured) {
    const std::vector<std::pair<const char*, Units>> cases{
        {"empty", Units()},
        {"a token", Units(u"ghp_abcdefghijklmnopqrstuvwxyz0123456789")},
        {"OpenSSH block whose body is no key",
         Units(u"-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----")},
        {"kind without clusters line", Units(u"kind: Config\nclusters: []")},
        {"prose with a URL", Units(u"see https://example.com for more")},
    };
    for (const auto& [what, text] : cases) EXPECT_EQ(scan(text), std::nullopt) << what;
}

TEST_F(StructureScan, ContextFileNameReachesThePemRecogniser) {
    auto ec = KeyMaker::shared().make("scan-ec.p8",
                                      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out {dir}/scan-ec.p8");
    ASSERT_TRUE(ec.has_value());
    DetectContext context;
    context.fileName = Units(u"AuthKey_ABCDEFGHIJ.p8");
    const auto labelled = concat({Units(u"App Store key\n"), ec->trimmed()});
    const auto hit = Structure::scan(labelled, context, noRules());
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->ruleIds, (std::vector<std::string>{"apple.asc-key", "apple.apns-key"}));
    EXPECT_EQ(hit->facts.keyId, Units(u"ABCDEFGHIJ"));
    EXPECT_EQ(hit->value, ec->trimmed());
}

}  // namespace
}  // namespace morvane::detect
