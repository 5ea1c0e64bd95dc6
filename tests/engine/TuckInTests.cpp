// Tuck-in on a ready pouch: the refusal order and limits, the head of a new
// item, value records and their chunking, duplicate tags, and what a failed
// batch leaves behind (nothing).

#include <gtest/gtest.h>

#include "PouchCore/Crypto/KEnvelopeOpen.h"
#include "PouchCore/Engine/TextNormalisation.h"
#include "model/AppleAccountRecoveryKey.h"
#include "tests/engine/ItemTestSupport.h"

namespace morvane::enginetest {
namespace {

// A live head that takes a place without records.
HeadDoc placeholderHead(const std::string& id, std::int64_t size = 0) {
    // Goes into the in-memory state alone, with no body and no head record. With deletedAt unset
    // it counts as live, and `size` counts towards the pouch's total bytes.
    HeadDoc h;
    h.id = id;
    h.title = "placeholder " + id;
    h.size = size;
    h.createdAt = 1;
    return h;
}

// Puts `count` live placeholders straight into the state, past tuckIn and its limits. Ids run from
// filler1000 up, and emplace leaves an id that is already there alone, so a second call on one rig
// adds just those beyond the first count.
void fillLive(ItemRig& rig, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string id = "filler" + std::to_string(1000 + i);
        rig.st().heads.emplace(id, placeholderHead(id));
    }
}

std::size_t recordFiles(ItemRig& rig) { return rig.pouch->store().list().size(); }

// Compares the labels with spelled-out text, so a change to either constant fails here instead of
// passing unnoticed.
TEST(TuckInTest, ValueLabelIsPinned) {
    const auto& label = valueLabel();
    EXPECT_EQ(std::string(label.begin(), label.end()), "morvane/pouch/value/v1");
    EXPECT_EQ(label.size(), 22u);
    EXPECT_EQ(PouchKDF::labels::duplicate, "morvane/pouch/duplicate/v1");
}

// Follows one tuck-in through what it touches: the returned head, the head in the state, the two
// records with their marks, authors and queue entries, the history line and the observer's report.
// Last, the head record is opened again from its stored bytes.
TEST(TuckInTest, StoresAnItemWithItsHeadRecordsAndHistory) {
    ItemRig rig;
    std::vector<PouchChange> changes;
    auto observation = rig.pouch->observe([&](PouchChange c) { changes.push_back(c); });

    Draft draft = draftOf(ItemKind::key, "  Stripe\n live  key ", "sk_live_0123456789abcdef");
    draft.head.ruleId = "stripe.secret-key";
    draft.head.envName = "STRIPE_KEY";
    draft.head.account = "   ";
    draft.head.site = "dashboard.example.com";
    draft.head.expiresAt = dateFromSeconds(1800000000.9876);
    draft.head.source = Source{std::string("Terminal"), std::string(""), Source::How::paste};
    // Taken before the call and read after it: bytes wiped or changed in storage shared with the
    // draft would show here.
    const SecretBytes callerValue = draft.value;
    const auto result = rig.run(rig.pouch->tuckIn(draft));

    EXPECT_TRUE(callerValue.withBytes([](auto b) { return std::string(b.begin(), b.end()); }) ==
                "sk_live_0123456789abcdef")
        << "the caller's value is neither changed nor wiped";
    EXPECT_EQ(result.undo.substr(0, 2), "u-");
    const HeadDoc& h = rig.head(result.head.id);
    EXPECT_TRUE(isRecordId(h.id));
    ASSERT_TRUE(h.body);
    EXPECT_TRUE(isRecordId(h.body->substr(2)));
    EXPECT_EQ(h.parts, 1);
    // 24 is 8 for sk_live_ and 16 for the rest. `size` counts bytes and `length` scalars; they
    // agree here because the value is ASCII.
    EXPECT_EQ(h.size, 24);
    EXPECT_EQ(h.valueGen, 1);
    EXPECT_EQ(h.title, "Stripe live key");
    EXPECT_EQ(h.kind, ItemKind::key);
    EXPECT_EQ(h.length, 24);
    EXPECT_EQ(h.envName, "STRIPE_KEY");
    EXPECT_EQ(h.ruleId, "stripe.secret-key");
    EXPECT_FALSE(h.account) << "an account of blanks is absent";
    EXPECT_EQ(h.site, "dashboard.example.com");
    // Milliseconds, cut and not rounded: 1800000000.9876 s is 1800000000987.6 ms, and the .6 is
    // lost.
    EXPECT_EQ(h.expiresAt, 1800000000987);
    ASSERT_TRUE(h.source);
    EXPECT_EQ(h.source->app, "Terminal");
    EXPECT_FALSE(h.source->host);
    EXPECT_EQ(h.createdAt, static_cast<std::int64_t>(kStartSeconds) * 1000);
    EXPECT_EQ(h.updatedAt, h.createdAt);
    EXPECT_EQ(h.addedBy, kThisDeviceId);
    EXPECT_EQ(h.addedOn, "Test Mac");
    EXPECT_FALSE(h.prev || h.deletedAt || h.purgedAt || h.memo || h.appleRecovery);
    EXPECT_FALSE(h.pinned);

    // One head record and one value record, both marked, authored and queued.
    const std::string headRecord = rig.st().headRecords.at(h.id);
    EXPECT_EQ(headRecord.substr(0, 2), "i-");
    for (const std::string& name : {headRecord, *h.body}) {
        EXPECT_TRUE(rig.pouch->store().read(name)) << name;
        EXPECT_EQ(rig.st().marks.at(name).rev, 1);
        EXPECT_EQ(rig.st().authors.at(name), kThisDeviceId);
        EXPECT_NE(std::find(rig.st().outboxSaves.begin(), rig.st().outboxSaves.end(), name),
                  rig.st().outboxSaves.end());
    }
    ASSERT_EQ(rig.st().history.size(), 1u);
    EXPECT_EQ(rig.st().history[0].what, HistoryLine::What::added);
    EXPECT_EQ(rig.st().history[0].itemTitle, "Stripe live key");
    EXPECT_TRUE(rig.stateFileExists());
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), (PouchChange{PouchChange::items, PouchChange::state, PouchChange::history}));
    EXPECT_FALSE(result.head.lastUsedAt);

    // The head record opens under the names key into the same head.
    const auto record = *rig.pouch->store().read(headRecord);
    const KParsedEnvelope parsed = openEnvelope(record);
    KOpenKeys keys;
    // Hands over the names key for generation 1 and nothing for another, so the record opens only
    // if it asks for generation 1. The comparison then covers the whole head, with the fields not
    // checked above.
    keys.vault = [&](std::int64_t gen) -> std::optional<SecretBytes> {
        if (gen == 1) return rig.ring.names.copy();
        return std::nullopt;
    };
    EXPECT_EQ(HeadDoc::decode(openEnvelopeContent(parsed, keys).withBytes([](auto b) {
                  return std::vector<std::uint8_t>(b.begin(), b.end());
              })),
              h);
}

// Where order matters a row breaks two rules at once, so the code and text show which check ran
// first. The order that comes out is room, recovery key, size, UTF-8, name fragment, blank name.
TEST(TuckInTest, RefusalsComeInOrder) {
    struct Case {
        const char* name;
        int live;
        std::vector<Draft> drafts;
        PouchError::Code code;
        std::string english;
    };
    const std::string full99 = "Your pouch is full · 99 things. Delete what you don't need, then try again.";
    std::vector<Case> cases;
    cases.push_back({"empty list", 0, {}, PouchError::Code::invalid,
                     "There's nothing to tuck in. Copy it again, then press Ctrl+V."});
    // 99 and 2 make 101, over the 100 places. The second draft's empty value would be refused too,
    // so room for the whole batch is checked before the values. The message gives the 99 there
    // are, not the 101 there would be.
    cases.push_back({"99 + 2", 99,
                     {draftOf(ItemKind::note, "a", "x"), draftOf(ItemKind::note, "b", "")},
                     PouchError::Code::full, full99});
    cases.push_back({"room before the drafts' own checks", 100, {draftOf(ItemKind::note, "", "")},
                     PouchError::Code::full,
                     "Your pouch is full · 100 things. Delete what you don't need, then try again."});
    // Draft one fails at the last check, the name, and draft two at an early one, the empty value.
    // The answer is about the name, so one draft goes through its checks before the next is looked
    // at.
    cases.push_back({"first failing draft decides", 0,
                     {draftOf(ItemKind::note, "", "fine"), draftOf(ItemKind::key, "k", "")},
                     PouchError::Code::invalid, "Give it a name first."});
    cases.push_back({"empty value before the size", 0, {draftOf(ItemKind::note, "n", "")},
                     PouchError::Code::invalid, "There's nothing to tuck in. Copy it again, then press Ctrl+V."});
    // 34 characters of key and 300000 spaces make 300034 bytes, over the 262144 a note may have,
    // and still the key is what gets reported.
    cases.push_back({"recovery key before the size", 0,
                     {draftOf(ItemKind::note, "n", "ABCD-EFGH-2345-JKLM-6789-NPQR-STUV" + std::string(300000, ' '))},
                     PouchError::Code::passwordNeeded, "Add a pouch password first, or keep this key on paper."});
    cases.push_back({"size before UTF-8", 0, {draftOfSize(ItemKind::key, "k", 65537, '\xff')},
                     PouchError::Code::tooBig,
                     "That's more text than the pouch takes. Save it as a file and tuck in the file instead."});
    cases.push_back({"UTF-8 before the name fragment", 0, {draftOf(ItemKind::key, "abcdef", "abcdef\xff")},
                     PouchError::Code::invalid, "Morvane can't use that here. Nothing changed."});
    {
        // The empty title alone would give the name refusal; the environment name has six bytes of
        // the value and is refused first.
        Draft fragment = draftOf(ItemKind::key, "", "abcdef");
        fragment.head.envName = "abcdef";
        std::vector<Draft> one;
        one.push_back(std::move(fragment));
        cases.push_back({"name fragment before the name", 0, std::move(one), PouchError::Code::invalid,
                         "Its name has part of the value in it. Give it another name, then try again."});
    }
    cases.push_back({"blank name", 0, {draftOf(ItemKind::key, " \n\t ", "value")}, PouchError::Code::invalid,
                     "Give it a name first."});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ItemRig rig;
        fillLive(rig, c.live);
        // `auto` drops the reference, so it is a full copy of the state, to compare with after the
        // refusal.
        const auto before = rig.st();
        const PouchError e = rig.failure(rig.pouch->tuckIn(std::move(c.drafts)));
        EXPECT_EQ(e.code, c.code);
        ASSERT_TRUE(e.message);
        EXPECT_EQ(e.message->en, c.english);
        EXPECT_FALSE(e.itemId);
        EXPECT_TRUE(rig.st() == before) << "a refusal changes nothing";
        EXPECT_EQ(recordFiles(rig), 0u);
        EXPECT_FALSE(rig.stateFileExists() && rig.pouch->seq() > 1);
    }
}

// The fillers have size 0, so the deleted item alone brings the byte total to 10 below the limit:
// 11 more bytes are refused and 10 fit exactly. By count, the 99 live items leave one place, and
// the note takes it.
TEST(TuckInTest, NinetyNinePlusOnePassesAndRecentlyDeletedCountsOnlyForBytes) {
    ItemRig rig;
    fillLive(rig, 99);
    HeadDoc deleted = placeholderHead("gone");
    deleted.deletedAt = 5;
    deleted.size = Limits::totalBytes - 10;
    rig.st().heads.emplace("gone", deleted);
    // The deleted item takes no place but its bytes count.
    const PouchError e = rig.failure(rig.pouch->tuckIn(draftOfSize(ItemKind::note, "n", 11)));
    EXPECT_EQ(e.code, PouchError::Code::full);
    EXPECT_EQ(e.message->en, "Your pouch holds 100 MB in all. Delete a file you don't need, then try again.");
    EXPECT_NO_THROW(rig.add(draftOfSize(ItemKind::note, "n", 10)));
    EXPECT_EQ(rig.pouch->items().size(), 100u);
}

// The engine is built without making a pouch, and the list is empty as well. The missing pouch is
// what gets reported, so that check runs before the empty-list one.
TEST(TuckInTest, NoPouchComesFirst) {
    EngineRig rig;
    auto pouch = rig.build();
    std::vector<Draft> none;
    try {
        rig.run(pouch->tuckIn(std::move(none)));
        FAIL();
    } catch (const PouchError& e) {
        EXPECT_EQ(e.code, PouchError::Code::locked);
        EXPECT_EQ(e.message->en, "There's no pouch on this computer yet. Open Morvane to make one.");
    }
}

// The pouch is there, but the state holds no names key. The code is `locked`, as with no pouch at
// all, so the message is what tells the two apart.
TEST(TuckInTest, NoNamesKeyIsTheNewKeyRefusal) {
    ItemRig rig;
    rig.st().names.clear();
    const PouchError e = rig.failure(rig.pouch->tuckIn(draftOf(ItemKind::key, "k", "v")));
    EXPECT_EQ(e.code, PouchError::Code::locked);
    EXPECT_EQ(e.message->en,
              "Your pouch has a new key since a change on another computer. Open Morvane with your password once, "
              "then try again.");
}

// The limits include their last byte: 65536 for a key, 262144 for codes, 10485760 for a file. 0xC3
// starts a two-byte UTF-8 sequence, so 40 in a row are ill-formed; a note refuses them and a file
// takes them.
TEST(TuckInTest, SizeAndUtf8Limits) {
    struct Case {
        ItemKind kind;
        std::size_t size;
        char fill;
        bool stored;
        PouchError::Code code;
    };
    const Case cases[] = {
        {ItemKind::key, 65536, 'k', true, {}},
        {ItemKind::key, 65537, 'k', false, PouchError::Code::tooBig},
        {ItemKind::password, 65537, 'p', false, PouchError::Code::tooBig},
        {ItemKind::codes, 262144, 'c', true, {}},
        {ItemKind::note, 262145, 'n', false, PouchError::Code::tooBig},
        {ItemKind::file, 10485760, 'f', true, {}},
        {ItemKind::file, 10485761, 'f', false, PouchError::Code::tooBig},
        {ItemKind::note, 40, '\xc3', false, PouchError::Code::invalid},
        {ItemKind::file, 40, '\xc3', true, {}},
    };
    // One rig serves the whole table: the four stored values come to 10813480 bytes, well inside
    // the 100 MB, and they share the title Name, which need not be unique.
    ItemRig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.kind)) + " " + std::to_string(c.size));
        Draft d = draftOfSize(c.kind, "Name", c.size, c.fill);
        if (c.stored) {
            const auto head = rig.add(std::move(d));
            EXPECT_EQ(rig.head(head.id).size, static_cast<std::int64_t>(c.size));
        } else {
            EXPECT_EQ(rig.failure(rig.pouch->tuckIn(std::move(d))).code, c.code);
        }
    }
}

// Refused when six bytes in a row of the title or environment name also stand in the value. abcdeX
// and abcdeYabcde share just the five of abcde and pass. In the last row both sides have space,
// newline, space, a, b, c, so it is refused, though the cleaned title would share only three
// bytes.
TEST(TuckInTest, NameFragmentTest) {
    struct Case {
        ItemKind kind;
        const char* title;
        const char* envName;
        const char* value;
        bool refused;
    };
    const Case cases[] = {
        {ItemKind::key, "token abcdef", nullptr, "xxabcdefxx", true},
        {ItemKind::key, "abcde", nullptr, "abcde", false},  // five bytes are never tested
        {ItemKind::key, "Key", "ABCDEF", "zzABCDEFzz", true},
        {ItemKind::password, "hunter2!", nullptr, "my hunter2!", true},
        {ItemKind::key, "abcdeX", nullptr, "abcdeYabcde", false},
        {ItemKind::note, "note abcdef", nullptr, "abcdef", false},  // only keys and passwords
        {ItemKind::key, "  abcd", nullptr, "q  abcdq", true},         // the title is tested unchanged
        {ItemKind::key, " \n abcdef", nullptr, "x \n abcz", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ItemRig rig;
        Draft d = draftOf(c.kind, c.title, c.value);
        if (c.envName) d.head.envName = c.envName;
        if (c.refused) {
            const PouchError e = rig.failure(rig.pouch->tuckIn(std::move(d)));
            EXPECT_EQ(e.code, PouchError::Code::invalid);
            EXPECT_EQ(e.message->en, "Its name has part of the value in it. Give it another name, then try again.");
        } else {
            EXPECT_NO_THROW(rig.add(std::move(d)));
        }
    }
}

TEST(TuckInTest, ChunkBoundaries) {
    // The body is "PCB1", 2 + 65 bytes of key and 4 + (4 + value + 16) of
    // ciphertext: 95 bytes around the value.
    struct Case {
        std::size_t valueBytes;
        std::int64_t parts;
    };
    // 716796 less 95 is 716701, the largest value whose body fits one record; one byte more gives
    // two parts.
    for (const Case c : {Case{716'796 - 95, 1}, Case{716'797 - 95, 2}}) {
        SCOPED_TRACE(c.valueBytes);
        ItemRig rig;
        const auto item = rig.add(draftOfSize(ItemKind::file, "blob.bin", c.valueBytes));
        const HeadDoc& h = rig.head(item.id);
        EXPECT_EQ(h.parts, c.parts);
        const auto first = openEnvelope(*rig.pouch->store().read(*h.body));
        EXPECT_EQ(first.header.rnUTF8(), *h.body);
        // A body in one piece has no chunk field; in two pieces the field gives the index, from 0,
        // and the count.
        if (c.parts == 1) {
            EXPECT_FALSE(first.header.chunk);
            EXPECT_FALSE(rig.pouch->store().read(*h.body + "-c1"));
        } else {
            EXPECT_EQ(first.header.chunk, (KChunk{0, 2}));
            const auto second = openEnvelope(*rig.pouch->store().read(*h.body + "-c1"));
            EXPECT_EQ(second.header.rnUTF8(), *h.body + "-c1");
            EXPECT_EQ(second.header.chunk, (KChunk{1, 2}));
            EXPECT_EQ(rig.st().marks.at(*h.body + "-c1").rev, 1);
        }
        // Either way the value opens whole.
        std::size_t seen = 0;
        rig.run(rig.pouch->withValue(item.id, "check", HistoryLine::What::revealed,
                                     [&](const SecretBytes& v) { seen = v.count(); }));
        EXPECT_EQ(seen, c.valueBytes);
    }
}

TEST(TuckInTest, ValueFactsByKind) {
    ItemRig rig;
    // Four lines, one of them blank, so three codes; the spaces and the CR around the second do
    // not matter.
    Draft codes = draftOf(ItemKind::codes, "GitHub codes", "1111-2222\n\n 3333-4444 \r\n5555-6666");
    const auto c = rig.head(rig.add(std::move(codes)).id);
    EXPECT_EQ(c.codesTotal, 3);
    EXPECT_EQ(c.codesUsed, std::vector<std::int64_t>{});
    EXPECT_FALSE(c.length);

    Draft note = draftOf(ItemKind::note, "env", "A=1\nB=2\n");
    note.head.names = std::vector<std::string>{"API_KEY", "bad-name", "9LIVES", "_X1"};
    note.head.envName = "not valid";
    const auto n = rig.head(rig.add(std::move(note)).id);
    EXPECT_EQ(n.lines, 2);
    // bad-name has a hyphen and 9LIVES starts with a digit; both are dropped and the order of the
    // rest is kept.
    EXPECT_EQ(n.names, (std::vector<std::string>{"API_KEY", "_X1"}));
    EXPECT_FALSE(n.envName) << "an environment name that breaks the rule is dropped";
    EXPECT_FALSE(n.dup) << "notes get no duplicate tag";

    Draft file = draftOf(ItemKind::file, "", "%PDF-1.7 ... a longer file body");
    // The size of 1 given here is replaced by 31, counted from the value. The / and : in the name
    // become hyphens, and the title takes the cleaned name.
    file.head.file = FileInfo{"a/b:c.pdf", "com.adobe.pdf", 1};
    const auto f = rig.head(rig.add(std::move(file)).id);
    EXPECT_EQ(f.title, "a-b-c.pdf") << "an empty title takes the file's name";
    ASSERT_TRUE(f.file);
    EXPECT_EQ(f.file->name, "a-b-c.pdf");
    EXPECT_EQ(f.file->type, "com.adobe.pdf");
    EXPECT_EQ(f.file->size, 31);

    Draft password = draftOf(ItemKind::password, "Mail", "pässwörd-long-enough");
    const auto p = rig.head(rig.add(std::move(password)).id);
    EXPECT_EQ(p.length, 20) << "Unicode scalars, not bytes";
    EXPECT_FALSE(p.dup) << "passwords get no duplicate tag";
}

// A tag is made for a key of 16 bytes and not for one of 15. Equal values give equal tags and
// duplicate() goes by the tag, so the 15-byte value is not found although an item holds it.
TEST(TuckInTest, DuplicateTagsAndFindingDuplicates) {
    ItemRig rig;
    const auto sixteen = rig.add(draftOf(ItemKind::key, "Sixteen", "0123456789abcdef"));
    const auto fifteen = rig.add(draftOf(ItemKind::key, "Fifteen", "0123456789abcde"));
    const auto again = rig.add(draftOf(ItemKind::key, "Again", "0123456789abcdef"));
    const auto& tag = rig.head(sixteen.id).dup;
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->substr(0, 2), "1:");
    // Two characters of generation prefix and 44 of base64, the length that 32 bytes make with one
    // = of padding.
    EXPECT_EQ(tag->size(), 2u + 44u);
    EXPECT_EQ(tag->back(), '=');
    EXPECT_EQ(rig.head(again.id).dup, tag);
    EXPECT_FALSE(rig.head(fifteen.id).dup);

    rig.clock->advance(1);
    auto found = rig.run(rig.pouch->duplicate(SecretBytes(std::string_view("0123456789abcdef"))));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, std::min(sixteen, again, [](const ItemHead& a, const ItemHead& b) {
                  return std::make_pair(a.createdAt, a.id) < std::make_pair(b.createdAt, b.id);
              }).id) << "the earliest item wins";
    EXPECT_FALSE(rig.run(rig.pouch->duplicate(SecretBytes(std::string_view("0123456789abcde")))));
    EXPECT_FALSE(rig.run(rig.pouch->duplicate(SecretBytes(std::string_view("something else entirely")))));
    // A generation whose names key is not held passes the head over.
    rig.st().heads.at(sixteen.id).dup = "7:" + tag->substr(2);
    // x is not a number, and such a tag is passed over without an error. Both prefixes have two
    // characters, so substr(2) gives the same rest even if `tag` refers to the head changed just
    // above.
    rig.st().heads.at(again.id).dup = "x:" + tag->substr(2);
    EXPECT_FALSE(rig.run(rig.pouch->duplicate(SecretBytes(std::string_view("0123456789abcdef")))));
}

// In a pouch without a password a key found inside a note is refused, while the same text in a
// file goes in unmarked. With a password the note is stored and marked.
TEST(TuckInTest, RecoveryKeysNeedAPassword) {
    const std::string key = "ABCD-EFGH-2345-JKLM-6789-NPQR-STUV";
    {
        ItemRig rig;
        EXPECT_EQ(rig.failure(rig.pouch->tuckIn(draftOf(ItemKind::note, "n", "keep: " + key + " safe"))).code,
                  PouchError::Code::passwordNeeded);
        const auto file = rig.add(draftOf(ItemKind::file, "key.txt", "keep: " + key + " safe"));
        EXPECT_FALSE(rig.head(file.id).appleRecovery);
    }
    ItemRig rig(/*password=*/true);
    const auto note = rig.add(draftOf(ItemKind::note, "n", "keep: " + key + " safe"));
    EXPECT_EQ(rig.head(note.id).appleRecovery, true);
    Draft marked = draftOf(ItemKind::file, "f.bin", "anything");
    // The rule id on the draft is enough to mark a file, whatever its value holds; the key text in
    // the file above was not.
    marked.head.ruleId = std::string(AppleAccountRecoveryKey::ruleId);
    EXPECT_EQ(rig.head(rig.add(std::move(marked)).id).appleRecovery, true);
}

// Heads and history lines come in the order of the drafts, and the three items make one undo entry
// between them.
TEST(TuckInTest, ABatchKeepsOrderAndSharesOneToken) {
    ItemRig rig;
    std::vector<Draft> drafts;
    drafts.push_back(draftOf(ItemKind::key, "one", "v1"));
    drafts.push_back(draftOf(ItemKind::note, "two", "v2"));
    drafts.push_back(draftOf(ItemKind::password, "three", "v3"));
    const auto result = rig.run(rig.pouch->tuckIn(std::move(drafts)));
    ASSERT_EQ(result.heads.size(), 3u);
    EXPECT_EQ(result.heads[0].title, "one");
    EXPECT_EQ(result.heads[1].title, "two");
    EXPECT_EQ(result.heads[2].title, "three");
    EXPECT_NE(result.heads[0].id, result.heads[1].id);
    EXPECT_NE(result.heads[1].id, result.heads[2].id);
    ASSERT_EQ(rig.st().history.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.st().history[i].itemId, result.heads[i].id);
    EXPECT_EQ(rig.pouch->undoLog().size(), 1u);
}

// The fourth signature fails, when draft one is complete and draft two has its value record. What
// was done up to then has to be taken back from both the state and the store.
TEST(TuckInTest, ABatchThatFailsPartWayAddsNothing) {
    ItemRig rig;
    auto keys = std::make_shared<FailingSignerKeys>(rig.deviceKeys, 100);
    // allow(3) comes after the rebuild, so that signatures made while the engine opens do not use
    // up the three. The test keeps its own pointer to `keys` to set that later.
    rig.rebuild([&](PouchEnvironment& env) { env.deviceKeys = keys; });
    // Draft one: its value and its head; draft two: its value, then its head fails.
    keys->allow(3);
    std::vector<Draft> drafts;
    drafts.push_back(draftOf(ItemKind::key, "one", "first value"));
    drafts.push_back(draftOf(ItemKind::key, "two", "second value"));
    const SecretBytes copyWatch = drafts[1].value;
    const PouchError e = rig.failure(rig.pouch->tuckIn(std::move(drafts)));
    EXPECT_EQ(e.code, PouchError::Code::internal);
    EXPECT_TRUE(rig.st().heads.empty());
    EXPECT_TRUE(rig.st().headRecords.empty());
    EXPECT_TRUE(rig.st().marks.empty());
    EXPECT_TRUE(rig.st().authors.empty());
    EXPECT_TRUE(rig.st().outboxSaves.empty());
    EXPECT_TRUE(rig.st().outboxDeletes.empty()) << "records never sent need no deletion";
    EXPECT_TRUE(rig.st().history.empty());
    EXPECT_EQ(recordFiles(rig), 0u);
    EXPECT_EQ(rig.pouch->undoLog().size(), 0u);
    EXPECT_EQ(copyWatch.count(), 12u);
    EXPECT_TRUE(copyWatch.withBytes([](auto b) { return b[0] == 's'; })) << "the caller's value is untouched";
}

// When the state cannot be saved, memory and disk both go back to where they were before the call,
// and the item already there stays.
TEST(TuckInTest, ATuckInWhoseStateCannotBeSavedAddsNothing) {
    ItemRig rig;
    const ItemHead kept = rig.add(draftOf(ItemKind::key, "kept", "kept value"));
    const std::vector<std::string> filesBefore = recordFilesOnDisk(rig.folder);
    const std::size_t linesBefore = rig.st().history.size();
    const std::vector<std::string> outboxBefore = rig.st().outboxSaves;
    {
        const StateFileBlocked blocked(rig.stateFile());
        const PouchError e = rig.failure(rig.pouch->tuckIn(draftOf(ItemKind::key, "new", "new value")));
        EXPECT_EQ(e.code, PouchError::Code::internal);
        // Nothing the state on disk does not name: no records, no head, no
        // history line, no undo, nothing to send.
        EXPECT_EQ(recordFilesOnDisk(rig.folder), filesBefore);
        EXPECT_EQ(rig.st().heads.size(), 1u);
        EXPECT_EQ(rig.st().history.size(), linesBefore);
        EXPECT_EQ(rig.pouch->undoLog().size(), 1u);
        EXPECT_EQ(rig.st().outboxSaves, outboxBefore);
    }
    // Once the disk takes it again the same tuck-in goes in, and both items
    // are there after a restart.
    const ItemHead added = rig.add(draftOf(ItemKind::key, "new", "new value"));
    // Builds the engine again on what was saved; a head held in memory alone would be missing from
    // the checks below.
    rig.rebuild([](PouchEnvironment&) {});
    EXPECT_EQ(rig.st().heads.count(kept.id), 1u);
    EXPECT_EQ(rig.st().heads.count(added.id), 1u);
    EXPECT_EQ(rig.st().heads.size(), 2u);
}

}  // namespace
}  // namespace morvane::enginetest
