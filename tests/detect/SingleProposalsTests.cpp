#include "detect/SingleProposals.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/detect/DetectTestSupport.h"

namespace morvane::detect {
namespace {

using namespace testing_support;

std::shared_ptr<const RuleTable> singlesTable() {
    static const auto t = std::make_shared<const RuleTable>(RuleTable::fromJSON(std::string(R"({"schema": 1, "rules": [
      {"id": "acme.key", "vendor": "OpenAI", "label": {"en": "Acme {mode} key", "ko": "애크미 {mode} 키"},
       "kind": "apiKey", "class": "secret", "match": {"regex": "^ak_[a-z]+$"},
       "mode": {"live": "_live_", "test": "_test_"}, "names": {"canonical": "ACME_KEY"},
       "family": {"en": "Acme key", "ko": "애크미 키"}},
      {"id": "acme.admin", "vendor": "OpenAI", "label": {"en": "Acme admin key", "ko": "애크미 관리 키"},
       "kind": "apiKey", "class": "secret", "match": {"regex": "^adm_[a-z]+$"}, "names": {"canonical": "ACME_ADMIN"},
       "family": {"en": "Acme key", "ko": "애크미 키"}},
      {"id": "misc.token", "vendor": "GitHub", "label": {"en": "Misc token", "ko": "기타 토큰"},
       "kind": "token", "class": "secret", "match": {"regex": "^m_[a-z]+$"}, "names": {"canonical": "MISC_TOKEN"}},
      {"id": "apple.asc-key", "vendor": "Apple", "label": {"en": "App Store Connect API key", "ko": "App Store Connect API 키"},
       "kind": "privateKey", "class": "secret", "match": {"regex": "^x$"}, "names": {"canonical": "ASC_KEY"}},
      {"id": "apple.apns-key", "vendor": "Apple", "label": {"en": "APNs key", "ko": "APNs 키"},
       "kind": "privateKey", "class": "secret", "match": {"regex": "^y$"}, "names": {"canonical": "APNS_KEY"}},
      {"id": "pem.private-key", "vendor": "PEM", "label": {"en": "Private key", "ko": "개인 키"},
       "kind": "privateKey", "class": "secret", "match": {"regex": "^z$"}, "names": {"canonical": "PRIVATE_KEY"}},
      {"id": "pem.encrypted-private-key", "vendor": "PEM", "label": {"en": "Encrypted private key", "ko": "암호화된 개인 키"},
       "kind": "privateKey", "class": "secret", "match": {"regex": "^w$"}, "names": {"canonical": "PRIVATE_KEY"}}
    ]})")));
    return t;
}

const SingleProposals& singles() {
    static const auto naming =
        std::make_shared<const VendorTables::Naming>(VendorTables::buildNaming(*singlesTable()));
    static const SingleProposals s(singlesTable(), naming);
    return s;
}

Finding finding(std::u16string value, std::vector<Candidate> candidates = {},
                std::optional<std::u16string> name = std::nullopt, VerdictKind kind = VerdictKind::secret) {
    Finding f;
    f.value = Units(value);
    f.candidates = std::move(candidates);
    f.verdict.kind = kind;
    if (name) f.name = Units(*name);
    return f;
}

const std::u16string k40 = u"ak_live_" + std::u16string(32, u'q');

TEST(RuleProposal, OneRuleTakesItsEnvNameFromAnIdentifierOrTheCanonicalName) {
    struct Case {
        std::optional<std::u16string> name;
        std::string env;
    };
    for (const auto& c : std::vector<Case>{{u"MY_ACME", "MY_ACME"}, {std::nullopt, "ACME_KEY"}, {u"my acme", "ACME_KEY"}}) {
        const Detection d =
            singles().ruleProposal(finding(k40, {cand(0, ModeId::live)}, c.name), PipelineFormat::single,
                                   Language::en, nullptr);
        EXPECT_EQ(d.proposal.envName, c.env);
        EXPECT_EQ(d.proposal.title, "Acme live key");
        EXPECT_EQ(d.proposal.kindLabel, LocalizedText("Acme live key", "애크미 라이브 키"));
        EXPECT_EQ(d.proposal.kind, ItemKind::key);
        EXPECT_EQ(d.proposal.category, Category::ai);
        EXPECT_EQ(d.proposal.ruleId, "acme.key");
        EXPECT_EQ(d.proposal.length, 40);
        EXPECT_TRUE(d.proposal.known);
        EXPECT_TRUE(d.proposal.choices.empty());
        EXPECT_TRUE(holds(d.value, Units(k40).toPlainString()));
    }
}

TEST(RuleProposal, SeveralRulesOfferChoicesUnderTheirFamilyOrTheLength) {
    const Detection family = singles().ruleProposal(finding(k40, {cand(0, ModeId::live), cand(1)}, u"MY_ACME"),
                                                    PipelineFormat::single, Language::ko, nullptr);
    EXPECT_EQ(family.proposal.title, "애크미 키");
    EXPECT_EQ(family.proposal.kindLabel, LocalizedText("Acme key", "애크미 키"));
    EXPECT_TRUE(family.proposal.known);
    EXPECT_EQ(family.proposal.category, Category::ai);
    EXPECT_FALSE(family.proposal.ruleId);
    EXPECT_EQ(family.proposal.envName, "MY_ACME");
    ASSERT_EQ(family.proposal.choices.size(), 2u);
    EXPECT_EQ(family.proposal.choices[0].id, "acme.key|live");
    EXPECT_EQ(family.proposal.choices[1].id, "acme.admin");

    const Detection mixed = singles().ruleProposal(finding(k40, {cand(0), cand(2)}), PipelineFormat::single,
                                                   Language::en, nullptr);
    EXPECT_EQ(mixed.proposal.title, "");
    EXPECT_EQ(mixed.proposal.kindLabel, LocalizedText("A 40-character key", "40자 길이의 키"));
    EXPECT_FALSE(mixed.proposal.known);
    EXPECT_EQ(mixed.proposal.category, Category::other);  // ai and dev disagree
    EXPECT_FALSE(mixed.proposal.envName);                 // only a name gives one here
}

TEST(RuleProposal, AppleKeysFromAFileAreFiles) {
    Proposal fileP;
    fileP.file = FileInfo{"AuthKey.p8", "public.data", 250};
    const FileHint hint{"AuthKey.p8", fileP};
    const Finding f = finding(u"-----BEGIN PRIVATE KEY-----", {cand(3), cand(4)});
    const Detection fromFile = singles().ruleProposal(f, PipelineFormat::structured, Language::en, &hint);
    EXPECT_EQ(fromFile.proposal.kind, ItemKind::file);
    EXPECT_EQ(fromFile.proposal.title, "App Store Connect API key");
    EXPECT_EQ(fromFile.proposal.ruleId, "apple.asc-key");
    EXPECT_EQ(fromFile.proposal.category, Category::dev);
    EXPECT_FALSE(fromFile.proposal.length);
    EXPECT_FALSE(fromFile.proposal.envName);
    EXPECT_EQ(fromFile.proposal.file, fileP.file);
    ASSERT_EQ(fromFile.proposal.choices.size(), 2u);
    EXPECT_EQ(fromFile.proposal.choices[0].label, LocalizedText("App Store Connect", "App Store Connect"));
    EXPECT_EQ(fromFile.proposal.choices[1].label, LocalizedText("Push notifications", "푸시 알림"));

    const Detection pasted = singles().ruleProposal(f, PipelineFormat::structured, Language::en, nullptr);
    EXPECT_EQ(pasted.proposal.kind, ItemKind::key);
    EXPECT_EQ(pasted.proposal.envName, "ASC_KEY");
    EXPECT_EQ(pasted.proposal.length, 27);
}

TEST(RuleProposal, KindLabelCarriesKeyTypeAndPassphraseAndExpiry) {
    Finding f = finding(u"z", {cand(5)});
    f.facts.edit().pemLabel = "RSA (PKCS#8)";
    f.facts.edit().encrypted = true;
    f.facts.edit().expiresAt = "2030-01-02T03:04:05.678Z";
    const Detection d = singles().ruleProposal(f, PipelineFormat::structured, Language::en, nullptr);
    EXPECT_EQ(d.proposal.kindLabel,
              LocalizedText("Private key · RSA · passphrase", "개인 키 · RSA · 암호 있음"));
    ASSERT_TRUE(d.proposal.expiresAt);
    EXPECT_DOUBLE_EQ(secondsSince1970(*d.proposal.expiresAt), 1893553445.678);

    const auto& rules = singlesTable()->rules();
    Facts ssh;
    ssh.sshKeyType = "ed25519";
    ssh.encrypted = true;
    EXPECT_EQ(SingleProposals::kindLabel(rules[6], std::nullopt, ssh),
              LocalizedText("Encrypted private key · Ed25519", "암호화된 개인 키 · Ed25519"));
    Facts odd;
    odd.pemLabel = "EC P-384";
    EXPECT_EQ(SingleProposals::kindLabel(rules[5], std::nullopt, odd), LocalizedText("Private key", "개인 키"));
}

TEST(SshKeyName, KnownTypesOnly) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"ed25519", "Ed25519"},     {"sk-ed25519", "Ed25519-SK"}, {"rsa", "RSA"},
        {"rsa-16384", "RSA 16384"}, {"rsa-1", "RSA 1"},           {"rsa-16385", std::nullopt},
        {"rsa-0", std::nullopt},    {"rsa-", std::nullopt},       {"rsa-x12", std::nullopt},
        {"ecdsa-256", "ECDSA 256"}, {"ecdsa-521", "ECDSA 521"},   {"ecdsa-255", std::nullopt},
        {"RSA", std::nullopt},      {"dsa", std::nullopt},
    };
    for (const auto& [type, name] : cases) {
        SCOPED_TRACE(type);
        EXPECT_EQ(SingleProposals::sshKeyName(type), name);
    }
}

TEST(ExpiryDate, InternetDateTimesWithOrWithoutFractions) {
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"2030-01-02T03:04:05.678Z", 1893553445.678},
        {"2030-01-02T03:04:05Z", 1893553445.0},
        {"2030-01-02T05:04:05+02:00", 1893553445.0},
        {"2030-01-02", std::nullopt},
        {"2030-01-02T03:04:05", std::nullopt},
        {"2030-02-30T03:04:05Z", std::nullopt},
        {"2030-01-02T03:04:05.Z", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) {
        SCOPED_TRACE(text);
        const auto d = SingleProposals::expiryDate(text);
        ASSERT_EQ(d.has_value(), seconds.has_value());
        if (d) {
            EXPECT_NEAR(secondsSince1970(*d), *seconds, 1e-6);
        }
    }
    EXPECT_FALSE(SingleProposals::expiryDate(std::nullopt));
}

TEST(WifiProposal, NetworkNameIsTheSite) {
    const Detection d = singles().wifiProposal(Units(u"home"), Units(u"pw123456"), Language::ko);
    EXPECT_EQ(d.proposal.title, "Wi-Fi 암호");
    EXPECT_EQ(d.proposal.kind, ItemKind::password);
    EXPECT_EQ(d.proposal.category, Category::home);
    EXPECT_EQ(d.proposal.ruleId, "wifi.password");
    EXPECT_EQ(d.proposal.site, "home");
    EXPECT_EQ(d.proposal.length, 8);
    EXPECT_TRUE(holds(d.value, "pw123456"));
    EXPECT_FALSE(singles().wifiProposal(Units(), Units(u"pw"), Language::en).proposal.site);
    EXPECT_EQ(singles().wifiProposal(Units(std::u16string(130, u's')), Units(u"pw"), Language::en).proposal.site,
              std::string(120, 's'));
}

TEST(LoginProposal, SiteTitleAccountAndPlace) {
    const Detection d = singles().loginProposal(Units(u"ann"), Units(u"hunter22"),
                                                Units(u"https://ann@WWW.GitHub.com:443/login"), Language::en);
    EXPECT_EQ(d.proposal.title, "GitHub");
    EXPECT_EQ(d.proposal.account, "ann");
    EXPECT_EQ(d.proposal.site, "https://ann@WWW.GitHub.com:443/login");
    EXPECT_EQ(d.proposal.category, Category::accounts);
    EXPECT_EQ(d.proposal.kindLabel, LocalizedText("Password", "암호"));
    EXPECT_TRUE(holds(d.value, "hunter22"));
    const Detection door = singles().loginProposal(Units(u"front door"), Units(u"1234"), std::nullopt, Language::en);
    EXPECT_EQ(door.proposal.title, "");
    EXPECT_EQ(door.proposal.category, Category::home);
}

TEST(SiteTitle, HostsVendorsAndPlainTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://user:pw@Mail.Example.ORG:8443/a/b?c#d", "mail.example.org"},
        {"https://www.google.com/", "Google"},
        {"https://gist.github.com", "GitHub"},
        {"https://notgithub.com", "notgithub.com"},
        {"home router", "home router"},
        {"ann@example.org", ""},
        {std::string(41, 'a'), ""},
        {std::string(40, 'a'), std::string(40, 'a')},
    };
    for (const auto& [site, title] : cases) {
        SCOPED_TRACE(site);
        EXPECT_EQ(singles().siteTitle(site), title);
    }
}

TEST(ShapeProposal, ShapesInTheirOrder) {
    const DetectContext noContext;
    const std::optional<Source> pasted;
    // An account recovery key inside a sentence: the key alone is the value.
    const std::u16string rk = u"ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ12";
    const std::u16string said = u"My key is " + rk + u".";
    const Units sentence(said);
    auto d = singles().shapeProposal(finding(said), sentence, noContext, pasted, Language::en, nullptr);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->proposal.ruleId, "apple.account-recovery-key");
    EXPECT_TRUE(holds(d->value, Units(rk).toPlainString()));

    // Values with a line feed fall through to the fallback.
    EXPECT_FALSE(singles().shapeProposal(finding(u"a\nb"), Units(u"a\nb"), noContext, pasted, Language::en, nullptr));

    struct Case {
        std::u16string value;
        std::optional<std::u16string> name;
        std::optional<Source> source;
        ItemKind kind;
        std::optional<std::string> ruleId;
        Category category;
    };
    const Source typed{std::nullopt, std::nullopt, Source::How::typed};
    const Source garageApp{std::string("Garage Door"), std::nullopt, Source::How::paste};
    const std::vector<Case> cases = {
        {u"x8!k2", u"PASS_WORD", pasted, ItemKind::password, std::nullopt, Category::accounts},
        {u"x8!k2", u"Pass-Word", garageApp, ItemKind::password, std::nullopt, Category::home},
        {u"abcd-efgh-ijkl-mnop", std::nullopt, pasted, ItemKind::password, "apple.app-specific-password",
         Category::accounts},
        {u"otpauth://totp/x?secret=AB", std::nullopt, pasted, ItemKind::key, "otpauth.uri", Category::accounts},
        {u"AB12-CD34-EF56-GH78", u"PRODUCT_KEY", pasted, ItemKind::key, "license.key", Category::other},
        {u"x8!k2", std::nullopt, typed, ItemKind::password, std::nullopt, Category::accounts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Units(c.value).toPlainString());
        const auto got = singles().shapeProposal(finding(c.value, {}, c.name), Units(c.value), noContext, c.source,
                                                 Language::en, nullptr);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->proposal.kind, c.kind);
        EXPECT_EQ(got->proposal.ruleId, c.ruleId);
        EXPECT_EQ(got->proposal.category, c.category);
        EXPECT_TRUE(got->proposal.known);
        EXPECT_TRUE(holds(got->value, Units(c.value).toPlainString()));
    }
    const auto license = singles().shapeProposal(finding(u"AB12-CD34-EF56-GH78", {}, u"PRODUCT_KEY"),
                                                 Units(u"AB12-CD34-EF56-GH78"), noContext, pasted, Language::en,
                                                 nullptr);
    EXPECT_EQ(license->proposal.envName, "PRODUCT_KEY");
    // A name that only contains a password word is not one.
    EXPECT_FALSE(singles().shapeProposal(finding(u"x8!k2", {}, u"db_password"), Units(u"x8!k2"), noContext, pasted,
                                         Language::en, nullptr));
    // Nothing applies to a pasted word.
    EXPECT_FALSE(singles().shapeProposal(finding(u"x8!k2"), Units(u"x8!k2"), noContext, pasted, Language::en, nullptr));
}

TEST(ShapeProposal, RecoveryCodesNameTheirVendor) {
    std::u16string codes;
    for (int i = 1; i <= 8; ++i) codes += u"a1b2c-" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u"e4f5\n";
    const Units text(codes);
    DetectContext fromGoogle;
    fromGoogle.sourceHost = "accounts.google.com";
    Proposal fileP;
    const FileHint hint{"/tmp/github-recovery-codes.txt", fileP};
    struct Case {
        const char* what;
        const DetectContext* context;
        const FileHint* hint;
        std::string title;
    };
    const DetectContext none;
    for (const auto& c : std::vector<Case>{{"file name", &fromGoogle, &hint, "GitHub recovery codes"},
                                           {"host", &fromGoogle, nullptr, "Google recovery codes"},
                                           {"nothing", &none, nullptr, "Recovery codes"}}) {
        SCOPED_TRACE(c.what);
        const auto d = singles().shapeProposal(finding(codes), text, *c.context, std::nullopt, Language::en, c.hint);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->proposal.title, c.title);
        EXPECT_EQ(d->proposal.kind, ItemKind::codes);
        EXPECT_EQ(d->proposal.codes, 8);
        EXPECT_EQ(d->proposal.kindLabel, LocalizedText("Recovery codes", "복구 코드"));
        EXPECT_FALSE(d->proposal.length);
        EXPECT_TRUE(holds(d->value, text.toPlainString()));
    }
}

TEST(FallbackProposal, ByTheReasonTheValueIsNotASecret) {
    const Units text(u"whole text");
    struct Case {
        const char* what;
        std::u16string value;
        std::optional<NotSecretWhy> why;
        VerdictKind kind;
        std::optional<std::u16string> name;
        ItemKind proposed;
        std::string title;
        LocalizedText label;
        bool known;
        Category category;
    };
    const LocalizedText note("Note", "노트");
    const std::vector<Case> cases = {
        {"prose", u"some words", NotSecretWhy::prose, VerdictKind::notSecret, std::nullopt, ItemKind::note, "", note,
         true, Category::other},
        {"four digits", u"1234", NotSecretWhy::number, VerdictKind::notSecret, std::nullopt, ItemKind::password, "",
         {"A 4-digit code", "4자리 코드"}, false, Category::accounts},
        {"gate code", u"87654321", NotSecretWhy::number, VerdictKind::notSecret, u"GATE_CODE", ItemKind::password, "",
         {"A 8-digit code", "8자리 코드"}, false, Category::home},
        {"three digits", u"123", NotSecretWhy::number, VerdictKind::notSecret, std::nullopt, ItemKind::key, "",
         {"A 3-character key", "3자 길이의 키"}, false, Category::other},
        {"nine digits", u"123456789", NotSecretWhy::number, VerdictKind::notSecret, std::nullopt, ItemKind::key, "",
         {"A 9-character key", "9자 길이의 키"}, false, Category::other},
        {"certificate", u"cert", NotSecretWhy::certificate, VerdictKind::notSecret, std::nullopt, ItemKind::key,
         "Certificate", {"Certificate", "인증서"}, true, Category::dev},
        {"public key on lines", u"ssh\nkey", NotSecretWhy::publicKey, VerdictKind::notSecret, std::nullopt,
         ItemKind::key, "Public key", {"Public key", "공개 키"}, true, Category::dev},
        {"lines of anything else", u"a\nb", std::nullopt, VerdictKind::unknown, std::nullopt, ItemKind::note, "",
         note, true, Category::other},
        {"identifier", u"abc", NotSecretWhy::uuid, VerdictKind::identifier, std::nullopt, ItemKind::note, "", note,
         true, Category::other},
        {"commit hash", u"0123abcd", NotSecretWhy::commitHash, VerdictKind::notSecret, std::nullopt, ItemKind::key, "",
         {"A 8-character key", "8자 길이의 키"}, false, Category::other},
        {"named", u"zz9", std::nullopt, VerdictKind::unknown, u"OPENAI_API_KEY", ItemKind::key, "OpenAI API key",
         {"A 3-character key", "3자 길이의 키"}, false, Category::ai},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Finding f = finding(c.value, {}, c.name, c.kind);
        f.verdict.notSecret = c.why;
        const Detection d = singles().fallbackProposal(f, text, Language::en, nullptr);
        EXPECT_EQ(d.proposal.kind, c.proposed);
        EXPECT_EQ(d.proposal.title, c.title);
        EXPECT_EQ(d.proposal.kindLabel, c.label);
        EXPECT_EQ(d.proposal.known, c.known);
        EXPECT_EQ(d.proposal.category, c.category);
        EXPECT_TRUE(holds(d.value, c.proposed == ItemKind::note ? "whole text" : Units(c.value).toPlainString()));
    }
    // A key longer than a key may be is kept as the note of the whole text.
    const std::u16string huge(65537, u'k');
    const Units big(huge);
    const Detection tooLong = singles().fallbackProposal(finding(huge), big, Language::en, nullptr);
    EXPECT_EQ(tooLong.proposal.kind, ItemKind::note);
}

TEST(Naming, CategoryFromNameAndCodesVendor) {
    EXPECT_EQ(singles().categoryForName(Units(u"OPENAI_KEY")), Category::ai);
    EXPECT_EQ(singles().categoryForName(Units(u"openai__github")), std::nullopt);  // two categories
    EXPECT_EQ(singles().categoryForName(Units(u"MY_KEY")), std::nullopt);
    EXPECT_EQ(singles().codesVendor(std::string("Apple_codes.txt"), std::nullopt), "Apple");
    EXPECT_EQ(singles().codesVendor(std::string("codes.txt"), std::string("www.github.com")), "GitHub");
    EXPECT_EQ(singles().codesVendor(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(singles().vendorForHost("APPLEID.apple.com"), "Apple");
    EXPECT_EQ(singles().vendorForHost("pineapple.com"), std::nullopt);
}

}  // namespace
}  // namespace morvane::detect
