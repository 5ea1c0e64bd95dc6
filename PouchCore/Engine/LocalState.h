#pragma once
// Everything the engine keeps about the pouch on this machine apart from the
// record files, and the sealed file "state.sealed" that holds it:
//
//   offset 0   4 bytes  "MPS1"
//          4   8 bytes  the counter, unsigned, big-endian
//         12  12 bytes  the AES-GCM nonce
//         24   n bytes  AES-256-GCM ciphertext of the state's JSON text
//       24+n  16 bytes  the GCM tag
//
// The key is this machine's own 32-byte key; the associated data is
// "morvane/pouch/local-state/v1|" + the counter in decimal, so a file put
// back from earlier or copied from another machine does not open under a
// different counter or key.
//
// The JSON text: one object, keys sorted, "/" not escaped, no spaces, bytes
// in padded standard base64, times as whole milliseconds since 1970,
// optional members left out when absent. History lines are written with
// their `at` as a number of seconds since 2001-01-01T00:00:00Z (the socket
// form of a history line uses ISO-8601 instead). The names keys are secrets:
// the JSON text is only ever held in a SecretBytes, and the keys themselves
// never pass through a std::string.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "PouchCore/Engine/RecordDocuments.h"
#include "model/HistoryLine.h"
#include "model/JSONValue.h"
#include "model/PouchSettings.h"
#include "model/SecretBytes.h"

namespace morvane {

class KRandom;
class KeychainStore;
class LocalStore;

using Bytes = std::vector<std::uint8_t>;

// The version mark of one record.
struct RecordMark {
    std::int64_t rev = 0;
    std::string hlc;

    friend bool operator==(const RecordMark&, const RecordMark&) = default;
    // {"hlc": ..., "rev": ...}; both keys required.
    JSONValue toJSON() const;
    static RecordMark fromJSON(const JSONValue& value);  // throws JSONError
};

struct LocalState {
    std::int64_t v = 1;
    std::string deviceId;
    std::optional<std::string> pouchId;
    std::optional<Bytes> keyring;       // the trusted keyring record, byte for byte
    std::optional<Bytes> keyringInner;  // its opened inner part, canonical JSON bytes
    std::map<std::string, SecretBytes> names;  // by generation in decimal: the names key
    std::map<std::string, Bytes> valuesPublic;  // by generation in decimal
    std::map<std::string, HeadDoc> heads;       // by item id
    std::map<std::string, std::string> headRecords;  // item id -> head record name
    std::map<std::string, HeadDoc> bases;            // by item id: the merge base
    std::map<std::string, RecordMark> marks;         // by record name: the copy in "records"
    std::map<std::string, RecordMark> baseMarks;     // by record name: the cloud's last copy
    std::map<std::string, std::string> authors;      // by record name: device id of its sealer
    std::vector<std::string> outboxSaves;
    std::vector<std::string> outboxDeletes;
    std::map<std::string, Bytes> systemFields;    // by record name
    std::map<std::string, DeviceDoc> devices;     // by device id
    std::int64_t deviceRev = 0;
    std::int64_t keyringRev = 0;
    PouchSettings settings;
    std::vector<HistoryLine> history;             // oldest first
    std::map<std::string, std::int64_t> lastUsed;  // by item id, ms
    std::optional<Bytes> cloudState;
    std::map<std::string, Bytes> signKeys;        // by device id
    std::optional<Bytes> candidate;
    bool removed = false;
    bool fetchedOnce = false;
    std::vector<std::string> pausedPurges;
    std::optional<std::int64_t> lastSync;
    std::optional<std::string> hlc;
    std::optional<Bytes> updateRecord;
    std::optional<std::int64_t> resealTo;
    std::optional<std::map<std::string, std::int64_t>> deletedSeen;
    std::optional<std::map<std::string, std::int64_t>> prevSeen;
    std::optional<std::map<std::string, std::int64_t>> purgesSeen;
    std::optional<std::string> refusedKeyring;
    std::optional<std::int64_t> refusedKeyringAt;
    std::optional<std::string> accountHash;
    std::optional<std::map<std::string, std::string>> pausedBy;

    // Version 1, the device id, every map and list empty, both revisions 0,
    // both flags false, default settings, every optional field absent.
    static LocalState fresh(std::string deviceId);

    // The JSON text described above, in a new secret buffer.
    SecretBytes encodeJSON() const;
    // Strict reading of that text: JSONError when a required key is missing,
    // a member has the wrong type or an enumeration text names no case.
    // Does not check `v`.
    static LocalState decodeJSON(std::span<const std::uint8_t> text);

    // Every field equal; names keys compared in constant time.
    friend bool operator==(const LocalState& a, const LocalState& b);
    // Test output: the device id and sizes only, never a key.
    friend void PrintTo(const LocalState& s, std::ostream* os) {
        *os << "LocalState(" << s.deviceId << ", " << s.names.size() << " names keys, " << s.heads.size()
            << " heads, " << s.history.size() << " history lines)";
    }
};

// The 8 bytes of `value`, most significant first (the state counter as the
// file and the keychain hold it).
Bytes bigEndianBytes(std::uint64_t value);
// Bytes folded most significant first into an unsigned 64-bit number (each
// byte shifts the value left by 8 bits and adds itself), whatever their count.
std::uint64_t foldedCounter(std::span<const std::uint8_t> bytes) noexcept;
// "morvane/pouch/local-state/v1|" + the counter in decimal.
Bytes localStateAAD(std::uint64_t counter);

// The bytes of a state file. The random source gives the nonce; its error,
// and "bad-input" for a key that is not 32 bytes, pass through.
Bytes sealLocalState(const LocalState& state, const SecretBytes& key, std::uint64_t counter, KRandom& random);

struct OpenedLocalState {
    LocalState state;
    std::uint64_t counter = 0;
};
// CoreError "bad-state" "the local state is not readable" (fewer than 41
// bytes, wrong magic); "decrypt-failed" "could not open the local state"
// (wrong key, changed byte or counter); "bad-state" "the local state is
// malformed" (not a document, or `v` not 1). Compares the counter with
// nothing.
OpenedLocalState openLocalState(std::span<const std::uint8_t> file, const SecretBytes& key);

// The keychain's state counter: its bytes folded, 0 when the item is absent.
// A keychain error passes through.
std::uint64_t readStateCounter(KeychainStore& keychain);

// Where a refused state file is copied before a save replaces it:
// "state.sealed.refused" beside it, the latest refused one.
std::filesystem::path refusedStateCopy(const LocalStore& store);

// One save of the state: seal it under `counter`, write "state.sealed"
// durably (the records written before it reach the device first), then
// store the counter in the keychain. In this order, so that a crash between
// the two leaves a file newer than the keychain counter, which is accepted,
// never an older one. The first failure throws; a failed seal or write
// leaves the previous file in place. `fileInPlace`, when given, tells
// whether the new file was in place, also when the counter then failed.
void writeStateFile(LocalStore& store, KeychainStore& keychain, const LocalState& state, const SecretBytes& key,
                    std::uint64_t counter, KRandom& random, bool* fileInPlace = nullptr);
// Its first step, for a save whose file is written elsewhere: what the
// keychain must hold first is stored (or this throws), then the state is
// sealed under `counter`. The file is then written durably
// (LocalStore::writeDurable) and only then the counter stored.
Bytes sealStateForSave(KeychainStore& keychain, const LocalState& state, const SecretBytes& key,
                       std::uint64_t counter, KRandom& random);
// The last step of such a save, once its file is in place: the counter,
// written behind.
void storeStateCounter(KeychainStore& keychain, std::uint64_t counter);

}  // namespace morvane
