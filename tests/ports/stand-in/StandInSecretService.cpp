// A stand-in Secret Service for tests: owns org.freedesktop.secrets on the
// session bus it is started on and keeps its items in memory, in one
// unlocked default collection. It speaks the transfer session the keychain
// asks for (dh-ietf1024-sha256-aes128-cbc-pkcs7) and can be told to fail:
//
//   stand_in_secret_service [--refuse-creates N|always] [--delay-ms D]
//                           [--open-session ok|bad-key|wrong-types|hang]
//                           [--hang-creates yes]
//
// --refuse-creates: the first N item creations (or all) are refused with an
// error reply; --hang-creates: no item creation is ever answered (every
// other call is); --delay-ms: every call of the service is answered D ms late;
// --open-session: the session's opening answers a public value that is no
// key of the group, or a reply of other types, or is never answered. It writes "ready" and a
// line break on standard output once it owns the name, and ends when its
// standard input closes or it is sent SIGTERM.

#include <dbus/dbus.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PouchCore/Crypto/KDigest.h"
#include "model/SecretBytes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Attributes = std::map<std::string, std::string>;

// ReadAlias answers this path whatever alias is asked for, and CreateItem builds its paths beneath
// it, ending in /i1, /i2 and so on.
constexpr const char* collectionPath = "/org/freedesktop/secrets/collection/login";
// OpenSession hands out this same path each time and the session field of an incoming secret is
// skipped, so the latest OpenSession sets the key for all callers.
constexpr const char* sessionPath = "/org/freedesktop/secrets/session/s1";

// The secret is held in plain: it is opened with the session key on arrival and sealed with the
// current one on GetSecret, so an item outlives a change of session.
struct Item {
    Attributes attributes;
    Bytes secret;
};

struct Options {
    // A positive count goes down by one per refused CreateItem; 0 accepts.
    long refuseCreates = 0;  // -1: always
    int delayMs = 0;
    std::string openSession = "ok";
    bool hangCreates = false;
};

Options options;
std::map<std::string, Item> items;  // by path
// Only grows, so the path of a deleted item is not given out again.
int nextItem = 1;
// Filled by openSession, which must have run before cipher can seal or open a secret.
Bytes sessionKey;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "stand_in_secret_service: %s\n", what);
    std::exit(2);
}

// The 1024-bit group's key with this public value, or a new pair.
EVP_PKEY* dhKey(const BIGNUM* pub) {
    // Both sides must compute with the same prime and generator, or their shared secrets differ.
    BIGNUM* p = BN_get_rfc2409_prime_1024(nullptr);
    BIGNUM* g = BN_new();
    BN_set_word(g, 2);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_P, p);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_G, g);
    // The builder keeps only a pointer to a pushed number until OSSL_PARAM_BLD_to_param runs, so
    // p, g and pub must live until then.
    if (pub) OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PUB_KEY, pub);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, pub ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(g);
    BN_free(p);
    // A failure of the import calls above shows up here, as a key that is still null.
    if (!key) die("no DH parameters");
    if (pub) return key;
    // Without pub, key holds just the group and serves as the template from which a private and
    // public pair is drawn. The caller owns the returned key in both cases.
    EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EVP_PKEY* mine = nullptr;
    if (EVP_PKEY_keygen_init(gen) != 1 || EVP_PKEY_generate(gen, &mine) != 1) die("no DH key");
    EVP_PKEY_CTX_free(gen);
    EVP_PKEY_free(key);
    return mine;
}

// Our public value, and the session key agreed with the client's.
Bytes openSession(const Bytes& clientPublic) {
    EVP_PKEY* mine = dhKey(nullptr);
    BIGNUM* ours = nullptr;
    EVP_PKEY_get_bn_param(mine, OSSL_PKEY_PARAM_PUB_KEY, &ours);
    // BN_num_bytes leaves out leading zero bytes, so the public value is usually 128 bytes long
    // but can be 127 or fewer.
    Bytes out(static_cast<std::size_t>(BN_num_bytes(ours)));
    BN_bn2bin(ours, out.data());
    BN_free(ours);
    BIGNUM* theirs = BN_bin2bn(clientPublic.data(), static_cast<int>(clientPublic.size()), nullptr);
    EVP_PKEY* peer = dhKey(theirs);
    BN_free(theirs);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr);
    std::size_t length = 0;
    // Padding keeps the shared secret at the full 128 bytes of the prime. Without it leading zeros
    // would be dropped and HKDF would yield a different key for such a secret. The derive call
    // with a null buffer only asks for the length.
    if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_CTX_set_dh_pad(ctx, 1) != 1 ||
        EVP_PKEY_derive_set_peer(ctx, peer) != 1 || EVP_PKEY_derive(ctx, nullptr, &length) != 1)
        die("no agreement");
    Bytes shared(length);
    EVP_PKEY_derive(ctx, shared.data(), &length);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(mine);
    // Sixteen bytes, because cipher uses the result as an AES-128 key.
    const morvane::SecretBytes key = morvane::hkdfSha256(shared, {}, {}, 16);
    sessionKey = key.withBytes([](std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); });
    return out;
}

// Runs AES-128-CBC either way under sessionKey, with the PKCS#7 padding OpenSSL applies by
// default. The iv must hold 16 bytes. If a step fails the result is empty.
Bytes cipher(bool encrypt, const Bytes& iv, const Bytes& in) {
    // Padding adds 1 to 16 bytes, so one extra block is enough room even for input that is a whole
    // number of blocks.
    Bytes out(in.size() + 16);
    int n = 0, last = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, sessionKey.data(), iv.data(), encrypt) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, out.data() + n, &last) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    // Sealing 20 bytes: the update writes 16, the final call another 16 behind them, and the
    // 36-byte buffer shrinks to 32.
    out.resize(static_cast<std::size_t>(n + last));
    return out;
}

// ---------------------------------------------------------------- reading

Bytes readBytes(DBusMessageIter* at) {
    // Like the other readers, this one moves the caller's iterator past what it read, so calls
    // made in a row read consecutive fields.
    DBusMessageIter array;
    dbus_message_iter_recurse(at, &array);
    const std::uint8_t* data = nullptr;
    int n = 0;
    // The library hands back a pointer into the message itself, hence the copy on return.
    dbus_message_iter_get_fixed_array(&array, &data, &n);
    dbus_message_iter_next(at);
    return Bytes(data, data + n);
}

// Serves object paths as well as strings, since D-Bus hands out both as a char pointer.
std::string readString(DBusMessageIter* at) {
    const char* value = "";
    dbus_message_iter_get_basic(at, &value);
    dbus_message_iter_next(at);
    return value;
}

Attributes readAttributes(DBusMessageIter* at) {
    Attributes out;
    DBusMessageIter array;
    dbus_message_iter_recurse(at, &array);
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&array, &entry);
        // The key is read in a statement of its own because each readString moves the entry on:
        // first call key, second call value. A repeated key keeps its last value.
        std::string key = readString(&entry);
        out[key] = readString(&entry);
        dbus_message_iter_next(&array);
    }
    dbus_message_iter_next(at);
    return out;
}

// A (oayays) secret, opened.
Bytes readSecret(DBusMessageIter* at) {
    DBusMessageIter secret;
    dbus_message_iter_recurse(at, &secret);
    // Called for its side effect of stepping to the iv; the content type after the sealed bytes is
    // left unread.
    readString(&secret);  // the session
    const Bytes iv = readBytes(&secret);
    const Bytes sealed = readBytes(&secret);
    dbus_message_iter_next(at);
    return cipher(false, iv, sealed);
}

// ---------------------------------------------------------------- writing

void appendBytes(DBusMessageIter* at, const Bytes& bytes) {
    DBusMessageIter array;
    dbus_message_iter_open_container(at, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING, &array);
    // The append call wants the address of a pointer to the data, not the data pointer itself.
    const std::uint8_t* p = bytes.data();
    dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &p, static_cast<int>(bytes.size()));
    dbus_message_iter_close_container(at, &array);
}

void appendPath(DBusMessageIter* at, const std::string& path) {
    const char* p = path.c_str();
    dbus_message_iter_append_basic(at, DBUS_TYPE_OBJECT_PATH, &p);
}

void appendPaths(DBusMessageIter* at, const std::vector<std::string>& paths) {
    DBusMessageIter array;
    // The element type is given here, so an empty list still goes out as a well-formed array of
    // paths; SearchItems relies on this.
    dbus_message_iter_open_container(at, DBUS_TYPE_ARRAY, DBUS_TYPE_OBJECT_PATH_AS_STRING, &array);
    for (const auto& path : paths) appendPath(&array, path);
    dbus_message_iter_close_container(at, &array);
}

void appendSecret(DBusMessageIter* at, const Bytes& plain) {
    // A fresh iv for each reply makes the same secret look different every time it is sent.
    Bytes iv(16);
    RAND_bytes(iv.data(), 16);
    DBusMessageIter secret;
    // A struct takes no signature; its type follows from the fields appended, which must come in
    // the order session, iv, sealed bytes, content type.
    dbus_message_iter_open_container(at, DBUS_TYPE_STRUCT, nullptr, &secret);
    appendPath(&secret, sessionPath);
    appendBytes(&secret, iv);
    appendBytes(&secret, cipher(true, iv, plain));
    const char* type = "application/octet-stream";
    dbus_message_iter_append_basic(&secret, DBUS_TYPE_STRING, &type);
    dbus_message_iter_close_container(at, &secret);
}

// ---------------------------------------------------------------- answering

DBusMessage* answer(DBusMessage* call) {
    // Either field may be null, which a std::string cannot be built from.
    const std::string path = dbus_message_get_path(call) ? dbus_message_get_path(call) : "";
    const std::string member = dbus_message_get_member(call) ? dbus_message_get_member(call) : "";
    DBusMessageIter in;
    dbus_message_iter_init(call, &in);
    // Made before the member is known; branches that answer with an error must release it first.
    // The caller owns whatever message is returned.
    DBusMessage* reply = dbus_message_new_method_return(call);
    DBusMessageIter out;
    dbus_message_iter_init_append(reply, &out);

    if (member == "OpenSession") {
        // Steps over the algorithm name, so the same key agreement runs whatever was asked for.
        readString(&in);
        DBusMessageIter variant;
        dbus_message_iter_recurse(&in, &variant);
        // Runs before the failure options are looked at, so sessionKey is replaced even when the
        // client gets a bad answer.
        const Bytes ours = openSession(readBytes(&variant));
        if (options.openSession == "wrong-types") {
            const char* text = "no session";
            dbus_message_iter_append_basic(&out, DBUS_TYPE_STRING, &text);
            return reply;
        }
        DBusMessageIter value;
        dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, "ay", &value);
        // 1 is no public value of the group: the client must refuse it.
        appendBytes(&value, options.openSession == "bad-key" ? Bytes{1} : ours);
        dbus_message_iter_close_container(&out, &value);
        appendPath(&out, sessionPath);
    } else if (member == "ReadAlias") {
        appendPath(&out, collectionPath);
    } else if (member == "SearchItems") {
        const Attributes wanted = readAttributes(&in);
        std::vector<std::string> found;
        for (const auto& [itemPath, item] : items) {
            // An item matches if it has every wanted pair; extra attributes do not matter. Wanted
            // {a:1} finds {a:1, b:2}, and an empty request finds all items.
            bool all = true;
            for (const auto& [key, value] : wanted) {
                auto it = item.attributes.find(key);
                all = all && it != item.attributes.end() && it->second == value;
            }
            if (all) found.push_back(itemPath);
        }
        appendPaths(&out, found);
        // The reply has two lists, unlocked and locked; nothing here is ever locked.
        appendPaths(&out, {});
    } else if (member == "Get" && path == collectionPath) {
        DBusMessageIter value;
        dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, "b", &value);
        // Must be dbus_bool_t, which is 32 bits wide: the library reads four bytes, more than a
        // C++ bool holds.
        const dbus_bool_t locked = FALSE;
        dbus_message_iter_append_basic(&value, DBUS_TYPE_BOOLEAN, &locked);
        dbus_message_iter_close_container(&out, &value);
    } else if (member == "CreateItem") {
        if (options.refuseCreates != 0) {
            // With 2, the first two creations are refused and the third goes through; -1 is never
            // counted down.
            if (options.refuseCreates > 0) --options.refuseCreates;
            dbus_message_unref(reply);
            return dbus_message_new_error(call, DBUS_ERROR_FAILED, "the stand-in refuses this item");
        }
        DBusMessageIter properties;
        dbus_message_iter_recurse(&in, &properties);
        Item item;
        while (dbus_message_iter_get_arg_type(&properties) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter entry;
            dbus_message_iter_recurse(&properties, &entry);
            const std::string key = readString(&entry);
            DBusMessageIter value;
            dbus_message_iter_recurse(&entry, &value);
            // Other properties, such as a label, are passed over.
            if (key == "org.freedesktop.Secret.Item.Attributes") item.attributes = readAttributes(&value);
            dbus_message_iter_next(&properties);
        }
        // Recursing into the properties did not move the outer iterator, so it is stepped on to
        // the secret here.
        dbus_message_iter_next(&in);
        item.secret = readSecret(&in);
        const std::string itemPath = std::string(collectionPath) + "/i" + std::to_string(nextItem++);
        items[itemPath] = std::move(item);
        appendPath(&out, itemPath);
        // The path "/" means that no prompt is needed to finish the call.
        appendPath(&out, "/");
    } else if (items.count(path) && member == "GetSecret") {
        // The count check in the condition matters: indexing the map with an unknown path would
        // create an empty item.
        appendSecret(&out, items[path].secret);
    } else if (items.count(path) && member == "SetSecret") {
        items[path].secret = readSecret(&in);
    } else if (items.count(path) && member == "Delete") {
        items.erase(path);
        appendPath(&out, "/");
    } else {
        // Also reached by known item calls on a path that does not exist, such as GetSecret after
        // Delete.
        dbus_message_unref(reply);
        return dbus_message_new_error(call, "org.freedesktop.Secret.Error.NoSuchObject", "no such object");
    }
    return reply;
}

DBusHandlerResult filter(DBusConnection* connection, DBusMessage* message, void*) {
    // Signals and replies are left to the library's own handling.
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char* interface = dbus_message_get_interface(message);
    if (interface && std::strcmp(interface, "org.freedesktop.DBus.Peer") == 0)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;  // the library answers Ping
    // Sleeps on the only thread, so delays add up: three calls waiting at 100 ms each take 300 ms.
    if (options.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
    const char* member = dbus_message_get_member(message);
    // Claiming the message without replying leaves the caller waiting; passing it on would make
    // the library answer with an error.
    if (options.hangCreates && member && std::strcmp(member, "CreateItem") == 0) return DBUS_HANDLER_RESULT_HANDLED;
    if (options.openSession == "hang" && member && std::strcmp(member, "OpenSession") == 0)
        return DBUS_HANDLER_RESULT_HANDLED;
    DBusMessage* reply = answer(message);
    // Sending takes its own reference, so ours is released right after.
    dbus_connection_send(connection, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

}  // namespace

int main(int argc, char** argv) {
    // Options come in pairs, so a last argument without a value is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--refuse-creates")
            options.refuseCreates = value == "always" ? -1 : std::strtol(value.c_str(), nullptr, 10);
        else if (option == "--delay-ms")
            options.delayMs = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
        else if (option == "--open-session")
            options.openSession = value;
        else if (option == "--hang-creates")
            options.hangCreates = value == "yes";
        else
            die("unknown option");
    }
    DBusError error;
    dbus_error_init(&error);
    // A private connection, because a shared one must not be closed by the program as is done at
    // the end.
    DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (!connection) die("no session bus");
    // Bus connections end the process on disconnect by default; with that off, the loop below sees
    // the disconnect and leaves normally.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    // A stand-in that just ended may hold the name a moment longer.
    for (int tries = 0;; ++tries) {
        // Without queueing, a taken name is reported at once as EXISTS, which the loop retries.
        const int got = dbus_bus_request_name(connection, "org.freedesktop.secrets", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
        if (got == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) break;
        // 200 retries 50 ms apart give the earlier owner about ten seconds; any other result ends
        // the program immediately.
        if (got != DBUS_REQUEST_NAME_REPLY_EXISTS || tries == 200) die("the name is taken");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    dbus_connection_add_filter(connection, filter, nullptr, nullptr);
    std::fputs("ready\n", stdout);
    // Standard output to a pipe is buffered, so without the flush a waiting test would not see the
    // line.
    std::fflush(stdout);
    for (;;) {
        pollfd input{0, POLLIN, 0};
        // A zero timeout keeps this check from holding up D-Bus calls; a closed input also counts
        // as ready.
        if (::poll(&input, 1, 0) > 0) {
            char c;
            // End of input reads as 0 and stops the service, while a byte that arrives is thrown
            // away.
            if (::read(0, &c, 1) <= 0) break;
        }
        // Waits at most 50 ms for traffic, so a closed input is soon noticed; returns false once
        // the bus has disconnected.
        if (!dbus_connection_read_write_dispatch(connection, 50)) break;
    }
    // A private connection must be closed before its last reference is dropped.
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return 0;
}
