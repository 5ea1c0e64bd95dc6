#pragma once
// Where a path or a link inside a folder really leads. A link is judged by
// following it through the tree as it lies on disk, not by its text alone:
// "l1 -> l2/.." with "l2 -> ." climbs out of the folder although its text
// does not. One walker follows paths piece by piece for every question of
// this kind: the unpacker, the bundle signer and the bundle check ask
// whether a link stays inside a folder; the peer check asks whether the
// way to a library is the system's. What differs between them is spelled
// out in PathWalkRules.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// How a walk treats what a check that must stay inside a folder refuses
// but the kernel's own lookup allows.
struct PathWalkRules {
    // A link whose target is absolute: the walk starts again at the top
    // (as the kernel does at "/"), or is refused.
    bool absoluteFromTop = false;
    // ".." at the top: stays there (as at "/"), or is refused.
    bool climbStaysAtTop = false;
    // A piece that is not there (or not a folder's entry): taken as written
    // (a folder still to be made), or refused.
    bool missingAsWritten = false;
    // Links followed in all, at most.
    int mostFollows = 40;
};

// Looks at an entry the walk meets: its path (the top and the pieces below
// it) and its lstat; a link before it is followed, a folder before the walk
// goes into it, and the last entry. False refuses the walk.
using PathWalkVisit = std::function<bool(const std::string& path, const struct stat& st)>;

// Follows `text` (pieces separated by "/"; absolute or not, it is read
// from `from`) from the folder `from` (pieces below `top`), following
// every link met in turn. The pieces below `top` it ends at; none when the
// rules or `visit` refuse it, or a link can't be read or is empty.
std::optional<std::vector<std::string>> walkBelow(const std::string& top, std::vector<std::string> from,
                                                  std::string_view text, const PathWalkRules& rules,
                                                  const PathWalkVisit& visit = {});

// `top` and the pieces below it as one path.
std::string pathBelow(const std::string& top, const std::vector<std::string>& pieces);

// Whether the link at `link` (relative to `root`; its own folders are real
// folders) stays inside `root` when followed: every link met on the way is
// followed in turn (at most 40 in all), ".." never climbs above `root`, and
// an absolute target leaves. Pieces that do not exist yet are taken as
// written. False when the link cannot be read.
bool linkResolvesInside(const std::filesystem::path& root, const std::filesystem::path& link);

}  // namespace morvane
