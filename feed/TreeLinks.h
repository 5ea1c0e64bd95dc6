#pragma once
// Where a link inside a folder really leads. A link is judged by following
// it through the tree as it lies on disk, not by its text alone: "l1 -> l2/.."
// with "l2 -> ." climbs out of the folder although its text does not. The
// unpacker, the bundle signer and the bundle check all ask this one rule.

#include <filesystem>

namespace morvane {

// Whether the link at `link` (relative to `root`; its own folders are real
// folders) stays inside `root` when followed: every link met on the way is
// followed in turn (at most 40 in all), ".." never climbs above `root`, and
// an absolute target leaves. Pieces that do not exist yet are taken as
// written. False when the link cannot be read.
bool linkResolvesInside(const std::filesystem::path& root, const std::filesystem::path& link);

}  // namespace morvane
