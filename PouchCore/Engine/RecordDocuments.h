#pragma once
// The record names of the pouch and the tagged plaintexts sealed inside its
// records:
//   "i-" + head-record id      "PCH1" + HeadDoc JSON
//   "b-" + body id [+ "-c" n]  part of a "PCB1" body (framed HPKE output of
//                              "PCV1" + the value's bytes)
//   "d-" + device id           "PCD1" + DeviceDoc JSON
//   "d-keyring"                the signed keyring record
//
// Documents are JSON objects with keys sorted, "/" not escaped, no spaces,
// optional members left out when absent and times as whole milliseconds
// since 1970. Decoding is strict: a missing required key, a wrong type or an
// unknown enumeration text makes the whole document malformed; unknown keys
// are ignored and an optional key holding null reads as absent.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PouchCore/Engine/RecordNames.h"
#include "model/Category.h"
#include "model/FileInfo.h"
#include "model/ItemHead.h"
#include "model/ItemKind.h"
#include "model/JSONValue.h"
#include "model/LocalizedText.h"
#include "model/SecretBytes.h"
#include "model/Source.h"

namespace morvane {

// The value replaced by the last edit, kept for a while so it can be put back.
struct PrevBody {
    std::string body;          // base name of its records ("b-" + body id)
    std::int64_t parts = 1;    // number of its records
    std::int64_t size = 0;     // its size in bytes
    std::int64_t valueGen = 1; // keyring generation that sealed it
    std::int64_t until = 0;    // ms: replaced at + 30 days
    std::optional<bool> appleRecovery;

    friend bool operator==(const PrevBody&, const PrevBody&) = default;
    JSONValue toJSON() const;
    static PrevBody fromJSON(const JSONValue& value);  // throws JSONError
};

// The sealed head of one item.
struct HeadDoc {
    std::int64_t v = 1;
    std::string id;
    std::optional<std::string> body;  // "b-" + body id; absent for a purged item
    std::int64_t parts = 0;
    std::int64_t size = 0;
    std::int64_t valueGen = 1;
    std::optional<PrevBody> prev;
    std::string title;
    ItemKind kind = ItemKind::key;
    Category category = Category::other;
    LocalizedText kindLabel;
    std::optional<std::string> ruleId;
    std::optional<std::int64_t> length;
    std::optional<std::string> envName;
    std::optional<std::string> account;
    std::optional<std::string> site;
    std::optional<std::int64_t> codesTotal;
    std::optional<std::vector<std::int64_t>> codesUsed;
    std::optional<FileInfo> file;
    std::optional<std::int64_t> lines;
    std::optional<std::vector<std::string>> names;
    bool pinned = false;
    std::optional<std::string> memo;
    std::int64_t createdAt = 0;
    std::int64_t updatedAt = 0;
    std::optional<std::int64_t> expiresAt;
    std::optional<Source> source;
    std::string addedBy;
    std::optional<std::string> addedOn;
    std::optional<std::int64_t> deletedAt;
    std::optional<std::string> deletedOn;
    std::optional<std::int64_t> purgedAt;
    std::optional<std::string> dup;
    std::optional<bool> appleRecovery;

    friend bool operator==(const HeadDoc&, const HeadDoc&) = default;

    // The JSON object (as kept in the local state).
    JSONValue toJSON() const;
    // Throws JSONError when malformed; does not check `v`.
    static HeadDoc fromJSON(const JSONValue& value);

    // "PCH1" + the JSON text.
    std::vector<std::uint8_t> json() const;
    // CoreError "bad-record" "the head is malformed" for 4 bytes or fewer, a
    // wrong tag, a malformed document or `v` other than 1.
    static HeadDoc decode(std::span<const std::uint8_t> plaintext);

    // A head from another computer brought within bounds and normalised; none
    // when a count, size or generation is out of bounds.
    std::optional<HeadDoc> checked() const;

    // The public head; times become dates, codes become {total, left}.
    ItemHead itemHead(std::optional<std::int64_t> lastUsedAt) const;
};

// The record of one computer of the pouch.
struct DeviceDoc {
    std::int64_t v = 1;
    std::string id;
    std::string name;
    std::optional<std::string> model;
    std::int64_t joinedAt = 0;
    std::int64_t lastSeenAt = 0;

    friend bool operator==(const DeviceDoc&, const DeviceDoc&) = default;

    JSONValue toJSON() const;
    static DeviceDoc fromJSON(const JSONValue& value);  // throws JSONError

    // "PCD1" + the JSON text.
    std::vector<std::uint8_t> json() const;
    // CoreError "bad-record" "the device record is malformed" on any fault.
    static DeviceDoc decode(std::span<const std::uint8_t> plaintext);

    // Name normalised (empty becomes "Computer"), model normalised (empty becomes
    // absent). Never refuses.
    DeviceDoc checked() const;
};

// The two framed fields of a "PCB1" body.
struct BodyParts {
    std::vector<std::uint8_t> encapsulatedKey;
    std::vector<std::uint8_t> ciphertext;
    friend bool operator==(const BodyParts&, const BodyParts&) = default;
};

inline constexpr std::size_t kMaxBodyKeyBytes = 256;
inline constexpr std::size_t kMaxBodyCiphertextBytes = 10'486'784;  // 10 MiB + 1 KiB
inline constexpr std::int64_t kMaxValueBytes = 10'485'760;          // 10 MiB
inline constexpr std::int64_t kMaxValueParts = 16;
inline constexpr std::int64_t kPreviousValueKeptMs = 2'592'000'000;  // 30 days

// "PCB1", the key's length (2 bytes, big-endian), the key, the ciphertext's
// length (4 bytes, big-endian), the ciphertext. CoreError "bad-input" when a
// field is too long to frame.
std::vector<std::uint8_t> encodeBody(std::span<const std::uint8_t> encapsulatedKey,
                                     std::span<const std::uint8_t> ciphertext);
// A wrong tag is "bad-record" "the body is malformed"; truncation, an
// oversized field or trailing bytes are the framed reader's "bad-envelope"
// errors for "body".
BodyParts decodeBody(std::span<const std::uint8_t> body);

// The value after the "PCV1" tag, in a new secret; "bad-record" "the value
// is malformed" when the tag is missing.
SecretBytes decodeValue(const SecretBytes& plaintext);

// The four plaintext tags and the HPKE info of sealed values.
const std::array<std::uint8_t, 4>& headTag();
const std::array<std::uint8_t, 4>& deviceTag();
const std::array<std::uint8_t, 4>& bodyTag();
const std::array<std::uint8_t, 4>& valueTag();
// The bytes of "morvane/pouch/value/v1".
const std::vector<std::uint8_t>& valueLabel();

}  // namespace morvane
