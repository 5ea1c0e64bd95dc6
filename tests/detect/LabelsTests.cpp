/*
 * Pins the English and Korean wording built for rules, blocks, code lengths and variable names.
 * Rule labels are checked with hand-made texts, and the shipped rule file is loaded as well to
 * hold its Korean terms to one vocabulary. Choice labels come from a small rule table parsed in
 * the test, and titles from a name plus a map of brand spellings. Since these are exact
 * user-visible strings, a change of wording in the code or the rule file has to be matched here.
 */
#include "detect/Labels.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace morvane::detect {
namespace {

TEST(Labels, RuleLabelWithMode) {
    const LocalizedText label("{mode} secret key", "{mode} 비밀 키");
    struct Case {
        LocalizedText label;
        Language language;
        std::optional<ModeId> mode;
        std::string want;
    };
    // With no mode, the expected texts follow two steps: the first "{mode} " goes together with
    // its space, then each "{mode}" still there goes alone. So "{mode} key, {mode} x" becomes
    // "key, {mode} x" and then "key,  x" with two spaces, and "{{mode} mode}" becomes "{mode}" and
    // then nothing. Nothing is trimmed, which is why the Korean "키 " keeps its space. With a mode,
    // each placeholder is filled in, and other braces such as "{mod}" stay as written.
    const std::vector<Case> cases{
        {label, Language::en, ModeId::test, "test secret key"},
        {label, Language::en, std::nullopt, "secret key"},
        {label, Language::ko, ModeId::live, "라이브 비밀 키"},
        {label, Language::ko, ModeId::sandbox, "샌드박스 비밀 키"},
        {LocalizedText("Plain key", "키"), Language::en, ModeId::live, "Plain key"},
        {LocalizedText("Key [{mode}]", "키"), Language::en, std::nullopt, "Key []"},
        {LocalizedText("Key [{mode}]", "키"), Language::en, ModeId::live, "Key [live]"},
        {LocalizedText("{mode} key, {mode}", "키"), Language::en, ModeId::test, "test key, test"},
        {LocalizedText("{mode} key, {mode} x", "키"), Language::en, std::nullopt, "key,  x"},
        {LocalizedText("Key {mode}", "키 {mode}"), Language::ko, std::nullopt, "키 "},
        {LocalizedText("{a} {mode} key", "키"), Language::en, ModeId::live, "{a} live key"},
        {LocalizedText("{a} {mode} key", "키"), Language::en, std::nullopt, "{a} key"},
        {LocalizedText("{mode} {b}", "키"), Language::en, std::nullopt, "{b}"},
        {LocalizedText("{mod} key", "키"), Language::en, ModeId::test, "{mod} key"},
        {LocalizedText("{{mode} mode}", "키"), Language::en, std::nullopt, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Labels::rule(c.label, c.language, c.mode), c.want);
}

// The shipped rules say one Korean word for each idea, the words the rest of
// the app uses: "비밀 키" for a secret key and "암호" for a password.
TEST(Labels, ShippedRulesKeepOneKoreanTermPerIdea) {
    const RuleTable shipped = RuleTable::load(std::string(MORVANE_SOURCE_DIR) + "/detect/Resources/rules.json");
    // An empty table would let the loop below pass without checking a single label, so the test
    // stops here.
    ASSERT_FALSE(shipped.rules().empty());
    for (const Rule& rule : shipped.rules()) {
        for (const char* avoided : std::array{"시크릿 키", "시크릿 액세스", "비밀번호"})
            EXPECT_EQ(rule.label.ko.find(avoided), std::string::npos) << rule.id << ": " << rule.label.ko;
    }
}

TEST(Labels, FixedTexts) {
    EXPECT_EQ(Labels::block(BlockFormat::env), LocalizedText(".env block", ".env 블록"));
    EXPECT_EQ(Labels::block(BlockFormat::powershell), LocalizedText("PowerShell $env: lines", "PowerShell $env: 줄"));
    EXPECT_EQ(Labels::block(BlockFormat::ini), LocalizedText("credentials file", "자격 증명 파일"));
    EXPECT_EQ(Labels::block(BlockFormat::csv), LocalizedText("CSV", "CSV"));
    EXPECT_EQ(Labels::keyLength(12345), LocalizedText("A 12345-character key", "12345자 길이의 키"));
    EXPECT_EQ(Labels::digits(6), LocalizedText("A 6-digit code", "6자리 코드"));
    // The widest numbers there are: all 20 places, the sign too.
    EXPECT_EQ(Labels::digits(std::numeric_limits<std::int64_t>::min()),
              LocalizedText("A -9223372036854775808-digit code", "-9223372036854775808자리 코드"));
    // Nineteen digits and no sign, one place shorter than the minimum above.
    EXPECT_EQ(Labels::digits(std::numeric_limits<std::int64_t>::max()),
              LocalizedText("A 9223372036854775807-digit code", "9223372036854775807자리 코드"));
    EXPECT_EQ(Labels::codesTitle("GitHub"), LocalizedText("GitHub recovery codes", "GitHub 복구 코드"));
}

TEST(Labels, KeyLengthsOfEveryLength) {
    // The labels of short lengths are made once and copied: they read as
    // those of any other length.
    for (const std::int64_t n : {std::int64_t{0}, std::int64_t{1}, std::int64_t{9}, std::int64_t{10},
                                 std::int64_t{40}, std::int64_t{127}, std::int64_t{128}, std::int64_t{129},
                                 std::int64_t{1000}, std::int64_t{-1}}) {
        // The lengths cross from one digit to two at 9 and 10, and sit on both sides of 128. The
        // -1 could not serve as an index into stored labels, so it has to be built like a large
        // number.
        const std::string number = std::to_string(n);
        EXPECT_EQ(Labels::keyLength(n), LocalizedText("A " + number + "-character key", number + "자 길이의 키")) << n;
    }
    // A copy is the caller's own.
    LocalizedText first = Labels::keyLength(40);
    // If the returned text shared storage with a label kept for reuse, this added mark would show
    // up in the next call for 40.
    first.en += "!";
    EXPECT_EQ(Labels::keyLength(40).en, "A 40-character key");
}

TEST(Labels, ChoiceLabels) {
    // The two Apple rules are there for wording tied to their ids: the first has product "P", yet
    // its choice label is "App Store Connect". The Acme rule has both vendor and product, and the
    // Beta rule has a vendor only.
    const std::string doc = std::string(R"({"schema": 1, "rules": [)") +
        R"({"id": "apple.asc-key", "vendor": "Apple", "product": "P", "label": {"en": "L", "ko": "K"}, "kind": "privateKey", "class": "secret", "match": {"regex": "^x$"}, "names": {"canonical": "A"}},)" +
        R"({"id": "apple.apns-key", "vendor": "Apple", "label": {"en": "L", "ko": "K"}, "kind": "privateKey", "class": "secret", "match": {"regex": "^x$"}, "names": {"canonical": "A"}},)" +
        R"({"id": "acme.key", "vendor": "Acme", "product": "Cloud", "label": {"en": "L", "ko": "K"}, "kind": "token", "class": "secret", "match": {"regex": "^x$"}, "names": {"canonical": "A"}},)" +
        R"({"id": "beta.key", "vendor": "Beta", "label": {"en": "L", "ko": "K"}, "kind": "token", "class": "secret", "match": {"regex": "^x$"}, "names": {"canonical": "A"}}]})";
    const RuleTable t = RuleTable::fromJSON(doc);
    // The indexes below rely on the table keeping the rules in the order of the JSON array.
    const auto& r = t.rules();
    EXPECT_EQ(Labels::choice(r[0], false), LocalizedText("App Store Connect", "App Store Connect"));
    EXPECT_EQ(Labels::choice(r[1], true), LocalizedText("Push notifications", "푸시 알림"));
    // The flag asks for the product in place of the vendor: "Cloud" when true, "Acme" when false.
    // Beta has no product, so even true falls back to the vendor.
    EXPECT_EQ(Labels::choice(r[2], true), LocalizedText("Cloud"));
    EXPECT_EQ(Labels::choice(r[2], false), LocalizedText("Acme"));
    EXPECT_EQ(Labels::choice(r[3], true), LocalizedText("Beta"));
}

TEST(Labels, TitleFromName) {
    // The keys are lower case because words are matched in that form: "OPENAI" finds "openai" and
    // takes its written spelling.
    const BrandWords brands{{"openai", "OpenAI"}, {"github", "GitHub"}};
    struct Case {
        std::u16string name;
        std::string want;
    };
    // A name is split at underscores and empty pieces are dropped, so "WIFI__PASSWORD_" has two
    // words. Brands and acronyms keep their own spelling wherever they stand; other words are
    // lower case, with a capital only at the start of the title. A name that is not an identifier,
    // such as one with a leading digit or a hyphen, gives an empty title, as do underscores alone.
    const std::vector<Case> cases{
        {u"OPENAI_API_KEY", "OpenAI API key"},
        {u"MY_DB_PASSWORD", "My DB password"},
        {u"___", ""},
        {u"_", ""},
        {u"github_token", "GitHub token"},
        {u"token_github", "Token GitHub"},
        {u"WIFI__PASSWORD_", "Wi-Fi password"},
        {u"oauth_client_id", "OAuth client ID"},
        {u"9LIVES", ""},
        {u"not-an-identifier", ""},
        {u"", ""},
        {u"S3_BUCKET", "S3 bucket"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Labels::titleFromName(Units(c.name), brands), c.want);
        // The same from the name's UTF-8 text.
        EXPECT_EQ(Labels::titleFromName(Units(c.name).toPlainString(), brands), c.want);
    }
    // A name with a letter outside ASCII, or any byte that is not, has no title.
    for (const std::string& name : {std::string("CL\xC3\x89_API"), std::string("API_KEY\xC3"), std::string("A\0B", 3)}) {
        // The explicit length 3 in the last name keeps its NUL inside the string; without it the
        // text would end after "A" and be a valid name.
        EXPECT_EQ(Labels::titleFromName(name, brands), "");
        EXPECT_EQ(Labels::titleFromName(Units::fromString(name), brands), "");
    }
    // 128 characters is the longest name accepted, and its title is then cut to 60. One more gives
    // no title at all.
    EXPECT_EQ(Labels::titleFromName(std::string(128, 'a'), brands), "A" + std::string(59, 'a'));
    EXPECT_EQ(Labels::titleFromName(std::string(129, 'a'), brands), "");

    // Cut to 60 characters, never ending in a space.
    std::u16string longName;
    // Twelve times "ABCD_" is 60 characters, so the cut falls right after a space and the trimmed
    // title has 59.
    for (int i = 0; i < 12; ++i) longName += u"ABCD_";
    longName += u"WORD";
    const std::string title = Labels::titleFromName(Units(longName), brands);
    EXPECT_LE(title.size(), 60u);
    EXPECT_NE(title.back(), ' ');
    EXPECT_EQ(title, "Abcd abcd abcd abcd abcd abcd abcd abcd abcd abcd abcd abcd");
    // Here the cut falls inside a word: "Abcde ffffffffff " takes 17 characters, which leaves room
    // for 43 of the 60 g's.
    EXPECT_EQ(Labels::titleFromName(Units(u"ABCDE_" + std::u16string(10, u'F') + u"_" + std::u16string(60, u'G')), brands),
              "Abcde ffffffffff " + std::string(43, 'g'));
}

TEST(Labels, AcronymTable) {
    EXPECT_EQ(Labels::acronym("wifi"), "Wi-Fi");
    EXPECT_EQ(Labels::acronym("kms"), "KMS");
    // The lookup takes words already in lower case, so capitals find nothing.
    EXPECT_EQ(Labels::acronym("API"), std::nullopt);
    EXPECT_EQ(Labels::acronym("key"), std::nullopt);
    // Every written form, and near misses of the same first letter or length.
    for (const auto& [word, written] : std::vector<std::pair<std::string, std::string>>{
             {"id", "ID"}, {"s3", "S3"}, {"ai", "AI"}, {"http", "HTTP"}, {"https", "HTTPS"}, {"oauth", "OAuth"},
             {"totp", "TOTP"}, {"otp", "OTP"}, {"iam", "IAM"}, {"ip", "IP"}}) {
        EXPECT_EQ(Labels::acronym(word), written) << word;
    }
    // Only a whole word matches: neither the start of an acronym, nor one with letters added, nor
    // two words run together as in "apikey".
    for (const std::string word : {"", "i", "ids", "htt", "httpss", "s4", "oauth2", "tot", "apikey", "iamx"}) {
        EXPECT_EQ(Labels::acronym(word), std::nullopt) << word;
    }
}

}  // namespace
}  // namespace morvane::detect
