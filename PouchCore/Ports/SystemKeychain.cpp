#include "PouchCore/Ports/SystemKeychain.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "PouchCore/Crypto/KDigest.h"
#include "PouchCore/Ports/PlatformError.h"
#include "PouchCore/Ports/PouchEntitlements.h"
#include "PouchCore/Ports/PouchLog.h"
#include "PouchCore/Ports/PreferredLanguages.h"
#include "model/CoreError.h"

namespace morvane {

namespace {

namespace S = KeychainStatus;

constexpr const char* busName = "org.freedesktop.secrets";
constexpr const char* servicePath = "/org/freedesktop/secrets";
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";
constexpr const char* itemInterface = "org.freedesktop.Secret.Item";
constexpr const char* collectionInterface = "org.freedesktop.Secret.Collection";
// Every item carries the name of its kind, as items stored by the
// library's schema calls always have.
constexpr const char* schemaName = "dev.morvane.app.Keychain";
constexpr const char* contentType = "application/octet-stream";
// Secrets cross the bus encrypted: a Diffie-Hellman agreement in the
// 1024-bit group of RFC 2409 gives, through HKDF-SHA-256, an AES-128 key;
// each secret is AES-128-CBC with PKCS#7 padding under a fresh IV.
constexpr const char* transferAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct CharsFree {
    void operator()(gchar* s) const { g_free(s); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using CharsPtr = std::unique_ptr<gchar, CharsFree>;
using MessagePtr = std::unique_ptr<GDBusMessage, GObjectUnref>;

// A failed exchange with the Secret Service. `gone` means the service
// that the link was made with is no longer there (it quit or restarted,
// or the bus dropped us): a new link may well succeed.
struct BusFailure {
    std::int32_t status = S::internalComponent;
    bool gone = false;
    const char* context = nullptr;  // when it differs from the operation's
};

[[noreturn]] void fail(std::int32_t status, const char* context) { throw securityError(status, context); }

BusFailure failureOf(const GError* error) {
    if (!error) return {};
    if (g_dbus_error_is_remote_error(error)) {
        CharsPtr remote(g_dbus_error_get_remote_error(error));
        const std::string name = remote ? remote.get() : "";
        if (name == "org.freedesktop.Secret.Error.IsLocked") return {S::interactionNotAllowed};
        if (name == "org.freedesktop.Secret.Error.NoSuchObject") return {S::itemNotFound};
        if (name == "org.freedesktop.Secret.Error.AlreadyExists") return {S::duplicateItem};
        // The session belongs to a service that has since restarted.
        if (name == "org.freedesktop.Secret.Error.NoSession") return {S::notAvailable, true};
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_DISCONNECTED: return {S::notAvailable, true};
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT: return {S::notAvailable};
            case G_DBUS_ERROR_UNKNOWN_OBJECT:
            case G_DBUS_ERROR_UNKNOWN_METHOD: return {S::itemNotFound};
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED: return {S::authFailed};
            default: return {};
        }
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
            case G_IO_ERROR_CANCELLED: return {S::userCanceled};
            case G_IO_ERROR_CLOSED:
            case G_IO_ERROR_CONNECTION_CLOSED: return {S::notAvailable, true};
            case G_IO_ERROR_TIMED_OUT: return {S::notAvailable};
            default: return {};
        }
    }
    return {};
}

[[noreturn]] void throwFailure(GError* raw, const char* context = nullptr) {
    ErrorPtr error(raw);
    BusFailure failure = failureOf(error.get());
    failure.context = context;
    throw failure;
}

std::vector<std::uint8_t> bytesOf(GVariant* array) {
    gsize n = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(array, &n, 1));
    return std::vector<std::uint8_t>(data, data + n);
}

GVariant* byteArray(std::span<const std::uint8_t> bytes) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

// The transfer session's key agreement (see transferAlgorithm).
class TransferKey {
public:
    TransferKey() {
        domain_ = dhKey(nullptr);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_from_pkey(nullptr, domain_.get(), nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* mine = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_generate(ctx.get(), &mine) != 1)
            throw BusFailure{S::internalComponent};
        mine_.reset(mine);
    }

    std::vector<std::uint8_t> publicKey() const {
        BIGNUM* raw = nullptr;
        if (EVP_PKEY_get_bn_param(mine_.get(), OSSL_PKEY_PARAM_PUB_KEY, &raw) != 1) throw BusFailure{};
        std::unique_ptr<BIGNUM, decltype(&BN_free)> pub(raw, BN_free);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(pub.get())));
        BN_bn2bin(pub.get(), out.data());
        return out;
    }

    // The AES-128 key agreed with the service's public key.
    SecretBytes agree(std::span<const std::uint8_t> peerPublic) const {
        std::unique_ptr<BIGNUM, decltype(&BN_free)> pub(
            BN_bin2bn(peerPublic.data(), static_cast<int>(peerPublic.size()), nullptr), BN_free);
        if (!pub) throw BusFailure{};
        Key peer = dhKey(pub.get());
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_from_pkey(nullptr, mine_.get(), nullptr), EVP_PKEY_CTX_free);
        std::size_t length = 0;
        // The shared value is padded to the prime's length, as the service pads it.
        if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) != 1 ||
            EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 || EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1)
            throw BusFailure{};
        SecretBytes shared = SecretBytes::zeros(length);
        const bool derived = shared.withMutableBytes([&](std::span<std::uint8_t> out) {
            std::size_t written = out.size();
            return EVP_PKEY_derive(ctx.get(), out.data(), &written) == 1 && written == out.size();
        });
        if (!derived) throw BusFailure{};
        return hkdfSha256(shared, {}, {}, 16);
    }

private:
    struct KeyFree {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

    // The group's parameters, with a public key when one is given.
    static Key dhKey(const BIGNUM* pub) {
        std::unique_ptr<BIGNUM, decltype(&BN_free)> p(BN_get_rfc2409_prime_1024(nullptr), BN_free);
        std::unique_ptr<BIGNUM, decltype(&BN_free)> g(BN_new(), BN_free);
        std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(),
                                                                              OSSL_PARAM_BLD_free);
        if (!p || !g || !build || BN_set_word(g.get(), 2) != 1 ||
            OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_P, p.get()) != 1 ||
            OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_FFC_G, g.get()) != 1 ||
            (pub && OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PUB_KEY, pub) != 1))
            throw BusFailure{};
        std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                       OSSL_PARAM_free);
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* key = nullptr;
        if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
            EVP_PKEY_fromdata(ctx.get(), &key, pub ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS,
                              params.get()) != 1)
            throw BusFailure{};
        return Key(key);
    }

    Key domain_;
    Key mine_;
};

// One private connection to the session bus and one transfer session with
// the Secret Service that answered it. Calls go to that service's unique
// name, so a service that went away answers "no owner" rather than a
// successor answering for a session it never opened.
class Link {
public:
    Link() {
        GError* raw = nullptr;
        CharsPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
        if (!address) throwFailure(raw);
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw);
        if (!connection) throwFailure(raw);
        connection_ = connection;

        TransferKey transfer;
        MessagePtr call(g_dbus_message_new_method_call(busName, servicePath, serviceInterface, "OpenSession"));
        g_dbus_message_set_body(call.get(), g_variant_new("(sv)", transferAlgorithm, byteArray(transfer.publicKey())));
        MessagePtr reply(g_dbus_connection_send_message_with_reply_sync(connection_, call.get(),
                                                                        G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr,
                                                                        nullptr, &raw));
        if (!reply) throwFailure(raw);
        if (g_dbus_message_to_gerror(reply.get(), &raw)) throwFailure(raw);
        GVariant* body = g_dbus_message_get_body(reply.get());
        const char* sender = g_dbus_message_get_sender(reply.get());
        if (!body || !sender || !g_variant_is_of_type(body, G_VARIANT_TYPE("(vo)"))) throw BusFailure{};
        VariantPtr output(g_variant_get_child_value(body, 0));
        VariantPtr serverKey(g_variant_get_variant(output.get()));
        if (!g_variant_is_of_type(serverKey.get(), G_VARIANT_TYPE_BYTESTRING)) throw BusFailure{};
        const gchar* session = nullptr;
        g_variant_get_child(body, 1, "&o", &session);
        owner_ = sender;
        session_ = session;
        key_ = transfer.agree(bytesOf(serverKey.get()));
    }
    ~Link() {
        if (!connection_) return;
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const std::string& sessionPath() const { return session_; }

    // The path of the default collection, asked once while it stays.
    std::string defaultCollection() const {
        {
            std::lock_guard lock(mutex_);
            if (!collection_.empty()) return collection_;
        }
        VariantPtr alias = call(servicePath, serviceInterface, "ReadAlias", g_variant_new("(s)", "default"), "(o)");
        const gchar* path = nullptr;
        g_variant_get(alias.get(), "(&o)", &path);
        if (std::string_view(path) == "/") throw BusFailure{S::noSuchKeychain};
        std::lock_guard lock(mutex_);
        collection_ = path;
        return collection_;
    }
    void forgetCollection(const std::string& path) const {
        std::lock_guard lock(mutex_);
        if (collection_ == path) collection_.clear();
    }

    // The reply of one call, of the given type; a failure throws BusFailure.
    VariantPtr call(const std::string& path, const char* interface, const char* method, GVariant* args,
                    const char* replyType, const char* context = nullptr) const {
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(connection_, owner_.c_str(), path.c_str(), interface, method, args,
                                                      G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                                                      nullptr, &raw);
        if (!reply) throwFailure(raw, context);
        return VariantPtr(reply);
    }

    // A secret as the service takes it: (session, IV, ciphertext, type).
    GVariant* encode(const SecretBytes& plain) const {
        std::vector<std::uint8_t> iv(16);
        if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) throw BusFailure{};
        std::vector<std::uint8_t> sealed(plain.count() + 16);
        const std::size_t length =
            plain.withBytes([&](std::span<const std::uint8_t> bytes) { return cipher(true, iv, bytes, sealed); });
        sealed.resize(length);
        return g_variant_new("(o@ay@ays)", session_.c_str(), byteArray(iv), byteArray(sealed), contentType);
    }

    SecretBytes decode(GVariant* secret) const {
        VariantPtr ivValue(g_variant_get_child_value(secret, 1));
        VariantPtr sealedValue(g_variant_get_child_value(secret, 2));
        const std::vector<std::uint8_t> iv = bytesOf(ivValue.get());
        const std::vector<std::uint8_t> sealed = bytesOf(sealedValue.get());
        if (iv.size() != 16 || sealed.empty() || sealed.size() % 16 != 0) throw BusFailure{};
        SecretBytes opened = SecretBytes::zeros(sealed.size());
        const std::size_t length =
            opened.withMutableBytes([&](std::span<std::uint8_t> out) { return cipher(false, iv, sealed, out); });
        return opened.withBytes([&](std::span<const std::uint8_t> b) { return SecretBytes::copying(b.data(), length); });
    }

private:
    // AES-128-CBC with PKCS#7 padding under the session key, from `in` into
    // `out` (room for one block more than `in`); the length written.
    std::size_t cipher(bool encrypt, std::span<const std::uint8_t> iv, std::span<const std::uint8_t> in,
                       std::span<std::uint8_t> out) const {
        return key_.withBytes([&](std::span<const std::uint8_t> key) {
            std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                                EVP_CIPHER_CTX_free);
            int n = 0, last = 0;
            if (!ctx ||
                EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
                EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
                EVP_CipherFinal_ex(ctx.get(), out.data() + n, &last) != 1)
                throw BusFailure{};
            return static_cast<std::size_t>(n + last);
        });
    }

    GDBusConnection* connection_ = nullptr;
    std::string owner_;
    std::string session_;
    SecretBytes key_;
    mutable std::mutex mutex_;
    mutable std::string collection_;
};

// The process's one link, made on first use and made again after its
// service went away.
class Links {
public:
    std::shared_ptr<Link> current() {
        std::lock_guard lock(mutex_);
        if (!link_) link_ = std::make_shared<Link>();
        return link_;
    }
    void drop(const std::shared_ptr<Link>& gone) {
        std::lock_guard lock(mutex_);
        if (link_ == gone) link_.reset();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<Link> link_;
};

// Kept until the process ends: a thread still in a call at exit never
// finds its connection gone.
Links& links() {
    static Links* const all = new Links;
    return *all;
}

// Runs an exchange on the link; when the service went away meanwhile, once
// more on a new link (every exchange starts with a search, so running it
// again is safe). Failures become the keychain's errors.
template <class Fn>
auto withLink(const char* context, Fn&& fn) {
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<Link> link;
        try {
            link = links().current();
            return fn(*link);
        } catch (const BusFailure& failure) {
            if (failure.gone || !link) links().drop(link);
            // Reaching no service at all reads as "not running".
            const std::int32_t status = link ? failure.status : S::notAvailable;
            if (failure.gone && attempt == 0) continue;
            fail(status, failure.context ? failure.context : context);
        }
    }
}

using Attributes = SecretServiceItems::Attributes;

// Answers read ahead of their readers (see connectAhead). Each is taken
// once; a write or a removal of any item drops those not yet taken, and
// so does a read of an item that was not read ahead (the start's first
// reads are over), so no answer outlives the start or any change this
// process made.
class ReadsAhead {
public:
    // Each item read, with its secret or none when it was not there.
    using Answers = std::vector<std::pair<Attributes, std::optional<SecretBytes>>>;

    // The items about to be read ahead; their readers wait for the `put`
    // of the round returned.
    std::uint64_t expect(std::vector<Attributes> items) {
        std::lock_guard lock(mutex_);
        expected_ = std::move(items);
        answers_.clear();
        running_ = true;
        return ++round_;
    }
    // The answers of a round (failed ones left out), unless it was dropped
    // or followed by another meanwhile.
    void put(std::uint64_t round, Answers answers) {
        {
            std::lock_guard lock(mutex_);
            if (round != round_ || !running_) return;
            answers_ = std::move(answers);
            running_ = false;
        }
        changed_.notify_all();
    }
    // The answer read ahead for this item, if there is one still: the outer
    // optional says whether there is an answer, the inner whether the item was there.
    std::optional<std::optional<SecretBytes>> take(const Attributes& item) {
        std::unique_lock lock(mutex_);
        if (std::find(expected_.begin(), expected_.end(), item) == expected_.end()) {
            dropLocked();
            return std::nullopt;
        }
        changed_.wait(lock, [this] { return !running_; });
        for (auto it = answers_.begin(); it != answers_.end(); ++it) {
            if (it->first != item) continue;
            auto answer = std::move(it->second);
            answers_.erase(it);
            return answer;
        }
        return std::nullopt;
    }
    void drop() {
        {
            std::lock_guard lock(mutex_);
            dropLocked();
        }
        changed_.notify_all();
    }

private:
    void dropLocked() {
        expected_.clear();
        answers_.clear();
        running_ = false;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Attributes> expected_;
    Answers answers_;
    bool running_ = false;
    std::uint64_t round_ = 0;
};

ReadsAhead& readsAhead() {
    static ReadsAhead* const ahead = new ReadsAhead;
    return *ahead;
}

std::optional<SecretBytes> readItem(const char* context, const Attributes& attributes);
SecretBytes readOrAdd(const Attributes& attributes, const std::string& label, const std::function<SecretBytes()>& make);
void settleWritesBehind();
Attributes attributesFor(const KeychainItem& item, const std::string& group, const std::string& folder);

// The pouch folder as items name it: absolute, normal, no trailing slash.
std::string itemFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    std::string named = (ec ? folder : absolute).lexically_normal().string();
    while (named.size() > 1 && named.back() == '/') named.pop_back();
    return named;
}

}  // namespace

SystemKeychain::SystemKeychain(std::string accessGroup, std::function<Language()> language,
                               std::filesystem::path folder)
    : accessGroup_(std::move(accessGroup)), language_(std::move(language)), folder_(itemFolder(folder)) {}

Language SystemKeychain::systemLanguage() { return morvane::systemLanguage(preferredLanguages()); }

void SystemKeychain::connectAhead(const std::string& accessGroup, const std::filesystem::path& folder,
                                  const std::vector<SoonItem>& readSoon) {
    // What the thread reads: each item's attributes, and for an item made
    // when missing its label (in the language of this moment) and maker.
    struct Soon {
        Attributes attributes;
        std::string label;
        std::function<SecretBytes()> make;
    };
    std::vector<Soon> items;
    std::uint64_t round = 0;
    if (!readSoon.empty() && !PouchEntitlements::keychainProblem(accessGroup)) {
        const std::string named = itemFolder(folder);
        const Language language = systemLanguage();
        std::vector<Attributes> expected;
        for (const auto& soon : readSoon) {
            Soon item{attributesFor(soon.item, accessGroup, named), {}, soon.makeIfMissing};
            if (item.make) item.label = soon.item.shownLabel().text(language);
            expected.push_back(item.attributes);
            items.push_back(std::move(item));
        }
        round = readsAhead().expect(std::move(expected));
    }
    std::thread([items = std::move(items), round] {
        bool linked = false;
        try {
            links().current();
            linked = true;
        } catch (...) {
            // The first read makes the link again and says what failed.
        }
        if (items.empty()) return;
        // After a failure the rest is left to the readers too, so a service
        // that hangs keeps them waiting for one call of their own, not for
        // every read here first.
        ReadsAhead::Answers answers;
        for (std::size_t i = 0; linked && i < items.size(); ++i) {
            const Soon& item = items[i];
            try {
                if (item.make)
                    answers.emplace_back(item.attributes, readOrAdd(item.attributes, item.label, item.make));
                else
                    answers.emplace_back(item.attributes, readItem("SecItemCopyMatching", item.attributes));
            } catch (...) {
                break;
            }
        }
        readsAhead().put(round, std::move(answers));
    }).detach();
}

namespace {

Attributes attributesFor(const KeychainItem& item, const std::string& group, const std::string& folder) {
    Attributes a{{"xdg:schema", schemaName},
                 {"group", group},
                 {"service", item.service},
                 {"account", item.account},
                 {"synced", item.synced ? "true" : "false"}};
    // A synced item is one per user; a local one is one per pouch folder.
    if (!item.synced) a.emplace_back("folder", folder);
    return a;
}

GVariant* attributeVariant(const Attributes& attributes) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [name, value] : attributes) g_variant_builder_add(&b, "{ss}", name.c_str(), value.c_str());
    return g_variant_builder_end(&b);
}

void checkEntitled(const std::string& group) {
    if (auto problem = PouchEntitlements::keychainProblem(group)) throw CoreError("not-entitled", *problem);
}

// The items with exactly these attributes: the unlocked ones first.
struct Found {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
    std::size_t count() const { return unlocked.size() + locked.size(); }
};

Found search(const Link& link, const Attributes& attributes) {
    VariantPtr reply = link.call(servicePath, serviceInterface, "SearchItems",
                                 g_variant_new("(@a{ss})", attributeVariant(attributes)), "(aoao)");
    Found found;
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    g_variant_get(reply.get(), "(aoao)", &unlocked, &locked);
    const gchar* path = nullptr;
    while (g_variant_iter_loop(unlocked, "&o", &path)) found.unlocked.emplace_back(path);
    while (g_variant_iter_loop(locked, "&o", &path)) found.locked.emplace_back(path);
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    return found;
}

SecretBytes secretAt(const Link& link, const std::string& path) {
    VariantPtr reply = link.call(path, itemInterface, "GetSecret", g_variant_new("(o)", link.sessionPath().c_str()),
                                 "((oayays))");
    VariantPtr secret(g_variant_get_child_value(reply.get(), 0));
    return link.decode(secret.get());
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

// Whether an unlocked item's secret is exactly these bytes; a secret that
// cannot be loaded counts as different, so the write goes ahead.
bool holds(const Link& link, const std::string& path, const SecretBytes& data) {
    try {
        return secretAt(link, path).equalBytes(data);
    } catch (const BusFailure& failure) {
        if (failure.gone) throw;
        return false;
    }
}

// The secret of the item with these attributes; none when there is none.
// Reading never asks to unlock: a locked item is reported, not opened.
std::optional<SecretBytes> readItem(const char* context, const Attributes& attributes) {
    settleWritesBehind();
    return withLink(context, [&](const Link& link) -> std::optional<SecretBytes> {
        const Found found = search(link, attributes);
        if (found.unlocked.empty()) {
            if (!found.locked.empty()) throw BusFailure{S::interactionNotAllowed};
            return std::nullopt;
        }
        return secretAt(link, found.unlocked.front());
    });
}

enum class Create { add, write };

// Makes a new item in the default collection. An add reads back: another
// writer that did not take the lock may have created the same item
// meanwhile. Then ours goes and the add answers "exists", so no caller goes
// on with data that is not the one stored.
void createItem(const Link& link, const Attributes& attributes, const std::string& label, const SecretBytes& data,
                Create how) {
    // A locked collection refuses the new item ("locked"): nothing asks.
    const std::string collection = link.defaultCollection();
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label", g_variant_new_string(label.c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes", attributeVariant(attributes));
    VariantPtr created;
    try {
        created = link.call(collection, collectionInterface, "CreateItem",
                            g_variant_new("(a{sv}@(oayays)b)", &properties, link.encode(data), FALSE), "(oo)");
    } catch (const BusFailure& failure) {
        if (failure.status == S::itemNotFound) link.forgetCollection(collection);
        throw;
    }
    const gchar* ours = nullptr;
    const gchar* prompt = nullptr;
    g_variant_get(created.get(), "(&o&o)", &ours, &prompt);
    // A service that wants to ask the user first: nothing here prompts.
    if (std::string_view(ours) == "/") throw BusFailure{S::interactionNotAllowed};
    if (how != Create::add) return;
    if (search(link, attributes).count() > 1) {
        try {
            link.call(ours, itemInterface, "Delete", nullptr, "(o)");
        } catch (const BusFailure&) {
        }
        throw BusFailure{S::duplicateItem};
    }
}

// Stores the item with these attributes: an add only when there is none
// (else "exists"), a write in place of the one there is. Empty data is
// refused before anything is asked of the service. The label is asked for
// only when the item is made.
void storeNow(const Attributes& attributes, const std::function<std::string()>& label, const SecretBytes& data,
              Create how) {
    withLink("SecItemAdd", [&](const Link& link) {
        // An add looks up and creates under the lock; a write may replace
        // whatever another agent wrote meanwhile, as a second write would.
        std::optional<AddLock> lock;
        if (how == Create::add) lock.emplace();

        const Found found = search(link, attributes);
        if (found.count() > 0) {
            if (how == Create::add) throw BusFailure{S::duplicateItem};
            // Only the data changes; the label stays the one set at creation.
            if (found.unlocked.empty()) throw BusFailure{S::interactionNotAllowed, false, "SecItemUpdate"};
            const std::string& path = found.unlocked.front();
            // The same data again writes nothing: the agent stores its items
            // on every start, and each write is a write of the keyring file.
            if (holds(link, path, data)) return;
            link.call(path, itemInterface, "SetSecret", g_variant_new("(@(oayays))", link.encode(data)), "()",
                      "SecItemUpdate");
            return;
        }

        createItem(link, attributes, label(), data, how);
    });
}

// Stores written behind their writers (see SystemKeychain::writeBehind),
// one at a time, in order, on a thread that runs while there are any.
// Every other call of this process on the service waits until they are
// stored, so what it reads or removes is what was written.
class WritesBehind {
public:
    void push(Attributes attributes, std::string label, SecretBytes data) {
        std::lock_guard lock(mutex_);
        // A later write of the same item makes one still waiting pointless.
        std::erase_if(waiting_, [&](const Waiting& w) { return w.attributes == attributes; });
        waiting_.push_back({std::move(attributes), std::move(label), std::move(data)});
        if (running_) return;
        running_ = true;
        std::thread([this] { run(); }).detach();
    }
    void settle() {
        std::unique_lock lock(mutex_);
        drained_.wait(lock, [this] { return !running_; });
    }

private:
    struct Waiting {
        Attributes attributes;
        std::string label;
        SecretBytes data;
    };
    void run() {
        for (;;) {
            Waiting next;
            {
                std::lock_guard lock(mutex_);
                if (waiting_.empty()) {
                    running_ = false;
                    drained_.notify_all();
                    return;
                }
                next = std::move(waiting_.front());
                waiting_.pop_front();
            }
            try {
                storeNow(next.attributes, [&next] { return next.label; }, next.data, Create::write);
            } catch (...) {
                PouchLog::system({"a keychain item written behind was not stored: ", codeOf(std::current_exception())});
            }
        }
    }
    std::mutex mutex_;
    std::condition_variable drained_;
    std::deque<Waiting> waiting_;
    bool running_ = false;
};

// Kept until the process ends, as the link is.
WritesBehind& writesBehind() {
    static WritesBehind* const behind = new WritesBehind;
    return *behind;
}

void settleWritesBehind() { writesBehind().settle(); }

void storeItem(const Attributes& attributes, const std::function<std::string()>& label, const SecretBytes& data,
               Create how) {
    if (data.count() == 0) throw CoreError("bad-input", "a Keychain item needs data");
    settleWritesBehind();
    readsAhead().drop();
    storeNow(attributes, label, data, how);
}

// Reads the item with these attributes, adding one with the data `make`
// gives when there is none, as `add` would: under the lock, read back.
SecretBytes readOrAdd(const Attributes& attributes, const std::string& label,
                      const std::function<SecretBytes()>& make) {
    settleWritesBehind();
    return withLink("SecItemAdd", [&](const Link& link) -> SecretBytes {
        AddLock lock;
        const Found found = search(link, attributes);
        if (!found.unlocked.empty()) return secretAt(link, found.unlocked.front());
        if (!found.locked.empty()) throw BusFailure{S::interactionNotAllowed};
        SecretBytes data = make();
        if (data.count() == 0) throw CoreError("bad-input", "a Keychain item needs data");
        createItem(link, attributes, label, data, Create::add);
        return data;
    });
}

// Removes every item with these attributes (there is normally one); true
// when there was one.
bool removeItems(const char* context, const Attributes& attributes) {
    settleWritesBehind();
    readsAhead().drop();
    return withLink(context, [&](const Link& link) {
        // The bound keeps a service that reports deletions it did not make
        // from holding us here.
        bool removed = false;
        for (int round = 0; round < 64; ++round) {
            const Found found = search(link, attributes);
            if (found.count() == 0) return removed;
            const std::string& path = found.unlocked.empty() ? found.locked.front() : found.unlocked.front();
            try {
                VariantPtr reply = link.call(path, itemInterface, "Delete", nullptr, "(o)");
                const gchar* prompt = nullptr;
                g_variant_get(reply.get(), "(&o)", &prompt);
                // A deletion the service would first ask about is not made.
                if (std::string_view(prompt) != "/") throw BusFailure{S::interactionNotAllowed};
                removed = true;
            } catch (const BusFailure& failure) {
                if (failure.status == S::itemNotFound) return removed;
                throw;
            }
        }
        throw BusFailure{S::internalComponent};
    });
}

}  // namespace

std::optional<SecretBytes> SystemKeychain::read(const KeychainItem& item) {
    checkEntitled(accessGroup_);
    const Attributes attributes = attributesFor(item, accessGroup_, folder_);
    if (auto ahead = readsAhead().take(attributes)) return std::move(*ahead);
    return readItem("SecItemCopyMatching", attributes);
}

std::optional<SecretBytes> SystemKeychain::readKey(const KeychainItem& item) {
    // read already gives a buffer of its own, filled in place.
    return read(item);
}

void SystemKeychain::store(const KeychainItem& item, const SecretBytes& data, bool add) {
    checkEntitled(accessGroup_);
    storeItem(attributesFor(item, accessGroup_, folder_),
              [&] { return item.shownLabel().text(language_ ? language_() : Language::en); }, data,
              add ? Create::add : Create::write);
}

void SystemKeychain::write(const KeychainItem& item, const SecretBytes& data) { store(item, data, false); }

void SystemKeychain::writeBehind(const KeychainItem& item, const SecretBytes& data) {
    checkEntitled(accessGroup_);
    if (data.count() == 0) throw CoreError("bad-input", "a Keychain item needs data");
    readsAhead().drop();
    writesBehind().push(attributesFor(item, accessGroup_, folder_),
                        item.shownLabel().text(language_ ? language_() : Language::en), data);
}

void SystemKeychain::settle() { settleWritesBehind(); }

void SystemKeychain::add(const KeychainItem& item, const SecretBytes& data) { store(item, data, true); }

void SystemKeychain::remove(const KeychainItem& item) {
    checkEntitled(accessGroup_);
    removeItems("SecItemDelete", attributesFor(item, accessGroup_, folder_));
}

namespace SecretServiceItems {

std::optional<SecretBytes> read(const Attributes& attributes) { return readItem("SecItemCopyMatching", attributes); }

void write(const Attributes& attributes, const std::string& label, const SecretBytes& data) {
    storeItem(attributes, [&label] { return label; }, data, Create::write);
}

bool remove(const Attributes& attributes) { return removeItems("SecItemDelete", attributes); }

}  // namespace SecretServiceItems

}  // namespace morvane
