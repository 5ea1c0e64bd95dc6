#include "PouchCore/Ports/SystemKeychain.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "PouchCore/Ports/PlatformError.h"
#include "PouchCore/Ports/PouchEntitlements.h"
#include "PouchCore/Ports/PreferredLanguages.h"
#include "model/CoreError.h"

namespace morvane {

namespace {

namespace S = KeychainStatus;

const SecretSchema& itemSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "dev.morvane.app.Keychain";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"group", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[3] = {"synced", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[4] = {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[5] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, GObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ListPtr = std::unique_ptr<GList, ItemListFree>;

// The status a failing Secret Service call stands for.
std::int32_t statusOf(const GError* error) {
    if (!error) return S::internalComponent;
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
            case SECRET_ERROR_IS_LOCKED: return S::interactionNotAllowed;
            case SECRET_ERROR_NO_SUCH_OBJECT: return S::itemNotFound;
            case SECRET_ERROR_ALREADY_EXISTS: return S::duplicateItem;
            default: return S::internalComponent;
        }
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT: return S::notAvailable;
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED: return S::authFailed;
            default: return S::internalComponent;
        }
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
            case G_IO_ERROR_CANCELLED: return S::userCanceled;
            case G_IO_ERROR_CLOSED:
            case G_IO_ERROR_CONNECTION_CLOSED:
            case G_IO_ERROR_TIMED_OUT: return S::notAvailable;
            default: return S::internalComponent;
        }
    }
    return S::internalComponent;
}

[[noreturn]] void fail(std::int32_t status, const char* context) { throw securityError(status, context); }

// The user's Secret Service, with an encrypted transfer session. Any
// failure to reach it reads as "not running".
ServicePtr openService(const char* context) {
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (!service) fail(S::notAvailable, context);
    return ServicePtr(service);
}

}  // namespace

SystemKeychain::SystemKeychain(std::string accessGroup, std::function<Language()> language,
                               std::filesystem::path folder)
    : accessGroup_(std::move(accessGroup)), language_(std::move(language)) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    folder_ = (ec ? folder : absolute).lexically_normal().string();
    while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
}

Language SystemKeychain::systemLanguage() { return morvane::systemLanguage(preferredLanguages()); }

namespace {

TablePtr attributesFor(const KeychainItem& item, const std::string& group, const std::string& folder) {
    GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    auto put = [&](const char* key, const std::string& value) {
        g_hash_table_insert(t, g_strdup(key), g_strdup(value.c_str()));
    };
    put("group", group);
    put("service", item.service);
    put("account", item.account);
    put("synced", item.synced ? "true" : "false");
    // A synced item is one per user; a local one is one per pouch folder.
    if (!item.synced) put("folder", folder);
    return TablePtr(t);
}

void checkEntitled(const std::string& group) {
    if (auto problem = PouchEntitlements::keychainProblem(group)) throw CoreError("not-entitled", *problem);
}

// The first item with exactly these attributes, locked or not, or none.
ItemPtr findItem(SecretService* service, GHashTable* attributes, const char* context) {
    GError* raw = nullptr;
    GList* found = secret_service_search_sync(service, &itemSchema(), attributes, SECRET_SEARCH_NONE, nullptr, &raw);
    ErrorPtr error(raw);
    ListPtr list(found);
    if (error) fail(statusOf(error.get()), context);
    if (!found) return nullptr;
    return ItemPtr(SECRET_ITEM(g_object_ref(found->data)));
}

// How many items carry exactly these attributes, locked or not.
std::size_t countItems(SecretService* service, GHashTable* attributes, const char* context) {
    GError* raw = nullptr;
    GList* found = secret_service_search_sync(service, &itemSchema(), attributes, SECRET_SEARCH_ALL, nullptr, &raw);
    ErrorPtr error(raw);
    ListPtr list(found);
    if (error) fail(statusOf(error.get()), context);
    return g_list_length(found);
}

// The Secret Service cannot create an item only when it is absent, so the
// look-up and the creation of an add run under a lock that every agent of
// this user takes: a file lock in the user's runtime folder (or, without
// one, ~/.cache). Without a place for the lock the add goes on unlocked;
// the read-back after creating still catches a writer that raced it.
class AddLock {
public:
    AddLock() {
        const std::string path = lockPath();
        if (path.empty()) return;
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return;
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
            release();
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                release();
                return;
            }
        }
    }
    ~AddLock() { release(); }
    AddLock(const AddLock&) = delete;
    AddLock& operator=(const AddLock&) = delete;

private:
    static std::string lockPath() {
        constexpr const char* name = "/dev.morvane.app.keychain.lock";
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
            return std::string(runtime) + name;
        if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
            const std::string cache = std::string(home) + "/.cache";
            if (::mkdir(cache.c_str(), 0700) == 0 || errno == EEXIST) return cache + name;
        }
        return {};
    }
    void release() {
        if (fd_ >= 0) ::close(fd_);  // closing drops the lock
        fd_ = -1;
    }
    int fd_ = -1;
};

ValuePtr valueOf(const SecretBytes& data) {
    return data.withBytes([](std::span<const std::uint8_t> bytes) {
        // The value copies the bytes into the library's locked memory.
        return ValuePtr(secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                                         static_cast<gssize>(bytes.size()), "application/octet-stream"));
    });
}

// Whether an unlocked item's secret is exactly these bytes; a secret that
// cannot be loaded counts as different, so the write goes ahead.
bool holds(SecretItem* item, const SecretBytes& data) {
    GError* raw = nullptr;
    if (!secret_item_load_secret_sync(item, nullptr, &raw)) {
        ErrorPtr error(raw);
        return false;
    }
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return false;
    gsize length = 0;
    const gchar* stored = secret_value_get(value.get(), &length);
    return SecretBytes::copying(stored, length).equalBytes(data);
}

}  // namespace

std::optional<SecretBytes> SystemKeychain::read(const KeychainItem& item) {
    constexpr const char* context = "SecItemCopyMatching";
    checkEntitled(accessGroup_);
    ServicePtr service = openService(context);
    TablePtr attributes = attributesFor(item, accessGroup_, folder_);
    ItemPtr found = findItem(service.get(), attributes.get(), context);
    if (!found) return std::nullopt;
    // Reading never asks to unlock: a locked item is reported, not opened.
    if (secret_item_get_locked(found.get())) fail(S::interactionNotAllowed, context);
    GError* raw = nullptr;
    if (!secret_item_load_secret_sync(found.get(), nullptr, &raw)) {
        ErrorPtr error(raw);
        fail(statusOf(error.get()), context);
    }
    ValuePtr value(secret_item_get_secret(found.get()));
    if (!value) fail(S::internalComponent, context);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return SecretBytes::copying(bytes, length);
}

std::optional<SecretBytes> SystemKeychain::readKey(const KeychainItem& item) {
    // read already gives a buffer of its own; the library's copy is freed
    // (and cleared) with its value.
    return read(item);
}

void SystemKeychain::store(const KeychainItem& item, const SecretBytes& data, Create how) {
    checkEntitled(accessGroup_);
    if (data.count() == 0) throw CoreError("bad-input", "a Keychain item needs data");
    ServicePtr service = openService("SecItemAdd");
    TablePtr attributes = attributesFor(item, accessGroup_, folder_);
    ValuePtr value = valueOf(data);
    // An add looks up and creates under the lock; a write may replace
    // whatever another agent wrote meanwhile, as a second write would.
    std::optional<AddLock> lock;
    if (how == Create::add) lock.emplace();

    if (ItemPtr existing = findItem(service.get(), attributes.get(), "SecItemAdd")) {
        if (how == Create::add) fail(S::duplicateItem, "SecItemAdd");
        // Only the data changes; the label stays the one set at creation.
        if (secret_item_get_locked(existing.get())) fail(S::interactionNotAllowed, "SecItemUpdate");
        // The same data again writes nothing: the agent stores its items
        // on every start, and each write is a write of the keyring file.
        if (holds(existing.get(), data)) return;
        GError* raw = nullptr;
        if (!secret_item_set_secret_sync(existing.get(), value.get(), nullptr, &raw)) {
            ErrorPtr error(raw);
            fail(statusOf(error.get()), "SecItemUpdate");
        }
        return;
    }

    GError* raw = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw);
    ErrorPtr collectionError(raw);
    if (collectionError) fail(statusOf(collectionError.get()), "SecItemAdd");
    if (!collection) fail(S::noSuchKeychain, "SecItemAdd");
    CollectionPtr defaultCollection(collection);
    if (secret_collection_get_locked(collection)) fail(S::interactionNotAllowed, "SecItemAdd");

    const std::string& label = item.shownLabel().text(language_ ? language_() : Language::en);
    raw = nullptr;
    SecretItem* created = secret_item_create_sync(collection, &itemSchema(), attributes.get(), label.c_str(),
                                                  value.get(), SECRET_ITEM_CREATE_NONE, nullptr, &raw);
    ErrorPtr createError(raw);
    if (!created) fail(statusOf(createError.get()), "SecItemAdd");
    ItemPtr ours(created);
    if (how != Create::add) return;
    // Read back: another writer that did not take the lock may have
    // created the same item meanwhile. Then ours goes and the add answers
    // "exists", so no caller goes on with data that is not the one stored.
    if (countItems(service.get(), attributes.get(), "SecItemAdd") > 1) {
        raw = nullptr;
        secret_item_delete_sync(ours.get(), nullptr, &raw);
        ErrorPtr deleteError(raw);
        fail(S::duplicateItem, "SecItemAdd");
    }
}

void SystemKeychain::write(const KeychainItem& item, const SecretBytes& data) { store(item, data, Create::write); }

void SystemKeychain::add(const KeychainItem& item, const SecretBytes& data) { store(item, data, Create::add); }

void SystemKeychain::remove(const KeychainItem& item) {
    constexpr const char* context = "SecItemDelete";
    checkEntitled(accessGroup_);
    ServicePtr service = openService(context);
    TablePtr attributes = attributesFor(item, accessGroup_, folder_);
    // Every item with these attributes goes (there is normally one); the
    // bound keeps a service that reports deletions it did not make from
    // holding us here.
    for (int round = 0; round < 64; ++round) {
        ItemPtr found = findItem(service.get(), attributes.get(), context);
        if (!found) return;
        GError* raw = nullptr;
        if (!secret_item_delete_sync(found.get(), nullptr, &raw)) {
            ErrorPtr error(raw);
            const std::int32_t status = statusOf(error.get());
            if (status == S::itemNotFound) return;
            fail(status, context);
        }
    }
    fail(S::internalComponent, context);
}

}  // namespace morvane
