// Follows a path piece by piece below a top folder, keeping the position as
// the list of folder names under it, so ".." can be counted exactly.

#include "feed/TreeLinks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>

namespace morvane {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> targetOf(const std::string& link) {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    // readlink cuts a long target without an error, so a full buffer may be incomplete and is
    // refused; 4,095 bytes is the longest target accepted.
    if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// The pieces of a path's text, in order, ahead of what is still to walk.
void pushFront(std::deque<std::string>& pending, std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // The "<=" lets a trailing slash or an empty text give an empty piece, which walkBelow
    // ignores.
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Pushed in reverse so that the first piece ends up in front.
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) pending.push_front(*it);
}

}  // namespace

std::string pathBelow(const std::string& top, const std::vector<std::string>& pieces) {
    std::string path = top;
    for (const auto& piece : pieces) {
        // No second slash is added when top is "/"; an empty top also starts the path at "/".
        if (path.empty() || path.back() != '/') path += '/';
        path += piece;
    }
    return path;
}

std::optional<std::vector<std::string>> walkBelow(const std::string& top, std::vector<std::string> at,
                                                  std::string_view text, const PathWalkRules& rules,
                                                  const PathWalkVisit& visit) {
    // `at` holds the position with links already resolved and `pending` what is still to walk.
    // With "l1 -> l2/.." and "l2 -> .", a walk of "l1" from the top turns pending into "l2", ".."
    // and then ".", "..", so the last piece meets an empty `at` and is refused by default.
    std::deque<std::string> pending;
    if (text.starts_with('/')) {
        if (!rules.absoluteFromTop) return std::nullopt;
        at.clear();
    }
    pushFront(pending, text);
    int follows = 0;
    while (!pending.empty()) {
        const std::string piece = std::move(pending.front());
        pending.pop_front();
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!at.empty()) at.pop_back();
            else if (!rules.climbStaysAtTop) return std::nullopt;
            continue;
        }
        at.push_back(piece);
        const std::string here = pathBelow(top, at);
        // lstat describes a link itself; stat would follow it outside this walk's rules.
        struct stat st {};
        if (::lstat(here.c_str(), &st) != 0) {
            if (!rules.missingAsWritten) return std::nullopt;
            continue;
        }
        if (visit && !visit(here, st)) return std::nullopt;
        if (!S_ISLNK(st.st_mode)) continue;
        // A relative target starts from the folder holding the link, so the link's own name comes
        // off.
        at.pop_back();
        // Ends loops such as "a -> a": with a limit of 40, the 41st link is refused.
        if (++follows > rules.mostFollows) return std::nullopt;
        const auto next = targetOf(here);
        if (!next || next->empty()) return std::nullopt;
        if (next->front() == '/') {
            if (!rules.absoluteFromTop) return std::nullopt;
            at.clear();
        }
        // The target goes ahead of the rest: for "b/e" with "b -> c/d", pending becomes "c", "d",
        // "e".
        pushFront(pending, *next);
    }
    return at;
}

bool linkResolvesInside(const fs::path& root, const fs::path& link) {
    // The folders holding the link are the starting position: "a/b/l" starts at "a", "b". They are
    // not checked for links here.
    std::vector<std::string> at;
    for (const auto& piece : link.relative_path().parent_path()) {
        const std::string name = piece.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") return false;
        at.push_back(name);
    }
    const auto first = targetOf((root / link.relative_path()).string());
    // The first target is tested by hand because the link is read before walkBelow applies its
    // rules.
    if (!first || first->empty() || first->front() == '/') return false;
    // The link itself was the first followed.
    PathWalkRules inside;
    inside.missingAsWritten = true;
    // One link is already spent above, so 39 more make 40 in all.
    inside.mostFollows = 39;
    return walkBelow(root.string(), std::move(at), *first, inside).has_value();
}

}  // namespace morvane
