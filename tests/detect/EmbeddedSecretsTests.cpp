#include "detect/EmbeddedSecrets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "detect/Codecs.h"
#include "detect/Detector.h"
#include "tests/detect/KeyMaker.h"
#include "tests/detect/DetectTestSupport.h"

namespace morvane::detect {
namespace {

using namespace testing_support;

using testing_keys::KeyMaker;

std::string plain(const Units& u) { return u.toPlainString(); }

// Every line of the text behind the given indentation.
std::string indented(const std::string& text, const std::string& indent) {
    std::string out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (at != 0) out += "\n";
        out += indent + text.substr(at, end - at);
        at = end + 1;
    }
    return out;
}

// The lines of the text as literals in one of the usual ways of writing a
// long string in source code: quote, each line with its "\n" escape, quote,
// and the separator between literals.
std::string literals(const std::string& text, char quote, const std::string& separator) {
    std::string out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (at != 0) out += separator;
        out += std::string(1, quote) + text.substr(at, end - at) + "\\n" + quote;
        at = end + 1;
    }
    return out;
}

std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

struct Key {
    const char* what;
    std::string armour;  // from BEGIN through the closing dashes, no final line feed
    const char* ruleId;
    const char* title;
};

class EmbeddedKeys : public ::testing::Test {
protected:
    void SetUp() override {
        auto& maker = KeyMaker::shared();
        auto ssh = maker.make("embedded-ed", "ssh-keygen -q -t ed25519 -N '' -C t -f {dir}/embedded-ed");
        auto p8 = maker.make("embedded-rsa.p8",
                             "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out {dir}/embedded-rsa.p8");
        if (!ssh || !p8) GTEST_SKIP() << "ssh-keygen or openssl is not available";
        auto rsa = maker.make("embedded-rsa.pem",
                              "openssl rsa -in {dir}/embedded-rsa.p8 -traditional -out {dir}/embedded-rsa.pem");
        auto locked = maker.make("embedded-locked.pem", "openssl rsa -in {dir}/embedded-rsa.p8 -traditional -aes128 "
                                                        "-passout pass:test-only -out {dir}/embedded-locked.pem");
        ASSERT_TRUE(rsa && locked);
        keys = {
            {"OpenSSH", plain(ssh->trimmed()), "openssh.private-key", "OpenSSH private key"},
            {"RSA", plain(rsa->trimmed()), "pem.private-key", "Private key"},
            {"PKCS#8", plain(p8->trimmed()), "pem.private-key", "Private key"},
            {"RSA with headers", plain(locked->trimmed()), "pem.private-key", "Private key"},
        };
    }
    std::vector<Key> keys;
};

// Each key in each kind of longer text: the proposal is the key alone, as
// plain armour, under its own rule and title; nothing else is proposed.
TEST_F(EmbeddedKeys, FoundInLongerTextAsPlainArmour) {
    struct Context {
        const char* what;
        std::function<std::string(const std::string&)> wrap;
        bool keepsLines = true;  // a key with header lines needs its line breaks
    };
    const std::vector<Context> contexts = {
        {"YAML block scalar among other settings",
         [](const std::string& k) {
             return "deploy:\n  host: build.example.org\n  user: ci\n  key: |\n" + indented(k, "    ") + "\n  port: 22\n";
         }},
        {"YAML block scalar alone", [](const std::string& k) { return "ssh_key: |\n" + indented(k, "  ") + "\n"; }},
        {"one-line string with escapes in a source file",
         [](const std::string& k) {
             return "import os\n\nSIGNING_KEY = \"" + escaped(k) + "\\n\"\n\ndef sign(payload):\n    return payload\n";
         }},
        {"parenthesised literals",
         [](const std::string& k) { return "key = (\n    " + literals(k, '"', "\n    ") + "\n)\n"; }},
        {"literals joined with +",
         [](const std::string& k) { return "const key =\n  " + literals(k, '\'', " +\n  ") + ";\nexport default key;\n"; }},
        {"C literals with line continuations",
         [](const std::string& k) { return "static const char *key = " + literals(k, '"', " \\\n    ") + ";\n"; }},
        {"chat message with text before and after",
         [](const std::string& k) {
             return "Hi Sam, here is the deploy key you asked for:\n\n" + k + "\n\nPlease delete it after use, thanks!";
         }},
        {"key on the same line as the words around it", [](const std::string& k) { return "here it is " + k + " cheers"; }},
        {"key whose line breaks became spaces",
         [](const std::string& k) {
             std::string flat = k;
             std::replace(flat.begin(), flat.end(), '\n', ' ');
             return "try this one: " + flat + " and tell me";
         },
         false},
    };
    for (const auto& key : keys) {
        for (const auto& context : contexts) {
            if (!context.keepsLines && key.armour.find("Proc-Type:") != std::string::npos) continue;
            SCOPED_TRACE(std::string(key.what) + " in " + context.what);
            const Detection d = detector().detect(SecretBytes(context.wrap(key.armour)), std::nullopt, Language::en);
            EXPECT_EQ(d.proposal.ruleId, key.ruleId);
            EXPECT_EQ(d.proposal.title, key.title);
            EXPECT_EQ(d.proposal.kind, ItemKind::key);
            EXPECT_TRUE(d.proposal.known);
            EXPECT_TRUE(d.proposal.split.empty());
            EXPECT_TRUE(d.splitValues.empty());
            EXPECT_TRUE(d.value && d.value->equalBytes(SecretBytes(key.armour))) << "the value is not the key's armour";
        }
    }
}

// A source file or document with many settings reads as a block, and the
// lines of a key written as literals, or a URL inside a call, belong to no
// entry. When no entry is recognised the key or URL is what is proposed; a
// dropped file keeps the secret, not the file's bytes.
TEST_F(EmbeddedKeys, SecretsBesideManySettings) {
    const std::string& rsa = keys[1].armour;
    const std::string& ssh = keys[0].armour;
    const std::string url = "postgres://app:s3cretPass@db.example.net/shop";
    std::string settings;
    for (int i = 0; i < 30; ++i) settings += "SETTING_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    std::string yaml;
    for (int i = 0; i < 12; ++i) yaml += "  option" + std::to_string(i) + ": value" + std::to_string(i) + "\n";
    struct Case {
        const char* what;
        std::string text;
        std::string secret;
        const char* ruleId;
    };
    const std::vector<Case> cases = {
        {"settings and a key as literals", settings + "JWT_KEY = (\n    " + literals(rsa, '"', "\n    ") + "\n)\nDEBUG = False\n",
         rsa, "pem.private-key"},
        {"YAML settings and a key", yaml + "  key: |\n" + indented(ssh, "    ") + "\n", ssh, "openssh.private-key"},
        {"settings and a URL in a call", settings + "DATABASE = connect(\"" + url + "\", pool=5)\n", url, "url.postgres"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Detection pasted = detector().detect(SecretBytes(c.text), std::nullopt, Language::en);
        EXPECT_EQ(pasted.proposal.ruleId, c.ruleId);
        EXPECT_TRUE(pasted.proposal.split.empty());
        EXPECT_TRUE(pasted.value && pasted.value->equalBytes(SecretBytes(c.secret))) << "the value is not the secret";
        const Detection dropped = detector().detect("settings.py", SecretBytes(c.text), std::nullopt, std::nullopt, Language::en);
        EXPECT_EQ(dropped.proposal.ruleId, c.ruleId);
        EXPECT_TRUE(dropped.value && dropped.value->equalBytes(SecretBytes(c.secret))) << "the value is not the secret";
    }

    // An entry that a rule recognises keeps the block as it is.
    std::u16string body = u"abcdefghijABCDEFGHIJ0123456789";
    const std::string token =
        "ghp_" + Units(body).toPlainString() + Codecs::base62(Codecs::crc32(Units(body)), 6).toPlainString();
    const std::string text = settings + "GITHUB_TOKEN = \"" + token + "\"\nJWT_KEY = (\n    " + literals(rsa, '"', "\n    ") + "\n)\n";
    const Detection block = detector().detect(SecretBytes(text), std::nullopt, Language::en);
    EXPECT_EQ(block.proposal.split.size(), 32u);  // the settings, the token and "JWT_KEY = ("
    EXPECT_FALSE(block.proposal.ruleId);
}

TEST_F(EmbeddedKeys, NoKeyWhereTheBlockHoldsNoKey) {
    const std::string& rsa = keys[1].armour;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"an example block in documentation",
         "Paste your key like this:\n-----BEGIN RSA PRIVATE KEY-----\n...\n-----END RSA PRIVATE KEY-----\nand save."},
        {"words inside the block", "Before\n-----BEGIN RSA PRIVATE KEY-----\nyour key goes here\n-----END RSA PRIVATE KEY-----\n"},
        {"a block that never ends", "note: " + rsa.substr(0, rsa.find("-----END"))},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        const auto hit = Structure::embeddedKeyHit(Units::fromUTF8(text).value(), {});
        EXPECT_FALSE(hit);
    }
}

TEST(EmbeddedURLs, FoundInCodeAndSentences) {
    struct Case {
        const char* what;
        std::string text;
        std::string url;
        const char* ruleId;
        const char* title;
    };
    const std::string pg = "postgres://app:s3cretPass@db.example.net:5432/shop";
    const std::string pgql = "postgresql://report:Wq81-zzP@10.1.2.3/metrics?sslmode=require";
    const std::string my = "mysql://admin:Pa55word7@10.0.0.5/orders";
    const std::string mongo = "mongodb+srv://svc:hunter22x@cluster0.ab12c.example.net/test";
    const std::string web = "https://bob:tr0ub4dor@api.example.com/v1/items";
    const std::string ftp = "ftp://upload:Qw3rty99@files.example.org/in/";
    const std::vector<Case> cases = {
        {"postgres in a call", "db = connect(\"" + pg + "\")", pg, "url.postgres", "PostgreSQL connection URL"},
        {"postgres in a sentence", "The staging database is " + pg + ", ask Kim before you migrate.", pg,
         "url.postgres", "PostgreSQL connection URL"},
        {"postgresql in a source file", "import psycopg\n\nconn = psycopg.connect('" + pgql + "')\nconn.close()\n",
         pgql, "url.postgres", "PostgreSQL connection URL"},
        {"mysql in a sentence", "You can reach it at " + my + ". Then run the migration.", my, "url.mysql",
         "MySQL connection URL"},
        {"mysql in parentheses", "(use " + my + ")", my, "url.mysql", "MySQL connection URL"},
        {"mongodb+srv in a call", "client = MongoClient(`" + mongo + "`);", mongo, "url.mongodb", "MongoDB connection URL"},
        {"https in a shell command", "curl -s " + web + " | jq .", web, "url.credentials", "URL with a password"},
        {"ftp in a sentence", "Files are at <" + ftp + "> today.", ftp, "url.credentials", "URL with a password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Detection d = detector().detect(SecretBytes(c.text), std::nullopt, Language::en);
        EXPECT_EQ(d.proposal.ruleId, c.ruleId);
        EXPECT_EQ(d.proposal.title, c.title);
        EXPECT_EQ(d.proposal.kind, ItemKind::key);
        EXPECT_TRUE(d.proposal.known);
        EXPECT_TRUE(d.proposal.split.empty());
        EXPECT_TRUE(d.value && d.value->equalBytes(SecretBytes(c.url))) << "the value is not the URL alone";
    }
}

TEST(EmbeddedURLs, PlaceholdersAndPasswordlessURLsAreNoSecret) {
    const std::vector<std::string> texts = {
        "db = connect(f\"postgres://{user}:{password}@{host}/app\")",
        "engine = create_engine('postgres://app:${DB_PASSWORD}@db:5432/app', echo=True)",
        "Use mysql://root:<password>@localhost/test to connect.",
        "conn = \"mysql://%(user)s:%(pw)s@%(host)s/db\" % cfg",
        "Connect with postgres://user:password@localhost/app in the README.",
        "mongo = MongoClient(\"mongodb://admin:****@mongo.example.net\")",
        "See postgres://readonly@db.example.net/shop for the read replica.",
        "Open https://example.com/docs?page=2 for more.",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const Detection d = detector().detect(SecretBytes(text), std::nullopt, Language::en);
        EXPECT_FALSE(d.proposal.ruleId && d.proposal.ruleId->rfind("url.", 0) == 0);
    }
}

TEST(EmbeddedURLs, BlockEntriesKeepTheirWholeValue) {
    // In a block each entry keeps what was written for it: the URL row is
    // the URL, and a row whose value merely holds a URL is not cut down.
    const std::string text =
        "DATABASE_URL=postgres://app:s3cretPass@db.example.net/shop\n"
        "JAVA_OPTS=-Ddb=postgres://app:s3cretPass@db.example.net/shop -Xmx1g\n"
        "DEBUG=true\n";
    const Detection d = detector().detect(SecretBytes(text), std::nullopt, Language::en);
    ASSERT_EQ(d.proposal.split.size(), 3u);
    ASSERT_EQ(d.splitValues.size(), 3u);
    EXPECT_EQ(d.proposal.split[0].ruleId, "url.postgres");
    EXPECT_TRUE(d.splitValues[1].equalBytes(SecretBytes("-Ddb=postgres://app:s3cretPass@db.example.net/shop -Xmx1g")));
}

}  // namespace
}  // namespace morvane::detect
