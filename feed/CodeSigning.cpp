/*
 * Checks the short texts that code signatures are built from and reads the files that hold them.
 * The functions share no state and do not call one another. Each reports bad input through its
 * return value: false, none, or an errno number in the result.
 */
#include "feed/CodeSigning.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "feed/P256.h"
#include "model/Base64.h"

namespace morvane::CodeSigning {

std::optional<std::vector<std::uint8_t>> teamKeyPoint(std::string_view base64) {
    auto point = base64Decode(std::string(base64));
    // The key object is built only to test the point; the decoded bytes themselves are returned.
    if (!point || !P256PublicKey::fromPoint(*point)) return std::nullopt;
    return point;
}

bool isIdentifier(std::string_view text) {
    if (text.empty() || text.size() > 255) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

bool isTeam(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// The views point into the caller's text, which must outlive them. "a\n\nb\n" gives "a", "" and
// "b", "a\nb" gives none, and an empty text gives an empty list.
std::optional<std::vector<std::string_view>> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        lines.push_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    return lines;
}

SmallFile readSmallFile(const std::string& path, std::size_t limit, Links links) {
    SmallFile out;
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before fstat can turn
    // it down. O_NOFOLLOW applies to the last path component only.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        out.error = errno;
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        out.error = EINVAL;
        return out;
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        ::close(fd);
        out.error = EFBIG;
        return out;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A file that shrank after fstat ends early and yields no text.
    if (got != text.size()) {
        out.error = EIO;
        return out;
    }
    out.text = std::move(text);
    return out;
}

}  // namespace morvane::CodeSigning
