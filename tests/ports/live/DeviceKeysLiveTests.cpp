// Device keys and item labels against a real Secret Service.

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include "PouchCore/Crypto/KP256.h"
#include "PouchCore/Ports/SecureEnclaveKeys.h"
#include "PouchCore/Ports/SystemKeychain.h"
#include "model/CoreError.h"

namespace morvane {
namespace {

// The labels of the service's items whose attributes include these.
std::vector<std::string> labelsOf(const std::map<std::string, std::string>& attributes) {
    // The table has no destroy functions, so it borrows the strings of `attributes`, which must
    // stay alive until the search is over; dropping the table frees none of them.
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    for (const auto& [k, v] : attributes) g_hash_table_insert(table, const_cast<char*>(k.c_str()), const_cast<char*>(v.c_str()));
    GError* error = nullptr;
    // No flags: labels are readable without a transfer session, so none is opened here.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    std::vector<std::string> labels;
    if (service) {
        // Without SECRET_SEARCH_ALL the search would return a single match and hide a duplicate
        // item. Leaving out the unlock flag keeps the search from prompting, and no secrets are
        // loaded since only labels are compared.
        GList* items = secret_service_search_sync(service, nullptr, table, SECRET_SEARCH_ALL, nullptr, &error);
        for (GList* l = items; l; l = l->next) {
            // The getter hands over a new copy, which is freed once the vector holds its own.
            gchar* label = secret_item_get_label(SECRET_ITEM(l->data));
            labels.emplace_back(label ? label : "");
            g_free(label);
        }
        // The caller owns both the list and a reference to each item in it.
        g_list_free_full(items, g_object_unref);
        g_object_unref(service);
    }
    // A failure of either call ends as an empty list, which matches none of the one-label lists
    // expected below.
    if (error) g_error_free(error);
    g_hash_table_unref(table);
    return labels;
}

TEST(SecureEnclaveKeysLive, CreateFindDeleteAndTwoFoldersKeepTwoKeySets) {
    auto keychainA = std::make_shared<SystemKeychain>(PouchKeychain::group, [] { return Language::en; }, "/tmp/live-keys-a");
    auto keychainB = std::make_shared<SystemKeychain>(PouchKeychain::group, [] { return Language::en; }, "/tmp/live-keys-b");
    SecureEnclaveKeys a(keychainA, PouchKeychain::group), b(keychainB, PouchKeychain::group);
    // Items stay in the keyring between runs, so leftovers of an earlier run would make the first
    // lookup find a key.
    a.deleteKeys();
    b.deleteKeys();

    // With false a key is only looked up, and null means none is stored; with true a missing one
    // is made.
    EXPECT_EQ(a.signer(false), nullptr);
    auto signer = a.signer(true);
    auto agreement = a.agreement(true);
    ASSERT_TRUE(signer && agreement);
    // Looking the key up again must give the pair just made, not a fresh one.
    EXPECT_EQ(a.signer(false)->publicKey(), signer->publicKey());
    EXPECT_EQ(a.agreement(false)->publicKey(), agreement->publicKey());
    const std::vector<std::uint8_t> msg{1, 2, 3};
    EXPECT_TRUE(verifyP256Signature(signer->publicKey(), msg, signer->sign(msg)));

    EXPECT_EQ(b.signer(false), nullptr);  // the other folder has none
    EXPECT_NE(b.signer(true)->publicKey(), signer->publicKey());

    // The whole list is compared, so a second item with the same tag and folder fails the test as
    // much as a wrong label does.
    EXPECT_EQ(labelsOf({{"service", SecureEnclaveKeys::signTag}, {"folder", "/tmp/live-keys-a"}}),
              std::vector<std::string>{"Morvane signing key (this computer)"});
    EXPECT_EQ(labelsOf({{"service", SecureEnclaveKeys::agreeTag}, {"folder", "/tmp/live-keys-a"}}),
              std::vector<std::string>{"Morvane pouch key (this computer, password)"});

    // One call removes both the signing and the agreement key, but only for its own folder: b's
    // signing key must survive it.
    a.deleteKeys();
    EXPECT_EQ(a.signer(false), nullptr);
    EXPECT_EQ(a.agreement(false), nullptr);
    EXPECT_NE(b.signer(false), nullptr);
    b.deleteKeys();
}

TEST(SystemKeychainLive, LabelsFollowTheLanguageAndStayOnRewrite) {
    // Both keychains name the same group and folder and differ only in language, so they work on
    // one and the same item.
    SystemKeychain korean(PouchKeychain::group, [] { return Language::ko; }, "/tmp/live-labels");
    SystemKeychain english(PouchKeychain::group, [] { return Language::en; }, "/tmp/live-labels");
    // The label is set when an item is created, so an item left from before would keep its old
    // one.
    korean.remove(KeychainItem::deviceId());
    korean.write(KeychainItem::deviceId(), SecretBytes(std::string_view("one")));
    english.write(KeychainItem::deviceId(), SecretBytes(std::string_view("two")));  // data only
    EXPECT_EQ(labelsOf({{"account", "device-id"}, {"folder", "/tmp/live-labels"}}),
              std::vector<std::string>{"모르베인 (이 컴퓨터)"});
    // Only after a removal does the next write create the item anew, now with the English label.
    english.remove(KeychainItem::deviceId());
    english.write(KeychainItem::deviceId(), SecretBytes(std::string_view("three")));
    EXPECT_EQ(labelsOf({{"account", "device-id"}, {"folder", "/tmp/live-labels"}}),
              std::vector<std::string>{"Morvane (this computer)"});
    english.remove(KeychainItem::deviceId());
}

// Runs in a bus of its own (the keyring stays locked afterwards): a locked
// keyring is reported as "locked" and never asks to be unlocked.
TEST(LockedKeyringLive, LockedIsReportedWithoutAPrompt) {
    SystemKeychain keychain(PouchKeychain::group, [] { return Language::en; }, "/tmp/live-locked");
    // Stored while the keyring is still open, so that the read below meets an existing item it
    // can't open, not an absent one.
    keychain.write(KeychainItem::deviceId(), SecretBytes(std::string_view("kept")));

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(service, nullptr);
    SecretCollection* login =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(login, nullptr);
    // The list takes no reference of its own, so freeing it leaves `login` to be released
    // separately.
    GList* objects = g_list_append(nullptr, login);
    // The call returns how many objects it locked; with fewer than one, the checks below would run
    // against an open keyring.
    ASSERT_GE(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
    g_list_free(objects);
    g_object_unref(login);
    g_object_unref(service);

    try {
        keychain.read(KeychainItem::deviceId());
        ADD_FAILURE() << "read of a locked item succeeded";
    } catch (const CoreError& e) {
        EXPECT_EQ(e.code(), "locked");
        EXPECT_EQ(e.message(), "Secret Service: read item: the keyring is locked and may not ask to unlock (-25308)");
    }
    // One item was stored above and the other was not written by this test, so both replacing and
    // creating are tried.
    for (const auto& item : {KeychainItem::deviceId(), KeychainItem::stateCounter()}) {
        try {
            keychain.write(item, SecretBytes(std::string_view("x")));
            ADD_FAILURE() << "write to a locked keyring succeeded";
        } catch (const CoreError& e) {
            EXPECT_EQ(e.code(), "locked") << e.message();
        }
    }
    // A write behind fails on its own thread, into the log: the next call
    // meets the keyring as it is, not that failure.
    keychain.writeBehind(KeychainItem::stateCounter(), SecretBytes(std::string_view("y")));
    // Waits until the failed write behind is over, so that it can't overlap the calls that follow.
    SystemKeychain::settle();
    // An item the start would make early is left for its reader, who finds
    // none and meets "locked" when it stores one.
    int made = 0;
    // `made` is captured by reference and is declared first, so it outlives this keychain.
    SystemKeychain starting(PouchKeychain::group, [] { return Language::en; }, "/tmp/live-locked", &PouchLog::system,
                            SystemKeychain::readEarly(PouchKeychain::group, "/tmp/live-locked",
                                                      {{KeychainItem::thisMacKey(), [&made] {
                                                            ++made;
                                                            return SecretBytes(std::string_view("key"));
                                                        }}}));
    // An absent item reads as empty even while the keyring is locked; only the stored one above
    // answers "locked".
    EXPECT_FALSE(starting.read(KeychainItem::thisMacKey()));
    // Zero is fine too: the maker need not run at all, but it must not run twice.
    EXPECT_LE(made, 1);
    try {
        // Plays the reader that found no key and now stores its own, through the other keychain of
        // the same folder.
        keychain.write(KeychainItem::thisMacKey(), SecretBytes(std::string_view("key")));
        ADD_FAILURE() << "write to a locked keyring succeeded";
    } catch (const CoreError& e) {
        EXPECT_EQ(e.code(), "locked") << e.message();
    }
}

}  // namespace
}  // namespace morvane
