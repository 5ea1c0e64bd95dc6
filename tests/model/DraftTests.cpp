/*
 * Checks the values that describe an item before it is stored: proposals, draft heads, choices,
 * split rows and the drafts that join a head to secret bytes. The JSON tests pin the exact text
 * written for a value, then feed in texts with one fault each that must be refused. Other tests
 * cover how a default is derived, equality and hashing, the sharing of secret storage between
 * copies, and the size limits at their edges. The helpers below fill in fixed fields, so that a
 * test varies only what it is about.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "model/Choice.h"
#include "model/Draft.h"
#include "model/DraftHead.h"
#include "model/Limits.h"
#include "model/Proposal.h"
#include "model/Refusal.h"
#include "model/SplitRow.h"
#include "tests/model/RecordTestSupport.h"

using namespace morvane;
using morvane::testing::at;
using morvane::testing::expectJSON;
using morvane::testing::expectRefused;
using morvane::testing::readText;

namespace {

// Rows differ only in their env name; the other fields are fixed, and the rule id is left unset.
SplitRow row(std::string env) {
    return SplitRow{std::move(env), "Row", Category::dev, LocalizedText("Token", "토큰"), 40, true, std::nullopt};
}

// Leaving splitByDefault empty lets the constructor derive it from the kind and the rows; a given
// value is passed on as the last argument.
Proposal proposal(ItemKind kind, std::vector<SplitRow> split, std::optional<bool> splitByDefault = std::nullopt) {
    return Proposal("Title", kind, Category::dev, LocalizedText("Key", "키"), std::nullopt, 40, std::nullopt, true, {},
                    std::move(split), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                    std::nullopt, std::nullopt, splitByDefault);
}

}  // namespace

TEST(Proposal, SplitByDefaultFollowsRowsAndKindUnlessGiven) {
    struct Case {
        ItemKind kind;
        std::size_t rows;
        std::optional<bool> given;
        bool expected;
    };
    // Without a given value, the result is true when there are rows and the kind is not note: two
    // rows give true for key and false for note. A given value wins both ways, turning three key
    // rows to false and a note without rows to true.
    const Case cases[] = {
        {ItemKind::key, 2, std::nullopt, true},
        {ItemKind::note, 2, std::nullopt, false},
        {ItemKind::key, 0, std::nullopt, false},
        {ItemKind::note, 0, std::nullopt, false},
        {ItemKind::codes, 1, std::nullopt, true},
        {ItemKind::key, 3, false, false},
        {ItemKind::note, 0, true, true},
    };
    for (const auto& c : cases) {
        std::vector<SplitRow> rows;
        for (std::size_t i = 0; i < c.rows; ++i) rows.push_back(row(std::to_string(i)));
        EXPECT_EQ(proposal(c.kind, rows, c.given).splitByDefault, c.expected)
            << toString(c.kind) << " rows=" << c.rows;
    }
}

TEST(Proposal, EqualityAndHashingCoverEveryField) {
    const Proposal a = proposal(ItemKind::key, {row("A")});
    Proposal b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    // Changes one top-level field here and one field inside a split row for c below, so equality
    // must reach into the nested rows too.
    b.refusal = Refusal::full;
    EXPECT_NE(a, b);
    Proposal c = a;
    c.split[0].secret = false;
    EXPECT_NE(a, c);
    // Four insertions leave three entries because a is given twice; this needs both the hash and
    // the equality to agree for equal proposals.
    EXPECT_EQ((std::unordered_set<Proposal>{a, b, c, a}).size(), 3u);
}

TEST(Refusal, CaseNames) {
    // Listed in the order allCases returns them, so adding, renaming or moving a case means
    // changing this table. Each name must also read back to its case.
    const char* names[] = {"empty", "folder", "tooBig", "tooMuchText", "binary", "recoveryKeyNeedsPassword", "full"};
    const auto all = allCases<Refusal>();
    ASSERT_EQ(all.size(), 7u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(toString(all[i]), names[i]);
        EXPECT_EQ(fromString<Refusal>(names[i]), all[i]);
    }
    // Matching is exact: a different capital or an underscore gives no value and not the nearest
    // case.
    EXPECT_EQ(fromString<Refusal>("TooBig"), std::nullopt);
    EXPECT_EQ(fromString<Refusal>("too_big"), std::nullopt);
}

TEST(DraftHead, ExactJSONForms) {
    // Only the four required fields are set, and the optional ones are left out of the text
    // altogether, not written as null.
    DraftHead minimal;
    minimal.title = "T";
    minimal.kind = ItemKind::key;
    minimal.category = Category::dev;
    minimal.kindLabel = LocalizedText("Key", "키");
    expectJSON(minimal, R"({"category":"dev","kind":"key","kindLabel":{"en":"Key","ko":"키"},"title":"T"})");

    DraftHead full = minimal;
    full.kind = ItemKind::file;
    full.category = Category::documents;
    full.kindLabel = LocalizedText("File", "파일");
    full.ruleId = "r";
    full.envName = "E";
    full.account = "a";
    full.site = "s";
    full.codes = 3;
    full.file = FileInfo{"f.pdf", "com.adobe.pdf", 2048};
    full.lines = 4;
    full.names = std::vector<std::string>{"n"};
    // With its first two fields empty, the source is written with how alone.
    full.source = Source{std::nullopt, std::nullopt, Source::How::drop};
    full.expiresAt = at();
    // Keys come out in alphabetical order, whatever order the fields were set in, also inside
    // nested objects such as file.
    expectJSON(full,
               R"({"account":"a","category":"documents","codes":3,"envName":"E","expiresAt":"2026-03-01T09:30:00Z",)"
               R"("file":{"name":"f.pdf","size":2048,"type":"com.adobe.pdf"},"kind":"file",)"
               R"("kindLabel":{"en":"File","ko":"파일"},"lines":4,"names":["n"],"ruleId":"r","site":"s",)"
               R"("source":{"how":"drop"},"title":"T"})");

    // One fault each, in order: no title, no kindLabel, an unknown kind, codes given as text, and
    // file given as an array.
    for (const char* bad : {R"({"kind":"key","category":"dev","kindLabel":{"en":"K","ko":"K"}})",
                            R"({"title":"T","kind":"key","category":"dev"})",
                            R"({"title":"T","kind":"keys","category":"dev","kindLabel":{"en":"K","ko":"K"}})",
                            R"({"title":"T","kind":"key","category":"dev","kindLabel":{"en":"K","ko":"K"},"codes":"3"})",
                            R"({"title":"T","kind":"key","category":"dev","kindLabel":{"en":"K","ko":"K"},"file":[]})"})
        expectRefused<DraftHead>(bad);
}

TEST(ChoiceAndSplitRow, ExactJSONFormsAndRefusals) {
    expectJSON(Choice{"c1", LocalizedText("Password", "암호"), "Site password", std::nullopt},
               R"({"id":"c1","label":{"en":"Password","ko":"암호"},"title":"Site password"})");
    // A LocalizedText made from one string uses it for both languages, so en and ko are both x.
    expectJSON(Choice{"c2", LocalizedText("x"), "t", "rule.x"},
               R"({"id":"c2","label":{"en":"x","ko":"x"},"ruleId":"rule.x","title":"t"})");
    expectJSON(row("API_KEY"),
               R"({"category":"dev","envName":"API_KEY","kindLabel":{"en":"Token","ko":"토큰"},"length":40,)"
               R"("secret":true,"title":"Row"})");

    // An explicit null for the optional ruleId reads as absent, although the writer leaves the key
    // out. For the required envName, null is refused below.
    const SplitRow read = readText<SplitRow>(
        R"({"category":"dev","envName":"A","kindLabel":{"en":"T","ko":"T"},"length":1,"secret":false,"title":"R",)"
        R"("ruleId":null})");
    EXPECT_EQ(read.ruleId, std::nullopt);

    // In order: secret missing, length missing, a length that is not whole, a category with the
    // wrong capital, and a null envName.
    const char* badRows[] = {
        R"({"category":"dev","envName":"A","kindLabel":{"en":"T","ko":"T"},"length":1,"title":"R"})",
        R"({"category":"dev","envName":"A","kindLabel":{"en":"T","ko":"T"},"secret":true,"title":"R"})",
        R"({"category":"dev","envName":"A","kindLabel":{"en":"T","ko":"T"},"length":1.25,"secret":true,"title":"R"})",
        R"({"category":"Dev","envName":"A","kindLabel":{"en":"T","ko":"T"},"length":1,"secret":true,"title":"R"})",
        R"({"category":"dev","envName":null,"kindLabel":{"en":"T","ko":"T"},"length":1,"secret":true,"title":"R"})",
    };
    for (const char* bad : badRows) expectRefused<SplitRow>(bad);
    // In order: title missing, a label that is plain text instead of an object, and an id that is
    // a number.
    for (const char* bad : {R"({"id":"c","label":{"en":"x","ko":"y"}})", R"({"id":"c","label":"x","title":"t"})",
                            R"({"id":2,"label":{"en":"x","ko":"y"},"title":"t"})"})
        expectRefused<Choice>(bad);
}

TEST(Draft, CopiesShareTheValueSoOneWipeClearsAll) {
    DraftHead head;
    head.title = "Key";
    const Draft original(SecretBytes(std::string_view("sk-ünïcode")), head);
    const Draft copy = original;
    std::vector<Draft> list{original, copy};
    EXPECT_TRUE(copy.value.sharesStorageWith(original.value));
    // The text has 10 characters, but ü and ï take two bytes each in UTF-8, so the value counts 8
    // + 2 * 2 = 12 bytes.
    EXPECT_EQ(original.value.count(), 12u);
    EXPECT_EQ(original.value.characterCount(), 10u);

    // Wipes through one list element and then looks at the other three drafts: they share one
    // storage, so each must read as zeros.
    list[1].value.wipe();
    for (const Draft* d : std::initializer_list<const Draft*>{&original, &copy, &list[0]}) {
        d->value.withBytes([](std::span<const std::uint8_t> b) {
            for (auto x : b) EXPECT_EQ(x, 0);
        });
        EXPECT_EQ(d->value.count(), 12u);  // the size stays; the bytes are gone
    }

    // An independent copy of the value survives a wipe of the draft.
    const Draft second(SecretBytes(std::string_view("abc")), head);
    // Unlike copying a Draft, copy() gives the bytes their own storage. The wipe below goes
    // through a temporary Draft that shares second's storage, and kept must still read abc.
    const SecretBytes kept = second.value.copy();
    Draft(second).value.wipe();
    EXPECT_TRUE(kept.equalBytes(SecretBytes(std::string_view("abc"))));
}

TEST(Limits, BoundsAreInclusiveAndChosenByKind) {
    // Pins the numbers themselves, so a changed limit fails here. The byte limits are 64 KiB for
    // keys, 256 KiB for notes, 10 MiB for files and 100 MiB in total.
    EXPECT_EQ(Limits::items, 100);
    EXPECT_EQ(Limits::keyBytes, 65536);
    EXPECT_EQ(Limits::noteBytes, 262144);
    EXPECT_EQ(Limits::fileBytes, 10485760);
    EXPECT_EQ(Limits::totalBytes, 104857600);
    EXPECT_EQ(Limits::deletedDays, 30);
    EXPECT_EQ(Limits::clipboardSeconds, 30);
    EXPECT_EQ(Limits::authReuseSeconds, 30);

    struct Case {
        ItemKind kind;
        std::int64_t size;
        bool fits;
    };
    // Each pair sits on a limit and one byte above it. Passwords share the key limit and codes
    // share the note limit; an empty value fits, a negative size does not.
    const Case cases[] = {
        {ItemKind::key, 65536, true},        {ItemKind::key, 65537, false},
        {ItemKind::password, 65536, true},   {ItemKind::password, 65537, false},
        {ItemKind::note, 262144, true},      {ItemKind::note, 262145, false},
        {ItemKind::codes, 262144, true},     {ItemKind::codes, 262145, false},
        {ItemKind::file, 10485760, true},    {ItemKind::file, 10485761, false},
        {ItemKind::key, 0, true},            {ItemKind::key, -1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Limits::valueFits(c.kind, c.size), c.fits) << toString(c.kind) << c.size;

    // Sizes are bytes, not characters: 30,000 three-byte characters are over the key limit.
    std::string wide;
    for (int i = 0; i < 30000; ++i) {  // U+D55C, three bytes in UTF-8
        wide.push_back('\xED');
        wide.push_back('\x95');
        wide.push_back('\x9C');
    }
    const SecretBytes password{std::string_view(wide)};
    EXPECT_LT(password.characterCount(), 65536u);
    // count() is 30,000 * 3 = 90,000 bytes, over the 65,536 allowed, although the character count
    // alone would pass.
    EXPECT_FALSE(Limits::valueFits(ItemKind::password, static_cast<std::int64_t>(password.count())));

    // The first argument is what is already there, the second what is added: 99 + 1 reaches the
    // limit of 100 and fits, 99 + 2 does not. Adding nothing to a full list still fits.
    EXPECT_TRUE(Limits::itemsFit(99, 1));
    EXPECT_FALSE(Limits::itemsFit(99, 2));
    EXPECT_FALSE(Limits::itemsFit(100, 1));
    EXPECT_TRUE(Limits::itemsFit(100, 0));
    EXPECT_TRUE(Limits::totalFits(Limits::totalBytes - 10, 10));
    EXPECT_FALSE(Limits::totalFits(Limits::totalBytes - 10, 11));
    // A total already over the limit does not fit even when nothing is added.
    EXPECT_FALSE(Limits::totalFits(Limits::totalBytes + 1, 0));
}
