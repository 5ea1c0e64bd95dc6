#include "detect/BlockSplitter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvane::detect {
namespace {

struct WantEntry {
    std::optional<std::u16string> name;
    std::u16string value;
    int line;
    std::optional<EntryVia> via;
    std::optional<std::u16string> label = std::nullopt;
};

struct Case {
    const char* what;  // shown on failure instead of the input
    std::u16string text;
    std::optional<BlockFormat> format;
    std::size_t lines;
    std::vector<WantEntry> entries;
};

void check(const Case& c) {
    SCOPED_TRACE(c.what);
    const Split::Result r = Split::parse(Units(c.text));
    EXPECT_EQ(r.format, c.format);
    EXPECT_EQ(r.lines, c.lines);
    ASSERT_EQ(r.entries.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const Entry& got = r.entries[i];
        const WantEntry& want = c.entries[i];
        ASSERT_EQ(got.name.has_value(), want.name.has_value());
        if (want.name) {
            EXPECT_EQ(*got.name, Units(*want.name));
        }
        EXPECT_EQ(got.value, Units(want.value));
        EXPECT_EQ(got.line, want.line);
        EXPECT_EQ(got.via, want.via);
        ASSERT_EQ(got.label.has_value(), want.label.has_value());
        if (want.label) {
            EXPECT_EQ(*got.label, Units(*want.label));
        }
    }
}

constexpr auto A = EntryVia::assignment;
constexpr auto X = EntryVia::exportLine;
constexpr auto Y = EntryVia::yaml;
constexpr auto J = EntryVia::json;
constexpr auto D = EntryVia::docker;

TEST(BlockSplitter, OneLineTexts) {
    const std::vector<Case> cases{
        {"lone assignment", u"API_KEY=V", std::nullopt, 1, {{u"API_KEY", u"V", 1, A}}},
        {"empty text", u"", std::nullopt, 1, {{std::nullopt, u"", 1, std::nullopt}}},
        {"prose falls back with a label", u"just some words", std::nullopt, 1,
         {{std::nullopt, u"just some words", 1, std::nullopt, u"just some words"}}},
        {"trimmed before reading", u"  TOKEN=abc  ", std::nullopt, 1, {{u"TOKEN", u"abc", 1, A}}},
        {"docker flags", u"docker run -e A=1 --env B=2 -eC=3 --env=D=4 image", BlockFormat::docker, 1,
         {{u"A", u"1", 1, D}, {u"B", u"2", 1, D}, {u"C", u"3", 1, D}, {u"D", u"4", 1, D}}},
        {"docker flag without =", u"-e NAME", std::nullopt, 1,
         {{std::nullopt, u"-e NAME", 1, std::nullopt, u"-e NAME"}}},
        {"docker quoted words", u"docker run -e \"A=hello world\" -e 'B=it''s' img", BlockFormat::docker, 1,
         {{u"A", u"hello world", 1, D}, {u"B", u"it's", 1, D}}},
        {"single docker flag", u"-e TOKEN=abc", std::nullopt, 1, {{u"TOKEN", u"abc", 1, D}}},
        {"powershell", u"$ENV:Name = 'it''s'", std::nullopt, 1, {{u"Name", u"it's", 1, EntryVia::powershell}}},
        {"fish exported", u"set -gx TOKEN V", std::nullopt, 1, {{u"TOKEN", u"V", 1, EntryVia::fish}}},
        {"fish --export, blanks shrink", u"set --export TOKEN a   b", std::nullopt, 1,
         {{u"TOKEN", u"a b", 1, EntryVia::fish}}},
        {"fish not exported", u"set TOKEN V", std::nullopt, 1,
         {{std::nullopt, u"set TOKEN V", 1, std::nullopt, u"set TOKEN V"}}},
        {"fish only options", u"set -x", std::nullopt, 1, {{std::nullopt, u"set -x", 1, std::nullopt, u"set -x"}}},
        {"base64 padding", u"abcd==", std::nullopt, 1, {{std::nullopt, u"abcd==", 1, std::nullopt}}},
        {"export keeps =", u"export X==", std::nullopt, 1, {{u"X", u"=", 1, X}}},
        {"KEY= is padding", u"KEY=", std::nullopt, 1, {{std::nullopt, u"KEY=", 1, std::nullopt}}},
        {"export KEY= keeps the empty value", u"export KEY=", std::nullopt, 1, {{u"KEY", u"", 1, X}}},
        {"export with a tab", u"export\tKEY=v", std::nullopt, 1, {{u"KEY", u"v", 1, X}}},
        {"yaml block scalar", u"key: |", std::nullopt, 1, {{std::nullopt, u"key: |", 1, std::nullopt, u"key: |"}}},
        {"yaml flow list", u"key: [1, 2]", std::nullopt, 1,
         {{std::nullopt, u"key: [1, 2]", 1, std::nullopt, u"key: [1, 2]"}}},
        {"yaml null", u"key: null", std::nullopt, 1, {{std::nullopt, u"key: null", 1, std::nullopt, u"key: null"}}},
        {"yaml tilde", u"key: ~", std::nullopt, 1, {{std::nullopt, u"key: ~", 1, std::nullopt, u"key: ~"}}},
        {"yaml anchor", u"key: &a x", std::nullopt, 1, {{std::nullopt, u"key: &a x", 1, std::nullopt, u"key: &a x"}}},
        {"yaml time", u"time: 10:30", std::nullopt, 1, {{u"time", u"10:30", 1, Y}}},
        {"glued colon", u"a:b", std::nullopt, 1, {{std::nullopt, u"a:b", 1, std::nullopt}}},
        {"url is no mapping", u"https://x.io", std::nullopt, 1, {{std::nullopt, u"https://x.io", 1, std::nullopt}}},
        {"yaml list item", u"- API_KEY=V", std::nullopt, 1, {{u"API_KEY", u"V", 1, Y}}},
        {"yaml single-quoted key", u"'k': v", std::nullopt, 1, {{u"k", u"v", 1, Y}}},
        {"key must start with a letter", u"1k: v", std::nullopt, 1,
         {{std::nullopt, u"1k: v", 1, std::nullopt, u"1k: v"}}},
        {"json member with comma", u"\"token\": \"V\",", std::nullopt, 1, {{u"token", u"V", 1, J}}},
        {"trailing comma kept after another comma", u"A=a,b,", std::nullopt, 1, {{u"A", u"a,b,", 1, A}}},
        {"trailing comma dropped", u"A=b,", std::nullopt, 1, {{u"A", u"b", 1, A}}},
        {"quoted then glued rest", u"A=\"ab\"cd", std::nullopt, 1, {{u"A", u"abcd", 1, A}}},
        {"quoted then comment", u"A=\"ab\" # note", std::nullopt, 1, {{u"A", u"ab", 1, A}}},
        {"quoted then semicolon", u"A='ab';", std::nullopt, 1, {{u"A", u"ab", 1, A}}},
        {"backtick quoted", u"A=`a b`", std::nullopt, 1, {{u"A", u"a b", 1, A}}},
        {"double-quoted escapes", u"A=\"a\\nb\\\"c\\\\\"", std::nullopt, 1, {{u"A", u"a\nb\"c\\", 1, A}}},
        {"unquoted comment cut", u"A=abc #note", std::nullopt, 1, {{u"A", u"abc", 1, A}}},
        {"glued # stays", u"A=abc#x", std::nullopt, 1, {{u"A", u"abc#x", 1, A}}},
        {"unclosed quote falls back", u"A=\"abc", std::nullopt, 1, {{std::nullopt, u"A=\"abc", 1, std::nullopt}}},
        {"json document on one line", u"{\"a\": {\"b\": \"x\"}}", std::nullopt, 1,
         {{std::nullopt, u"{\"a\": {\"b\": \"x\"}}", 1, std::nullopt, u"{\"a\": {\"b\": \"x\"}}"}}},
    };
    for (const auto& c : cases) check(c);
}

TEST(BlockSplitter, MultiLineTexts) {
    const std::vector<Case> cases{
        {"export lines", u"export A=1\nexport B=\"two\"", BlockFormat::env, 2, {{u"A", u"1", 1, X}, {u"B", u"two", 2, X}}},
        {"two entries against two prose lines", u"A=1\nB=2\nsome prose here\nmore prose", BlockFormat::env, 4,
         {{u"A", u"1", 1, A}, {u"B", u"2", 2, A}}},
        {"one entry against three prose lines", u"A=1\nprose one\nprose two\nprose three", std::nullopt, 4,
         {{std::nullopt, u"A=1\nprose one\nprose two\nprose three", 1, std::nullopt}}},
        {"ini file", u"[db]\nuser=x\nport=5432", BlockFormat::ini, 3, {{u"user", u"x", 2, A}, {u"port", u"5432", 3, A}}},
        {"quoted value over lines", u"K=\"first\nsecond\"\nB=3", BlockFormat::env, 3,
         {{u"K", u"first\nsecond", 1, A}, {u"B", u"3", 3, A}}},
        {"quoted value: raw lines, rest ignored", u"K='a\n  b  \n c' tail\nB=3", BlockFormat::env, 4,
         {{u"K", u"a\n  b  \n c", 1, A}, {u"B", u"3", 4, A}}},
        {"never closed quote consumes the rest", u"K='never\nline two\nline three", std::nullopt, 3,
         {{std::nullopt, u"K='never\nline two\nline three", 1, std::nullopt}}},
        {"never closed quote after an entry", u"A=1\nK='never\nx=1\ny=2", std::nullopt, 4, {{u"A", u"1", 1, A}}},
        {"export KEY= dropped uncounted", u"export KEY=\nA=1\nB=2", BlockFormat::env, 3,
         {{u"A", u"1", 2, A}, {u"B", u"2", 3, A}}},
        {"trailing line feed", u"A=1\n", std::nullopt, 2, {{u"A", u"1", 1, A}}},
        {"continued line", u"x = \\\n  y", std::nullopt, 2, {{u"x", u"y", 2, A}}},
        {"backslash on the last line stays", u"A=1\nB=2\\", BlockFormat::env, 2,
         {{u"A", u"1", 1, A}, {u"B", u"2\\", 2, A}}},
        {"comments and blank lines skipped", u"# c\nA=1\n\n; c\n// c\nB=2", BlockFormat::env, 6,
         {{u"A", u"1", 2, A}, {u"B", u"2", 6, A}}},
        {"yaml with mapping headers", u"db:\n  user: admin\n  - password: hunter2\n- list:\n  ok: yes", BlockFormat::yaml,
         5, {{u"user", u"admin", 2, Y}, {u"password", u"hunter2", 3, Y}, {u"ok", u"yes", 5, Y}}},
        {"highest count wins", u"A=1\nb: 2\nc: 3", BlockFormat::yaml, 3,
         {{u"A", u"1", 1, A}, {u"b", u"2", 2, Y}, {u"c", u"3", 3, Y}}},
        {"tie goes to the first format", u"b: 2\nA=1", BlockFormat::yaml, 2, {{u"b", u"2", 1, Y}, {u"A", u"1", 2, A}}},
        {"fish lines", u"set -x A 1\nset -Ux B 2", BlockFormat::fish, 2,
         {{u"A", u"1", 1, EntryVia::fish}, {u"B", u"2", 2, EntryVia::fish}}},
        {"powershell lines", u"$env:A = \"1\"\n$Env:B='2'", BlockFormat::powershell, 2,
         {{u"A", u"1", 1, EntryVia::powershell}, {u"B", u"2", 2, EntryVia::powershell}}},
        {"docker over continued lines", u"docker run \\\n  -e A=1 \\\n  -e B=2 \\\n  image", BlockFormat::docker, 4,
         {{u"A", u"1", 4, D}, {u"B", u"2", 4, D}}},
        {"ini flag wins over counts", u"[default]\naws_access_key_id = AK\naws_secret_access_key = SK", BlockFormat::ini,
         3, {{u"aws_access_key_id", u"AK", 2, A}, {u"aws_secret_access_key", u"SK", 3, A}}},
        {"only prose", u"hello there\nfriend", std::nullopt, 2, {{std::nullopt, u"hello there\nfriend", 1, std::nullopt}}},
        {"json lines that are not a document", u"\"a\": \"1\",\n\"b\": \"2\"", BlockFormat::json, 2,
         {{u"a", u"1", 1, J}, {u"b", u"2", 2, J}}},
    };
    for (const auto& c : cases) check(c);
}

// Each line of a block is read as parseLine reads it alone; the block reads
// most assignment lines by a shorter way, which must agree on the name, the
// value, the way and the format at every edge of it.
TEST(BlockSplitter, LinesInABlockReadAsAlone) {
    const std::u16string longest = std::u16string(128, u'N') + u"=1";
    const std::u16string tooLong = std::u16string(129, u'N') + u"=1";
    const std::vector<std::u16string> lines{
        u"A=1", u"_a9=x", u"  A=1  ", u"A=1\t", u"9A=1", u"A.B=1", u"A-B=1", u"A =1", u"A= 1", u"A=\t 1",
        u"A=\u00A0x\u3000", u"A=x # c", u"A=x\t#c", u"A=x#c", u"A=#x", u"A= #x", u"A=x\u00A0#c", u"A=x # c # d",
        u"A=x,", u"A=x ,", u"A=x, # c", u"A=a,b,", u"A=,", u"A=, ", u"A=", u"A==", u"A==x", u"A=x=y", u"A=x==",
        u"A=\"q\"", u"A=\"q\" # c", u"A='q' tail", u"A=`q`", u"A=x -e y", u"A=x -e B=2", u"A= -e B=2",
        u"A=--env B=2", u"A=x --env B=2", u"A=x --env=B=2", u"A=x --envy", u"A=x-e y", u"A=-e", u"A=a-b-c", u"docker=1", u"set=1", u"export=1",
        u"export A=1", u"set -x A 1", u"$env:A=1", u"a: b", u"A: b=c", u"[s]", u"# A=1", u"; A=1", u"// A=1",
        u"A=\u4E2D\u6587 value", longest, tooLong,
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        std::vector<Entry> alone;
        std::optional<BlockFormat> format;
        if (auto parsed = Split::parseLine(Units(lines[i]).trimmed())) {
            for (const auto& p : parsed->pairs)
                if (!p.open && !p.value.empty()) alone.push_back(Entry{p.name, p.value, 1, std::nullopt, p.via});
            if (!alone.empty()) format = parsed->format;
        }
        // The line first, so a tie of counts goes to its format.
        const Split::Result block = Split::parse(Units(lines[i] + u"\nZ=end"));
        std::vector<Entry> first;
        for (const auto& e : block.entries)
            if (e.line == 1) first.push_back(e);
        EXPECT_EQ(first, alone);
        EXPECT_EQ(block.format, format);
    }
}

TEST(BlockSplitter, JSONDocuments) {
    const std::u16string seventeen = u"abcdefghijklmnopq";
    const std::vector<Case> cases{
        {"nested members and array strings",
         u"{\n  \"a\": {\"b\": \"x\"},\n  \"list\": [\"short\", \"" + seventeen + u"\"]\n}", BlockFormat::json, 4,
         {{u"b", u"x", 0, J}, {std::nullopt, seventeen, 0, J}}},
        {"one member is still json", u"{\n  \"a\": {\"b\": \"x\"}\n}", BlockFormat::json, 3, {{u"b", u"x", 0, J}}},
        {"array of one long string", u"[\n\"" + seventeen + u"\"\n]", BlockFormat::json, 3,
         {{std::nullopt, seventeen, 0, J}}},
        {"numbers, booleans, null, empty and spaced strings ignored",
         u"{\n\"n\": 1, \"t\": true, \"z\": null, \"e\": \"\",\n\"l\": [\"has a space in it!!\", 2], \"k\": \"v\"\n}",
         BlockFormat::json, 4, {{u"k", u"v", 0, J}}},
        {"leading blank defeats the document", u" {\n\"a\": \"b\"\n}", std::nullopt, 3,
         {{std::nullopt, u" {\n\"a\": \"b\"\n}", 1, std::nullopt}}},
        {"document with nothing to take falls to the walk", u"{\n\"n\": 1\n}", std::nullopt, 3,
         {{std::nullopt, u"{\n\"n\": 1\n}", 1, std::nullopt}}},
    };
    for (const auto& c : cases) check(c);
}

TEST(BlockSplitter, JSONDepthAndCountLimits) {
    // Depth 9 and deeper is ignored: eight nested objects put a member at depth 8.
    auto nested = [](int objects) {
        std::u16string s;
        for (int i = 0; i < objects; ++i) s += u"{\n\"k\": ";
        s += u"\"v\"";
        for (int i = 0; i < objects; ++i) s += u"}";
        return s;
    };
    EXPECT_EQ(Split::parse(Units(nested(8))).entries.size(), 1u);
    EXPECT_EQ(Split::parse(Units(nested(8))).format, BlockFormat::json);
    EXPECT_NE(Split::parse(Units(nested(9))).format, BlockFormat::json);

    std::u16string many = u"{\n";
    for (int i = 0; i < 600; ++i) {
        const std::string key = "k" + std::to_string(i);
        many += (i ? u",\"" : u"\"") + std::u16string(key.begin(), key.end()) + u"\": \"v\"";
    }
    many += u"\n}";
    const auto r = Split::parse(Units(many));
    EXPECT_EQ(r.format, BlockFormat::json);
    EXPECT_EQ(r.entries.size(), Split::kMaxJSONEntries);
}

TEST(BlockSplitter, SecretNames) {
    const std::vector<std::pair<const char16_t*, bool>> cases{
        {u"API_KEY", true},   {u"DATABASE_URL", true}, {u"apiKey", true},    {u"api-key", true},
        {u"github-token", true}, {u"x.auth", true},    {u"Stripe_Secret", true}, {u"db_password", true},
        {u"token_", true},    {u"HOSTNAME", false},    {u"authority", false}, {u"_A", false},
        {u"", false},         {u"mykey", false},       {u"a.b", false},       {u"A_1", true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(Split::isSecretName(Units(cases[i].first)), cases[i].second) << "case " << i;
}

TEST(BlockSplitter, ShellWords) {
    const auto words = Split::shellWords(Units(u"a \"b c\"d 'e''f' g\\ h \"\" x\\\ny \"open trail\\"));
    const std::vector<Units> want{Units(u"a"), Units(u"b cd"), Units(u"e'f"), Units(u"g h"), Units(u""),
                                  Units(u"xy"), Units(u"\"open"), Units(u"trail\\")};
    EXPECT_EQ(words, want);
}

TEST(BlockSplitter, EntryPrintsLengthsOnly) {
    const Entry e{Units(u"NAME"), Units(u"hunter2"), 3, std::nullopt, EntryVia::exportLine};
    const std::string shown = testing::PrintToString(e);
    EXPECT_EQ(shown.find("hunter2"), std::string::npos);
    EXPECT_NE(shown.find("export"), std::string::npos);
}

}  // namespace
}  // namespace morvane::detect
