/*
 * Pins down the stored form of the pouch's records and the rules applied when they are read back.
 * Heads and devices are a four-byte tag followed by compact JSON, bodies are a tag with
 * length-prefixed fields, and values are a tag followed by raw bytes. Decoding deals with form and
 * throws a CoreError, while checked() then judges the content, refusing some heads and tidying
 * others. Last comes the step from a stored head to the public ItemHead. Most head tests start
 * from one of two builders, a full head or a minimal JSON object, and change it from there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PouchCore/Engine/RecordDocuments.h"
#include "StoreTestSupport.h"
#include "model/JSONValue.h"

namespace morvane {
namespace {

using storetest::bytesOf;
using storetest::coreErrorOf;
using storetest::kId;

// A head with every optional field set.
HeadDoc fullHead() {
    // This head must itself pass checked() unchanged. The bounds tests alter it one case at a
    // time, so a value out of range here would make the refused rows pass for the wrong reason.
    HeadDoc h;
    h.id = "itemid234567abcdefghijklmn";
    h.body = "b-" + kId;
    h.parts = 2;
    h.size = 800'000;
    h.valueGen = 3;
    // The until time is built as a set-aside moment plus the keeping period, so the public head
    // must give back exactly 1,700,000,000 seconds.
    h.prev = PrevBody{"b-" + std::string(26, 'q'), 1, 40, 2, 1'700'000'000'000 + kPreviousValueKeptMs, true};
    h.title = "Deploy key";
    h.kind = ItemKind::codes;
    h.category = Category::dev;
    h.kindLabel = LocalizedText("Codes", "코드");
    h.ruleId = "rule.one";
    h.length = 40;
    h.envName = "DEPLOY_KEY";
    h.account = "me@example.com";
    h.site = "https://example.com/login";
    h.codesTotal = 3;
    h.codesUsed = std::vector<std::int64_t>{0, 2};
    h.file = FileInfo{"codes.txt", "public.plain-text", 40};
    h.lines = 3;
    h.names = std::vector<std::string>{"A", "B_2"};
    h.pinned = true;
    h.memo = "a note";
    h.createdAt = 1'700'000'000'123;
    h.updatedAt = 1'700'000'100'000;
    h.expiresAt = 1'800'000'000'000;
    h.source = Source{"Terminal", "example.com", Source::How::paste};
    h.addedBy = "7f0c2a64-5b1e-4a7d-9c3e-2f8b6d4e1a90";
    h.addedOn = "Studio";
    h.deletedAt = 1'700'000'200'000;
    h.deletedOn = "Laptop";
    h.purgedAt = 1'700'000'300'000;
    h.dup = "3:AAAA";
    h.appleRecovery = false;
    return h;
}

// The smallest valid head JSON, as another Mac might write it.
JSONValue minimalHeadJSON() {
    // Holds the required keys only. The strictness test adds, replaces or erases single keys, so
    // dropping one here would make its malformed rows fail for a reason other than the one they
    // name.
    return JSONValue::parse(
        R"({"v":1,"id":"x","parts":0,"size":0,"valueGen":1,"title":"t","kind":"key","category":"ai",)"
        R"("kindLabel":{"en":"Key","ko":"키"},"pinned":false,"createdAt":1,"updatedAt":2,"addedBy":"d"})");
}

std::vector<std::uint8_t> headPlaintext(const JSONValue& json) { return bytesOf("PCH1" + json.write()); }

TEST(RecordDocuments, HeadRoundTripsAndWritesSortedCompactJSON) {
    const HeadDoc h = fullHead();
    const auto bytes = h.json();
    EXPECT_EQ(HeadDoc::decode(bytes), h);

    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.substr(0, 4), "PCH1");
    EXPECT_NE(text.find(R"("site":"https://example.com/login")"), std::string::npos) << "slashes are not escaped";
    // The search starts at the title key, so a space written after its colon would be found before
    // the one that follows the six letters of "Deploy".
    EXPECT_EQ(text.find(' ', text.find("\"title\"")), text.find("Deploy key") + 6) << "no spaces besides the title's";
    // Keys in sorted order.
    const JSONValue parsed = JSONValue::parse(text.substr(4));
    std::vector<std::string> keys;
    std::size_t at = 4;
    for (const auto& [k, _] : parsed.asObject()) {
        // Searching on from the previous match is what tests the order: a key that stands only
        // earlier in the text is not found, and the assertion names it.
        const std::size_t found = text.find("\"" + k + "\":", at);
        ASSERT_NE(found, std::string::npos) << k << " out of order";
        at = found;
        keys.push_back(k);
    }
    // The 33 fields set by fullHead() plus v. A new stored field has to be set there and counted
    // here.
    EXPECT_EQ(keys.size(), 34u);
    EXPECT_NE(text.find(R"("createdAt":1700000000123)"), std::string::npos) << "times are whole milliseconds";

    HeadDoc minimal = HeadDoc::decode(headPlaintext(minimalHeadJSON()));
    EXPECT_FALSE(minimal.body);
    EXPECT_FALSE(minimal.prev);
    EXPECT_FALSE(minimal.dup);
    EXPECT_EQ(HeadDoc::decode(minimal.json()), minimal);
    // Ties json() to toJSON(): the bytes are the tag followed by the written JSON and nothing
    // else.
    EXPECT_EQ(minimal.json(), headPlaintext(minimal.toJSON()));
}

TEST(RecordDocuments, HeadDecodingIsStrict) {
    auto with = [](const std::string& key, JSONValue value) {
        JSONValue j = minimalHeadJSON();
        j.set(key, std::move(value));
        return headPlaintext(j);
    };
    auto without = [](const std::string& key) {
        JSONValue j = minimalHeadJSON();
        j.asObject().erase(key);
        return headPlaintext(j);
    };
    // A wrong type is refused, not converted: text for a flag, a fraction for a count, text inside
    // a list of numbers. Unknown kind and category names fail too, as does any v other than the
    // expected one tried here, 2.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> malformed = {
        {"tag alone", bytesOf("PCH1")},
        {"too short", bytesOf("PCH")},
        {"wrong tag", bytesOf("PCD1" + minimalHeadJSON().write())},
        {"not JSON", bytesOf("PCH1{")},
        {"not an object", bytesOf("PCH1[]")},
        {"v is 2", with("v", 2)},
        {"no addedBy", without("addedBy")},
        {"no kindLabel", without("kindLabel")},
        {"unknown kind", with("kind", "secret")},
        {"unknown category", with("category", "Dev")},
        {"pinned as text", with("pinned", "yes")},
        {"parts with a fraction", with("parts", 1.5)},
        {"codesUsed holds text", with("codesUsed", JSONValue(JSONValue::Array{JSONValue("1")}))},
        {"unknown source how", with("source", JSONValue::parse(R"({"how":"carrier pigeon"})"))},
        {"required addedBy null", with("addedBy", nullptr)},
    };
    for (const auto& [name, bytes] : malformed) {
        // The init-capture gives the lambda a variable of its own, since C++17 does not let a
        // lambda capture a structured binding by name.
        const CoreError e = coreErrorOf([&bytes = bytes] { (void)HeadDoc::decode(bytes); });
        EXPECT_EQ(e, CoreError("bad-record", "the head is malformed")) << name;
    }
    // Unknown keys are ignored; an optional key holding null reads as absent.
    const HeadDoc h = HeadDoc::decode(with("futureField", JSONValue::parse(R"({"x":[1]})")));
    EXPECT_EQ(h.title, "t");
    EXPECT_FALSE(HeadDoc::decode(with("body", nullptr)).body);
}

TEST(RecordDocuments, DeviceDocuments) {
    DeviceDoc d{1, "7f0c2a64-5b1e-4a7d-9c3e-2f8b6d4e1a90", "Studio", "Mac14,13", 1'700'000'000'000, 1'700'000'500'000};
    const auto bytes = d.json();
    // Compared as exact text, which fixes the key order and the absence of spaces as well as the
    // values.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              R"(PCD1{"id":"7f0c2a64-5b1e-4a7d-9c3e-2f8b6d4e1a90","joinedAt":1700000000000,)"
              R"("lastSeenAt":1700000500000,"model":"Mac14,13","name":"Studio","v":1})");
    EXPECT_EQ(DeviceDoc::decode(bytes), d);

    // In turn: a tag with nothing after it, a head's tag, an unsupported v, and a missing name.
    // The last two also lack a model, which is optional and not what gets them refused.
    for (const std::string& bad : {std::string("PCD1"), std::string("PCH1{}"),
                                  std::string(R"(PCD1{"v":2,"id":"a","name":"n","joinedAt":1,"lastSeenAt":1})"),
                                  std::string(R"(PCD1{"v":1,"id":"a","joinedAt":1,"lastSeenAt":1})")}) {
        EXPECT_EQ(coreErrorOf([&] { (void)DeviceDoc::decode(bytesOf(bad)); }),
                  CoreError("bad-record", "the device record is malformed"))
            << bad;
    }

    // Nothing is left of either text after cleaning. The name is required and falls back to
    // "Computer", while the optional model becomes absent.
    d.name = " \n\xE2\x80\xAE ";
    d.model = "  ";
    const DeviceDoc c = d.checked();
    EXPECT_EQ(c.name, "Computer");
    EXPECT_FALSE(c.model);
    d.name = "  Work\tLaptop ";
    // Cut to 64 characters rather than refused.
    d.model = std::string(70, 'm');
    EXPECT_EQ(d.checked().name, "Work Laptop");
    EXPECT_EQ(d.checked().model, std::string(64, 'm'));
}

TEST(RecordDocuments, Bodies) {
    const std::vector<std::uint8_t> key(65, 0x04);
    const std::vector<std::uint8_t> ciphertext = bytesOf("sealed value bytes");
    const auto body = encodeBody(key, ciphertext);
    // Tag, two-byte key length, key, four-byte ciphertext length, ciphertext: 4 + 2 + 65 + 4 + 18
    // = 93 bytes here.
    ASSERT_EQ(body.size(), 4u + 2 + 65 + 4 + ciphertext.size());
    // The key length is stored high byte first, so 65 is written as 0, 65.
    EXPECT_EQ(std::vector<std::uint8_t>(body.begin(), body.begin() + 6), (std::vector<std::uint8_t>{'P', 'C', 'B', '1', 0, 65}));
    const BodyParts parts = decodeBody(body);
    EXPECT_EQ(parts.encapsulatedKey, key);
    EXPECT_EQ(parts.ciphertext, ciphertext);
    EXPECT_EQ(decodeBody(encodeBody({}, {})), BodyParts{});

    // The two errors differ on purpose of form: four bytes with the wrong tag are a bad record,
    // but input too short to hold a tag is a truncated envelope.
    EXPECT_EQ(coreErrorOf([&] { (void)decodeBody(bytesOf("PCV1")); }), CoreError("bad-record", "the body is malformed"));
    EXPECT_EQ(coreErrorOf([&] { (void)decodeBody(bytesOf("PC")); }), CoreError("bad-envelope", "body is truncated"));

    const std::vector<std::uint8_t> bigKey(257, 1);
    EXPECT_EQ(coreErrorOf([&] { (void)decodeBody(encodeBody(bigKey, ciphertext)); }),
              CoreError("bad-envelope", "body has an oversized field"));
    // The stored lengths must account for the whole input. One byte too many is trailing data, and
    // one too few leaves 17 bytes where the length field says 18.
    auto withTail = body;
    withTail.push_back(0);
    EXPECT_EQ(coreErrorOf([&] { (void)decodeBody(withTail); }), CoreError("bad-envelope", "body has trailing bytes"));
    auto cut = body;
    cut.pop_back();
    EXPECT_EQ(coreErrorOf([&] { (void)decodeBody(cut); }), CoreError("bad-envelope", "body is truncated"));
}

TEST(RecordDocuments, Values) {
    auto text = [](const SecretBytes& s) { return s.withBytes([](auto b) { return std::string(b.begin(), b.end()); }); };
    // A tag alone is a valid, empty value. Whatever follows the tag is returned untouched,
    // including the final newline in the next check.
    EXPECT_EQ(decodeValue(SecretBytes(std::string_view("PCV1"))).count(), 0u);
    EXPECT_EQ(text(decodeValue(SecretBytes(std::string_view("PCV1s3cr3t\n")))), "s3cr3t\n");
    for (const char* bad : {"PCV", "PCB1abc", ""})
        EXPECT_EQ(coreErrorOf([&] { (void)decodeValue(SecretBytes(std::string_view(bad))); }),
                  CoreError("bad-record", "the value is malformed"))
            << bad;
    EXPECT_EQ(std::string(valueLabel().begin(), valueLabel().end()), "morvane/pouch/value/v1");
    EXPECT_EQ(std::string(headTag().begin(), headTag().end()) + std::string(deviceTag().begin(), deviceTag().end()) +
                  std::string(bodyTag().begin(), bodyTag().end()) + std::string(valueTag().begin(), valueTag().end()),
              "PCH1PCD1PCB1PCV1");
}

TEST(RecordDocuments, RecordIdsAndNames) {
    EXPECT_TRUE(isRecordId(kId));
    EXPECT_TRUE(isRecordId("23456723456723456723456722"));
    // One character too few, one too many, the digit 1, and a capital letter. The accepted ids
    // have 26 characters, and digits from 2 to 7 pass.
    for (const std::string& bad : std::vector<std::string>{kId.substr(1), kId + "a", "abcdefghijklmnopqrstuvwxy1", "Abcdefghijklmnopqrstuvwxyz"})
        EXPECT_FALSE(isRecordId(bad)) << bad;

    const std::string base = "b-" + kId;
    struct Case {
        std::string name;
        std::optional<std::string> base;
    };
    // A suffix of "-c" and digits is stripped to find the body a name belongs to. It needs at
    // least one digit and nothing after the digits, and the part before it must still be "b-" with
    // a valid record id.
    const std::vector<Case> cases = {
        {base, base},
        {base + "-c3", base},
        {base + "-c15", base},
        {base + "-c", std::nullopt},
        {base + "-x1", std::nullopt},
        {base + "-c1a", std::nullopt},
        {"b-" + kId.substr(1), std::nullopt},
        {"b-" + kId.substr(1) + "-c1", std::nullopt},
        {"i-" + kId, std::nullopt},
        {"b-", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bodyRecordBase(c.name), c.base) << c.name;

    EXPECT_TRUE(isDeviceRecordName("d-" + std::string(64, 'a')));
    EXPECT_TRUE(isDeviceRecordName("d-7f0c2a64-5b1e-4a7d-9c3e-2f8b6d4e1a90"));
    // "d-keyring" is refused although its letters alone would fit, so that name cannot be taken
    // for a device. The others fail on length, a capital letter, the wrong prefix and a dot.
    for (const std::string& bad : {std::string("d-keyring"), "d-" + std::string(65, 'a'), std::string("d-A"),
                                  std::string("i-abc"), std::string("d-a.b")})
        EXPECT_FALSE(isDeviceRecordName(bad)) << bad;
}

TEST(RecordDocuments, CheckedRefusesHeadsOutOfBounds) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(HeadDoc&);
    };
    // Used codes are zero-based indexes, so 5 is out of range for a total of 5. The list 0, 1, 1
    // has valid indexes for two codes but is refused for holding three entries.
    const std::vector<Case> refused = {
        {"parts 17", [](HeadDoc& h) { h.parts = 17; }},
        {"parts negative", [](HeadDoc& h) { h.parts = -1; }},
        {"size above 10 MiB", [](HeadDoc& h) { h.size = kMaxValueBytes + 1; }},
        {"valueGen 0", [](HeadDoc& h) { h.valueGen = 0; }},
        {"id of 65 characters", [](HeadDoc& h) { h.id = std::string(65, 'a'); }},
        {"body of 65 characters", [](HeadDoc& h) { h.body = std::string(65, 'b'); }},
        {"prev parts 0", [](HeadDoc& h) { h.prev->parts = 0; }},
        {"prev size negative", [](HeadDoc& h) { h.prev->size = -1; }},
        {"prev valueGen 0", [](HeadDoc& h) { h.prev->valueGen = 0; }},
        {"prev body too long", [](HeadDoc& h) { h.prev->body = std::string(65, 'b'); }},
        {"used codes without a total", [](HeadDoc& h) { h.codesTotal.reset(); }},
        {"used code equal to the total", [](HeadDoc& h) { h.codesTotal = 5; h.codesUsed = {{5}}; }},
        {"negative used code", [](HeadDoc& h) { h.codesUsed = {{-1}}; }},
        {"more used codes than codes", [](HeadDoc& h) { h.codesTotal = 2; h.codesUsed = {{0, 1, 1}}; }},
        {"65 codes", [](HeadDoc& h) { h.codesTotal = 65; }},
        {"negative length", [](HeadDoc& h) { h.length = -1; }},
        {"too many lines", [](HeadDoc& h) { h.lines = 262'145; }},
    };
    for (const auto& c : refused) {
        HeadDoc h = fullHead();
        c.change(h);
        EXPECT_FALSE(h.checked()) << c.name;
    }
    // These sit right on the limits. Repeated indexes pass: the row with 64 codes holds 63
    // sixty-four times, so only range and count matter, not distinctness.
    const std::vector<Case> accepted = {
        {"full head", [](HeadDoc&) {}},
        {"parts 0 and no body", [](HeadDoc& h) { h.parts = 0; h.body.reset(); }},
        {"no codes, empty used list", [](HeadDoc& h) { h.codesTotal.reset(); h.codesUsed = std::vector<std::int64_t>{}; }},
        {"64 codes all used", [](HeadDoc& h) { h.codesTotal = 64; h.codesUsed = std::vector<std::int64_t>(64, 63); }},
        {"id of 64 two-byte characters", [](HeadDoc& h) {
             // Makes 128 bytes but 64 characters, so the id limit must count characters.
             h.id.clear();
             for (int i = 0; i < 64; ++i) h.id += "\xC3\xA9";
         }},
        {"upper bounds", [](HeadDoc& h) { h.parts = 16; h.size = kMaxValueBytes; h.lines = 262'144; h.length = kMaxValueBytes; }},
    };
    for (const auto& c : accepted) {
        HeadDoc h = fullHead();
        c.change(h);
        EXPECT_TRUE(h.checked()) << c.name;
    }
}

TEST(RecordDocuments, CheckedNormalisesHeadsFromAnotherMac) {
    HeadDoc h = fullHead();
    h.title = "  Deploy\n\n key\xE2\x80\xAE ";
    // Too long is cut to 120 characters, and a text of blanks becomes empty. The label is
    // required, so its Korean half stays as an empty text and is not dropped.
    h.kindLabel = LocalizedText(std::string(130, 'k'), " \t");
    h.ruleId = " ";
    // An environment name cannot start with a digit. It is dropped, not repaired, and the same
    // goes for "A-B" further down.
    h.envName = "9LIVES";
    h.account = std::string(300, 'a');
    h.site = "\n";
    h.memo = " note ";
    // Two unusable names come before 600 good ones. They are removed before the list is cut to
    // 500, so the last one kept is N499; cutting first would end at N497.
    std::vector<std::string> names = {"bad-name", ""};
    for (int i = 0; i < 600; ++i) names.push_back("N" + std::to_string(i));
    h.names = names;
    // Slashes and the colon become hyphens, a blank type falls back to "public.data", and the size
    // is brought down to the maximum.
    h.file = FileInfo{"../etc/pass:wd", " ", kMaxValueBytes + 5};
    // Blank app and site texts become absent, but the source itself stays because how still says
    // something.
    h.source = Source{" ", "", Source::How::drop};
    h.addedBy = std::string(70, 'z');
    h.addedOn = "\xE2\x80\x8B";
    h.deletedOn = "  Laptop  ";

    const auto c = h.checked();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->title, "Deploy key");
    EXPECT_EQ(c->kindLabel, LocalizedText(std::string(120, 'k'), ""));
    EXPECT_FALSE(c->ruleId);
    EXPECT_FALSE(c->envName);
    EXPECT_EQ(c->account, std::string(256, 'a'));
    EXPECT_FALSE(c->site);
    EXPECT_EQ(c->memo, "note");
    ASSERT_TRUE(c->names);
    ASSERT_EQ(c->names->size(), 500u);
    EXPECT_EQ(c->names->front(), "N0");
    EXPECT_EQ(c->names->back(), "N499");
    EXPECT_EQ(c->file, (FileInfo{"..-etc-pass-wd", "public.data", kMaxValueBytes}));
    EXPECT_EQ(c->source, (Source{std::nullopt, std::nullopt, Source::How::drop}));
    EXPECT_EQ(c->addedBy, std::string(64, 'z'));
    EXPECT_FALSE(c->addedOn);
    EXPECT_EQ(c->deletedOn, "Laptop");
    // Untouched fields stay.
    EXPECT_EQ(c->dup, h.dup);
    EXPECT_EQ(c->prev, h.prev);
    EXPECT_EQ(c->codesUsed, h.codesUsed);

    HeadDoc f = fullHead();
    // A negative file size is raised to 0 here, whereas a negative size in prev makes checked()
    // refuse the whole head.
    f.file = FileInfo{"", "", -3};
    f.envName = "A-B";
    const auto cf = f.checked();
    EXPECT_EQ(cf->file, (FileInfo{"file", "public.data", 0}));
    EXPECT_FALSE(cf->envName);
    // An already clean head passes unchanged.
    EXPECT_EQ(fullHead().checked(), fullHead());
}

TEST(RecordDocuments, PublicHead) {
    const HeadDoc h = fullHead();
    // The last-use time is passed in by the caller, in milliseconds, because the head does not
    // hold it. The public dates come out in seconds with the fraction kept.
    const ItemHead p = h.itemHead(1'700'000'400'500);
    EXPECT_EQ(p.id, h.id);
    EXPECT_EQ(p.title, h.title);
    EXPECT_EQ(p.kind, ItemKind::codes);
    EXPECT_EQ(p.category, Category::dev);
    EXPECT_EQ(p.kindLabel, h.kindLabel);
    // Total and codes left: 3 codes with indexes 0 and 2 used leave 1.
    EXPECT_EQ(p.codes, (CodesInfo{3, 1}));
    EXPECT_EQ(p.names, h.names);
    EXPECT_EQ(p.file, h.file);
    EXPECT_EQ(p.source, h.source);
    EXPECT_EQ(p.addedOn, h.addedOn);
    EXPECT_DOUBLE_EQ(secondsSince1970(p.createdAt), 1'700'000'000.123);
    EXPECT_DOUBLE_EQ(secondsSince1970(p.updatedAt), 1'700'000'100.0);
    EXPECT_DOUBLE_EQ(secondsSince1970(*p.lastUsedAt), 1'700'000'400.5);
    EXPECT_DOUBLE_EQ(secondsSince1970(*p.expiresAt), 1'800'000'000.0);
    EXPECT_DOUBLE_EQ(secondsSince1970(*p.deletedAt), 1'700'000'200.0);
    EXPECT_DOUBLE_EQ(secondsSince1970(*p.previousValueAt), 1'700'000'000.0);

    HeadDoc bare = fullHead();
    // Five entries against three codes would give minus 2 by plain subtraction; the number left
    // must stop at 0.
    bare.codesUsed = std::vector<std::int64_t>{0, 1, 2, 2, 1};  // more entries than codes
    bare.prev.reset();
    bare.deletedAt.reset();
    const ItemHead q = bare.itemHead(std::nullopt);
    EXPECT_EQ(q.codes, (CodesInfo{3, 0}));
    EXPECT_FALSE(q.lastUsedAt);
    EXPECT_FALSE(q.previousValueAt);
    EXPECT_FALSE(q.deletedAt);
    bare.codesTotal.reset();
    // Without a total there is no code information, even though the used list is still set.
    EXPECT_FALSE(bare.itemHead(std::nullopt).codes);
}

}  // namespace
}  // namespace morvane
