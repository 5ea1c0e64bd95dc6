#include <gtest/gtest.h>

#include "tests/engine/SyncTestSupport.h"

namespace morvane::enginetest {
namespace {

// Two Macs of one account each make a pouch before seeing the other's.
struct TwoPouches {
    SyncAccount account{2};
    TwoPouches() {
        account[0].open();
        account[1].open();
        account[0].cloud->setSendBlocked(true);
        account[0].create();
        account[1].create();
        account[1].sync();
        account[0].cloud->setSendBlocked(false);
    }
    std::string pouchOf(int k) { return account[k].st().pouchId.value_or(""); }
};

TEST(KeyringAcceptance, TwoEmptyPouchesSettleOnOneByTheirIds) {
    TwoPouches t;
    const std::string a = t.pouchOf(0);
    const std::string b = t.pouchOf(1);
    ASSERT_FALSE(a.empty());
    ASSERT_NE(a, b);
    t.account.syncAll(4);
    EXPECT_EQ(t.pouchOf(0), t.pouchOf(1));
    EXPECT_EQ(t.pouchOf(0), std::min(a, b)) << "the pouch whose id sorts first stays";
    EXPECT_EQ(t.account[0].pouch->setup(), PouchSetup::ready);
    EXPECT_EQ(t.account[1].pouch->setup(), PouchSetup::ready);
    const auto gaveWay = [&](int k) {
        const auto lines = t.account[k].lines();
        return std::count(lines.begin(), lines.end(), "this computer's empty pouch gave way to another on this cloud account");
    };
    EXPECT_EQ(gaveWay(0) + gaveWay(1), 1);
}

TEST(KeyringAcceptance, AnEmptyPouchGivesWayToOneInUseWhateverTheIdOrder) {
    // Both id orders are tried: the empty pouch yields in each.
    bool sawEmptyFirst = false;
    bool sawEmptySecond = false;
    for (int attempt = 0; attempt < 16 && !(sawEmptyFirst && sawEmptySecond); ++attempt) {
        TwoPouches t;
        // Mac B's pouch holds an item; Mac A's is empty.
        const ItemHead head = t.account[1].add("Deploy token", "q9z8-x7w6-v5u4-t3s2");
        t.account[1].sync();
        const bool emptyFirst = t.pouchOf(0) < t.pouchOf(1);
        (emptyFirst ? sawEmptyFirst : sawEmptySecond) = true;
        const std::string kept = t.pouchOf(1);
        t.account.syncAll(5);
        EXPECT_EQ(t.pouchOf(0), kept) << "empty pouch sorts first: " << emptyFirst;
        EXPECT_EQ(t.pouchOf(1), kept);
        EXPECT_EQ(t.account[0].titles(), std::vector<std::string>{"Deploy token"});
        EXPECT_EQ(t.account[0].valueOf(head.id), "q9z8-x7w6-v5u4-t3s2");
        EXPECT_LE(t.account[1].historyCount(HistoryLine::What::keyringRefused), 1u);
        EXPECT_EQ(t.account[0].historyCount(HistoryLine::What::keyringRefused), 0u);
    }
    EXPECT_TRUE(sawEmptyFirst && sawEmptySecond);
}

TEST(KeyringAcceptance, APouchInUseNeverGivesWayAndNotesTheRefusalOncePerHour) {
    TwoPouches t;
    t.account[0].add("Key on A", "a1b2-c3d4-e5f6-g7h8");
    t.account[1].add("Key on B", "z9y8-x7w6-v5u4-t3s2");
    t.account.syncAll(3);
    // Both keep their own items; neither gives way.
    EXPECT_NE(t.pouchOf(0), t.pouchOf(1));
    EXPECT_EQ(t.account[0].titles(), std::vector<std::string>{"Key on A"});
    EXPECT_EQ(t.account[1].titles(), std::vector<std::string>{"Key on B"});
    // Each refused the other's keyring once, with one line.
    for (int k = 0; k < 2; ++k) EXPECT_EQ(t.account[k].historyCount(HistoryLine::What::keyringRefused), 1u) << k;

    // Newer keyrings of the other pouch: within the hour the refusal is
    // noted without a line; an hour after the last line, with one.
    auto& a = t.account[0];
    auto& b = t.account[1];
    const auto newKeyringOnB = [&] {
        MemoryAuthContext context;
        b.pouch->rotateKeyring(&context, PouchKDF::Mode::nopw, nullptr, std::nullopt, std::nullopt,
                               Pouch::RecoveryChange::keep(), rootKeyIn(*b.keychain));
        b.pouch->saveState();
        b.sync();
        a.sync();
    };
    a.clock->advance(59 * 60);
    newKeyringOnB();
    EXPECT_EQ(a.historyCount(HistoryLine::What::keyringRefused), 1u);
    EXPECT_EQ(a.st().refusedKeyring, b.pouch->deviceId() + ":2:2") << "the newest refusal is remembered";
    a.clock->advance(60);
    newKeyringOnB();
    EXPECT_EQ(a.historyCount(HistoryLine::What::keyringRefused), 2u);
    EXPECT_EQ(a.titles(), std::vector<std::string>{"Key on A"});
}

TEST(KeyringAcceptance, AJoinAddsTheMacAndTheOthersNoteIt) {
    SyncAccount account(3);
    account.formPouch();
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(account[k].pouch->trusted()->inner.devices.size(), 3u) << k;
        EXPECT_EQ(account[k].st().keyring, account[0].st().keyring) << k;
    }
    EXPECT_EQ(account[0].historyCount(HistoryLine::What::macJoined), 2u);
}

TEST(KeyringAcceptance, AKeyringThatChangesTheValuesKeyWithinAGenerationIsRefused) {
    SyncAccount account(2);
    account.formPouch();
    auto& a = account[0];
    const Pouch::Trusted trusted = *a.pouch->trusted();
    // A keyring of the same generation, signed by B, with another values key.
    auto root = a.pouch->readRootKey();
    ASSERT_TRUE(root);
    KeyringParts parts(trusted.keyring, trusted.inner);
    KSeededRandom random("other-values");
    parts.valuesPublic = PouchKDF::valuesKeyPair(random.secret(32));
    const SecretBytes& names = a.st().names.at(std::to_string(trusted.keyring.gen));
    DeviceKSigner signer(account[1].deviceKeys->signer(false));
    const Keyring forged = Keyring::build(parts, trusted.keyring.rev + 1, "ffffffffffff-0000-zz",
                                          account[1].pouch->deviceId(), *root, names, signer, random);
    EXPECT_EQ(a.pouch->applyKeyring(forged.recordBytes()), Pouch::ApplyResult::refused);
    EXPECT_EQ(a.pouch->trusted()->keyring, trusted.keyring);
    // The trusted keyring itself is the same; an older generation is not newer.
    EXPECT_EQ(a.pouch->applyKeyring(trusted.keyring.recordBytes()), Pouch::ApplyResult::same);
    root->wipe();
}

}  // namespace
}  // namespace morvane::enginetest

namespace morvane::enginetest {
namespace {

// A known limit, pinned here so that a change to it is noticed: two Macs
// that rotate to the same generation at once split the pouch for good. The
// two new pouch keys cannot both hold; each Mac keeps its own generation and
// refuses the other's, nothing stored before is lost, but what either Mac
// seals afterwards stays on that Mac.
TEST(KeyringAcceptance, KnownLimitTwoRotationsToTheSameGenerationSplitThePouch) {
    SyncAccount account(2);
    account.formPouch();
    const ItemHead head = account[0].add("Before", "b4-value-0000-1111");
    account.syncAll();
    for (int k = 0; k < 2; ++k) {
        MemoryAuthContext context;
        account[k].pouch->rotateKeyring(&context, PouchKDF::Mode::nopw, nullptr, std::nullopt, std::nullopt,
                                        Pouch::RecoveryChange::keep(), rootKeyIn(*account[k].keychain));
        account[k].pouch->saveState();
    }
    EXPECT_EQ(account[0].pouch->trusted()->keyring.gen, 2);
    EXPECT_EQ(account[1].pouch->trusted()->keyring.gen, 2);
    account.syncAll(4);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(account[k].pouch->trusted()->keyring.gen, 2) << k;
        EXPECT_EQ(account[k].valueOf(head.id), "b4-value-0000-1111") << k;
        EXPECT_LE(account[k].historyCount(HistoryLine::What::keyringRefused), 1u) << k;
    }
    // What either Mac seals after the split stays on that Mac.
    account[1].add("After", "af-value-2222-3333");
    account.syncAll(2);
    EXPECT_EQ(account[0].titles(), std::vector<std::string>{"Before"});
    EXPECT_NE(account[0].pouch->trusted()->keyring, account[1].pouch->trusted()->keyring);
}

}  // namespace
}  // namespace morvane::enginetest

namespace morvane::enginetest {
namespace {

TEST(KeyringAcceptance, TwoMacsJoiningAtOnceEndInTheUnionOfBoth) {
    SyncAccount account(3);
    for (auto& mac : account.macs) mac->open();
    account[0].create();
    account[0].sync();
    // B joins while its sends fail; C joins meanwhile and its keyring lands.
    account[1].cloud->setSendBlocked(true);
    account[1].create();
    account[2].create();
    account[2].sync();
    account[1].cloud->setSendBlocked(false);
    account.syncAll(4);

    for (int k = 0; k < 3; ++k) {
        const auto& trusted = *account[k].pouch->trusted();
        EXPECT_EQ(trusted.inner.devices.size(), 3u) << k;
        EXPECT_EQ(account[k].st().keyring, account[0].st().keyring) << k;
        EXPECT_EQ(account[k].pouch->setup(), PouchSetup::ready) << k;
    }
    // The union was published by the Mac that found itself missing, above both.
    const auto& keyring = account[0].pouch->trusted()->keyring;
    EXPECT_EQ(keyring.rev, 3);
    EXPECT_EQ(keyring.author, account[1].pouch->deviceId());
}

}  // namespace
}  // namespace morvane::enginetest
