// The preview proposer: the eleven text rules in their order, .env blocks
// and their split values, the six file rules, facts at the size limits,
// recast, unique titles, the Proposed it hands out, and the live proposer
// passing the detector's answers through unchanged.

#include "PouchUI/Core/Card/PreviewProposer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PouchUI/Core/Card/Proposer.h"
#include "detect/Detector.h"
#include "tests/ui/UiTestSupport.h"

namespace morvane {
namespace {

using testing::secretText;

Source how(Source::How h) {
    Source s;
    s.how = h;
    s.app = "Terminal";
    return s;
}

Proposal textOf(std::string_view text, Source::How h = Source::How::paste) {
    return PreviewProposer::text(SecretBytes(text), how(h));
}

std::string lines(int n, const std::string& line) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line + "\n";
    return out;
}

TEST(PreviewProposerTextTest, RulesInOrder) {
    struct Case {
        const char* what;
        std::string text;
        Source::How how;
        std::string title;
        ItemKind kind;
        Category category;
        std::string label;
        std::optional<Refusal> refusal;
        bool known;
    };
    const std::vector<Case> cases{
        {"blank", " \n\t \n", Source::How::paste, "", ItemKind::key, Category::other, "Key", Refusal::empty, false},
        {"typed beats everything else", "sk_live_abcdefghijklmnop", Source::How::typed, "", ItemKind::password,
         Category::accounts, "Password", std::nullopt, false},
        {"env block", "A_B=1\nC=2", Source::How::paste, ".env block", ItemKind::key, Category::dev, ".env block",
         std::nullopt, true},
        {"recovery codes", lines(8, "abcd-1234"), Source::How::paste, "Recovery codes", ItemKind::codes,
         Category::accounts, "Recovery codes", std::nullopt, true},
        {"recovery codes of two lengths", "abcd1\nabcd2\nabcd33\nabcd44", Source::How::paste, "Recovery codes",
         ItemKind::codes, Category::accounts, "Recovery codes", std::nullopt, true},
        {"codes of three lengths are a note", "a1\nab1\nabc1\nabcd", Source::How::paste, "", ItemKind::note,
         Category::other, "Note", std::nullopt, false},
        {"three code lines are a note", lines(3, "abcd-1234"), Source::How::paste, "", ItemKind::note, Category::other,
         "Note", std::nullopt, false},
        {"25 code lines are a note", lines(25, "abcd-1234"), Source::How::paste, "", ItemKind::note, Category::other,
         "Note", std::nullopt, false},
        {"network join text", "WIFI:T:WPA;S:HomeNet;P:pass;;", Source::How::paste, "Wi-Fi password",
         ItemKind::password, Category::home, "Wi-Fi password", std::nullopt, true},
        {"network join text without a name", "WIFI:T:WPA;P:passphrase;;", Source::How::paste, "", ItemKind::key,
         Category::other, "Key", std::nullopt, false},
        {"account recovery key", "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345", Source::How::paste, "Apple Account recovery key",
         ItemKind::key, Category::accounts, "Apple Account recovery key", std::nullopt, true},
        {"account recovery key with a lower-case letter", "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-234a", Source::How::paste, "",
         ItemKind::key, Category::other, "Key", std::nullopt, false},
        {"six groups", "ABCD-EFGH-JKLM-NPQR-STUV-WXYZ", Source::How::paste, "", ItemKind::key, Category::other, "Key",
         std::nullopt, false},
        {"a published prefix", "sk_live_51Habcdefghijklmnop", Source::How::paste, "Stripe live secret", ItemKind::key,
         Category::payments, "Stripe live secret key", std::nullopt, true},
        {"a prefix on two lines is a note", "sk_live_51Habcdefghijklmnop\nsecond", Source::How::paste, "",
         ItemKind::note, Category::other, "Note", std::nullopt, false},
        {"15 characters", "abcdefghijklmno", Source::How::paste, "", ItemKind::password, Category::other, "Password",
         std::nullopt, false},
        {"16 characters", "abcdefghijklmnop", Source::How::paste, "", ItemKind::key, Category::other, "Key",
         std::nullopt, false},
        {"15 characters of 16 scalars", "abcdefghijklmn\xC3\xA9\xCC\x81", Source::How::paste, "", ItemKind::password,
         Category::other, "Password", std::nullopt, false},
        {"two lines", "first line\nsecond line", Source::How::paste, "", ItemKind::note, Category::other, "Note",
         std::nullopt, false},
    };
    for (const Case& c : cases) {
        const Proposal p = textOf(c.text, c.how);
        EXPECT_EQ(p.title, c.title) << c.what;
        EXPECT_EQ(p.kind, c.kind) << c.what;
        EXPECT_EQ(p.category, c.category) << c.what;
        EXPECT_EQ(p.kindLabel.en, c.label) << c.what;
        EXPECT_EQ(p.refusal, c.refusal) << c.what;
        EXPECT_EQ(p.known, c.known) << c.what;
    }
}

TEST(PreviewProposerTextTest, FieldsEachRuleFillsIn) {
    const std::uint8_t bad[] = {0x61, 0xFF, 0x62};
    const Proposal binary = PreviewProposer::text(SecretBytes(std::span<const std::uint8_t>(bad)), how(Source::How::paste));
    EXPECT_EQ(binary.refusal, Refusal::binary);
    EXPECT_EQ(binary.kind, ItemKind::key);

    EXPECT_EQ(textOf("  hunter2 ", Source::How::typed).length, 7);
    EXPECT_EQ(textOf(lines(8, "abcd-1234")).codes, 8);
    EXPECT_EQ(textOf(lines(3, "abcd-1234")).lines, 3);
    EXPECT_EQ(textOf("a\n   \n\nb").lines, 3) << "a line of blanks counts, an empty one does not";

    const Proposal wifi = textOf("WIFI:T:WPA;S:Home Net;P:pass;;");
    EXPECT_EQ(wifi.site, "Home Net");
    EXPECT_EQ(textOf("WIFI:T:WPA;S:Open").site, "Open");

    const Proposal recovery = textOf("ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345");
    EXPECT_EQ(recovery.ruleId, "apple.account-recovery-key");
    EXPECT_EQ(recovery.length, 34);
    EXPECT_EQ(recovery.kindLabel.ko, "Apple 계정 복구 키");

    const Proposal stripe = textOf("  sk_live_51Habcdefghijklmnop\n");
    EXPECT_EQ(stripe.envName, "STRIPE_SECRET_KEY");
    EXPECT_EQ(stripe.ruleId, "stripe.secret.live");
    EXPECT_EQ(stripe.length, 27);

    const Proposal plain = textOf("abcdefghijklmno");
    EXPECT_EQ(plain.length, 15);
    EXPECT_FALSE(plain.ruleId.has_value());
    EXPECT_FALSE(plain.splitByDefault);
}

TEST(PreviewProposerTextTest, PublishedPrefixesInTheirOrder) {
    struct Case {
        std::string text;
        std::string title;
        Category category;
        std::string envName;
        std::string ruleId;
    };
    const std::vector<Case> cases{
        {"sk-proj-abcdefghijklmnopqrstuv", "OpenAI API key", Category::ai, "OPENAI_API_KEY", "openai.project"},
        {"sk-ant-api03-abcdefghijklmnop", "Anthropic API key", Category::ai, "ANTHROPIC_API_KEY", "anthropic.api"},
        {"sk_live_abcdefghijklmnopqrstuv", "Stripe live secret", Category::payments, "STRIPE_SECRET_KEY", "stripe.secret.live"},
        {"sk_test_abcdefghijklmnopqrstuv", "Stripe test secret", Category::payments, "STRIPE_SECRET_KEY", "stripe.secret.test"},
        {"whsec_abcdefghijklmnopqrstuvwx", "Stripe webhook secret", Category::payments, "STRIPE_WEBHOOK_SECRET", "stripe.webhook"},
        {"github_pat_11ABCDEFG0123456789", "GitHub fine-grained token", Category::dev, "GITHUB_TOKEN", "github.pat.fine"},
        {"re_abcdefghijklmnopqrstuvwxyz", "Resend API key", Category::dev, "RESEND_API_KEY", "resend.api"},
        // Prefixes are compared with their letter case.
        {"SK_LIVE_abcdefghijklmnopqrstuv", "", Category::other, "", ""},
        // A prefix too short to be a token is still taken before the length rule.
        {"re_x", "Resend API key", Category::dev, "RESEND_API_KEY", "resend.api"},
    };
    for (const Case& c : cases) {
        const Proposal p = textOf(c.text);
        EXPECT_EQ(p.title, c.title) << c.text;
        EXPECT_EQ(p.category, c.category) << c.text;
        EXPECT_EQ(p.envName.value_or(""), c.envName) << c.text;
        EXPECT_EQ(p.ruleId.value_or(""), c.ruleId) << c.text;
    }
}

TEST(PreviewProposerEnvTest, ExportedQuotedAndPlainNames) {
    const std::string text = "export OPENAI_API_KEY=\"sk-proj-abc\"\nPORT=3000\n";
    const Proposal p = textOf(text);
    EXPECT_EQ(p.kind, ItemKind::key);
    EXPECT_TRUE(p.splitByDefault);
    ASSERT_EQ(p.split.size(), 2u);
    EXPECT_EQ(p.split[0].envName, "OPENAI_API_KEY");
    EXPECT_EQ(p.split[0].title, "OpenAI API key");
    EXPECT_EQ(p.split[0].category, Category::ai);
    EXPECT_EQ(p.split[0].length, 11);
    EXPECT_TRUE(p.split[0].secret);
    EXPECT_EQ(p.split[1].title, "PORT");
    EXPECT_EQ(p.split[1].category, Category::dev);
    EXPECT_FALSE(p.split[1].secret);
    EXPECT_EQ(p.names, (std::vector<std::string>{"OPENAI_API_KEY", "PORT"}));
    EXPECT_EQ(p.lines, 2);

    const std::vector<SecretBytes> values = PreviewProposer::splitValues(SecretBytes(std::string_view(text)), p);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(secretText(values[0]), "sk-proj-abc");
    EXPECT_EQ(secretText(values[1]), "3000");
}

TEST(PreviewProposerEnvTest, WhatMakesABlock) {
    struct Case {
        const char* what;
        std::string text;
        Source::How how;
        bool block;
        ItemKind kind;
    };
    std::string eleven;
    for (int i = 0; i < 11; ++i) eleven += "K" + std::to_string(i) + "=v\n";
    const std::vector<Case> cases{
        {"comments and blank lines are skipped", "# top\n\nA=1\n  # indented\n\tB = 2 \n", Source::How::paste, true,
         ItemKind::key},
        {"eleven pairs are a note", eleven, Source::How::paste, true, ItemKind::note},
        {"from a file, a note", "A=1\nB=2", Source::How::file, true, ItemKind::note},
        {"one pair is not a block", "A=1", Source::How::paste, false, ItemKind::password},
        {"a lower-case name spoils it", "A=1\nb=2\nC=3", Source::How::paste, false, ItemKind::note},
        {"a line without = spoils it", "A=1\nB=2\njust words", Source::How::paste, false, ItemKind::note},
        {"an empty name spoils it", "A=1\n=2", Source::How::paste, false, ItemKind::note},
        {"unicode upper case and digits", "ÄB_1=x\nΣ2=y", Source::How::paste, true, ItemKind::key},
        {"repeated names are kept", "A=1\nA=2", Source::How::paste, true, ItemKind::key},
    };
    for (const Case& c : cases) {
        const Proposal p = textOf(c.text, c.how);
        EXPECT_EQ(!p.split.empty(), c.block) << c.what;
        EXPECT_EQ(p.kind, c.kind) << c.what;
        EXPECT_EQ(p.splitByDefault, c.block && c.kind != ItemKind::note) << c.what;
    }
    EXPECT_EQ(textOf("A=1\nA=2").split.size(), 2u);
}

TEST(PreviewProposerEnvTest, RowTitlesOfUnknownNames) {
    const Proposal p = textOf("MY_API__TOKEN=1\nNODE_ENV=production\nDATABASE_URL=postgres://x\n_X_=2\nDEBUG=1");
    ASSERT_EQ(p.split.size(), 5u);
    EXPECT_EQ(p.split[0].title, "My Api Token");
    EXPECT_TRUE(p.split[0].secret);
    EXPECT_EQ(p.split[1].title, "NODE_ENV");
    EXPECT_FALSE(p.split[1].secret);
    EXPECT_EQ(p.split[2].title, "Database URL");
    EXPECT_EQ(p.split[2].category, Category::cloud);
    EXPECT_EQ(p.split[3].title, "X");
    EXPECT_FALSE(p.split[4].secret);
}

TEST(PreviewProposerEnvTest, SplitValuesPairRowsByPosition) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> values;
    };
    const std::vector<Case> cases{
        {"repeated names keep their own values", "A=first\nB=x\nA=second", {"first", "x", "second"}},
        {"quotes of one kind are removed", "A='one'\nB=\"two\"\nC=\"mixed'\nD=\"\nE=", {"one", "two", "\"mixed'", "\"", ""}},
        {"spaces around the value go", "A =  padded value \t\nB=x", {"padded value", "x"}},
        {"only the first = splits", "URL=a=b\nB=c", {"a=b", "c"}},
    };
    for (const Case& c : cases) {
        const SecretBytes value{std::string_view(c.text)};
        const Proposal p = textOf(c.text);
        const std::vector<SecretBytes> values = PreviewProposer::splitValues(value, p);
        ASSERT_EQ(values.size(), c.values.size()) << c.what;
        for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(secretText(values[i]), c.values[i]) << c.what << " " << i;
    }

    const Proposal two = textOf("A=1\nB=2");
    Proposal longer = two;
    longer.split.push_back(longer.split[0]);
    const std::vector<SecretBytes> padded = PreviewProposer::splitValues(SecretBytes(std::string_view("A=1\nB=2")), longer);
    ASSERT_EQ(padded.size(), 3u);
    EXPECT_EQ(padded[2].count(), 0u);
    EXPECT_TRUE(PreviewProposer::splitValues(SecretBytes(std::string_view("not a block")), two).empty());
    const std::uint8_t bad[] = {0x41, 0x3D, 0xFF};
    EXPECT_TRUE(PreviewProposer::splitValues(SecretBytes(std::span<const std::uint8_t>(bad)), two).empty());
}

TEST(PreviewProposerFileTest, FileRules) {
    struct Case {
        std::string name;
        std::string title;
        ItemKind kind;
        Category category;
        std::string label;
        std::string ruleId;
        std::size_t choices;
    };
    const std::vector<Case> cases{
        {".env", ".env block", ItemKind::note, Category::dev, ".env block", "", 0},
        {".env.local", ".env block", ItemKind::note, Category::dev, ".env block", "", 0},
        {"prod.ENV", ".env block", ItemKind::note, Category::dev, ".env block", "", 0},
        {"AuthKey_ABC123.p8", "App Store Connect API key", ItemKind::file, Category::dev, "App Store Connect API key",
         "apple.asc.p8", 2},
        {"AuthKey_ABC123.P8", "App Store Connect API key", ItemKind::file, Category::dev, "App Store Connect API key",
         "apple.asc.p8", 2},
        {"authkey_ABC123.p8", "authkey_ABC123", ItemKind::file, Category::other, "File", "", 0},
        {"client.p12", "client", ItemKind::file, Category::dev, "Certificate bundle (.p12)", "file.pkcs12", 0},
        {"client.PFX", "client", ItemKind::file, Category::dev, "Certificate bundle (.p12)", "file.pkcs12", 0},
        {"lease.pdf", "lease", ItemKind::file, Category::documents, "PDF", "", 0},
        {"scan.final.png", "scan.final", ItemKind::file, Category::documents, "PNG image", "", 0},
        {"backup.zip", "backup", ItemKind::file, Category::other, "File", "", 0},
        {"README", "README", ItemKind::file, Category::other, "File", "", 0},
    };
    const SecretBytes envText(std::string_view("A=1\nB=2"));
    for (const Case& c : cases) {
        const FileInfo info{c.name, "public.data", 7};
        const Proposal p = PreviewProposer::file(info, envText, how(Source::How::drop));
        EXPECT_EQ(p.title, c.title) << c.name;
        EXPECT_EQ(p.kind, c.kind) << c.name;
        EXPECT_EQ(p.category, c.category) << c.name;
        EXPECT_EQ(p.kindLabel.en, c.label) << c.name;
        EXPECT_EQ(p.ruleId.value_or(""), c.ruleId) << c.name;
        EXPECT_EQ(p.choices.size(), c.choices) << c.name;
        EXPECT_TRUE(p.known) << c.name;
        EXPECT_EQ(p.file, info) << c.name;
    }
    // An env file that holds no block goes through the other text rules.
    const Proposal single =
        PreviewProposer::file(FileInfo{".env", "public.data", 20}, SecretBytes(std::string_view("sk_live_abcdefghijkl")),
                              how(Source::How::drop));
    EXPECT_EQ(single.title, "Stripe live secret");
    EXPECT_TRUE(single.file.has_value());
}

TEST(PreviewProposerFileTest, FactsAtTheLimits) {
    struct Case {
        std::int64_t size;
        bool folder;
        std::optional<Refusal> refusal;
        std::int64_t kept;
        std::string type;
    };
    const std::vector<Case> cases{
        {10'485'760, false, std::nullopt, 10'485'760, "public.data"},
        {10'485'761, false, Refusal::tooBig, 10'485'761, "public.data"},
        {1, false, std::nullopt, 1, "public.data"},
        {0, false, Refusal::empty, 0, "public.data"},
        {-5, false, Refusal::empty, 0, "public.data"},
        {50, true, Refusal::folder, 50, "public.folder"},
        {99'000'000, true, Refusal::folder, 99'000'000, "public.folder"},
        {0, true, Refusal::folder, 0, "public.folder"},
    };
    for (const Case& c : cases) {
        const Proposal p = PreviewProposer::facts("report.pdf", c.size, c.folder, Language::ko);
        EXPECT_EQ(p.refusal, c.refusal) << c.size;
        ASSERT_TRUE(p.file.has_value());
        EXPECT_EQ(p.file->size, c.kept) << c.size;
        EXPECT_EQ(p.file->type, c.type) << c.size;
        EXPECT_EQ(p.title, "report");
        EXPECT_EQ(p.kind, ItemKind::file);
        EXPECT_EQ(p.category, Category::documents);
        EXPECT_FALSE(p.known);
    }
}

TEST(PreviewProposerTest, Recast) {
    Proposal untitled = textOf("abcdefghijklmnopq");
    untitled.envName = "SOME_KEY";
    const Proposal password = PreviewProposer::recast(untitled, ItemKind::password, Language::en);
    EXPECT_EQ(password.kind, ItemKind::password);
    EXPECT_EQ(password.category, Category::accounts);
    EXPECT_EQ(password.kindLabel.en, "Password");
    EXPECT_FALSE(password.envName.has_value());

    const Proposal stripe = PreviewProposer::recast(textOf("sk_live_abcdefghijklmnop"), ItemKind::password, Language::en);
    EXPECT_EQ(stripe.category, Category::payments);

    const Proposal note = PreviewProposer::recast(untitled, ItemKind::note, Language::en);
    EXPECT_EQ(note.kind, ItemKind::note);
    EXPECT_EQ(note.lines, 1);
    EXPECT_EQ(note.kindLabel.ko, "노트");

    const Proposal back = PreviewProposer::recast(password, ItemKind::key, Language::en);
    EXPECT_EQ(back.kind, ItemKind::key);
    EXPECT_EQ(back.kindLabel.en, "Key");
    EXPECT_EQ(back.category, Category::accounts);

    EXPECT_EQ(PreviewProposer::recast(untitled, ItemKind::codes, Language::en), untitled);
    EXPECT_EQ(PreviewProposer::recast(untitled, ItemKind::file, Language::en), untitled);
    const Proposal block = textOf("A=1\nB=2");
    EXPECT_EQ(PreviewProposer::recast(block, ItemKind::password, Language::en), block);
}

TEST(PreviewProposerTest, UniqueTitle) {
    EXPECT_EQ(PreviewProposer::uniqueTitle("Key", {"Key", "Key 2"}), "Key 3");
    EXPECT_EQ(PreviewProposer::uniqueTitle("Key", {"Key 2"}), "Key");
    EXPECT_EQ(PreviewProposer::uniqueTitle("Key", {"Key", "Key 3"}), "Key 2");
    EXPECT_EQ(PreviewProposer::uniqueTitle("", {"", " 2"}), "");
}

TEST(PreviewProposerTest, ProposedCarriesTheValueOnlyWhenAccepted) {
    const Proposer& preview = Proposer::preview();
    const SecretBytes blank(std::string_view("   "));
    EXPECT_FALSE(preview.text(blank, how(Source::How::paste), Language::en).value.has_value());
    const std::uint8_t bad[] = {0xC0, 0x80};
    EXPECT_FALSE(preview.text(SecretBytes(std::span<const std::uint8_t>(bad)), how(Source::How::paste), Language::en)
                     .value.has_value());

    const SecretBytes key(std::string_view("sk_live_abcdefghijklmnop"));
    const Proposed accepted = preview.text(key, how(Source::How::paste), Language::en);
    ASSERT_TRUE(accepted.value.has_value());
    EXPECT_TRUE(accepted.value->sharesStorageWith(key));
    EXPECT_TRUE(accepted.splitValues.empty());

    const Proposed block = preview.text(SecretBytes(std::string_view("C=3\nA=1\nB=2")), how(Source::How::paste), Language::en);
    ASSERT_EQ(block.splitValues.size(), 3u);
    EXPECT_EQ(secretText(block.splitValues[0]), "3");
    EXPECT_EQ(secretText(block.splitValues[2]), "2");

    const Proposed file = preview.file("AuthKey_Q.p8", SecretBytes(std::string_view("-----BEGIN")), 10,
                                       how(Source::How::drop), Language::en);
    EXPECT_EQ(file.proposal.file, (FileInfo{"AuthKey_Q.p8", "public.data", 10}));
    ASSERT_EQ(file.proposal.choices.size(), 2u);
    const Proposal push = preview.choose(file.proposal.choices[1], file.proposal, Language::en);
    EXPECT_EQ(push.title, "Push notifications key");
    EXPECT_EQ(push.ruleId, "apple.apns.p8");
    EXPECT_EQ(push.kindLabel.ko, "푸시 알림");
    EXPECT_TRUE(push.known);
}

TEST(FallbackProposerTest, ShapesOnlyAndFilesAsFiles) {
    const Proposer fallback = Proposer::fallback();
    struct Case {
        const char* what;
        std::string text;
        Source::How how;
        ItemKind kind;
        std::optional<Refusal> refusal;
        std::optional<std::int64_t> length;
        std::optional<std::int64_t> lines;
    };
    const std::vector<Case> cases{
        {"blank", " \n ", Source::How::paste, ItemKind::key, Refusal::empty, std::nullopt, std::nullopt},
        {"a known prefix is just a key", "sk_live_abcdefghijklmnop", Source::How::paste, ItemKind::key, std::nullopt, 24,
         std::nullopt},
        {"short pasted text is a key too", "abc", Source::How::paste, ItemKind::key, std::nullopt, 3, std::nullopt},
        {"typed", "hunter2", Source::How::typed, ItemKind::password, std::nullopt, 7, std::nullopt},
        {"an env block is a note", "A=1\nB=2\nC=3", Source::How::paste, ItemKind::note, std::nullopt, std::nullopt, 3},
        {"too much text", std::string(262'145, 'x'), Source::How::paste, ItemKind::note, Refusal::tooMuchText,
         std::nullopt, std::nullopt},
        {"just enough text", std::string(262'144, 'x'), Source::How::paste, ItemKind::key, std::nullopt, 262'144,
         std::nullopt},
    };
    for (const Case& c : cases) {
        const SecretBytes value{std::string_view(c.text)};
        const Proposed p = fallback.text(value, how(c.how), Language::en);
        EXPECT_EQ(p.proposal.kind, c.kind) << c.what;
        EXPECT_EQ(p.proposal.category, Category::other) << c.what;
        EXPECT_EQ(p.proposal.refusal, c.refusal) << c.what;
        EXPECT_EQ(p.proposal.length, c.length) << c.what;
        EXPECT_EQ(p.proposal.lines, c.lines) << c.what;
        EXPECT_EQ(p.value.has_value(), !c.refusal) << c.what;
        EXPECT_TRUE(p.splitValues.empty()) << c.what;
        EXPECT_TRUE(p.proposal.split.empty()) << c.what;
    }
    const std::uint8_t bad[] = {0xFF};
    EXPECT_EQ(fallback.text(SecretBytes(std::span<const std::uint8_t>(bad)), how(Source::How::paste), Language::en)
                  .proposal.refusal,
              Refusal::binary);

    const SecretBytes bytes(std::string_view("%PDF"));
    const Proposed file = fallback.file("lease.pdf", bytes, 4, how(Source::How::drop), Language::ko);
    EXPECT_EQ(file.proposal.title, "lease");
    EXPECT_EQ(file.proposal.kind, ItemKind::file);
    EXPECT_EQ(file.proposal.category, Category::other);
    EXPECT_EQ(file.proposal.kindLabel, LocalizedText("File", "파일"));
    EXPECT_EQ(file.proposal.file, (FileInfo{"lease.pdf", "public.data", 4}));
    ASSERT_TRUE(file.value.has_value());
    EXPECT_TRUE(file.value->sharesStorageWith(bytes));

    EXPECT_EQ(fallback.facts("x", 0, false, Language::en).refusal, Refusal::empty);
    EXPECT_EQ(fallback.uniqueTitle("Key", {"Key"}), "Key 2");
    const Proposal choosing = file.proposal;
    EXPECT_EQ(fallback.choose(Choice{"push", LocalizedText("P"), "P", "r"}, choosing, Language::en), choosing);
}

TEST(LiveProposerTest, HandsTheDetectorsAnswersThroughUnchanged) {
    auto detector = std::make_shared<const detect::Detector>(detect::Detector::bundled([] { return dateFromSeconds(1.7e9); }));
    const Proposer live = Proposer::live(detector);
    const Source src = how(Source::How::paste);
    const SecretBytes text(std::string_view("OPENAI_API_KEY=sk-proj-abcdefghijklmnopqrstuvwxyz0123456789\nPORT=3000"));
    const Proposed got = live.text(text, src, Language::ko);
    const detect::Detection want = detector->detect(text, src, Language::ko);
    EXPECT_EQ(got.proposal, want.proposal);
    EXPECT_EQ(got.value.has_value(), want.value.has_value());
    ASSERT_EQ(got.splitValues.size(), want.splitValues.size());
    for (std::size_t i = 0; i < got.splitValues.size(); ++i) EXPECT_TRUE(got.splitValues[i].equalBytes(want.splitValues[i]));

    const SecretBytes pdf(std::string_view("%PDF-1.7"));
    EXPECT_EQ(live.file("lease.pdf", pdf, 8, src, Language::en).proposal,
              detector->detect("lease.pdf", pdf, 8, src, Language::en).proposal);
    EXPECT_EQ(live.facts("big.zip", 20'000'000, false, Language::en), detector->facts("big.zip", 20'000'000, false, Language::en));
    EXPECT_EQ(live.recast(got.proposal, ItemKind::note, Language::en),
              detector->recast(got.proposal, ItemKind::note, Language::en));
    EXPECT_EQ(live.uniqueTitle("Key", {"Key"}), detect::Detector::uniqueTitle("Key", {"Key"}));
}

}  // namespace
}  // namespace morvane
