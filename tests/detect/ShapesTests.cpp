#include "detect/Shapes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::detect {
namespace {

using namespace PouchShapes;

// Test values are made up; failures print units by length only.
Units U(const std::u16string& s) { return Units(s); }

TEST(WifiShape, ReadsNetworkAndPasswordFields) {
    struct Case {
        const char* what;
        std::u16string text;
        bool found;
        std::u16string name, password;
    };
    const std::vector<Case> cases = {
        {"typical", u"WIFI:S:home;T:WPA;P:pa55word;;", true, u"home", u"pa55word"},
        {"lower case, no closing semicolons", u"wifi:p:pa55word", true, u"", u"pa55word"},
        {"escaped semicolon stays in the password", u"WIFI:S:home;P:pa\\;ss;;", true, u"home", u"pa;ss"},
        {"escaped backslash", u"WIFI:P:a\\\\b;;", true, u"", u"a\\b"},
        {"backslash at the very end is kept", u"WIFI:P:ab\\", true, u"", u"ab\\"},
        {"quoted name and password lose their quotes", u"WIFI:S:\"my net\";P:\"pw x\";;", true, u"my net",
         u"pw x"},
        {"later field replaces an earlier one", u"WIFI:P:first;P:second;;", true, u"", u"second"},
        {"field after ;; is not read", u"WIFI:P:one;;P:two", true, u"", u"one"},
        {"open network", u"WIFI:S:home;T:nopass;P:pa55word;;", false, u"", u""},
        {"open network, other case", u"WIFI:S:home;T:NoPass;P:pa55word;;", false, u"", u""},
        {"no P field", u"WIFI:S:home;T:WPA;;", false, u"", u""},
        {"empty P field", u"WIFI:S:home;P:;;", false, u"", u""},
        {"P field of two quotes only", u"WIFI:S:home;P:\"\";;", false, u"", u""},
        {"a single quote unit is kept", u"WIFI:P:\";;", true, u"", u"\""},
        {"line feed", u"WIFI:S:home;\nP:pa55word;;", false, u"", u""},
        {"key longer than 3 units", u"WIFI:SSID:home;P:pa55word;;", false, u"", u""},
        {"empty key", u"WIFI::x;P:pa55word;;", false, u"", u""},
        {"semicolon before the colon", u"WIFI:S;P:pa55word;;", false, u"", u""},
        {"key without colon at the end", u"WIFI:P:pw;S", false, u"", u""},
        {"only the scheme", u"WIFI:", false, u"", u""},
        {"another scheme", u"WIFX:P:pa55word;;", false, u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = wifi(U(c.text));
        ASSERT_EQ(got.has_value(), c.found);
        if (!got) continue;
        EXPECT_EQ(got->name, U(c.name));
        EXPECT_EQ(got->password, U(c.password));
    }
}

TEST(LoginShape, TwoOrThreeLabelledLines) {
    struct Case {
        const char* what;
        std::u16string text;
        bool found;
        std::u16string user, password;
        std::optional<std::u16string> site;
    };
    const std::vector<Case> cases = {
        {"user and password", u"User: ann\nPassword: s3cret!", true, u"ann", u"s3cret!", std::nullopt},
        {"with a site", u"User: ann\nPassword: s3cret!\nWebsite: example.org", true, u"ann", u"s3cret!",
         u"example.org"},
        {"label with a dash and spaces, = separator", u"E-mail address = ann@example.org\npwd= x1",
         true, u"ann@example.org", u"x1", std::nullopt},
        {"full-width colon, Korean labels", u"아이디\uFF1Aann\n비밀번호\uFF1Ax1", true, u"ann", u"x1", std::nullopt},
        {"order and blank lines do not matter", u"\n  pass: 'x1'  \n\n login : ann \n", true, u"ann", u"x1",
         std::nullopt},
        {"value keeps later separators", u"user: a:b\npassword: c=d", true, u"a:b", u"c=d", std::nullopt},
        {"fourth line", u"user: ann\npassword: x1\nsite: s\nnote: n", false, u"", u"", std::nullopt},
        {"a Note line", u"user: ann\nNote: x1", false, u"", u"", std::nullopt},
        {"two password lines", u"password: x1\npassword: x2", false, u"", u"", std::nullopt},
        {"no user", u"password: x1\nsite: s", false, u"", u"", std::nullopt},
        {"one line only", u"password: x1", false, u"", u"", std::nullopt},
        {"a line without separator", u"user: ann\nx1", false, u"", u"", std::nullopt},
        {"a line starting with the separator", u"user: ann\n: x1", false, u"", u"", std::nullopt},
        {"empty value", u"user: ann\npassword: ''", false, u"", u"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = login(U(c.text));
        ASSERT_EQ(got.has_value(), c.found);
        if (!got) continue;
        EXPECT_EQ(got->user, U(c.user));
        EXPECT_EQ(got->password, U(c.password));
        EXPECT_EQ(got->site.has_value(), c.site.has_value());
        if (got->site && c.site) {
            EXPECT_EQ(*got->site, U(*c.site));
        }
    }
}

TEST(LoginShape, LengthLimits) {
    auto note = [](const std::u16string& label, const std::u16string& password) {
        return U(u"user: ann\n" + label + u": " + password);
    };
    EXPECT_TRUE(login(note(u"password", std::u16string(200, u'x'))));
    EXPECT_FALSE(login(note(u"password", std::u16string(201, u'x'))));
    // The label part may be 24 units long ("pass" and 20 spaces trim to a password word), not 25.
    EXPECT_TRUE(login(note(u"pass" + std::u16string(20, u' '), u"x1")));
    EXPECT_FALSE(login(note(u"pass" + std::u16string(21, u' '), u"x1")));
    // A spaced password of 65 units or more is prose; 64 is still a password.
    const std::u16string spaced64 = std::u16string(32, u'a') + u" " + std::u16string(31, u'b');
    ASSERT_EQ(spaced64.size(), 64u);
    EXPECT_TRUE(login(note(u"password", spaced64)));
    EXPECT_FALSE(login(note(u"password", spaced64 + u"c")));
    EXPECT_TRUE(login(note(u"password", std::u16string(65, u'x'))));  // no space: fine
}

std::u16string numberedCodes(int count) {
    std::u16string text;
    for (int i = 1; i <= count; ++i) {
        std::u16string n;
        for (char c : std::to_string(i)) n.push_back(static_cast<char16_t>(c));
        const char16_t d = static_cast<char16_t>(u'0' + i % 10);
        text += n + u". ab" + d + u"cd-e" + d + u"fgh\n";
    }
    return text;
}

TEST(RecoveryCodesShape, CountsAListAndToleratesSomeProse) {
    const std::u16string ten = numberedCodes(10);
    EXPECT_EQ(recoveryCodes(U(ten)), 10);
    const std::u16string prose1 = u"Keep these codes somewhere safe.\n";
    const std::u16string prose2 = u"Each one works once only.\n";
    const std::u16string prose3 = u"Generated on the first of May.\n";
    const std::u16string prose4 = u"Do not share them.\n";
    EXPECT_EQ(recoveryCodes(U(prose1 + prose2 + ten + prose3)), 10);
    EXPECT_EQ(recoveryCodes(U(prose1 + prose2 + ten + prose3 + prose4)), std::nullopt);
    // Stray lines may be at most half the codes: 4 codes allow 2 strays.
    EXPECT_EQ(recoveryCodes(U(prose1 + numberedCodes(4) + prose2)), 4);
    EXPECT_EQ(recoveryCodes(U(prose1 + numberedCodes(4) + prose2 + prose3)), std::nullopt);
}

TEST(RecoveryCodesShape, CellsSignaturesAndLimits) {
    struct Case {
        const char* what;
        std::u16string text;
        std::optional<int> expected;
    };
    const std::vector<Case> cases = {
        {"two codes per line separated by two spaces",
         u"abcd1234  efgh5678\nijkl9012  mnop3456\nqrst7890\tuvwx1234", 6},
        {"codes separated by a single space are one code each line",
         u"ab12 cd34\nef56 gh78\nij90 kl12\nmn34 op56", 4},
        {"a line mixing the best signature and another one",
         u"abcd1234  efgh-5678\nijkl9012\nmnop3456\nqrst7890\nuvwx1234", std::nullopt},
        {"lengths differ by more than 2", u"abcd1234\nabcd1235\nabcd123456a\nabcd1237", std::nullopt},
        {"lengths differ by 2", u"abcd1234\nabcd1235\nabcd12345a\nabcd1237", 4},
        {"no digits", u"abcdefgh\nijklmnop\nqrstuvwx\nyzabcdef", std::nullopt},
        {"half of the codes hold a digit", u"abcdefgh\nijklmnop\nqrstuvw1\nyzabcde2", 4},
        {"three codes are too few", u"abcd1234\nabcd1235\nabcd1236", std::nullopt},
        {"bullets", u"* abcd1234\n\u2022 abcd1235\n- abcd1236\n- abcd1237", 4},
        {"one line only", u"abcd1234", std::nullopt},
        {"nothing that reads as a code", u"hello there\nhow are you", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(recoveryCodes(U(c.text)), c.expected);
    }
    std::u16string many;
    for (int i = 0; i < 25; ++i) many += u"abcd123" + std::u16string(1, static_cast<char16_t>(u'a' + i)) + u"\n";
    EXPECT_EQ(recoveryCodes(U(many)), std::nullopt);  // 25 codes: more than 24
}

TEST(RecoveryCodesShape, CodeReadsGroupsAndSeparators) {
    struct Case {
        std::u16string cell;
        std::optional<Code> expected;
    };
    const std::vector<Case> cases = {
        {u"ABCD EFGH", Code{8, "2| ", false}},
        {u"ab12-cd34", Code{8, "2|-", true}},
        {u"ab12-cd34 ef56", Code{12, "3|- ", true}},
        {u"abcdef", Code{6, "1|", false}},
        {u"abcde", std::nullopt},                        // too few alphanumerics
        {u"abcdefghijklmnopq", std::nullopt},            // 17 without separator
        {u"abcdefghijklmnop", Code{16, "1|", false}},
        {u"abcdefgh-ijklmnopq", Code{17, "2|-", false}},  // 17 with a separator
        {u"abcdefghij-klmnopqrstu", std::nullopt},       // 21
        {u"-abcdefgh", std::nullopt},
        {u"abcdefgh-", std::nullopt},
        {u"abcd--efgh", std::nullopt},
        {u"abcd -efgh", std::nullopt},
        {u"abcd_efgh", std::nullopt},
        {u"abcdéfgh", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(U(c.cell).size());
        EXPECT_EQ(code(U(c.cell)), c.expected);
    }
}

TEST(RecoveryCodesShape, Helpers) {
    const std::vector<std::pair<std::u16string, std::u16string>> markers = {
        {u"1. abc", u"abc"},   {u"12)  abc", u"abc"}, {u"123. abc", u"123. abc"}, {u"1.abc", u"1.abc"},
        {u"* abc", u"abc"},    {u"\u2022 abc", u"abc"}, {u"- abc", u"abc"},        {u"-abc", u"-abc"},
        {u"* ", u"* "},        {u"1.", u"1."},         {u"abc", u"abc"},
    };
    for (const auto& [in, out] : markers) EXPECT_EQ(stripListMarker(U(in)), U(out));

    const std::vector<Units> cells = columns(U(u"a b  c\t \td   e"));
    ASSERT_EQ(cells.size(), 4u);
    EXPECT_EQ(cells[0], U(u"a b"));
    EXPECT_EQ(cells[1], U(u"c"));
    EXPECT_EQ(cells[2], U(u"d"));
    EXPECT_EQ(cells[3], U(u"e"));
    EXPECT_TRUE(columns(U(u"   ")).empty());

    EXPECT_EQ(bestSignature({}), std::nullopt);
    EXPECT_EQ(bestSignature({{"2|-", 3}, {"1|", 5}}), "1|");
    EXPECT_EQ(bestSignature({{"2|-", 4}, {"2| ", 4}}), "2| ");  // equal counts: smaller string
}

TEST(SimpleShapes, AppSpecificOtpauthAndGroupedKeys) {
    EXPECT_TRUE(isAppSpecificPassword(U(u"abcd-efgh-ijkl-mnop")));
    EXPECT_FALSE(isAppSpecificPassword(U(u"abcd-efgh-ijKl-mnop")));
    EXPECT_FALSE(isAppSpecificPassword(U(u"abcd-efgh-ijkl-mnopq")));
    EXPECT_FALSE(isAppSpecificPassword(U(u"abcde-fgh-ijkl-mnop")));
    EXPECT_FALSE(isAppSpecificPassword(U(u"abcd-efgh-ijk1-mnop")));

    EXPECT_TRUE(isOTPAuthURI(U(u"OTPAUTH://totp/x")));
    EXPECT_TRUE(isOTPAuthURI(U(u"otpauth://totp/Site:ann?secret=JBSWY3DPEHPK3PXP")));
    EXPECT_FALSE(isOTPAuthURI(U(u"otpauth://totp/x y")));
    EXPECT_FALSE(isOTPAuthURI(U(u"otpauth://totp/x\u00A0")));
    EXPECT_FALSE(isOTPAuthURI(U(u"otpauth://")));  // nothing after the scheme

    struct Case {
        std::u16string text;
        bool grouped;
    };
    const std::vector<Case> keys = {
        {u"AB12-CD34-EF56-GH78", true},
        {u"ABCDE-12345-FGHIJ-67890-KLMNO", true},
        {u"ABC123-DEF456-GHI789-JKL012-MNO345-PQR678", true},  // 41 units, six groups
        {u"ABCD-EFGH-IJKL-MNOP", false},                        // capitals only
        {u"1234-5678-9012-3456", false},                        // digits only
        {u"AB12-CD34-EF56", false},                             // three groups
        {u"AB12-CD34-EF56-GH78-IJ90-KL12-MN34", false},         // seven groups
        {u"AB12-CD34-EF5-GH789", false},                        // a group of three
        {u"AB12-CD34-ef56-GH78", false},                        // small letters
        {u"AB12--CD34-EF56-GH78", false},                       // an empty group
    };
    for (const Case& c : keys) {
        SCOPED_TRACE(c.text.size());
        EXPECT_EQ(isGroupedKey(U(c.text)), c.grouped);
    }
}

TEST(RecoveryKeyShape, WholeTextOrAWordOfOneLine) {
    const std::u16string dashKey = u"AB12-CD34-EF56-GH78-IJ90-KL12-MN34";
    const std::u16string spaceKey = u"AB12 CD34 EF56 GH78 IJ90 KL12 MN34";
    EXPECT_EQ(appleRecoveryKey(U(dashKey)), U(dashKey));
    EXPECT_EQ(appleRecoveryKey(U(spaceKey)), U(spaceKey));
    EXPECT_EQ(appleRecoveryKey(U(u"Your recovery key is " + dashKey + u".")), U(dashKey));
    EXPECT_EQ(appleRecoveryKey(U(u"Key: " + dashKey + u".;, keep it")), U(dashKey));
    EXPECT_EQ(appleRecoveryKey(U(u"Your recovery key is\n" + dashKey + u".")), std::nullopt);
    EXPECT_EQ(appleRecoveryKey(U(u"Your key is " + spaceKey)), std::nullopt);  // spaced keys: whole text only
    EXPECT_EQ(appleRecoveryKey(U(std::u16string(170, u'x') + u" " + dashKey)), std::nullopt);  // over 200
    EXPECT_EQ(appleRecoveryKey(U(u"AB12-CD34-EF56-GH78-IJ90-KL12-mn34")), std::nullopt);
}

TEST(PlaceWords, LabelWordAndMentionsPlace) {
    EXPECT_EQ(labelWord(U(u"E-mail Address")), "emailaddress");
    EXPECT_EQ(labelWord(U(u"User_Name\t")), "username");
    EXPECT_EQ(labelWord(U(u"비밀 번호")), "비밀번호");
    EXPECT_EQ(labelWord(U(u"\u212Aey")), "key");  // full case mapping, Kelvin sign
    EXPECT_TRUE(passwordWords().contains(labelWord(U(u"PIN-Code"))));
    EXPECT_TRUE(userWords().contains(labelWord(U(u"사용자 이름"))));
    EXPECT_TRUE(siteWords().contains(labelWord(U(u"Web Site"))));

    EXPECT_TRUE(mentionsPlace(std::vector<std::string>{"", "Home WI-FI"}));
    EXPECT_TRUE(mentionsPlace(std::vector<Units>{U(u"Garage door")}));
    EXPECT_TRUE(mentionsPlace(std::vector<std::string>{"우리집 공유기"}));
    EXPECT_FALSE(mentionsPlace(std::vector<std::string>{"github", "mail"}));
    EXPECT_FALSE(mentionsPlace(std::vector<std::string>{}));

    EXPECT_EQ(unquote(U(u"'ab'")), U(u"ab"));
    EXPECT_EQ(unquote(U(u"`ab`")), U(u"ab"));
    EXPECT_EQ(unquote(U(u"\"\"")), U(u""));
    EXPECT_EQ(unquote(U(u"'ab\"")), U(u"'ab\""));
    EXPECT_EQ(unquote(U(u"'")), U(u"'"));
}

}  // namespace
}  // namespace morvane::detect
