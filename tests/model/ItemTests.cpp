/*
 * Checks the item vocabulary and the records built on it: categories, kinds, two-language texts,
 * item heads and item patches. Enumerations are compared with tables of their numbers, names and
 * symbols, while records are compared with exact JSON text in both directions. Two builders supply
 * a head with only its required fields and one with its optionals filled, and several head tests
 * start from these. Patches add a third state to a field, so their tests keep absent, null and a
 * value apart while reading, writing, applying and hashing.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "model/Category.h"
#include "model/CategoryMove.h"
#include "model/ItemHead.h"
#include "model/ItemKind.h"
#include "model/ItemPatch.h"
#include "model/Language.h"
#include "model/LocalizedText.h"
#include "tests/model/RecordTestSupport.h"

using namespace morvane;
using morvane::testing::at;
using morvane::testing::expectJSON;
using morvane::testing::expectRefused;
using morvane::testing::jsonText;
using morvane::testing::readText;

// Goes through the categories in allCases order and checks every mapping in both directions where
// one exists: number to category and back, text to category and back.
TEST(Category, NumbersSymbolsAndNames) {
    struct Case {
        Category category;
        std::int64_t number;
        const char* text;
        const char* symbol;
        const char* en;
        const char* ko;
    };
    // Row i is compared with the i-th value of allCases, so rows stay in that order. The numbers
    // run from 1 to 8, one more than the index.
    const Case cases[] = {
        {Category::ai, 1, "ai", "sparkle", "AI", "AI"},
        {Category::dev, 2, "dev", "chevron.left.forwardslash.chevron.right", "Dev tools", "개발 도구"},
        {Category::cloud, 3, "cloud", "cylinder.split.1x2", "Cloud & data", "클라우드·데이터"},
        {Category::payments, 4, "payments", "creditcard", "Payments", "결제"},
        {Category::accounts, 5, "accounts", "person.badge.key", "Accounts", "계정"},
        {Category::home, 6, "home", "house", "Home", "집"},
        {Category::documents, 7, "documents", "folder", "Documents", "문서"},
        {Category::other, 8, "other", "tray", "Other", "기타"},
    };
    const auto all = allCases<Category>();
    // Guards the index into cases below: a ninth category would otherwise read past the table.
    ASSERT_EQ(all.size(), 8u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(all[i], c.category);
        EXPECT_EQ(categoryNumber(c.category), c.number);
        EXPECT_EQ(categoryForNumber(c.number), c.category);
        EXPECT_EQ(toString(c.category), c.text);
        EXPECT_EQ(fromString<Category>(c.text), c.category);
        EXPECT_EQ(categorySymbol(c.category), c.symbol);
        EXPECT_EQ(categoryName(c.category), LocalizedText(c.en, c.ko));
    }
}

// The Korean particle after a category follows the name's last syllable: "으로"
// after a closing consonant other than ㄹ, "로" after a vowel, ㄹ or a Latin
// letter. Worked out from the syllable itself, so a renamed category that
// needs the other particle fails here.
TEST(ItemVocabulary, CategoryMovePhraseFitsItsParticle) {
    for (Category c : allCases<Category>()) {
        const LocalizedText name = categoryName(c);
        const LocalizedText moved = categoryMovedTo(c);
        EXPECT_EQ(moved.en, "to " + name.en);
        const std::string& ko = name.ko;
        std::string particle = "로";
        // A Hangul syllable takes three bytes in UTF-8 and its first byte is 0xE0 or above. The
        // size test comes first because ko.size() - 3 would wrap around for a shorter name. "AI"
        // has only two bytes, so it keeps "로".
        if (ko.size() >= 3 && static_cast<unsigned char>(ko[ko.size() - 3]) >= 0xE0) {
            const auto b = [&](std::size_t i) { return static_cast<unsigned char>(ko[ko.size() - 3 + i]); };
            // Joins the payload bits of a three-byte UTF-8 sequence: four from the first byte and
            // six from each of the other two.
            const char32_t cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
            // The range of precomposed Hangul syllables. The arithmetic below holds only inside
            // it, and other three-byte characters keep "로".
            if (cp >= 0xAC00 && cp <= 0xD7A3) {
                // Syllables are laid out in runs of 28, one for each possible final consonant,
                // with 0 meaning none. For "집", U+C9D1, the distance from U+AC00 is 7633 and the
                // remainder is 17, so the particle is "으로". For "터" the remainder is 0, so it is
                // "로".
                const auto finalConsonant = (cp - 0xAC00) % 28;
                if (finalConsonant != 0 && finalConsonant != 8) particle = "으로";  // 8 is ㄹ
            }
        }
        EXPECT_EQ(moved.ko, ko + particle) << ko;
        // The phrase has to commit to one particle; the written form that offers both, "(으)로", is
        // not accepted.
        EXPECT_EQ(moved.ko.find("(으)"), std::string::npos);
    }
    // Fixed examples beside the computed ones, so a mistake in the calculation above cannot hide a
    // wrong phrase.
    EXPECT_EQ(categoryMovedTo(Category::accounts).ko, "계정으로");
    EXPECT_EQ(categoryMovedTo(Category::home).ko, "집으로");
    EXPECT_EQ(categoryMovedTo(Category::cloud).ko, "클라우드·데이터로");
    // Just outside the range on both sides, a negative and a far value: each gives no category
    // instead of a nearest one.
    for (std::int64_t n : {0, 9, -1, 100}) EXPECT_EQ(categoryForNumber(n), std::nullopt) << n;
}

TEST(ItemVocabulary, EnumerationsMatchCaseNamesExactly) {
    // The extra parentheses keep the commas inside the braces from being taken as separate macro
    // arguments.
    EXPECT_EQ((allCases<Language>()), (std::array{Language::en, Language::ko}));
    EXPECT_EQ((allCases<ItemKind>()),
              (std::array{ItemKind::key, ItemKind::password, ItemKind::codes, ItemKind::note, ItemKind::file}));
    EXPECT_EQ(fromString<Source::How>("split"), Source::How::split);
    EXPECT_EQ(fromString<Language>("ko"), Language::ko);
    // Lookup neither folds case nor trims spaces, and a plural or an empty text gives no value.
    for (const char* text : {"Key", "KEY", " key", "key ", "", "notes"})
        EXPECT_EQ(fromString<ItemKind>(text), std::nullopt) << text;
    EXPECT_EQ(fromString<Category>("AI"), std::nullopt);
    EXPECT_EQ(fromString<Source::How>("Paste"), std::nullopt);
    EXPECT_EQ(fromString<Language>("en-US"), std::nullopt);
}

TEST(LocalizedText, TwoLanguagesOrOneForBoth) {
    // A single argument fills both languages, which suits texts that are the same in each.
    const LocalizedText both("Same");
    EXPECT_EQ(both.en, "Same");
    EXPECT_EQ(both.ko, "Same");
    const LocalizedText t("Copy", "복사");
    EXPECT_EQ(t.text(Language::en), "Copy");
    EXPECT_EQ(t.text(Language::ko), "복사");

    expectJSON(t, R"({"en":"Copy","ko":"복사"})");
    // Reading has no such shortcut: both keys must be present and hold text, and an array or a
    // bare string is refused.
    for (const char* bad : {R"({"en":"Copy"})", R"({"ko":"복사"})", R"({"en":"Copy","ko":null})",
                            R"({"en":1,"ko":"x"})", R"(["Copy","복사"])", R"("Copy")", "null"})
        expectRefused<LocalizedText>(bad);
}

namespace {

// A head with no optional field set. pinned is left at its default and still shows up in the JSON
// as false. updatedAt lies a minute after createdAt, so swapping the two would show.
ItemHead minimalHead() {
    ItemHead h;
    h.id = "i1";
    h.title = "Model key";
    h.kind = ItemKind::key;
    h.category = Category::ai;
    h.kindLabel = LocalizedText("API key", "API 키");
    h.createdAt = at();
    h.updatedAt = at(60);
    return h;
}

// Fills the optional fields that minimalHead leaves out. The six dates sit one minute apart, from
// at() to at(300), so a date written under the wrong key changes the expected text.
ItemHead fullHead() {
    ItemHead h;
    h.id = "i2";
    h.title = "Backup codes";
    h.kind = ItemKind::codes;
    h.category = Category::accounts;
    h.kindLabel = LocalizedText("Codes", "코드");
    h.ruleId = "r.codes";
    h.length = 120;
    h.envName = "CODES";
    h.account = "me@example.com";
    h.site = "example.com";
    // Total first, then left: the JSON reads "left":7,"total":10.
    h.codes = CodesInfo{10, 7};
    h.file = FileInfo{"codes.txt", "public.plain-text", 120};
    h.lines = 10;
    h.names = std::vector<std::string>{"a", "b"};
    h.pinned = true;
    h.memo = "m";
    h.createdAt = at();
    h.updatedAt = at(60);
    h.lastUsedAt = at(120);
    h.expiresAt = at(180);
    h.source = Source{"Terminal", "example.com", Source::How::paste};
    h.addedOn = "Work Mac";
    h.deletedAt = at(240);
    h.previousValueAt = at(300);
    return h;
}

}  // namespace

TEST(ItemHead, ExactJSONForms) {
    // Unset optionals leave no key, not a null, while pinned is written even when false.
    expectJSON(minimalHead(),
               R"({"category":"ai","createdAt":"2026-03-01T09:30:00Z","id":"i1","kind":"key",)"
               R"("kindLabel":{"en":"API key","ko":"API 키"},"pinned":false,"title":"Model key",)"
               R"("updatedAt":"2026-03-01T09:31:00Z"})");
    expectJSON(fullHead(),
               R"({"account":"me@example.com","addedOn":"Work Mac","category":"accounts",)"
               R"("codes":{"left":7,"total":10},"createdAt":"2026-03-01T09:30:00Z","deletedAt":"2026-03-01T09:34:00Z",)"
               R"("envName":"CODES","expiresAt":"2026-03-01T09:33:00Z",)"
               R"("file":{"name":"codes.txt","size":120,"type":"public.plain-text"},"id":"i2","kind":"codes",)"
               R"("kindLabel":{"en":"Codes","ko":"코드"},"lastUsedAt":"2026-03-01T09:32:00Z","length":120,"lines":10,)"
               R"("memo":"m","names":["a","b"],"pinned":true,"previousValueAt":"2026-03-01T09:35:00Z",)"
               R"("ruleId":"r.codes","site":"example.com","source":{"app":"Terminal","host":"example.com","how":"paste"},)"
               R"("title":"Backup codes","updatedAt":"2026-03-01T09:31:00Z"})");
    // A source without app and host writes only "how".
    EXPECT_EQ(jsonText(Source{std::nullopt, std::nullopt, Source::How::typed}), R"({"how":"typed"})");
}

TEST(ItemHead, ReadingTreatsNullOptionalsAsAbsentAndIgnoresUnknownKeys) {
    // Holds members without the outer braces, so that each text below can append its own and then
    // close the object.
    const std::string base = R"("category":"ai","createdAt":"2026-03-01T09:30:00Z","id":"i1","kind":"key",)"
                             R"("kindLabel":{"en":"API key","ko":"API 키"},"pinned":false,"title":"Model key",)"
                             R"("updatedAt":"2026-03-01T09:31:00Z")";
    // Nulls for optional fields must give exactly the minimal head, and the unknown keys, one of
    // them nested, must leave no trace.
    const ItemHead h = readText<ItemHead>("{" + base +
                                          R"(,"memo":null,"codes":null,"source":null,"names":null,"lastUsedAt":null,)"
                                          R"("colour":"red","extra":{"deep":[1,2]}})");
    EXPECT_EQ(h, minimalHead());
    const ItemHead withSource =
        readText<ItemHead>("{" + base + R"(,"source":{"app":null,"how":"file"}})");
    // The same rule holds one level down: a null app and a missing host both read as empty, with
    // only "how" required.
    EXPECT_EQ(withSource.source, (Source{std::nullopt, std::nullopt, Source::How::file}));
}

TEST(ItemHead, RefusesMalformedWrongTypedOrUnknownValues) {
    // Unlike the base in the test above, this one lacks pinned, so the first cases can leave it
    // out or give it a bad value.
    const std::string base = R"("category":"ai","createdAt":"2026-03-01T09:30:00Z","id":"i1","kind":"key",)"
                             R"("kindLabel":{"en":"API key","ko":"API 키"},"title":"Model key",)"
                             R"("updatedAt":"2026-03-01T09:31:00Z")";
    // The texts with a bad kind or category are written out in full: appending a second "kind" to
    // the base would be refused as a duplicate key before the value was ever looked at. 1e300 is a
    // number but does not fit a 64-bit integer, 2026-02-30 is not a calendar day, and 1772357400
    // names a real moment but in seconds, where ISO text is required.
    const std::string cases[] = {
        "{" + base + "}",                                        // no pinned
        "{" + base + R"(,"pinned":null})",                       // pinned null
        "{" + base + R"(,"pinned":"false"})",                    // pinned as text
        R"({"category":"ai","createdAt":"2026-03-01T09:30:00Z","id":"i1","kind":"KEY",)"
        R"("kindLabel":{"en":"a","ko":"b"},"pinned":false,"title":"t","updatedAt":"2026-03-01T09:31:00Z"})",
        R"({"category":"Dev","createdAt":"2026-03-01T09:30:00Z","id":"i1","kind":"key",)"
        R"("kindLabel":{"en":"a","ko":"b"},"pinned":false,"title":"t","updatedAt":"2026-03-01T09:31:00Z"})",
        "{" + base + R"(,"pinned":false,"length":1.5})",
        "{" + base + R"(,"pinned":false,"length":"12"})",
        "{" + base + R"(,"pinned":false,"length":1e300})",
        "{" + base + R"(,"pinned":false,"names":["a",1]})",
        "{" + base + R"(,"pinned":false,"names":"a"})",
        "{" + base + R"(,"pinned":false,"codes":{"total":3}})",
        "{" + base + R"(,"pinned":false,"file":{"name":"f","type":"t","size":-0.5}})",
        "{" + base + R"(,"pinned":false,"source":{"app":"x"}})",
        "{" + base + R"(,"pinned":false,"source":{"how":"pasted"}})",
        "{" + base + R"(,"pinned":false,"memo":7})",
        "{" + base + R"(,"pinned":false,"expiresAt":"2026-03-01"})",
        "{" + base + R"(,"pinned":false,"expiresAt":"2026-02-30T00:00:00Z"})",
        "{" + base + R"(,"pinned":false,"expiresAt":1772357400})",
        "{" + base + R"(,"pinned":false,"kindLabel":{"en":"x"}})",
        R"([])",
        R"("head")",
        R"(null)",
    };
    for (const auto& text : cases) {
        // These texts are all well-formed JSON, so the error comes from reading the head and not
        // from the parser.
        EXPECT_THROW(ItemHead::fromJSON(JSONValue::parse(text)), JSONError) << text;
    }
}

TEST(ItemHead, EqualityAndHashingCoverEveryField) {
    const ItemHead a = fullHead();
    ItemHead b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    // Emptying one optional is enough to make the heads unequal.
    b.previousValueAt.reset();
    EXPECT_NE(a, b);
    ItemHead c = a;
    // Relies on fullHead having set names. The copy owns its own vector, so a is left unchanged.
    c.names->push_back("c");
    EXPECT_NE(a, c);
    // The repeated a collapses into one entry while b and c stay apart, so three remain of four.
    std::unordered_set<ItemHead> set{a, b, c, a};
    EXPECT_EQ(set.size(), 3u);
}

// Reads each text, compares it with a patch built by hand and writes it back. The output can
// differ from the input, because keys are sorted, unknown keys are dropped and some nulls vanish.
TEST(ItemPatch, ThreeStatesReadAndWritten) {
    struct Case {
        const char* in;
        ItemPatch expected;
        const char* out;
    };
    ItemPatch clearMemo;
    clearMemo.memo = Patch<std::string>::clear();
    ItemPatch clearExpiry;
    clearExpiry.expiresAt = Patch<Date>::clear();
    ItemPatch setAll;
    // Title, category and pinned can only be left or set. For them a null reads as leave, so a
    // patch holding just those three nulls equals an empty one and writes "{}".
    setAll.title = "New";
    setAll.category = Category::home;
    setAll.pinned = false;
    setAll.envName = Patch<std::string>::set("API_KEY");
    // Setting an empty text is not clearing: it is written as "" where a clear is written as null.
    setAll.memo = Patch<std::string>::set("");
    setAll.account = Patch<std::string>::clear();
    setAll.site = Patch<std::string>::set("example.org");
    setAll.expiresAt = Patch<Date>::set(at());
    const Case cases[] = {
        {"{}", ItemPatch{}, "{}"},
        {R"({"memo":null})", clearMemo, R"({"memo":null})"},
        {R"({"title":null,"category":null,"pinned":null})", ItemPatch{}, "{}"},
        {R"({"expiresAt":null})", clearExpiry, R"({"expiresAt":null})"},
        {R"({"title":"New","category":"home","pinned":false,"envName":"API_KEY","memo":"","account":null,)"
         R"("site":"example.org","expiresAt":"2026-03-01T09:30:00Z","unknown":1})",
         setAll,
         R"({"account":null,"category":"home","envName":"API_KEY","expiresAt":"2026-03-01T09:30:00Z",)"
         R"("memo":"","pinned":false,"site":"example.org","title":"New"})"},
    };
    for (const auto& c : cases) {
        const ItemPatch p = readText<ItemPatch>(c.in);
        EXPECT_EQ(p, c.expected) << c.in;
        EXPECT_EQ(jsonText(p), c.out) << c.in;
    }
    EXPECT_TRUE(ItemPatch{}.isEmpty());
    // A clear counts as a change even though it carries no value.
    EXPECT_FALSE(clearMemo.isEmpty());

    ItemPatch siteAndPin;
    siteAndPin.site = Patch<std::string>::clear();
    siteAndPin.pinned = true;
    EXPECT_EQ(jsonText(siteAndPin), R"({"pinned":true,"site":null})");
}

TEST(ItemPatch, RefusesWrongTypes) {
    // Null has a meaning in a patch, but any other wrong type is refused. A category is taken by
    // its text name only, so neither its number 3 nor "Home" works, and a date of 0 is refused
    // too.
    for (const char* bad : {R"({"title":1})", R"({"category":"Home"})", R"({"category":3})", R"({"pinned":"yes"})",
                            R"({"memo":false})", R"({"envName":["A"]})", R"({"site":{}})",
                            R"({"expiresAt":"yesterday"})", R"({"expiresAt":0})", R"([])", R"("memo")"})
        expectRefused<ItemPatch>(bad);
}

// The steps share one field and build on each other: leave keeps "old", set replaces it with
// "new", and clear empties it.
TEST(ItemPatch, LeaveClearAndSetApplyToAField) {
    std::optional<std::string> field = "old";
    Patch<std::string>::leave().applyTo(field);
    EXPECT_EQ(field, "old");
    Patch<std::string>::set("new").applyTo(field);
    EXPECT_EQ(field, "new");
    Patch<std::string>::clear().applyTo(field);
    EXPECT_EQ(field, std::nullopt);

    // Clear and set are different from leave and from each other, also in hashing.
    EXPECT_NE(Patch<std::string>::clear(), Patch<std::string>::leave());
    EXPECT_NE(Patch<std::string>::set(""), Patch<std::string>::clear());
    // value() returns a pointer, so it may be dereferenced only for a set patch; for a clear it is
    // null.
    EXPECT_EQ(*Patch<std::string>::set("x").value(), "x");
    EXPECT_EQ(Patch<std::string>::clear().value(), nullptr);
    std::unordered_set<ItemPatch> set;
    ItemPatch a, b;
    // a leaves memo alone and b clears it. Treating the two as equal would lose b from the set.
    b.memo = Patch<std::string>::clear();
    set.insert(a);
    set.insert(b);
    set.insert(a);
    EXPECT_EQ(set.size(), 2u);
}
