#include "PouchCore/Ports/SystemKeychain.h"

#include <fcntl.h>
#include <dbus/dbus.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "PouchCore/Crypto/KDigest.h"
#include "PouchCore/Ports/PlatformError.h"
#include "PouchCore/Ports/PouchEntitlements.h"
#include "PouchCore/Ports/PouchLog.h"
#include "PouchCore/Ports/PreferredLanguages.h"
#include "model/CoreError.h"
#include "model/ThreadName.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVANE_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(MORVANE_LEAK_CHECKED)
#define MORVANE_LEAK_CHECKED 1
#endif
#if defined(MORVANE_LEAK_CHECKED)
#include <sanitizer/lsan_interface.h>
#endif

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
// How long one call may take. The service is a daemon of this machine that
// answers in milliseconds; one that has not answered by then is hung (or
// stopped), and waiting longer only holds the start or the exit.
constexpr int callLimitMs = 3000;
// How long the start's early reads may take as a whole, and one operation
// of a keychain (every call it makes, and the adds of what the start made
// when it needs them): a service that answers each call just inside the
// call's limit still fails the start and an operation soon.
constexpr std::chrono::milliseconds startLimit{5000};
constexpr std::chrono::milliseconds operationLimit{6000};
// How long a program's exit gives the keyring, from the moment it begins
// to end: the last save's calls, the writes behind still queued and the
// start's items still waiting; what is left then is given up (see
// SystemKeychain::exitBegins and finish).
constexpr std::chrono::milliseconds exitWait{600};
// How long the exit then waits for its threads that the cut of their
// connections woke to end: they end in a few ms, as every wait they meet
// is past the exit's end.
constexpr std::chrono::milliseconds cutEndWait{200};
// How long the items a first start made wait to be added when nothing of
// this process needs the service before (see answerEarly): past the start,
// and a save of the state, which needs the service, adds them at once.
constexpr std::chrono::milliseconds madeEarlyAddWait{5000};

// What each exchange is called in errors and the log.
constexpr const char* readContext = "Secret Service: read item";
constexpr const char* createContext = "Secret Service: create item";
constexpr const char* storeContext = "Secret Service: store item";
constexpr const char* replaceContext = "Secret Service: replace secret";
constexpr const char* deleteContext = "Secret Service: delete item";
constexpr const char* sessionContext = "Secret Service: open session";
constexpr const char* lockStateContext = "Secret Service: keyring lock state";

using Attributes = SecretServiceItems::Attributes;

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

// A failed exchange with the Secret Service. `gone` means the service
// that the link was made with is no longer there (it quit or restarted,
// or the bus dropped us): a new link may well succeed.
struct BusFailure {
    std::int32_t status = S::internalComponent;
    bool gone = false;
    const char* context = nullptr;  // when it differs from the operation's
    // The service answered the opening of a session, wrongly (an error, a
    // reply of other types, a public value that is no key): it is there
    // and failed, which a link that could not be made does not say.
    bool answered = false;
};

[[noreturn]] void fail(std::int32_t status, const char* context) { throw securityError(status, context); }

// The latest moment a call of this thread may still be waiting for its
// answer: the start's early reads and each operation bound their calls as
// a whole (see CallsWithin), each call being bounded by itself as well.
thread_local std::optional<std::chrono::steady_clock::time_point> callsEnd;

// Bounds every call this thread makes while it lives to `bound` from now
// (or an earlier end already set).
class CallsWithin {
public:
    explicit CallsWithin(std::chrono::steady_clock::time_point end) : before_(callsEnd) {
        if (!callsEnd || end < *callsEnd) callsEnd = end;
    }
    explicit CallsWithin(std::chrono::milliseconds bound) : CallsWithin(std::chrono::steady_clock::now() + bound) {}
    ~CallsWithin() { callsEnd = before_; }
    CallsWithin(const CallsWithin&) = delete;
    CallsWithin& operator=(const CallsWithin&) = delete;

private:
    std::optional<std::chrono::steady_clock::time_point> before_;
};

// The moment the process's exit gives up on the keyring: set once, as the
// program begins to end (SystemKeychain::exitBegins or finish). Every call,
// and every wait for another thread's keyring work, ends by then.
std::atomic<std::chrono::steady_clock::rep> exitEndTicks{0};

std::optional<std::chrono::steady_clock::time_point> exitEnd() {
    const auto ticks = exitEndTicks.load();
    if (ticks == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

// The exit's end, set now unless it is set already.
std::chrono::steady_clock::time_point settleExitEnd() {
    const auto end = std::chrono::steady_clock::now() + exitWait;
    auto expected = std::chrono::steady_clock::rep{0};
    exitEndTicks.compare_exchange_strong(expected, end.time_since_epoch().count());
    return *exitEnd();
}

// The latest moment this thread's calls may end: the bound of its calls,
// or the exit's end when sooner; none when neither is set.
std::optional<std::chrono::steady_clock::time_point> callsDeadline() {
    std::optional<std::chrono::steady_clock::time_point> end = callsEnd;
    if (const auto exit = exitEnd(); exit && (!end || *exit < *end)) end = exit;
    return end;
}

// How long the next call may wait: the call's limit, or less when the
// bound of this thread's calls (or the exit) ends sooner; none left is
// "does not answer".
int callTimeoutMs(const char* context) {
    const auto end = callsDeadline();
    if (!end) return callLimitMs;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*end - std::chrono::steady_clock::now()).count();
    if (left <= 0) throw BusFailure{S::notAvailable, false, context};
    return static_cast<int>(std::min<long long>(left, callLimitMs));
}

// The threads of this file's own (the one that stores, the early reads')
// that the exit gave up: once its moment and the short wait after the cut
// are over (SystemKeychain::finish), such a thread that wakes from a call
// goes no further and never ends. It would otherwise run on (answer, log,
// free its crypto state) while the process's exit cleans up the libraries
// and objects it uses. A worker of the agent's pools is not one: the agent
// joins those after this file's exit.
thread_local bool ownThread = false;
std::atomic<bool> exitOver{false};

[[noreturn]] void sleepUntilTheProcessEnds() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Where one of this file's threads comes back from a wait on the service:
// it stays there once the exit is over.
void stayIfGivenUp() {
    if (ownThread && exitOver.load()) sleepUntilTheProcessEnds();
}

// One call at a time on a connection: a second thread's call waits for
// its turn here, within its own bound (and the exit's end, which wakes it),
// instead of inside the bus library, whose wait for a connection another
// thread is reading from has no limit (it writes its message only once
// that thread's call has its answer or its own limit, up to 3 s later).
class CallTurns {
public:
    void take(const void* link, const char* context) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(callLimitMs);
        std::unique_lock lock(mutex_);
        while (busy_.count(link) != 0) {
            auto end = limit;
            if (const auto bound = callsDeadline(); bound && *bound < end) end = *bound;
            if (std::chrono::steady_clock::now() >= end) throw BusFailure{S::notAvailable, false, context};
            free_.wait_until(lock, end);
        }
        busy_.insert(link);
    }
    void give(const void* link) {
        std::lock_guard lock(mutex_);
        busy_.erase(link);
        free_.notify_all();
    }
    // The exit's end is set: a call waiting for its turn waits until then at most.
    void exitBegan() {
        std::lock_guard lock(mutex_);
        free_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable free_;
    std::set<const void*> busy_;
};

CallTurns& callTurns() {
    static auto* const turns = new CallTurns;  // never destroyed: used at exit
    return *turns;
}

// A call's turn on a link, held while the call waits for its answer.
class CallTurn {
public:
    CallTurn(const void* link, const char* context) : link_(link) { callTurns().take(link, context); }
    ~CallTurn() { callTurns().give(link_); }
    CallTurn(const CallTurn&) = delete;
    CallTurn& operator=(const CallTurn&) = delete;

private:
    const void* link_;
};

// Every use of the crypto library here goes through this gate. The
// process's exit (SystemKeychain::finish) closes it before the library is
// cleaned up: a thread still waiting for an answer then (the exit waits a
// second at most) fails instead of using the library after its clean-up.
class CryptoGate {
public:
    template <class Fn>
    decltype(auto) run(Fn&& fn) {
        std::lock_guard lock(mutex_);
        if (closed_) throw BusFailure{S::notAvailable};
        return fn();
    }
    // Runs `fn` unless the gate is closed; whether it ran.
    template <class Fn>
    bool runIfOpen(Fn&& fn) {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        fn();
        return true;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

private:
    std::mutex mutex_;
    bool closed_ = false;
};

CryptoGate& cryptoGate() {
    static auto* gate = new CryptoGate;  // never destroyed: used at exit
    return *gate;
}

// What an error reply (or the library, for a call it could not make) names.
BusFailure failureOf(std::string_view name) {
    if (name == "org.freedesktop.Secret.Error.IsLocked") return {S::interactionNotAllowed};
    if (name == "org.freedesktop.Secret.Error.NoSuchObject") return {S::itemNotFound};
    if (name == "org.freedesktop.Secret.Error.AlreadyExists") return {S::duplicateItem};
    // The session belongs to a service that has since restarted.
    if (name == "org.freedesktop.Secret.Error.NoSession") return {S::notAvailable, true};
    for (const char* gone : {DBUS_ERROR_SERVICE_UNKNOWN, DBUS_ERROR_NAME_HAS_NO_OWNER, DBUS_ERROR_DISCONNECTED})
        if (name == gone) return {S::notAvailable, true};
    for (const char* absent :
         {DBUS_ERROR_NO_SERVER, DBUS_ERROR_SPAWN_FAILED, DBUS_ERROR_SPAWN_EXEC_FAILED,
          DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND, DBUS_ERROR_SPAWN_SERVICE_INVALID, DBUS_ERROR_NO_REPLY, DBUS_ERROR_TIMEOUT,
          DBUS_ERROR_TIMED_OUT, DBUS_ERROR_BAD_ADDRESS, DBUS_ERROR_NO_NETWORK, DBUS_ERROR_IO_ERROR})
        if (name == absent) return {S::notAvailable};
    if (name == DBUS_ERROR_UNKNOWN_OBJECT || name == DBUS_ERROR_UNKNOWN_METHOD) return {S::itemNotFound};
    if (name == DBUS_ERROR_ACCESS_DENIED || name == DBUS_ERROR_AUTH_FAILED) return {S::authFailed};
    return {};
}

// A DBusError that frees itself; `raise` throws what it holds.
class CallError {
public:
    CallError() { dbus_error_init(&error_); }
    ~CallError() { dbus_error_free(&error_); }
    CallError(const CallError&) = delete;
    CallError& operator=(const CallError&) = delete;
    DBusError* get() { return &error_; }
    [[noreturn]] void raise(const char* context = nullptr) {
        BusFailure failure = dbus_error_is_set(&error_) ? failureOf(error_.name) : BusFailure{};
        failure.context = context;
        throw failure;
    }

private:
    DBusError error_;
};

// Arguments appended to a call. A string the bus would refuse (not UTF-8,
// not an object path) is refused here, before anything is sent.
class Writer {
public:
    explicit Writer(DBusMessageIter* at) : at_(at) {}

    Writer& string(const std::string& text) {
        if (!dbus_validate_utf8(text.c_str(), nullptr) || text.find('\0') != std::string::npos) throw BusFailure{};
        return basic(DBUS_TYPE_STRING, text.c_str());
    }
    Writer& path(const std::string& objectPath) {
        if (!dbus_validate_path(objectPath.c_str(), nullptr)) throw BusFailure{};
        return basic(DBUS_TYPE_OBJECT_PATH, objectPath.c_str());
    }
    Writer& boolean(bool value) {
        const dbus_bool_t b = value ? TRUE : FALSE;
        if (!dbus_message_iter_append_basic(at_, DBUS_TYPE_BOOLEAN, &b)) throw BusFailure{};
        return *this;
    }
    Writer& bytes(std::span<const std::uint8_t> data) {
        return container(DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, [&](Writer& inner) {
            const std::uint8_t* p = data.data();
            if (!dbus_message_iter_append_fixed_array(inner.at_, DBUS_TYPE_BYTE, &p, static_cast<int>(data.size())))
                throw BusFailure{};
        });
    }
    // a{ss}
    Writer& attributes(const Attributes& attributes) {
        return container(DBUS_TYPE_ARRAY, "{ss}", [&](Writer& array) {
            for (const auto& attribute : attributes)
                array.container(DBUS_TYPE_DICT_ENTRY, nullptr,
                                [&](Writer& entry) { entry.string(attribute.first).string(attribute.second); });
        });
    }
    template <class Fn>
    Writer& container(int type, const char* signature, Fn&& fill) {
        DBusMessageIter inner;
        if (!dbus_message_iter_open_container(at_, type, signature, &inner)) throw BusFailure{};
        Writer writer(&inner);
        try {
            fill(writer);
        } catch (...) {
            dbus_message_iter_abandon_container(at_, &inner);
            throw;
        }
        if (!dbus_message_iter_close_container(at_, &inner)) throw BusFailure{};
        return *this;
    }

private:
    Writer& basic(int type, const char* text) {
        if (!dbus_message_iter_append_basic(at_, type, &text)) throw BusFailure{};
        return *this;
    }
    DBusMessageIter* at_;
};

// The values of a reply whose signature was checked, read in order.
class MessageReader {
public:
    explicit MessageReader(DBusMessage* message) { dbus_message_iter_init(message, &at_); }
    explicit MessageReader(const DBusMessageIter& at) : at_(at) {}

    std::string text() {
        const char* value = nullptr;
        dbus_message_iter_get_basic(&at_, &value);
        dbus_message_iter_next(&at_);
        return value ? value : "";
    }
    std::vector<std::uint8_t> bytes() {
        MessageReader array = inner();
        const std::uint8_t* data = nullptr;
        int n = 0;
        dbus_message_iter_get_fixed_array(&array.at_, &data, &n);
        return std::vector<std::uint8_t>(data, data + (n > 0 ? n : 0));
    }
    bool boolean() {
        dbus_bool_t value = FALSE;
        dbus_message_iter_get_basic(&at_, &value);
        dbus_message_iter_next(&at_);
        return value != FALSE;
    }
    std::vector<std::string> paths() {
        MessageReader array = inner();
        std::vector<std::string> out;
        while (dbus_message_iter_get_arg_type(&array.at_) == DBUS_TYPE_OBJECT_PATH) out.push_back(array.text());
        return out;
    }
    // The container here, to read inside; this reader moves past it.
    MessageReader inner() {
        DBusMessageIter sub;
        dbus_message_iter_recurse(&at_, &sub);
        dbus_message_iter_next(&at_);
        return MessageReader(sub);
    }
    std::string signature() {
        char* s = dbus_message_iter_get_signature(&at_);
        std::string out = s ? s : "";
        dbus_free(s);
        return out;
    }

private:
    DBusMessageIter at_;
};

// The session bus's address, as the desktop's D-Bus libraries find it.
std::string sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && address[0] != '\0') return address;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        const std::string socket = std::string(runtime) + "/bus";
        struct stat st {};
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            char* escaped = dbus_address_escape_value(socket.c_str());
            if (!escaped) throw BusFailure{S::notAvailable};
            std::string address = std::string("unix:path=") + escaped;
            dbus_free(escaped);
            return address;
        }
    }
    throw BusFailure{S::notAvailable};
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

// A block left on purpose at the exit (the crypto library was cleaned up
// before a call that hung could free it) is no leak to the leak checker.
void leftOnPurpose(const void* block) {
#if defined(MORVANE_LEAK_CHECKED)
    __lsan_ignore_object(block);
#else
    (void)block;
#endif
}

// The process's open connections to the bus, so that its exit can cut them
// off once the keyring's moment is over: a call waiting then for its answer
// (begun before the exit, with a whole call's limit) ends at once, as one
// whose bus went away, instead of holding its thread, and the exit with it,
// until its limit. A connection opened after the cut is cut as it opens.
// A connection leaves before it is closed, under the same lock: its socket
// is never shut once it may be another's.
class OpenConnections {
public:
    void opened(DBusConnection* connection) {
        std::lock_guard lock(mutex_);
        open_.insert(connection);
        if (cut_) shut(connection);
    }
    void closing(DBusConnection* connection) {
        std::lock_guard lock(mutex_);
        open_.erase(connection);
    }
    void cutOff() {
        std::lock_guard lock(mutex_);
        cut_ = true;
        for (DBusConnection* connection : open_) shut(connection);
    }

private:
    // The socket is shut, not closed: the library still owns it, and its
    // waits (in poll) see the end of the stream at once.
    static void shut(DBusConnection* connection) {
        int fd = -1;
        if (dbus_connection_get_socket(connection, &fd) && fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    std::mutex mutex_;
    std::set<DBusConnection*> open_;
    bool cut_ = false;
};

OpenConnections& openConnections() {
    static auto* const all = new OpenConnections;  // never destroyed: used at exit
    return *all;
}

// One private connection to the session bus and one transfer session with
// the Secret Service that answered it. Calls go to that service's unique
// name, so a service that went away answers "no owner" rather than a
// successor answering for a session it never opened.
class Link {
public:
    Link() {
        dbus_threads_init_default();
        CallError error;
        connection_.reset(dbus_connection_open_private(sessionBusAddress().c_str(), error.get()));
        if (!connection_) error.raise();
        openConnections().opened(connection_.get());
        // The bus going away must never end the process.
        dbus_connection_set_exit_on_disconnect(connection_.get(), FALSE);
        greetBus(error);

        // The key pair is made and freed through the crypto gate; one the
        // gate closed on meanwhile is left, not freed after the clean-up.
        struct GatedFree {
            void operator()(TransferKey* key) const {
                if (!cryptoGate().runIfOpen([key] { delete key; })) leftOnPurpose(key);
            }
        };
        const std::unique_ptr<TransferKey, GatedFree> transfer(
            cryptoGate().run([] { return new TransferKey(); }));
        const std::vector<std::uint8_t> ours = cryptoGate().run([&] { return transfer->publicKey(); });
        MessagePtr call(dbus_message_new_method_call(busName, servicePath, serviceInterface, "OpenSession"));
        if (!call) throw BusFailure{};
        DBusMessageIter at;
        dbus_message_iter_init_append(call.get(), &at);
        Writer(&at).string(transferAlgorithm).container(DBUS_TYPE_VARIANT, "ay", [&](Writer& value) {
            value.bytes(ours);
        });
        // A service that is not running is not started by bus activation:
        // one started during an outage may come up locked, or hang again.
        dbus_message_set_auto_start(call.get(), FALSE);
        MessagePtr reply(dbus_connection_send_with_reply_and_block(connection_.get(), call.get(),
                                                                   callTimeoutMs(sessionContext), error.get()));
        stayIfGivenUp();
        if (!reply) {
            try {
                error.raise(sessionContext);
            } catch (BusFailure& failure) {
                // An error the service itself gave (not the bus's "no such
                // name", "no reply", ...): it is there, and refused.
                failure.answered = failure.status != S::notAvailable;
                throw;
            }
        }
        // What a service that answers with other types or a value that is no
        // public key of the group gives: the service failed.
        const BusFailure badAnswer{S::internalComponent, false, sessionContext, true};
        const char* sender = dbus_message_get_sender(reply.get());
        if (!sender || !dbus_message_has_signature(reply.get(), "vo")) throw badAnswer;
        MessageReader read(reply.get());
        MessageReader output = read.inner();
        if (output.signature() != "ay") throw badAnswer;
        const std::vector<std::uint8_t> serverKey = output.bytes();
        owner_ = sender;
        session_ = read.text();
        if (!dbus_validate_path(session_.c_str(), nullptr) || session_ == "/") throw badAnswer;
        try {
            key_ = cryptoGate().run([&] { return transfer->agree(serverKey); });
        } catch (const BusFailure& failure) {
            if (failure.status == S::notAvailable) throw;  // the gate closed
            throw badAnswer;
        }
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
        MessagePtr alias = call(servicePath, serviceInterface, "ReadAlias", [](Writer& w) { w.string("default"); }, "o");
        const std::string path = MessageReader(alias.get()).text();
        if (path == "/") throw BusFailure{S::noSuchKeychain};
        std::lock_guard lock(mutex_);
        collection_ = path;
        return collection_;
    }
    void forgetCollection(const std::string& path) const {
        std::lock_guard lock(mutex_);
        if (collection_ == path) collection_.clear();
    }

    // The reply of one call, with the given signature; a failure throws
    // BusFailure. The service is never started by these calls, and none
    // waits longer than the call limit, or the bound of this thread's calls
    // (see CallsWithin), for its answer.
    MessagePtr call(const std::string& path, const char* interface, const char* method,
                    const std::function<void(Writer&)>& args, const char* replySignature,
                    const char* context = nullptr) const {
        if (!dbus_validate_path(path.c_str(), nullptr)) throw BusFailure{S::internalComponent, false, context};
        MessagePtr message(dbus_message_new_method_call(owner_.c_str(), path.c_str(), interface, method));
        if (!message) throw BusFailure{S::internalComponent, false, context};
        dbus_message_set_auto_start(message.get(), FALSE);
        if (args) {
            DBusMessageIter at;
            dbus_message_iter_init_append(message.get(), &at);
            Writer writer(&at);
            args(writer);
        }
        CallError error;
        MessagePtr reply;
        {
            const CallTurn turn(this, context);
            const int timeout = callTimeoutMs(context);
            reply.reset(
                dbus_connection_send_with_reply_and_block(connection_.get(), message.get(), timeout, error.get()));
        }
        stayIfGivenUp();
        if (!reply) error.raise(context);
        if (!dbus_message_has_signature(reply.get(), replySignature))
            throw BusFailure{S::internalComponent, false, context};
        return reply;
    }

    // A secret as the service takes it: (session, IV, ciphertext, type).
    void writeSecret(Writer& writer, const SecretBytes& plain) const {
        std::vector<std::uint8_t> iv(16);
        std::vector<std::uint8_t> sealed(plain.count() + 16);
        cryptoGate().run([&] {
            if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) throw BusFailure{};
            const std::size_t length =
                plain.withBytes([&](std::span<const std::uint8_t> bytes) { return cipher(true, iv, bytes, sealed); });
            sealed.resize(length);
        });
        writer.container(DBUS_TYPE_STRUCT, nullptr, [&](Writer& secret) {
            secret.path(session_).bytes(iv).bytes(sealed).string(contentType);
        });
    }

    // The secret read from its (session, IV, ciphertext, type) fields.
    SecretBytes readSecret(MessageReader secret) const {
        secret.text();  // the session
        const std::vector<std::uint8_t> iv = secret.bytes();
        const std::vector<std::uint8_t> sealed = secret.bytes();
        if (iv.size() != 16 || sealed.empty() || sealed.size() % 16 != 0) throw BusFailure{};
        SecretBytes opened = SecretBytes::zeros(sealed.size());
        const std::size_t length = cryptoGate().run([&] {
            return opened.withMutableBytes([&](std::span<std::uint8_t> out) { return cipher(false, iv, sealed, out); });
        });
        return opened.withBytes([&](std::span<const std::uint8_t> b) { return SecretBytes::copying(b.data(), length); });
    }

private:
    // The connection's authentication, then the bus's greeting (Hello),
    // which gives it its unique name, each waited for as long as any call:
    // a bus that does not answer fails the link within one call's limit
    // (or the bound of this thread's calls). The library's own
    // registration waits 25 s for the greeting, and before that, for as
    // long as it takes, to write it: nothing is written until the bus has
    // taken the connection's authentication.
    void greetBus(CallError& error) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(callTimeoutMs(nullptr));
        while (!dbus_connection_get_is_authenticated(connection_.get())) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !dbus_connection_get_is_connected(connection_.get())) throw BusFailure{S::notAvailable};
            dbus_connection_read_write(connection_.get(), static_cast<int>(left));
            stayIfGivenUp();
        }
        MessagePtr hello(
            dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello"));
        if (!hello) throw BusFailure{};
        MessagePtr reply(dbus_connection_send_with_reply_and_block(connection_.get(), hello.get(),
                                                                   callTimeoutMs(nullptr), error.get()));
        stayIfGivenUp();
        if (!reply) error.raise();
        const char* name = nullptr;
        if (!dbus_message_get_args(reply.get(), error.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) ||
            !dbus_bus_set_unique_name(connection_.get(), name))
            throw BusFailure{S::notAvailable};
    }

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

    struct ConnectionClose {
        void operator()(DBusConnection* c) const {
            openConnections().closing(c);
            dbus_connection_close(c);
            dbus_connection_unref(c);
        }
    };
    std::unique_ptr<DBusConnection, ConnectionClose> connection_;
    std::string owner_;
    std::string session_;
    SecretBytes key_;
    mutable std::mutex mutex_;
    mutable std::string collection_;
};

// The process's one link, made on first use and made again after its
// service went away. One thread at a time builds it, outside the lock:
// the build's calls (the bus's greeting, the session's opening) are each
// bounded as every call is. A thread that needs the link meanwhile waits
// for that build until the end of its own calls' bound, or the exit's end
// when sooner (SystemKeychain::exitBegins wakes it), and then fails as a
// service that does not answer. When the build fails, those that waited
// for it meet its failure: a service that did not answer one build is not
// asked again at once by each of them, one limit after another.
class Links {
public:
    std::shared_ptr<Link> current() {
        const auto fallback = std::chrono::steady_clock::now() + operationLimit;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (link_) return link_;
            if (!building_) break;
            const std::uint64_t awaited = builds_;
            while (builds_ == awaited) {
                const auto end = callsDeadline().value_or(fallback);
                if (std::chrono::steady_clock::now() >= end) throw BusFailure{S::notAvailable};
                changed_.wait_until(lock, end);
            }
            if (link_) return link_;
            if (failed_) std::rethrow_exception(failed_);
            // Built, and dropped already as gone: as a first need.
        }
        building_ = true;
        lock.unlock();
        std::shared_ptr<Link> built;
        std::exception_ptr failure;
        try {
            built = std::make_shared<Link>();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        building_ = false;
        ++builds_;
        link_ = built;
        failed_ = failure;
        changed_.notify_all();
        if (failure) std::rethrow_exception(failure);
        return built;
    }
    void drop(const std::shared_ptr<Link>& gone) {
        std::lock_guard lock(mutex_);
        if (link_ == gone) link_.reset();
    }
    // The exit's end is set: those waiting for a build wait until then at
    // most.
    void exitBegan() {
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<Link> link_;
    bool building_ = false;
    std::uint64_t builds_ = 0;    // builds ended
    std::exception_ptr failed_;   // the last one's failure, if it failed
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
            // Reaching no service at all reads as "not running"; one that
            // answered the session's opening wrongly failed.
            const std::int32_t status = link || failure.answered ? failure.status : S::notAvailable;
            if (failure.gone && attempt == 0) continue;
            fail(status, failure.context ? failure.context : context);
        }
    }
}

std::optional<SecretBytes> readItem(const char* context, const Attributes& attributes);
// What the early thread reads: each item's attributes, and for an item made
// when missing its label (in the language of this moment) and maker.
struct SoonRead {
    Attributes attributes;
    std::string label;
    std::function<SecretBytes()> make;
};
// The early thread's work: reads the items, makes those missing that have a
// maker, answers, then adds what it made.
void answerEarly(const std::vector<SoonRead>& items, const PouchLogSink& log,
                 std::promise<std::shared_ptr<EarlyKeychainReads::Answers>>& promise);
void settleWritesBehind();
// What a call of this process on the service needs first (see
// KeyringWork::before).
enum class Need {
    read,     // writes behind stored; the start's items tried, a failure met only by a read of one of them
    change,   // writes behind and the start's items stored, else that failure
    removal,  // writes behind stored; the start's items tried, their failure left to others
};
void beforeCalls(Need need, const Attributes* attributes);
Attributes attributesFor(const KeychainItem& item, const std::string& group, const std::string& folder);

// Registers SystemKeychain::finish to run at the process's exit, once. The
// crypto library registers its own clean-up when it is first set up, and
// exit handlers run last-registered first: it is set up here, before ours
// is registered, so ours runs (and joins the writer) before the library is
// torn down. Otherwise its first use, on the writer thread, registers its
// clean-up after ours, and a writer still storing at exit meets a library
// already cleaned up. The setup asks for what any first use sets up (the
// configuration): with no options at all the call does nothing.
void finishAtExit() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        std::atexit([] { SystemKeychain::finish(); });
    });
}

// The early reads' threads still running. The process's end (finish) waits
// for them as for the writes behind: one still connecting would otherwise
// meet the crypto library's teardown half-way. Each thread sets the crypto
// library up itself (finishAtExit), first thing: where the library is opened
// on its first call, the opening is then this thread's work, done while the
// main thread builds the toolkit.
class EarlyReadThreads {
public:
    // Starts `fn(id)` on a thread of its own, counted until it says it
    // ended (end(id)).
    template <class Fn>
    void start(Fn fn) {
        std::lock_guard lock(mutex_);
        ++running_;
        const std::uint64_t id = ++started_;
        threads_.emplace(id, std::thread(std::move(fn), id));
    }
    // Said by the thread as it ends. Before the exit it goes on its own;
    // from the exit on, the exit joins it (joinEnded).
    void end(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        --running_;
        if (const auto it = threads_.find(id); it != threads_.end()) {
            if (exiting_) {
                ended_.push_back(id);
            } else {
                it->second.detach();
                threads_.erase(it);
            }
        }
        changed_.notify_all();
    }
    // Waits until none runs, or until `deadline`.
    void waitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        exiting_ = true;
        changed_.wait_until(lock, deadline, [this] { return running_ == 0; });
    }
    // Joins those that ended; the others are left where they are.
    void joinEnded() {
        std::vector<std::thread> ended;
        {
            std::lock_guard lock(mutex_);
            for (const std::uint64_t id : ended_)
                if (const auto it = threads_.find(id); it != threads_.end()) {
                    ended.push_back(std::move(it->second));
                    threads_.erase(it);
                }
            ended_.clear();
            for (auto& [id, thread] : threads_) thread.detach();
            threads_.clear();
        }
        for (std::thread& thread : ended) thread.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int running_ = 0;
    bool exiting_ = false;
    std::uint64_t started_ = 0;
    std::map<std::uint64_t, std::thread> threads_;
    std::vector<std::uint64_t> ended_;
};

EarlyReadThreads& earlyReadThreads() {
    static auto* threads = new EarlyReadThreads();  // never destroyed: used at exit
    return *threads;
}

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
                               std::filesystem::path folder, PouchLogSink log,
                               std::shared_ptr<EarlyKeychainReads> early)
    : accessGroup_(std::move(accessGroup)),
      language_(std::move(language)),
      folder_(itemFolder(folder)),
      log_(std::move(log)),
      early_(std::move(early)) {}

Language SystemKeychain::systemLanguage() { return morvane::systemLanguage(preferredLanguages()); }

EarlyKeychainReads::EarlyKeychainReads(std::vector<Attributes> items,
                                       std::shared_future<std::shared_ptr<Answers>> answers)
    : items_(std::move(items)), answers_(std::move(answers)) {}

bool EarlyKeychainReads::ready() const {
    return answers_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

std::optional<std::optional<SecretBytes>> EarlyKeychainReads::take(const Attributes& item) {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return std::nullopt;
        // The start's first reads are over.
        if (std::find(items_.begin(), items_.end(), item) == items_.end()) {
            ended_ = true;
            if (ready()) answers_.get()->clear();
            return std::nullopt;
        }
    }
    Answers& answers = *answers_.get();  // waits while they are on their way
    std::lock_guard lock(mutex_);
    // A change came meanwhile: the reader asks the service, which has it.
    if (ended_) {
        answers.clear();
        return std::nullopt;
    }
    for (auto it = answers.begin(); it != answers.end(); ++it) {
        if (it->first != item) continue;
        Answer answer = std::move(it->second);
        answers.erase(it);
        if (answer.failure) std::rethrow_exception(answer.failure);
        return std::move(answer.data);
    }
    return std::nullopt;
}

void EarlyKeychainReads::whenReady(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (!answered_) {
            onReady_ = std::move(fn);
            return;
        }
    }
    if (fn) fn();
}

void EarlyKeychainReads::answered() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        answered_ = true;
        fn = std::move(onReady_);
        onReady_ = nullptr;
    }
    if (fn) fn();
}

void EarlyKeychainReads::end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    if (ready()) answers_.get()->clear();
}

std::shared_ptr<EarlyKeychainReads> SystemKeychain::readEarly(const std::string& accessGroup,
                                                              const std::filesystem::path& folder,
                                                              const std::vector<SoonItem>& readSoon,
                                                              PouchLogSink log) {
    std::vector<SoonRead> items;
    std::vector<Attributes> expected;
    if (!readSoon.empty() && !PouchEntitlements::keychainProblem(accessGroup)) {
        const std::string named = itemFolder(folder);
        const Language language = systemLanguage();
        for (const auto& soon : readSoon) {
            SoonRead item{attributesFor(soon.item, accessGroup, named), {}, soon.makeIfMissing};
            if (item.make) item.label = soon.item.shownLabel().text(language);
            expected.push_back(item.attributes);
            items.push_back(std::move(item));
        }
    }
    std::promise<std::shared_ptr<EarlyKeychainReads::Answers>> promise;
    auto early = std::make_shared<EarlyKeychainReads>(std::move(expected), promise.get_future().share());
    earlyReadThreads().start([items = std::move(items), log = std::move(log), promise = std::move(promise),
                              early](std::uint64_t id) mutable {
        nameThisThread("mv-keyring-read");
        // The thread's own crypto state (its random generators) is freed
        // before it counts as ended: the library frees it otherwise as the
        // thread's storage goes, which can come after the process's exit
        // has cleaned the library up, and the state is then lost.
        // Once the exit closed the library, the thread stays where it is
        // (as one given up in a call does) rather than end during the
        // library's clean-up.
        struct Ended {
            std::uint64_t id;
            ~Ended() {
                if (!cryptoGate().runIfOpen([] { OPENSSL_thread_stop(); })) sleepUntilTheProcessEnds();
                earlyReadThreads().end(id);
            }
        } ended{id};
        ownThread = true;
        finishAtExit();
        answerEarly(items, log, promise);
        early->answered();
        early.reset();
    });
    return early;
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

void checkEntitled(const std::string& group) {
    if (auto problem = PouchEntitlements::keychainProblem(group)) throw CoreError("not-entitled", *problem);
}

// Empty data is refused before anything is asked of the service.
void refuseEmpty(const SecretBytes& data) {
    if (data.count() == 0) throw CoreError("bad-input", "a Keychain item needs data");
}

// The items with exactly these attributes: the unlocked ones first.
struct Found {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
    std::size_t count() const { return unlocked.size() + locked.size(); }
};

Found search(const Link& link, const Attributes& attributes) {
    MessagePtr reply = link.call(servicePath, serviceInterface, "SearchItems",
                                 [&](Writer& w) { w.attributes(attributes); }, "aoao");
    MessageReader read(reply.get());
    Found found;
    found.unlocked = read.paths();
    found.locked = read.paths();
    return found;
}

SecretBytes secretAt(const Link& link, const std::string& path) {
    MessagePtr reply = link.call(path, itemInterface, "GetSecret", [&](Writer& w) { w.path(link.sessionPath()); },
                                 "(oayays)");
    return link.readSecret(MessageReader(reply.get()).inner());
}

// The Secret Service cannot create an item only when it is absent, so the
// look-up and the creation of an add run under a lock that every agent of
// this user takes: a file lock in the user's runtime folder (or, without
// one, ~/.cache), held around the adds alone. Without a place for the lock
// the add goes on unlocked, and so it does when the lock stays taken past
// one call's limit (or the bound of this thread's calls): an agent holds
// it only through its own calls, each bounded, so one held longer is not
// an add under way. The read-back after creating still catches a writer
// that raced it.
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
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(callLimitMs);
        if (const auto bound = callsDeadline(); bound && *bound < end) end = *bound;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= end) {
                release();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~AddLock() { release(); }
    AddLock(const AddLock&) = delete;
    AddLock& operator=(const AddLock&) = delete;

    // The file every agent of this user locks; empty without a place for it.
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

private:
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

// The secret of the item with these attributes, found by a search and
// fetched by a second call; none when there is none. An item removed
// between the two (by another program or agent) reads as absent, as a read
// just after the removal would. Reading never asks to unlock: a locked
// item is reported, not opened.
std::optional<SecretBytes> readFound(const Link& link, const Attributes& attributes) {
    const Found found = search(link, attributes);
    if (found.unlocked.empty()) {
        if (!found.locked.empty()) throw BusFailure{S::interactionNotAllowed};
        return std::nullopt;
    }
    try {
        return secretAt(link, found.unlocked.front());
    } catch (const BusFailure& failure) {
        if (failure.status == S::itemNotFound) return std::nullopt;
        throw;
    }
}

std::optional<SecretBytes> readItem(const char* context, const Attributes& attributes) {
    CallsWithin bound(operationLimit);
    beforeCalls(Need::read, &attributes);
    return withLink(context, [&](const Link& link) { return readFound(link, attributes); });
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
    MessagePtr created;
    try {
        created = link.call(collection, collectionInterface, "CreateItem", [&](Writer& w) {
            w.container(DBUS_TYPE_ARRAY, "{sv}", [&](Writer& properties) {
                properties.container(DBUS_TYPE_DICT_ENTRY, nullptr, [&](Writer& entry) {
                    entry.string("org.freedesktop.Secret.Item.Label").container(DBUS_TYPE_VARIANT, "s", [&](Writer& v) {
                        v.string(label);
                    });
                });
                properties.container(DBUS_TYPE_DICT_ENTRY, nullptr, [&](Writer& entry) {
                    entry.string("org.freedesktop.Secret.Item.Attributes")
                        .container(DBUS_TYPE_VARIANT, "a{ss}", [&](Writer& v) { v.attributes(attributes); });
                });
            });
            link.writeSecret(w, data);
            w.boolean(false);
        }, "oo");
    } catch (const BusFailure& failure) {
        if (failure.status == S::itemNotFound) link.forgetCollection(collection);
        throw;
    }
    const std::string ours = MessageReader(created.get()).text();
    // A service that wants to ask the user first: nothing here prompts.
    if (ours == "/") throw BusFailure{S::interactionNotAllowed};
    if (how != Create::add) return;
    if (search(link, attributes).count() > 1) {
        try {
            link.call(ours, itemInterface, "Delete", {}, "o");
        } catch (const BusFailure&) {
        }
        throw BusFailure{S::duplicateItem};
    }
}

// Stores the item with these attributes: an add only when there is none
// (else "exists"), a write in place of the one there is. The label is asked
// for only when the item is made.
void storeNow(const Attributes& attributes, const std::function<std::string()>& label, const SecretBytes& data,
              Create how) {
    withLink(how == Create::add ? createContext : storeContext, [&](const Link& link) {
        // An add looks up and creates under the lock; a write may replace
        // whatever another agent wrote meanwhile, as a second write would.
        std::optional<AddLock> lock;
        if (how == Create::add) lock.emplace();

        const Found found = search(link, attributes);
        if (found.count() > 0) {
            if (how == Create::add) throw BusFailure{S::duplicateItem};
            // Only the data changes; the label stays the one set at creation.
            if (found.unlocked.empty()) throw BusFailure{S::interactionNotAllowed, false, replaceContext};
            const std::string& path = found.unlocked.front();
            // The same data again writes nothing: the agent stores its items
            // on every start, and each write is a write of the keyring file.
            if (holds(link, path, data)) return;
            link.call(path, itemInterface, "SetSecret", [&](Writer& w) { link.writeSecret(w, data); }, "",
                      replaceContext);
            return;
        }

        createItem(link, attributes, label(), data, how);
    });
}

// An item the early thread made and answered before adding it.
struct MadeEarly {
    Attributes attributes;
    std::string label;
    SecretBytes data;
};

// Whether the default collection is locked, so that an item made there
// would be refused.
bool defaultCollectionLocked(const Link& link) {
    const std::string collection = link.defaultCollection();
    MessagePtr reply = link.call(collection, "org.freedesktop.DBus.Properties", "Get",
                                 [](Writer& w) { w.string(collectionInterface).string("Locked"); }, "v",
                                 lockStateContext);
    MessageReader value = MessageReader(reply.get()).inner();
    if (value.signature() != "b") throw BusFailure{S::internalComponent, false, lockStateContext};
    return value.boolean();
}

// Adds an item the start made, as an add would (under the add lock the
// caller holds, read back). An item there already holding the same bytes
// is this one, added by an earlier try whose answer did not come back; one
// with other bytes is another writer's: "exists", and the start's data is
// not what the keyring holds.
void addMade(const Link& link, const MadeEarly& item) {
    const Found found = search(link, item.attributes);
    if (found.count() > 0) {
        if (!found.unlocked.empty() && holds(link, found.unlocked.front(), item.data)) return;
        throw BusFailure{S::duplicateItem};
    }
    createItem(link, item.attributes, item.label, item.data, Create::add);
}

// The keyring work that is not its callers' own, one thread at a time:
// the writes behind (see SystemKeychain::writeBehind), stored in order on a
// thread that runs while there are any, and the items a first start made
// (see answerEarly), stored once this process needs them (any later call
// on the service, on the caller's own thread) or a few seconds on (on that
// thread). An item made at the start that the service refuses stays
// waiting: the next call that needs the service tries it again, and a call
// that changes what the keyring holds (or the save of anything sealed with
// what the start made, SystemKeychain::requireStored) fails with the
// service's answer instead of going on. The storing thread is joined, or
// (once the exit's second is over, still inside a call) left with the
// crypto library closed to it: no thread starts once the exit began.
class KeyringWork {
public:
    // A write behind. Once the exit began it is stored by the exit itself
    // (no thread starts); once the exit ended it is given up, with a line.
    void push(Attributes attributes, std::string label, SecretBytes data, PouchLogSink log) {
        std::thread ended;
        {
            std::lock_guard lock(mutex_);
            if (finished_) {
                if (log) log({"local state counter not stored: the process is ending"});
                return;
            }
            // A later write of the same item makes one still waiting pointless.
            std::erase_if(waiting_, [&](const Waiting& w) { return w.attributes == attributes; });
            waiting_.push_back({std::move(attributes), std::move(label), std::move(data), std::move(log)});
            cv_.notify_all();
            ended = startLocked();
        }
        if (ended.joinable()) ended.join();
    }

    // What the early thread made and answered.
    void queueMade(std::vector<MadeEarly> made, PouchLogSink log) {
        std::thread ended;
        {
            std::lock_guard attempt(madeMutex_);
            if (std::lock_guard guard(mutex_); finished_) {
                if (log)
                    for (std::size_t i = 0; i < made.size(); ++i)
                        log({"an item made at the start not stored: the process is ending"});
                return;
            }
            madeLog_ = log;
            for (auto& item : made) made_.push_back(std::move(item));
            std::lock_guard guard(mutex_);
            madeExitLog_ = std::move(log);
            madePending_ = !made_.empty();
            madeTried_ = false;
            madeDue_ = std::chrono::steady_clock::now() + madeEarlyAddWait;
            cv_.notify_all();
            ended = startLocked();
        }
        if (ended.joinable()) ended.join();
    }

    // Run before the calls of an operation on the service: waits for the
    // writes behind (unless `afterWritesBehind` is false: a save of the
    // state needs only the start's items, its counter may lag), then stores
    // the start's items as `need` says.
    // `attributes`: the item the operation is about, if one; a change or a
    // removal of an item the start made drops it (the caller stores or
    // removes it itself).
    // The waits for the other thread's work end with the bound of the
    // caller's calls (or the exit's end): past it the operation fails as
    // one whose keyring does not answer.
    void before(Need need, const Attributes* attributes, bool afterWritesBehind = true) {
        const auto end = callsDeadline().value_or(std::chrono::steady_clock::now() + operationLimit);
        {
            std::unique_lock lock(mutex_);
            if (afterWritesBehind &&
                !cv_.wait_until(lock, end, [this] { return (waiting_.empty() && !storing_) || giveUp_; }))
                fail(S::notAvailable, storeContext);
            if (!madePending_) return;
        }
        if (need != Need::read && attributes) {
            std::unique_lock attempt(madeMutex_, end);
            if (!attempt.owns_lock()) fail(S::notAvailable, createContext);
            std::erase_if(made_, [&](const MadeEarly& m) { return m.attributes == *attributes; });
            std::lock_guard lock(mutex_);
            madePending_ = !made_.empty();
        }
        const auto [failure, missing] = storeMade(attributes, end);
        if (!failure) return;
        if (need == Need::change || (need == Need::read && missing)) std::rethrow_exception(failure);
    }

    // Whether none of the start's items waits to be stored (never waits).
    bool madeStored() {
        std::lock_guard lock(mutex_);
        return !madePending_;
    }

    // Waits until no write behind waits.
    void settle() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return (waiting_.empty() && !storing_) || giveUp_; });
    }

    // The exit begins: no thread starts from now on, and the storing
    // thread stores the start's items at once.
    void beginExit() {
        std::lock_guard lock(mutex_);
        exiting_ = true;
        cv_.notify_all();
    }

    // Stores what is waiting before `deadline` (the storing thread, then
    // this one), then gives the rest up with a line each, and closes the
    // crypto library to every thread of this file.
    void finish(std::chrono::steady_clock::time_point deadline) {
        std::thread worker;
        bool joined = false;
        {
            std::unique_lock lock(mutex_);
            exiting_ = true;
            cv_.notify_all();
            joined = cv_.wait_until(lock, deadline, [this] { return !alive_; });
            if (joined) worker = std::move(thread_);
        }
        if (worker.joinable()) worker.join();
        if (joined) {
            // Left here: what came after the thread ended, or what it left.
            CallsWithin bound(deadline);
            storeMade(nullptr, deadline);
            storeWaiting();
        }
        {
            std::lock_guard lock(mutex_);
            giveUp_ = true;
            finished_ = true;
            // The one under way fails when its answer comes, unsaid: said here.
            if (storing_ && storingLog_) storingLog_({"local state counter not stored: the process is ending"});
            for (const Waiting& w : waiting_)
                if (w.log) w.log({"local state counter not stored: the process is ending"});
            waiting_.clear();
            cv_.notify_all();
        }
        // A try still under way holds the items: one line for them.
        const PouchLogLine givenUp = "an item made at the start not stored: the process is ending";
        if (std::unique_lock attempt(madeMutex_, std::try_to_lock); !attempt.owns_lock()) {
            std::lock_guard lock(mutex_);
            if (madeExitLog_)
                madeExitLog_(givenUp);
            else
                PouchLog::system(givenUp);
        }
        else if (madeLog_)
            for (std::size_t i = 0; i < made_.size(); ++i) madeLog_(givenUp);
    }

    // After the cut: the storing thread, woken from a call it was still
    // inside, ends by `until` (every wait it meets now is past the exit's
    // end) and is joined; one that does not is left, and stays where it
    // is once the exit is over.
    void endThread(std::chrono::steady_clock::time_point until) {
        std::thread worker;
        {
            std::unique_lock lock(mutex_);
            if (!thread_.joinable()) return;
            if (cv_.wait_until(lock, until, [this] { return threadEnded_; }))
                worker = std::move(thread_);
            else
                thread_.detach();
        }
        if (worker.joinable()) worker.join();
    }

private:
    struct Waiting {
        Attributes attributes;
        std::string label;
        SecretBytes data;
        PouchLogSink log;
    };

    // Starts the storing thread unless it runs or the exit began; the
    // thread that ran before (it has left its loop) is given back to be
    // joined outside the lock.
    std::thread startLocked() {
        if (alive_ || exiting_) return {};
        finishAtExit();
        alive_ = true;
        giveUp_ = false;
        threadEnded_ = false;
        const std::uint64_t generation = ++threads_;
        std::thread ended = std::move(thread_);
        thread_ = std::thread([this, generation] {
            nameThisThread("mv-keyring");
            ownThread = true;
            run();
            // The thread's own crypto state goes with it, while the library
            // is there to free it (a thread started after this one joins it
            // first; the exit joins it before it closes the library). Once
            // the exit closed the library it stays here instead: its state
            // would otherwise be freed as its storage goes, racing the
            // library's own clean-up at exit.
            if (!cryptoGate().runIfOpen([] { OPENSSL_thread_stop(); })) sleepUntilTheProcessEnds();
            // Said of this thread only: a later one may have started since
            // it left its loop.
            std::lock_guard lock(mutex_);
            if (generation == threads_) threadEnded_ = true;
            cv_.notify_all();
        });
        return ended;
    }

    void run() {
        for (;;) {
            std::unique_lock lock(mutex_);
            // The start's items wait for a need, the exit or their time;
            // a need tries them on its own thread.
            const auto madeWaiting = [this] { return madePending_ && !madeTried_; };
            const auto madeDue = [this] { return exiting_ || std::chrono::steady_clock::now() >= madeDue_; };
            if (madeWaiting() && waiting_.empty())
                cv_.wait_until(lock, madeDue_, [&] {
                    return giveUp_ || !waiting_.empty() || !madeWaiting() || madeDue();
                });
            if (giveUp_ || (waiting_.empty() && !madeWaiting())) {
                // Said in the same hold of the lock that found nothing left:
                // a write queued from now on starts a thread of its own.
                // Said later, a write queued in between found this thread
                // still alive, started none, and waited for a thread that
                // had gone (and every call after it waited out its bound).
                alive_ = false;
                cv_.notify_all();
                break;
            }
            if (!waiting_.empty()) {
                lock.unlock();
                storeWaiting(1);
                continue;
            }
            if (!madeDue()) continue;
            lock.unlock();
            CallsWithin bound(operationLimit);
            storeMade(nullptr, *callsDeadline());
        }
    }

    // Stores up to `count` writes behind, in order.
    void storeWaiting(std::size_t count = SIZE_MAX) {
        for (std::size_t i = 0; i < count; ++i) {
            Waiting next;
            {
                std::lock_guard lock(mutex_);
                if (waiting_.empty() || giveUp_) return;
                next = std::move(waiting_.front());
                waiting_.pop_front();
                storing_ = true;
                storingLog_ = next.log;
            }
            std::exception_ptr failure;
            try {
                CallsWithin bound(operationLimit);
                storeNow(next.attributes, [&next] { return next.label; }, next.data, Create::write);
            } catch (...) {
                failure = std::current_exception();
            }
            bool givenUp = false;
            {
                std::lock_guard lock(mutex_);
                givenUp = giveUp_;
            }
            // What is written behind is the state counter, after the state
            // file it counts was saved: the file stays, and the next start
            // accepts a counter that lags it. Said before the write counts
            // as done, so whoever waits for the writes to settle finds it said.
            if (failure && next.log && !givenUp)
                next.log({"local state counter not stored (the state file is saved): ", codeOf(failure)});
            {
                std::lock_guard lock(mutex_);
                storing_ = false;
                storingLog_ = nullptr;
                cv_.notify_all();
            }
        }
    }

    // One try to store the start's items, in order: the failure, if one,
    // and whether `attributes` names one of those still waiting. A try
    // under way on another thread is waited for until `end`; past it this
    // one fails as a keyring that does not answer, for every item.
    std::pair<std::exception_ptr, bool> storeMade(const Attributes* attributes,
                                                  std::chrono::steady_clock::time_point end) {
        std::unique_lock attempt(madeMutex_, end);
        if (!attempt.owns_lock())
            return {std::make_exception_ptr(securityError(S::notAvailable, createContext)), attributes != nullptr};
        std::exception_ptr failure;
        if (!made_.empty()) {
            try {
                withLink(createContext, [&](const Link& link) {
                    // The agents' lock around the adds alone: their look-up
                    // and creation.
                    AddLock lock;
                    while (!made_.empty()) {
                        addMade(link, made_.front());
                        made_.erase(made_.begin());
                    }
                });
            } catch (...) {
                failure = std::current_exception();
            }
            // A try the exit cut off: the exit has said already that the
            // items are given up.
            bool givenUp = false;
            if (failure) {
                std::lock_guard lock(mutex_);
                givenUp = finished_;
            }
            if (failure) {
                const PouchLogLine::Code code = codeOf(failure);
                if (code.text() != loggedFailure_ && madeLog_ && !givenUp)
                    madeLog_({"an item made at the start not stored yet: ", code});
                loggedFailure_ = std::string(code.text());
            } else if (!loggedFailure_.empty()) {
                if (madeLog_) madeLog_({"the items made at the start stored"});
                loggedFailure_.clear();
            }
        }
        const bool missing = attributes && std::any_of(made_.begin(), made_.end(), [&](const MadeEarly& m) {
                                 return m.attributes == *attributes;
                             });
        std::lock_guard lock(mutex_);
        madePending_ = !made_.empty();
        madeTried_ = true;
        cv_.notify_all();
        return {failure, missing};
    }

    std::mutex mutex_;  // guards all below but the made items
    std::condition_variable cv_;
    std::deque<Waiting> waiting_;
    bool storing_ = false;   // a write behind is being stored
    PouchLogSink storingLog_;  // its log
    bool alive_ = false;     // the storing thread is in its loop
    bool threadEnded_ = false;  // it has left it and freed its crypto state
    std::uint64_t threads_ = 0;  // storing threads started
    bool exiting_ = false;   // the exit began (finish): no thread starts
    bool finished_ = false;  // the exit ended: nothing is stored any more
    bool giveUp_ = false;
    bool madePending_ = false;  // made_ holds items
    bool madeTried_ = false;    // they were tried once
    PouchLogSink madeExitLog_;  // their log, for the exit while a try holds them
    std::chrono::steady_clock::time_point madeDue_{};
    std::thread thread_;

    std::timed_mutex madeMutex_;  // one try at a time; guards the made items
    std::vector<MadeEarly> made_;
    PouchLogSink madeLog_;
    std::string loggedFailure_;  // the code of the last try's failure, logged once
};

// Kept until the process ends, as the link is.
KeyringWork& keyringWork() {
    static KeyringWork* const work = new KeyringWork;
    return *work;
}

void settleWritesBehind() { keyringWork().settle(); }

void beforeCalls(Need need, const Attributes* attributes) { keyringWork().before(need, attributes); }

void storeItem(const Attributes& attributes, const std::function<std::string()>& label, const SecretBytes& data,
               Create how) {
    refuseEmpty(data);
    CallsWithin bound(operationLimit);
    keyringWork().before(Need::change, &attributes);
    storeNow(attributes, label, data, how);
}

void answerEarly(const std::vector<SoonRead>& items, const PouchLogSink& log,
                 std::promise<std::shared_ptr<EarlyKeychainReads::Answers>>& promise) {
    // The start waits for these reads: all of them end soon, whatever the
    // service does.
    CallsWithin bound(startLimit);
    auto answers = std::make_shared<EarlyKeychainReads::Answers>();
    // The failure every later item meets, as its reader would: its status.
    std::optional<std::int32_t> failed;
    const auto failureFor = [&failed](const SoonRead&) {
        return std::make_exception_ptr(securityError(*failed, readContext));
    };
    try {
        links().current();
    } catch (const BusFailure& failure) {
        // Its readers meet this at once, as their own first call would: a
        // service that could not be reached is "not running", one that
        // answered the session's opening wrongly failed.
        failed = failure.answered ? failure.status : S::notAvailable;
    } catch (...) {
        failed = S::notAvailable;
    }
    // A service that does not answer (or cannot be reached, or failed to
    // open a session) is not asked again, one limit after another, while
    // the start waits: this item's reader and every later one meet that
    // failure at once. After any other failure (a locked keyring, a look-up
    // that failed) the rest is left to the readers, whose own calls are
    // answered soon and say what the keyring is now.
    //
    // An item made here is answered before it is added: the service
    // rewrites its whole file for each item it adds, which takes longer
    // the larger the keyring, and the start needs the data, not the
    // stored item. The agents' add lock is not held here, nor while the
    // items wait to be added: only around each try to add them (another
    // agent's start, on another folder, never waits for this one's). Every
    // other call of this process on the service tries them first (see
    // KeyringWork), so what it reads is what was made, and nothing is
    // stored that names them while the keyring does not hold them.
    std::vector<MadeEarly> made;
    for (const SoonRead& item : items) {
        if (failed) {
            answers->emplace_back(item.attributes, EarlyKeychainReads::Answer{std::nullopt, failureFor(item)});
            continue;
        }
        try {
            std::optional<SecretBytes> answer;
            answer = readItem(readContext, item.attributes);
            if (item.make && !answer) {
                // A locked collection would refuse what is made: the rest is
                // left to the readers, who meet "locked".
                if (withLink(lockStateContext, defaultCollectionLocked))
                    fail(S::interactionNotAllowed, lockStateContext);
                SecretBytes data = item.make();
                refuseEmpty(data);
                made.push_back({item.attributes, item.label, data.copy()});
                answer = std::move(data);
            }
            answers->emplace_back(item.attributes, EarlyKeychainReads::Answer{std::move(answer), {}});
        } catch (const CoreError& e) {
            if (e.code() != "unavailable") break;
            failed = S::notAvailable;
            answers->emplace_back(item.attributes, EarlyKeychainReads::Answer{std::nullopt, std::current_exception()});
        } catch (...) {
            break;
        }
    }
    // Queued before they are answered: a call that follows the answer
    // finds them waiting.
    if (!made.empty()) keyringWork().queueMade(std::move(made), log);
    promise.set_value(std::move(answers));
}

// Removes every item with these attributes (there is normally one); true
// when there was one.
bool removeItems(const char* context, const Attributes& attributes) {
    CallsWithin bound(operationLimit);
    keyringWork().before(Need::removal, &attributes);
    return withLink(context, [&](const Link& link) {
        // The bound keeps a service that reports deletions it did not make
        // from holding us here.
        bool removed = false;
        for (int round = 0; round < 64; ++round) {
            const Found found = search(link, attributes);
            if (found.count() == 0) return removed;
            const std::string& path = found.unlocked.empty() ? found.locked.front() : found.unlocked.front();
            try {
                MessagePtr reply = link.call(path, itemInterface, "Delete", {}, "o");
                // A deletion the service would first ask about is not made.
                if (MessageReader(reply.get()).text() != "/") throw BusFailure{S::interactionNotAllowed};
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
    if (early_)
        if (auto answer = early_->take(attributes)) return std::move(*answer);
    return readItem(readContext, attributes);
}

std::optional<SecretBytes> SystemKeychain::readKey(const KeychainItem& item) {
    // read already gives a buffer of its own, filled in place.
    return read(item);
}

void SystemKeychain::endEarlyReads() {
    if (early_) early_->end();
}

void SystemKeychain::store(const KeychainItem& item, const SecretBytes& data, bool add) {
    checkEntitled(accessGroup_);
    endEarlyReads();
    storeItem(attributesFor(item, accessGroup_, folder_), [&] { return labelOf(item); }, data,
              add ? Create::add : Create::write);
}

void SystemKeychain::write(const KeychainItem& item, const SecretBytes& data) { store(item, data, false); }

std::string SystemKeychain::labelOf(const KeychainItem& item) const {
    return item.shownLabel().text(language_ ? language_() : Language::en);
}

void SystemKeychain::writeBehind(const KeychainItem& item, const SecretBytes& data) {
    checkEntitled(accessGroup_);
    refuseEmpty(data);
    endEarlyReads();
    keyringWork().push(attributesFor(item, accessGroup_, folder_), labelOf(item), data, log_);
}

void SystemKeychain::requireStored() {
    CallsWithin bound(operationLimit);
    // The counter written behind may still be on its way: the state it
    // counts does not wait for it.
    keyringWork().before(Need::change, nullptr, false);
}

bool SystemKeychain::holdsWhatItAnswered() { return keyringWork().madeStored(); }

std::shared_ptr<void> SystemKeychain::boundAsOneOperation() { return std::make_shared<CallsWithin>(operationLimit); }

void SystemKeychain::settle() { settleWritesBehind(); }

void SystemKeychain::finish() {
    static std::atomic<bool> finished{false};
    if (finished.exchange(true)) return;  // the exit's own run after a program's
    // The exit's time at most for all, counted from when the program began
    // to end: the early reads still on their way (they may hand over items
    // they made), then what is left to store.
    const auto deadline = settleExitEnd();
    links().exitBegan();
    callTurns().exitBegan();
    keyringWork().beginExit();
    earlyReadThreads().waitUntil(deadline);
    keyringWork().finish(deadline);
    // The keyring's moment is over: a call still waiting for its answer
    // (a worker's, begun before the exit) ends now, not at its own limit.
    openConnections().cutOff();
    // The threads of this file the cut woke end now, each freeing its
    // crypto state while the library is there; every wait they meet from
    // here is past the exit's end. One that has not ended by then stays
    // where it is from now on (see stayIfGivenUp).
    const auto woken = std::chrono::steady_clock::now() + cutEndWait;
    keyringWork().endThread(woken);
    earlyReadThreads().waitUntil(woken);
    earlyReadThreads().joinEnded();
    exitOver = true;
    cryptoGate().close();
}

void SystemKeychain::exitBegins() {
    settleExitEnd();
    links().exitBegan();
    callTurns().exitBegan();
    keyringWork().beginExit();
}

void SystemKeychain::add(const KeychainItem& item, const SecretBytes& data) { store(item, data, true); }

void SystemKeychain::remove(const KeychainItem& item) {
    checkEntitled(accessGroup_);
    endEarlyReads();
    removeItems(deleteContext, attributesFor(item, accessGroup_, folder_));
}

namespace SecretServiceItems {

std::optional<SecretBytes> read(const Attributes& attributes) { return readItem(readContext, attributes); }

void write(const Attributes& attributes, const std::string& label, const SecretBytes& data) {
    storeItem(attributes, [&label] { return label; }, data, Create::write);
}

bool remove(const Attributes& attributes) { return removeItems(deleteContext, attributes); }

}  // namespace SecretServiceItems

}  // namespace morvane
