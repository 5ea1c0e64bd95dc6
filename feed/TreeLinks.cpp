// Follows a link piece by piece below a root, keeping the position as the
// list of folder names under the root, so ".." can be counted exactly.

#include "feed/TreeLinks.h"

#include <deque>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace morvane {

namespace fs = std::filesystem;

namespace {

constexpr int kMostFollows = 40;

std::optional<std::string> targetOf(const fs::path& link) {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// The pieces of a link's text, in order, ahead of what is still to walk.
void pushFront(std::deque<std::string>& pending, const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) pending.push_front(*it);
}

}  // namespace

bool linkResolvesInside(const fs::path& root, const fs::path& link) {
    std::vector<std::string> at;
    for (const auto& piece : link.relative_path().parent_path()) {
        const std::string name = piece.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") return false;
        at.push_back(name);
    }
    const auto first = targetOf(root / link.relative_path());
    if (!first || first->empty() || first->front() == '/') return false;
    std::deque<std::string> pending;
    pushFront(pending, *first);
    int follows = 1;
    while (!pending.empty()) {
        const std::string piece = std::move(pending.front());
        pending.pop_front();
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        fs::path here = root;
        for (const auto& name : at) here /= name;
        here /= piece;
        struct stat st {};
        if (::lstat(here.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (++follows > kMostFollows) return false;
            const auto next = targetOf(here);
            if (!next || next->empty() || next->front() == '/') return false;
            pushFront(pending, *next);
            continue;
        }
        at.push_back(piece);
    }
    return true;
}

}  // namespace morvane
