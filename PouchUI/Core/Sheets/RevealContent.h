#pragma once
// How the reveal sheet presents one value: grouped (keys and passwords),
// as numbered one-time codes (codes items) or as plain text (notes and
// files). Every text here is derived from the secret and lives in
// SecretBytes; wipe() clears them all when the sheet closes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/ItemHead.h"
#include "model/SecretBytes.h"

namespace morvane {

struct RevealContent {
    enum class Kind { grouped, codes, text };

    Kind kind = Kind::text;
    SecretBytes text;                // grouped and text: the decoded value
    std::vector<SecretBytes> lines;  // codes: one code per entry
    std::int64_t used = 0;           // codes: how many are used (struck through)

    static RevealContent from(const SecretBytes& value, const ItemHead& head);

    // User-perceived characters shown (codes: all lines joined, breaks not counted).
    std::size_t characterCount() const;
    // What a screen reader is told while one runs: the text, or the codes
    // joined with ", ". The caller wipes it.
    SecretBytes spokenValue() const;

    void wipe() noexcept;

    // Same case and equal payloads.
    friend bool operator==(const RevealContent& a, const RevealContent& b);
};

}  // namespace morvane
