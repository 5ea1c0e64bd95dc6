/*
 * Turns what a pasteboard offers into files or text, and reads a file whole. accepts and facts
 * look at the offer; receive takes the file URLs, or the text when there are none. pathOf turns a
 * URL into a local path, and readFile gives back either the file's facts with its bytes or the
 * problem to show, with the name cleaned by sanitizeName. No state is kept between calls.
 */
#include "PouchUI/Core/Capture/DropRead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/utf8.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "PouchUI/Core/Words/UserCharacters.h"
#include "detect/FileFacts.h"
#include "model/Hex.h"

namespace morvane {

namespace {

bool has(const std::vector<std::string>& types, std::string_view type) {
    for (const auto& t : types)
        if (t == type) return true;
    return false;
}

std::vector<std::string> fileURLsOn(const Pasteboard& pasteboard) {
    if (!has(pasteboard.types(), Pasteboard::uriListType)) return {};
    PasteboardData data = pasteboard.read(Pasteboard::uriListType, PasteRead::maxBytes);
    // A list that could not be had counts as no files, so the callers fall back to text.
    if (!data.bytes) return {};
    return PasteRead::fileURLs(data.bytes->withBytes([](std::span<const std::uint8_t> b) {
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }));
}

bool offersText(const Pasteboard& pasteboard) {
    const auto types = pasteboard.types();
    return has(types, Pasteboard::stringType) || has(types, "text/plain");
}

// Marks, embeddings, overrides and isolates that reorder text on screen: kept in a file name, they
// could make it read differently from its characters.
bool isDirectionControl(UChar32 c) {
    return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0x061C;
}

bool isWhiteOrNewline(UChar32 c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

CardProblem refusal(Refusal r, const std::string& name, std::optional<std::int64_t> size) {
    return CardProblem{CardProblem::Kind::refusal, r, name, size};
}

}  // namespace

namespace DropRead {

std::optional<std::string> pathOf(std::string_view url) {
    if (url.size() < 7) return std::nullopt;
    std::string scheme(url.substr(0, 7));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "file://") return std::nullopt;
    std::string_view rest = url.substr(7);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest.remove_prefix(slash);
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // Decodes "%41" to 4 * 16 + 1 = 65, "A". A percent sign without two hex digits after it
        // stays as it is, so "50%" comes through unchanged.
        if (rest[i] == '%' && i + 2 < rest.size() + 0 && hexDigitValue(rest[i + 1]) >= 0 && hexDigitValue(rest[i + 2]) >= 0) {
            path.push_back(static_cast<char>(hexDigitValue(rest[i + 1]) * 16 + hexDigitValue(rest[i + 2])));
            i += 2;
        } else {
            path.push_back(rest[i]);
        }
    }
    // An escaped "%00" would end the path early in the C calls that open it, so it is refused
    // after decoding.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

bool accepts(const Pasteboard& pasteboard) { return !fileURLsOn(pasteboard).empty() || offersText(pasteboard); }

DragFacts facts(const Pasteboard& pasteboard) {
    const auto urls = fileURLsOn(pasteboard);
    if (urls.empty()) return DragFacts{0, std::nullopt, true};
    DragFacts out{static_cast<int>(urls.size()), std::int64_t{0}, false};
    for (const auto& url : urls) {
        const auto path = pathOf(url);
        struct stat st {};
        // One link, folder or entry that cannot be examined makes the sum unknown, not smaller;
        // the count of files stays.
        if (!path || ::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            out.bytes.reset();
            break;
        }
        *out.bytes += st.st_size;
    }
    return out;
}

std::optional<Drop> receive(const Pasteboard& pasteboard) {
    auto urls = fileURLsOn(pasteboard);
    if (!urls.empty()) return Drop{std::move(urls), std::nullopt};
    if (offersText(pasteboard)) return Drop{{}, PasteRead::read(pasteboard)};
    return std::nullopt;
}

FileRead readFile(const std::string& path, std::int64_t cap) {
    const auto lastSlash = path.find_last_of('/');
    const std::string name = sanitizeName(lastSlash == std::string::npos ? path : path.substr(lastSlash + 1));

    // O_NONBLOCK keeps the open of a pipe without a writer from waiting, and O_NOFOLLOW makes a
    // final link fail with ELOOP, which gets its own message below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) return CardProblem::link();
        return refusal(Refusal::binary, name, std::nullopt);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    // Asked of the open descriptor, so type and size belong to the file that is read, even if the
    // path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refusal(Refusal::binary, name, std::nullopt);
    if (S_ISDIR(st.st_mode)) return refusal(Refusal::folder, name, std::nullopt);
    if (!S_ISREG(st.st_mode)) return refusal(Refusal::binary, name, std::nullopt);
    const std::int64_t size = st.st_size;
    // Both limits are checked before the buffer is made; a file of exactly cap bytes still passes.
    if (size > cap) return refusal(Refusal::tooBig, name, size);
    if (size == 0) return refusal(Refusal::empty, name, std::int64_t{0});

    // Read straight into the secret's own buffer.
    SecretBytes value = SecretBytes::zeros(static_cast<std::size_t>(size));
    const bool full = value.withMutableBytes([&](std::span<std::uint8_t> buffer) {
        std::size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
            if (n < 0 && errno == EINTR) continue;  // interrupted, not unreadable
            // Zero means the file ended early, as when it shrank after fstat; the short count then
            // refuses it.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done == buffer.size();
    });
    if (!full) {
        value.wipe();
        return refusal(Refusal::binary, name, size);
    }
    const std::string type = detect::Files::typeIdentifier(detect::Files::fileExtension(name).value_or(""));
    return std::pair<FileInfo, SecretBytes>(FileInfo{name, type, size}, std::move(value));
}

std::string sanitizeName(std::string_view name) {
    std::string kept;
    kept.reserve(name.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // of kept scalars, for trimming
    for (std::int32_t i = 0; i < length;) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) c = 0xFFFD;
        if ((c < 0x20) || (c >= 0x7F && c <= 0x9F) || isDirectionControl(c)) continue;
        std::string piece;
        if (c == '/' || c == ':') {
            piece = "-";
        } else if (start + 1 == i || c != 0xFFFD) {
            piece.assign(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        } else {
            piece = "\xEF\xBF\xBD";
        }
        if (isWhiteOrNewline(c) && kept.empty()) continue;  // leading
        spans.emplace_back(kept.size(), isWhiteOrNewline(c) ? 1 : 0);
        kept += piece;
    }
    // Trailing white space.
    std::size_t end = kept.size();
    // Steps back over whole characters. In "a b  " the white space starts at 1, 3 and 4; the end
    // moves to 4, then 3, and stops at "b".
    for (auto it = spans.rbegin(); it != spans.rend() && it->second == 1; ++it) end = it->first;
    kept.resize(end);
    // Cut last, so trimmed white space does not count towards the 120.
    return userCharacterPrefix(kept, 120);
}

}  // namespace DropRead

}  // namespace morvane
