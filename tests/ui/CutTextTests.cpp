// One-line texts whose names give way: the table's words always stay whole
// (the Korean verb at the end included), names are cut at user-perceived
// characters and end in "…", several names are cut evenly, and the result
// fits whenever anything can, measured by a fake font in which wide
// characters take two units and marks none.

#include "PouchUI/Core/Words/CutText.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "PouchUI/Core/Words/UserCharacters.h"
#include "PouchUI/Core/Words/Words.h"
#include "tests/ui/UiTestSupport.h"

namespace morvane {
namespace {

using testing::en;
using testing::ko;

// Units per code point: none for marks, joiners and the vowels and
// finals of decomposed Hangul, two for wide characters, one otherwise.
double fakeWidth(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    double width = 0;
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        const auto type = static_cast<UCharCategory>(u_charType(c));
        if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) continue;
        if (c >= 0x1160 && c <= 0x11FF) continue;
        const auto eaw = static_cast<UEastAsianWidth>(u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH));
        width += (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) ? 2 : 1;
    }
    return width;
}
const LineMeasure fake = fakeWidth;

struct CutCase {
    const char* what;
    CutText line;
    double width;
    std::string expected;
};

TEST(CutText, NamesGiveWayAndTheWordsStay) {
    const std::string billing = "Production database password";
    const CutCase cases[] = {
        {"a name that fits stays whole", en.cut(WordKey::hudCopied, {{"name", "Stripe live key"}}, {"name"}), 40,
         "Copied Stripe live key"},
        {"a line exactly as wide as the room stays whole",
         en.cut(WordKey::hudCopied, {{"name", "Stripe live key"}}, {"name"}), 22, "Copied Stripe live key"},
        {"English keeps its words, the name gives",
         en.cut(WordKey::hudCopied, {{"name", billing}}, {"name"}), 20, "Copied Production d…"},
        {"Korean keeps its verb at the end", ko.cut(WordKey::hudCopied, {{"name", billing}}, {"name"}), 30,
         "Productio… 항목을 복사했습니다"},
        {"a Korean name is cut by whole syllables",
         ko.cut(WordKey::hudCopied, {{"name", "결제 클러스터 운영 암호"}}, {"name"}), 30,
         "결제 클러… 항목을 복사했습니다"},
        {"no white space before the ellipsis",
         ko.cut(WordKey::hudCopied, {{"name", "결제 클러스터"}}, {"name"}), 26, "결제… 항목을 복사했습니다"},
        {"a very short room keeps one character of the name",
         ko.cut(WordKey::hudCopied, {{"name", billing}}, {"name"}), 1, "P… 항목을 복사했습니다"},
        {"a one-character name cannot give", ko.cut(WordKey::hudCopied, {{"name", "X"}}, {"name"}), 1,
         "X 항목을 복사했습니다"},
        {"a text without names stays whole", ko.cut(WordKey::hudCopiedCode, {{"i", "3"}, {"n", "16"}}, {}), 5,
         "16개 중 3번째 코드를 복사했습니다"},
        {"the env name gives way before the Korean menu verb",
         ko.cut(WordKey::actCopyAs, {{"env", "OPENAI_PROJECT_SERVICE_ACCOUNT_KEY"}}, {"env"}), 26,
         "OPENAI_PR…=… 형식으로 복사"},
        {"a value that does not give is kept, the computer's name gives",
         ko.cut(WordKey::panelPurgeFrom, {{"mac", "Build server in the rack"}, {"n", "12"}}, {"mac"}), 50,
         "Build s… 기기에서 항목 12개를 완전히 삭제했습니다."},
        // Two names: cut to the same length, a shorter one stays whole.
        {"two names are cut evenly",
         en.cut(WordKey::hudCopiedEnv, {{"name", "abcdefghij"}, {"env", "ABCDEFGHIJKLMNOP"}}, {"name", "env"}), 30,
         "Copied abcdefg… as ABCDEFG…=…"},
        {"evenly, to the last unit",
         en.cut(WordKey::hudCopiedEnv, {{"name", "abcdefghij"}, {"env", "ABCDEFGHIJKLMNOP"}}, {"name", "env"}), 33,
         "Copied abcdefghi… as ABCDEFGHI…=…"},
        {"the shorter name stays whole once the cut passes its length",
         en.cut(WordKey::hudCopiedEnv, {{"name", "abcdefghij"}, {"env", "ABCDEFGHIJKLMNOP"}}, {"name", "env"}), 34,
         "Copied abcdefghij as ABCDEFGHIJ…=…"},
        {"Korean with both names", ko.cut(WordKey::hudCopiedEnv, {{"name", billing}, {"env", "BILLING_DB_PASSWORD"}},
                                           {"name", "env"}),
         42, "Prod… 항목을 BILL…=… 형식으로 복사했습니다"},
    };
    for (const CutCase& c : cases) {
        EXPECT_EQ(c.line.fitted(c.width, fake), c.expected) << c.what;
        EXPECT_LE(fakeWidth(c.line.fitted(c.width, fake)), std::max(c.width, fakeWidth(c.expected))) << c.what;
    }
}

TEST(CutText, WholeIsTheTableTextFilled) {
    const std::string weird = "{n} {name} \u2026";
    for (const Words& w : {en, ko}) {
        EXPECT_EQ(w.cut(WordKey::hudCopiedEnv, {{"name", weird}, {"env", "E"}}, {"name"}).whole(),
                  w.t(WordKey::hudCopiedEnv, {{"name", weird}, {"env", "E"}}));
        EXPECT_EQ(w.cut(WordKey::panelPurgeFrom, {{"mac", "M"}, {"n", "2"}}, {"mac"}).whole(),
                  w.t(WordKey::panelPurgeFrom, {{"mac", "M"}, {"n", "2"}}));
        EXPECT_EQ(w.cut(WordKey::hudCopied, {}, {"name"}).whole(), w.t(WordKey::hudCopied));
    }
    // A plain text has nothing to give.
    EXPECT_EQ(CutText("Copied code 3 of 16").fitted(3, fake), "Copied code 3 of 16");
    EXPECT_EQ(CutText("x").fitted(0, LineMeasure()), "x");
}

// A place of several lines: the text takes them whole before any name is
// cut; names give way only as far as those lines need, evenly, and then
// get back in order what room the even cut leaves.
TEST(CutText, OnSeveralLinesNamesGiveWayOnlyAsFarAsTheLinesNeed) {
    const std::string billing = "Production database password";
    const auto twoLines = [](double width) {
        return [width](std::string_view text) { return fakeWidth(text) <= 2 * width; };
    };
    const CutText env = ko.cut(WordKey::hudCopiedEnv, {{"name", billing}, {"env", "BILLING_DB_PASSWORD"}}, {"name", "env"});
    EXPECT_EQ(env.fittedOver(twoLines(30)), "Production da… 항목을 BILLING_DB_PA…=… 형식으로 복사했습니다");
    EXPECT_EQ(env.fittedOver(twoLines(100)), env.whole());
    // Without a test of fitting, nothing is cut.
    EXPECT_EQ(env.fittedOver({}), env.whole());

    // One line would cut this name; two lines hold it whole, and a narrower
    // pair of lines cuts it no further than they need.
    const CutText plain = ko.cut(WordKey::hudCopied, {{"name", billing}}, {"name"});
    ASSERT_NE(plain.fitted(30, fake), plain.whole());
    EXPECT_EQ(plain.fittedOver(twoLines(30)), plain.whole());
    const std::string narrower = plain.fittedOver(twoLines(20));
    EXPECT_EQ(narrower, "Production database… 항목을 복사했습니다");
    EXPECT_TRUE(twoLines(20)(narrower));
    // On two lines that break where the words do, the room the even cut
    // leaves on the name's line goes back to the name.
    const auto byLine = [](std::string_view text) {
        const std::size_t split = text.find(" 항목을 ");
        if (split == std::string_view::npos) return false;
        return fakeWidth(text.substr(0, split + std::string_view(" 항목을").size())) <= 34 &&
               fakeWidth(text.substr(split + std::string_view(" 항목을 ").size())) <= 40;
    };
    const std::string spread = env.fittedOver(byLine);
    EXPECT_TRUE(byLine(spread));
    EXPECT_EQ(spread, "Production database passwo… 항목을 BILLING_DB_PASS…=… 형식으로 복사했습니다");
    // A text with no names has nothing to give, however narrow the lines.
    const CutText code = ko.cut(WordKey::hudCopiedCode, {{"i", "3"}, {"n", "16"}}, {});
    EXPECT_EQ(code.fittedOver([](std::string_view) { return false; }), code.whole());
}

// Every room from nothing to the whole line, for names whose characters
// are several code points: the name is always cut where a character ends,
// the words stay, the line fits whenever a one-character name fits, and a
// wider room never gives a narrower line.
TEST(CutText, CutsOnlyWhereACharacterEnds) {
    const std::vector<std::string> names = {
        "e\u0301te\u0301 cafe\u0301 re\u0301sume\u0301",                        // combining accents
        "\U0001F468\u200D\U0001F469\u200D\U0001F467 family \U0001F1F0\U0001F1F7",  // joined emoji and a flag
        "\u1112\u1161\u11AB\u1100\u1173\u11AF \u1112\u1161\u11AB\u1100\u1173\u11AF",  // decomposed Hangul
        "한국어 이름과 漢字 그리고 ｆｕｌｌｗｉｄｔｈ",                          // wide characters
        "\U0001D400\U0001D401\U0001D402\U0001D403\U0001D404\U0001D405",           // outside the basic plane
    };
    for (const std::string& name : names) {
        for (const Words& w : {en, ko}) {
            const CutText line = w.cut(WordKey::hudCopied, {{"name", name}}, {"name"});
            const std::string before = line.pieces().front().gives ? "" : line.pieces().front().text;
            const std::string after = line.pieces().back().gives ? "" : line.pieces().back().text;
            const std::vector<std::size_t> ends = userCharacterEnds(name);
            const std::string shortest = line.fitted(0, fake);
            double last = 0;
            for (double width = 0; width <= fakeWidth(line.whole()) + 1; width += 1) {
                const std::string got = line.fitted(width, fake);
                ASSERT_TRUE(got.starts_with(before) && got.ends_with(after)) << got;
                std::string value = got.substr(before.size(), got.size() - before.size() - after.size());
                if (value != name) {
                    ASSERT_TRUE(value.ends_with("\u2026")) << got;
                    value.resize(value.size() - std::string("\u2026").size());
                    ASSERT_TRUE(name.starts_with(value)) << got;
                    EXPECT_NE(std::find(ends.begin(), ends.end(), value.size()), ends.end())
                        << "cut inside a character: " << got;
                }
                if (got != shortest) {
                    EXPECT_LE(fakeWidth(got), width) << got;
                }
                EXPECT_GE(fakeWidth(got), last) << got;
                last = fakeWidth(got);
            }
            EXPECT_EQ(line.fitted(fakeWidth(line.whole()), fake), line.whole());
        }
    }
}

}  // namespace
}  // namespace morvane
