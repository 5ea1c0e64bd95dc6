#pragma once
// The small rules the sync shares: the account identity hash, record-name
// safety, the order of clock stamps and versions, the order in which a
// fetched batch is applied, and the mass-deletion threshold.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "PouchCore/Engine/LocalState.h"

namespace morvane {

// Base64 (padded, 44 characters) of SHA-256 of "morvane/pouch/account/v1|"
// followed by the identity text.
std::string accountHash(std::string_view identity);

// True when a non-empty text holds a character other than "-", "0"-"9"
// and "a"-"z"; false for an empty text.
bool hasUnsafeNameChar(std::string_view text) noexcept;

// Clock texts in UTF-16 code-unit order (a proper prefix comes first).
bool utf16Less(std::string_view a, std::string_view b) noexcept;

// (rev, hlc) is newer than `mark`: a greater revision, or the same one with
// a later stamp. Equal stamps are not newer.
bool isNewerVersion(std::int64_t rev, std::string_view hlc, const RecordMark& mark) noexcept;

// The rank of a name in a fetched batch: the keyring, computer records, bodies
// and strays, then item heads.
int recordBatchRank(std::string_view name) noexcept;
// a sorts before b.
bool recordBatchOrder(std::string_view a, std::string_view b) noexcept;

// D purges (recent ones included) against N live items (recent purges
// included): hold when D >= 3 and N < 5·D.
bool massPurgeHolds(std::int64_t purges, std::int64_t live) noexcept;

// Whether a list of record names or device ids holds `name`.
bool containsName(const std::vector<std::string>& list, const std::string& name);

}  // namespace morvane
