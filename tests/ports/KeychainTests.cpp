// The keychain port's items and defaults, the in-memory keychain, the
// entitlement checks and the platform error helpers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "PouchCore/Ports/MemoryKeychain.h"
#include "PouchCore/Ports/PlatformError.h"
#include "PouchCore/Ports/PouchEntitlements.h"
#include "PouchCore/Ports/PreferredLanguages.h"
#include "PouchCore/Ports/SystemKeychain.h"
#include "TestSupport.h"

namespace morvane {
namespace {

using testing::coreErrorOf;
using testing::textOf;

// Covers the keychain port from its item descriptions up to the live store: the fixed items and
// their labels, what the base interface builds out of read and write, and how the in-memory
// keychain shares, copies and refuses. The tests of entitlements, platform errors and languages
// need no store: they feed tables, codes and variables to functions and compare what comes back.
// Entitlement tables are swapped in by scoped overrides, which must end before the process's own
// table applies again. The live keychain is built only after its environment has been set.
TEST(KeychainItemTest, FixedItemsAndLabels) {
    EXPECT_EQ(KeychainItem::root(), (KeychainItem{"dev.morvane.app.pouch", "root-v1", true, std::nullopt}));
    ASSERT_EQ(KeychainItem::thisMacItems().size(), 3u);
    EXPECT_EQ(KeychainItem::thisMacItems()[0].account, "this-mac-key");
    EXPECT_EQ(KeychainItem::thisMacItems()[1].account, "state-seq");
    EXPECT_EQ(KeychainItem::thisMacItems()[2].account, "device-id");
    for (const auto& item : KeychainItem::thisMacItems()) {
        EXPECT_EQ(item.service, "dev.morvane.app.pouch.local");
        EXPECT_FALSE(item.synced);
        EXPECT_EQ(item.shownLabel().text(Language::ko), "모르베인 (이 컴퓨터)");
    }
    EXPECT_EQ(KeychainItem::root().shownLabel().text(Language::en), "Morvane pouch key");
    KeychainItem labelled{"s", "a", false, LocalizedText("own")};
    EXPECT_EQ(labelled.shownLabel().en, "own");
    EXPECT_NE(labelled, (KeychainItem{"s", "a", false, std::nullopt}));  // label takes part in equality
}

// A store that only has read and write, to show the interface's defaults.
class PlainStore final : public KeychainStore {
public:
    std::optional<SecretBytes> read(const KeychainItem& item) override {
        auto it = data.find(item.account);
        if (it == data.end()) return std::nullopt;
        return it->second;  // shares the stored buffer on purpose
    }
    // The copy gives the map a buffer of its own, so a caller may wipe its bytes afterwards. An
    // existing value is replaced without complaint, so refusing a duplicate is left to add.
    void write(const KeychainItem& item, const SecretBytes& bytes) override { data.insert_or_assign(item.account, bytes.copy()); }
    void remove(const KeychainItem& item) override { data.erase(item.account); }
    // Keyed by account alone, ignoring service, scope and label, so the items used in one test
    // need different accounts.
    std::map<std::string, SecretBytes> data;
};

TEST(KeychainStoreTest, DefaultAddAndReadKey) {
    PlainStore store;
    const auto& item = KeychainItem::deviceId();
    // The store does not override add, so the default has to look for the item through read before
    // it writes. The second call throws and leaves the first value in place, as the text read back
    // below shows.
    store.add(item, SecretBytes(std::string_view("one")));
    CoreError e = coreErrorOf([&] { store.add(item, SecretBytes(std::string_view("two"))); });
    EXPECT_EQ(e.code(), "exists");
    EXPECT_EQ(e.message(), "the Keychain item is already there");

    auto key = store.readKey(item);
    ASSERT_TRUE(key);
    EXPECT_EQ(textOf(key), "one");
    EXPECT_FALSE(key->sharesStorageWith(store.data.at(item.account)));  // an independent copy
    // The read of this store hands out the stored buffer itself, so if readKey passed that on
    // without copying, this wipe would destroy the stored item too.
    key->wipe();
    EXPECT_EQ(textOf(store.read(item)), "one");

    store.write(KeychainItem::stateCounter(), SecretBytes());
    auto empty = store.readKey(KeychainItem::stateCounter());
    ASSERT_TRUE(empty);  // empty data is an empty key, not none
    EXPECT_EQ(empty->count(), 0u);
    EXPECT_FALSE(store.readKey(KeychainItem::thisMacKey()));
}

TEST(MemoryKeychainTest, SyncedItemsAreSharedLocalOnesAreNot) {
    auto synced = std::make_shared<MemorySyncedKeychain>();
    // Two machines with one synced store between them: synced items written through either land in
    // the shared store, while each object keeps its local items to itself.
    MemoryKeychain macA(synced), macB(synced);
    EXPECT_TRUE(synced->isEmpty());

    macA.write(KeychainItem::root(), SecretBytes(std::string_view("root")));
    macA.write(KeychainItem::deviceId(), SecretBytes(std::string_view("a")));
    EXPECT_FALSE(synced->isEmpty());
    EXPECT_EQ(textOf(macB.read(KeychainItem::root())), "root");
    EXPECT_FALSE(macB.read(KeychainItem::deviceId()));

    // Same service and account, other scope: another item.
    KeychainItem localRoot = KeychainItem::root();
    localRoot.synced = false;
    EXPECT_FALSE(macA.read(localRoot));

    // The label is not part of the stored key.
    KeychainItem labelled = KeychainItem::deviceId();
    labelled.label = LocalizedText("x");
    EXPECT_EQ(textOf(macA.read(labelled)), "a");
}

TEST(MemoryKeychainTest, AddWriteDeleteAndReadsAreCopies) {
    MemoryKeychain keychain(std::make_shared<MemorySyncedKeychain>());
    const auto& item = KeychainItem::thisMacKey();
    keychain.add(item, SecretBytes(std::string_view("first")));
    // Besides throwing, the refused add must leave the old bytes alone, which the read after it
    // confirms.
    CoreError e = coreErrorOf([&] { keychain.add(item, SecretBytes(std::string_view("second"))); });
    EXPECT_EQ(e.code(), "exists");
    EXPECT_EQ(e.message(), "the Keychain item is already there");
    EXPECT_EQ(textOf(keychain.read(item)), "first");

    SecretBytes written(std::string_view("second"));
    keychain.write(item, written);
    written.wipe();  // the caller's buffer is not the stored one
    auto read = keychain.read(item);
    EXPECT_EQ(textOf(read), "second");
    // Reads hand out copies as well, so wiping this one must not reach the stored value.
    read->wipe();
    EXPECT_EQ(textOf(keychain.readKey(item)), "second");

    keychain.remove(item);
    EXPECT_FALSE(keychain.read(item));
    // Removing an absent item is no error, so callers can delete without looking first.
    EXPECT_NO_THROW(keychain.remove(item));
}

TEST(MemoryKeychainTest, UnavailableFailsEveryOperationAndChangesNothing) {
    MemoryKeychain keychain(std::make_shared<MemorySyncedKeychain>());
    // Written while the keychain still works, so that a write or remove that slipped through would
    // show at the end. The device id is left unwritten for the same reason: a leaked add would
    // make it appear.
    keychain.write(KeychainItem::root(), SecretBytes(std::string_view("kept")));
    keychain.unavailable = true;
    const SecretBytes data(std::string_view("x"));
    std::vector<std::function<void()>> ops{
        [&] { keychain.read(KeychainItem::root()); },
        [&] { keychain.readKey(KeychainItem::root()); },
        [&] { keychain.write(KeychainItem::root(), data); },
        [&] { keychain.add(KeychainItem::deviceId(), data); },
        [&] { keychain.remove(KeychainItem::root()); },
    };
    for (auto& op : ops) {
        CoreError e = coreErrorOf(op);
        EXPECT_EQ(e.code(), "locked");
        EXPECT_EQ(e.message(), "the keychain is locked");
    }
    keychain.unavailable = false;
    EXPECT_EQ(textOf(keychain.read(KeychainItem::root())), "kept");
    EXPECT_FALSE(keychain.read(KeychainItem::deviceId()));
}

TEST(PouchEntitlementsTest, TablesAndChecks) {
    // The agent's own table passes both checks.
    EXPECT_FALSE(PouchEntitlements::keychainProblem(PouchKeychain::group));
    EXPECT_FALSE(PouchEntitlements::cloudKitProblem("iCloud.dev.morvane.app"));
    // The optional carries the problem's text, so an empty one means the check passed.
    EXPECT_EQ(*PouchEntitlements::keychainProblem("other.group"),
              "this process isn't entitled to the Keychain group other.group");

    // The field cloud holds the expected problem, nullopt meaning none. Services are judged before
    // the container: the case with services of the wrong type lists no container either, yet
    // expects the services message.
    struct Case {
        const char* name;
        EntitlementTable table;
        std::optional<std::string> cloud;
    };
    const std::string services = "this process has no com.apple.developer.icloud-services entitlement for CloudKit";
    const std::string container = "this process isn't entitled to the container iCloud.dev.morvane.app";
    // A star in the services entry covers CloudKit without naming it, and a single text counts as
    // a list of one. A value of another type, such as true, counts as no entry.
    const Case cases[] = {
        {"star and listed",
         {{PouchEntitlements::cloudServicesKey, std::string("*")},
          {PouchEntitlements::cloudContainersKey, std::vector<std::string>{"iCloud.dev.morvane.app"}}},
         std::nullopt},
        {"one text, not a list",
         {{PouchEntitlements::cloudServicesKey, std::string("CloudKit")},
          {PouchEntitlements::cloudContainersKey, std::string("iCloud.dev.morvane.app")}},
         std::nullopt},
        {"services lack CloudKit",
         {{PouchEntitlements::cloudServicesKey, std::vector<std::string>{"CloudDocuments"}},
          {PouchEntitlements::cloudContainersKey, std::vector<std::string>{"iCloud.dev.morvane.app"}}},
         services},
        {"services of the wrong type", {{PouchEntitlements::cloudServicesKey, true}}, services},
        {"container missing", {{PouchEntitlements::cloudServicesKey, std::string("CloudKit")}}, container},
        {"no services entry (the app group only)",
         {{PouchEntitlements::appGroupsKey, std::vector<std::string>{"KX7WQ2PJ4N.dev.morvane.app"}}},
         services},
    };
    for (const auto& c : cases) {
        // Lives for one turn of the loop, so each case is judged by its own table only and the
        // override is undone before the next one starts.
        PouchEntitlements::Override use(c.table);
        EXPECT_EQ(PouchEntitlements::cloudKitProblem("iCloud.dev.morvane.app"), c.cloud) << c.name;
    }
    {
        PouchEntitlements::Override use({{PouchEntitlements::keychainGroupsKey, std::string(PouchKeychain::group)}});
        // A lone string comes back as a list with one element and an absent key as an empty list,
        // so callers need not handle the stored type.
        EXPECT_EQ(PouchEntitlements::strings(PouchEntitlements::keychainGroupsKey),
                  std::vector<std::string>{PouchKeychain::group});
        EXPECT_FALSE(PouchEntitlements::keychainProblem(PouchKeychain::group));
        EXPECT_TRUE(PouchEntitlements::strings("absent").empty());
    }
    EXPECT_FALSE(PouchEntitlements::keychainProblem(PouchKeychain::group));  // restored
}

TEST(PlatformErrorTest, StatusCodesAndMessages) {
    struct Case {
        std::int32_t status;
        const char* code;
    };
    // Different statuses may share a code, as -25294 and -25291 do, and those without a code of
    // their own, here -26276 and -4, end as keychain-error.
    const Case cases[] = {
        {-34018, "not-entitled"}, {-25308, "locked"},      {-25300, "not-found"}, {-25299, "exists"},
        {-25294, "unavailable"},  {-25291, "unavailable"}, {-25293, "auth-failed"}, {-128, "cancelled"},
        {-26276, "keychain-error"}, {-4, "keychain-error"},
    };
    for (const auto& c : cases) EXPECT_EQ(securityError(c.status, "Ctx").code(), c.code) << c.status;

    // The message is the context, a text for the status and the number in brackets.
    EXPECT_EQ(securityError(-25300, "Secret Service: read item").message(),
              "Secret Service: read item: the item could not be found in the keyring (-25300)");
    EXPECT_EQ(securityError(-25291, "Secret Service: create item").message(),
              "Secret Service: create item: the Secret Service is not running or does not answer (-25291)");
    // There is no text for -4, so the number fills that place as well and appears twice.
    EXPECT_EQ(securityError(-4, "Secret Service: create item").message(), "Secret Service: create item: status -4 (-4)");
}

TEST(PlatformErrorTest, ErrorObjects) {
    const std::string la = PlatformError::localAuthenticationDomain;
    struct Case {
        std::optional<PlatformError> error;
        const char* code;
        std::string message;
    };
    // The domain decides what a number means: -4 is cancelled under local authentication but was a
    // keychain-error as a bare status above, and -1 is auth-failed there but a keychain-error
    // under SomeDomain. Recognised local authentication codes leave the bare context as the
    // message, while unrecognised pairs add the domain and number, with a question mark for an
    // empty domain.
    const Case cases[] = {
        {std::nullopt, "keychain-error", "Ctx: no error given"},
        {PlatformError{PlatformError::statusDomain, -25308}, "locked",
         "Ctx: the keyring is locked and may not ask to unlock (-25308)"},
        {PlatformError{la, -1004}, "not-interactive", "Ctx"},
        {PlatformError{la, -9}, "cancelled", "Ctx"},
        {PlatformError{la, -4}, "cancelled", "Ctx"},
        {PlatformError{la, -2}, "cancelled", "Ctx"},
        {PlatformError{la, -1}, "auth-failed", "Ctx"},
        {PlatformError{la, -3}, "keychain-error", "Ctx: LocalAuthentication -3"},
        {PlatformError{"", 7}, "keychain-error", "Ctx: ? 7"},
        {PlatformError{"SomeDomain", -1}, "keychain-error", "Ctx: SomeDomain -1"},
    };
    for (const auto& c : cases) {
        CoreError e = securityError(c.error, "Ctx");
        EXPECT_EQ(e.code(), c.code) << c.message;
        EXPECT_EQ(e.message(), c.message);
    }
}

TEST(PreferredLanguagesTest, EnvironmentOrderAndKeychainLabelLanguage) {
    // Builds a lookup over a fixed table, so the results don't depend on the machine's real
    // environment. The table is captured by value, because the returned function outlives the
    // parameter vars.
    auto envOf = [](std::map<std::string, std::string> vars) {
        return [vars](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    };
    // LANGUAGE is a list split at colons and goes before LANG, so ko_KR:en gives two entries and
    // en_US.UTF-8 follows as the third, its encoding suffix kept.
    EXPECT_EQ(preferredLanguages(envOf({{"LANGUAGE", "ko_KR:en"}, {"LANG", "en_US.UTF-8"}})),
              (std::vector<std::string>{"ko_KR", "en", "en_US.UTF-8"}));
    // The C locale names no language, with or without an encoding, so both values are dropped and
    // the list is empty.
    EXPECT_EQ(preferredLanguages(envOf({{"LANG", "C.UTF-8"}, {"LC_ALL", "C"}})), std::vector<std::string>{});
    struct Case {
        const char* lang;
        Language language;
    };
    // English is the fallback: ja_JP matches neither supported language and an empty LANG gives
    // nothing to match, so both end there.
    for (const Case c : {Case{"ko_KR.UTF-8", Language::ko}, Case{"en_US.UTF-8", Language::en},
                         Case{"ja_JP.UTF-8", Language::en}, Case{"", Language::en}}) {
        EXPECT_EQ(systemLanguage(preferredLanguages(envOf({{"LANG", c.lang}}))), c.language) << c.lang;
    }
}

// With no session bus to reach, the live keychain says the Secret Service
// is not running; it never hangs or prompts.
TEST(SystemKeychainTest, NoSecretServiceIsUnavailable) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/morvane-test-bus", 1);
    ::unsetenv("DISPLAY");
    // The final 1 passed to setenv replaces an address that is already set, so this keychain can't
    // reach the real session bus of whoever runs the test. Building it must not throw, since only
    // the operations below are expected to fail.
    SystemKeychain keychain(PouchKeychain::group, [] { return Language::en; }, "/tmp/x");
    CoreError e = coreErrorOf([&] { keychain.read(KeychainItem::deviceId()); });
    EXPECT_EQ(e.code(), "unavailable");
    EXPECT_EQ(e.message(), "Secret Service: read item: the Secret Service is not running or does not answer (-25291)");
    // A write fails with the same code as the read. Neither may treat the absent service as an
    // absent item, which a read would report as nullopt instead of an error.
    e = coreErrorOf([&] { keychain.write(KeychainItem::deviceId(), SecretBytes(std::string_view("x"))); });
    EXPECT_EQ(e.code(), "unavailable");
}

}  // namespace
}  // namespace morvane
