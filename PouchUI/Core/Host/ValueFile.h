#pragma once
// Puts a stored value into a file the person chose (a saved copy) or into
// a preview folder. The file is written whole or not at all: a hidden
// temporary file beside the target (0600, O_EXCL, O_NOFOLLOW, O_CLOEXEC),
// every byte written (an interrupted write is retried), fsync, then renamed
// over the target, all inside the target's folder opened once (a folder
// that is a link is refused), so that a folder swapped meanwhile changes
// nothing. Any failure removes the temporary file and leaves what was at
// the target as it was. A link, a folder or any other entry that is not a
// regular file at the target is refused. The value is read in place; no
// copy of it is made.

#include <cstdint>
#include <filesystem>
#include <span>

#include "model/SecretBytes.h"

namespace morvane {

// Throws PouchError `invalid` for a target that is not a regular file (or
// a name that cannot be a file) or a folder that is a link, `internal` when
// the file cannot be written whole.
void writeValueFile(const SecretBytes& value, const std::filesystem::path& target);

// Writes every byte to the open descriptor, retrying interrupted writes;
// true when all were written. An empty buffer is true at once.
bool writeAll(std::span<const std::uint8_t> bytes, int fd);

}  // namespace morvane
