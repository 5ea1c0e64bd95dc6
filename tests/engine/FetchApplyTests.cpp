/*
 * Checks what the engine does with records that arrive from other computers: take them, hold them
 * for later, refuse them, or answer with its own newer copy. Tests form the pouch first and then
 * either run sync rounds through a shared test server or feed the engine directly, by
 * applyIncoming or by files placed among the held records. An item's id leads to its record name
 * through headRecords, and marks keeps the version stored under that name. The results are read
 * from the engine's state, its local store and the server.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "PouchCore/Crypto/KEnvelope.h"
#include "PouchCore/Crypto/KEnvelopeOpen.h"
#include "tests/engine/SyncTestSupport.h"

namespace morvane::enginetest {
namespace {

TEST(FetchApply, ARecordThatCannotBeWrittenIsHeldAndTakenLater) {
    SyncAccount account(2);
    account.formPouch();
    auto& b = account[1];
    const ItemHead head = account[0].add("Deploy token", "q9z8-x7w6-v5u4-t3s2");
    account[0].sync();
    const std::string name = account[0].st().headRecords.at(head.id);

    // A folder where the head's file should go: the write fails.
    const auto blocker = b.folder / "records" / name;
    // The inner folder keeps the blocker from being empty, so neither a plain remove nor a file
    // written in its place can get past it.
    std::filesystem::create_directories(blocker / "inside");
    b.sync();
    // The mark may be set only once the record is on disk. Marked too early, the record would look
    // already stored at the next sync and the item would stay missing.
    EXPECT_FALSE(b.st().marks.count(name)) << "not stored, not marked";
    EXPECT_FALSE(b.st().heads.count(head.id));
    EXPECT_TRUE(b.pouch->store().readHeld(name)) << "held for another try";

    std::filesystem::remove_all(blocker);
    // Nothing changed on the first computer in between, so the item has to come from the held
    // copy, which is removed once it has been applied.
    b.sync();
    EXPECT_EQ(b.titles(), std::vector<std::string>{"Deploy token"});
    EXPECT_FALSE(b.pouch->store().readHeld(name));
    EXPECT_EQ(b.st().marks.at(name), account[0].st().marks.at(name));
}

TEST(FetchApply, RecordsAreJudgedByNameVersionAndSeal) {
    SyncAccount account(2);
    account.formPouch();
    auto& a = account[0];
    auto& b = account[1];
    const ItemHead head = a.add("Deploy token", "q9z8-x7w6-v5u4-t3s2");
    account.syncAll();
    const std::string name = a.st().headRecords.at(head.id);
    const Bytes bytes = *a.pouch->store().read(name);
    const std::size_t historyBefore = b.st().history.size();

    // Exactly the stored version: same, nothing written.
    EXPECT_EQ(b.pouch->applyIncoming(name, bytes), Pouch::ApplyResult::same);
    EXPECT_EQ(b.st().history.size(), historyBefore);

    // The same record under another name is refused.
    const std::string other = "i-" + std::string(26, 'q');
    // The other name is well formed, "i-" and 26 letters, so the refusal comes from the name
    // sealed inside the record, which does not match.
    EXPECT_EQ(b.pouch->applyIncoming(other, bytes), Pouch::ApplyResult::refused);
    const auto lines = b.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "a record was refused"), lines.end());

    // A changed byte anywhere in what is signed breaks the seal.
    const KParsedEnvelope envelope = openEnvelope(bytes);
    // The size serves as an offset because the signed bytes start at the front of the record. The
    // three positions are near the start, in the middle and on the last signed byte.
    const std::size_t signedEnd = envelope.signedBytes.size();
    for (const std::size_t at : {std::size_t{12}, signedEnd / 2, signedEnd - 1}) {
        SCOPED_TRACE(at);
        Bytes tampered = bytes;
        // XOR flips one bit, so the byte differs whatever it held before.
        tampered[at] ^= 0x40;
        EXPECT_EQ(b.pouch->applyIncoming(name, tampered), Pouch::ApplyResult::refused);
        EXPECT_EQ(b.st().heads.at(head.id), a.st().heads.at(head.id));
        EXPECT_EQ(*b.pouch->store().read(name), bytes);
    }

    // Unsafe names are dropped before anything else, system fields too.
    b.pouch->cloudFetched({CloudRecord{"i-UPPER", "Item", bytes, 2, CloudBytes{'t'}},
                           CloudRecord{std::string(81, 'b'), "Item", bytes, 2, CloudBytes{'t'}}},
                          {"d_bad"});
    EXPECT_FALSE(b.st().systemFields.count("i-UPPER"));
    EXPECT_FALSE(b.st().systemFields.count(std::string(81, 'b')));
}

TEST(FetchApply, HeldKeepsAtMostFiveHundredRecords) {
    SyncAccount account(1);
    account.formPouch();
    auto& a = account[0];
    // Records from a Mac the keyring does not list yet: each waits in "held".
    KSeededRandom random("held-cap");
    KSoftwareKey key = KSoftwareKey::generate(random);
    SoftwareSigner signer(key);
    KWrapTargets targets;
    targets.vault = KGenerationKey{1, random.secret(32)};
    // The records share one clock value and one revision, so their names alone can decide which of
    // them are dropped.
    const std::string hlc = a.pouch->nextHLC();
    const std::vector<std::uint8_t> body{1, 2, 3};
    // Opens the same folder as the running engine, so files written here are what replayHeld
    // finds.
    LocalStore store(a.folder);
    std::vector<std::string> names;
    // k / 26 picks the second to last letter and k % 26 the last: 0 gives "aa", 27 gives "bb" and
    // 501 gives "th". The names come out in sorted order, two more than the limit.
    for (int k = 0; k < 502; ++k) {
        // Ascending names: the last two letters count.
        std::string name = "b-" + std::string(24, 'a');
        name += static_cast<char>('a' + k / 26);
        name += static_cast<char>('a' + k % 26);
        KSealHeader header;
        header.type = "Item";
        header.rn = name;
        header.tier = "dev";
        header.rev = 1;
        header.hlc = hlc;
        header.author = "not-yet-a-member";
        header.created = 0;
        store.writeHeld(name, sealEnvelope(header, std::span<const std::uint8_t>(body), targets, signer, random, 0));
        names.push_back(name);
    }
    a.pouch->replayHeld();
    const auto held = a.pouch->store().listHeld();
    // 502 - 500 = 2, so the names ending in "aa" and "ab" are gone. The comparison also relies on
    // listHeld returning sorted names.
    EXPECT_EQ(held, std::vector<std::string>(names.begin() + 2, names.end())) << "the first names go";
}

TEST(FetchApply, AnOlderVersionSendsThisComputersCopyAgain) {
    SyncAccount account(2);
    account.formPouch();
    auto& a = account[0];
    const ItemHead head = a.add("Deploy token", "q9z8-x7w6-v5u4-t3s2");
    account.syncAll();
    const std::string name = a.st().headRecords.at(head.id);
    const Bytes old = *a.pouch->store().read(name);
    ItemPatch rename;
    rename.title = "Renamed";
    a.run(a.pouch->update(head.id, rename));
    a.sync();
    // The outbox must be empty at this point, so the entry found below can only come from the
    // stale record.
    EXPECT_TRUE(a.st().outboxSaves.empty());
    EXPECT_EQ(a.pouch->applyIncoming(name, old), Pouch::ApplyResult::notNewer);
    // An older version arriving means that the other side may have lost the newer one, so this
    // computer queues its own copy again and keeps its title.
    EXPECT_EQ(a.st().outboxSaves, std::vector<std::string>{name});
    EXPECT_EQ(a.st().heads.at(head.id).title, "Renamed");
}

TEST(FetchApply, APurgedValueDoesNotComeBack) {
    SyncAccount account(2);
    account.formPouch();
    auto& a = account[0];
    auto& b = account[1];
    const ItemHead head = a.add("Deploy token", "q9z8-x7w6-v5u4-t3s2");
    account.syncAll();

    // B replaces the value while A purges the item.
    b.clock->advance(5);
    // B syncs first, so its new value is already on the server when A purges the item without
    // having seen it. The purge has to win over a value it did not know about.
    b.run(b.pouch->replaceValue(head.id, SecretBytes(std::string_view("zz-new-value-9876"))));
    b.sync();
    a.run(a.pouch->delete_(head.id));
    a.run(a.pouch->purge(head.id));
    account.syncAll(3);

    for (int k = 0; k < 2; ++k) {
        // The purged head stays behind as a marker, while records starting with "b-", the values,
        // must be gone from both computers and from the server.
        EXPECT_TRUE(account[k].st().heads.at(head.id).purgedAt) << k;
        for (const auto& name : account[k].pouch->store().list()) EXPECT_FALSE(name.starts_with("b-")) << k << name;
    }
    for (const auto& name : account.server->recordNames()) EXPECT_FALSE(name.starts_with("b-")) << name;
}

TEST(FetchApply, AMergeThatCannotBeSealedYetIsKeptAndSealedLater) {
    SyncAccount account(2);
    auto keys = std::make_shared<FailingSignerKeys>(account[1].deviceKeys, 1'000'000);
    // Put in place before formPouch, so that B's engine works with keys whose signing can be
    // switched off later.
    account[1].keyStore = keys;
    account.formPouch();
    auto& a = account[0];
    auto& b = account[1];
    const ItemHead head = a.add("Deploy token", "q9z8-x7w6-v5u4-t3s2");
    account.syncAll();

    b.clock->advance(5);
    ItemPatch rename;
    rename.title = "Renamed on B";
    b.run(b.pouch->update(head.id, rename));  // queued, not sent yet
    // A's pin is made later than B's rename. If the newer head simply replaced the older one, the
    // title would be lost; both edits survive only when the heads are merged field by field.
    a.clock->advance(10);
    ItemPatch pin;
    pin.pinned = true;
    a.run(a.pouch->update(head.id, pin));
    a.sync();

    // With no signatures left, B can merge but not seal the result. The merged head must still
    // show in its state, and once signing works again the next rounds carry it to A.
    keys->allow(0);  // B cannot seal for now
    b.sync();
    EXPECT_EQ(b.st().heads.at(head.id).title, "Renamed on B") << "the local edit is kept";
    EXPECT_TRUE(b.st().heads.at(head.id).pinned);

    keys->allow(1'000'000);
    account.syncAll(3);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(account[k].st().heads.at(head.id).title, "Renamed on B") << k;
        EXPECT_TRUE(account[k].st().heads.at(head.id).pinned) << k;
    }
}

}  // namespace
}  // namespace morvane::enginetest
