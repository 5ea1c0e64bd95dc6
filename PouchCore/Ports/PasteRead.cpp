/*
 * Turns the clipboard's contents into a PasteCapture: facts about the contents, plus either the
 * text's bytes or a reason for refusing them. The read goes from the list of types to the source
 * page, the files and the markers, and takes the text last, so a clipboard of files is refused
 * before its text is touched. The change count recorded on the way is what ClipboardClearer::clear
 * later compares, so that it empties the clipboard only if nothing newer was copied. The parsing
 * helpers keep no state and answer none for input they can't use.
 */
#include "PouchCore/Ports/PasteRead.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

#include "model/Async/WorkerPool.h"

namespace morvane {

namespace {

bool has(const std::vector<std::string>& types, std::string_view type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// ASCII only and independent of the locale: the bytes of multi-byte UTF-8 characters pass through
// unchanged, and the length stays the same, which webHost relies on when it skips the scheme.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The scheme of an absolute URL (letters, digits, "+", "-", "." after a
// letter), lower-cased; none when there is none.
std::optional<std::string> schemeOf(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isAlpha(url[0])) return std::nullopt;
    for (char c : url.substr(0, colon))
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
    return lowered(url.substr(0, colon));
}

std::size_t graphemes(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> ut(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> it(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                              &ubrk_close);
    // One test covers both opens, since ICU calls do nothing once the status is a failure. The
    // byte count stands in for the result; it is never below the number of graphemes, so a length
    // limit gets stricter, not looser.
    if (U_FAILURE(status)) return text.size();
    ubrk_setUText(it.get(), ut.get(), &status);
    if (U_FAILURE(status)) return text.size();
    std::size_t n = 0;
    ubrk_first(it.get());
    while (ubrk_next(it.get()) != UBRK_DONE) ++n;
    return n;
}

// Text that is not secret (addresses, file lists, declared sources), read
// whole when it is at most `limit` bytes.
std::optional<std::string> readText(const Pasteboard& pasteboard, const char* type, std::size_t limit) {
    PasteboardData data = pasteboard.read(type, limit);
    if (!data.bytes) return std::nullopt;
    return data.bytes->withBytes([](std::span<const std::uint8_t> b) {
        return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    });
}

}  // namespace

std::string_view refusedName(PasteFacts::Refused refused) {
    switch (refused) {
        case PasteFacts::Refused::tooLarge: return "tooLarge";
        case PasteFacts::Refused::noText: return "noText";
        case PasteFacts::Refused::filesOnly: return "filesOnly";
    }
    // Reached only by a value outside the enum; the switch has no default.
    return "noText";
}

// Compares against refusedName, so the two directions share one spelling. A new enumerator has to
// be added to this list too, or its name gives none.
std::optional<PasteFacts::Refused> refusedFromName(std::string_view name) {
    for (auto r : {PasteFacts::Refused::tooLarge, PasteFacts::Refused::noText, PasteFacts::Refused::filesOnly})
        if (refusedName(r) == name) return r;
    return std::nullopt;
}

namespace PasteRead {

std::optional<std::string> webHost(std::string_view address) {
    const std::string_view url = trimmed(address);
    // Runs after trimming, so white space or a control character inside the address refuses it.
    // The cast matters where char is signed: a UTF-8 byte would be negative and count as a control
    // character.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    const auto scheme = schemeOf(url);
    if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
    std::string_view rest = url.substr(scheme->size() + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    if (!authority.empty() && authority.front() == '[') {
        // A bracketed IPv6 host has colons of its own, so it ends at the bracket, not at the first
        // colon: "[::1]:80" gives "::1".
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) return std::nullopt;
    return lowered(host);
}

std::optional<std::string> scanForHost(std::string_view data) {
    const std::size_t n = data.size();
    for (std::size_t step : {std::size_t{1}, std::size_t{2}}) {
        // Keeps the unsigned subtraction in the loop below from wrapping round on short data.
        if (n <= 8 * step) continue;
        // The start moves by one byte in both passes, so UTF-16 text at an odd offset is found
        // too. The ASCII pass finishes first: an address it finds wins over a UTF-16 one that
        // stands earlier in the data.
        for (std::size_t i = 0; i < n - 8 * step; ++i) {
            if (data[i] != 'h') continue;
            std::string text;
            for (std::size_t p = i; p < n && text.size() < 255; p += step) {
                const auto c = static_cast<unsigned char>(data[p]);
                if (c < 0x21 || c > 0x7E) break;
                // In the UTF-16 pass a character counts only when its high byte is zero; anything
                // else ends the address.
                if (step == 2 && (p + 1 >= n || data[p + 1] != '\0')) break;
                text.push_back(static_cast<char>(c));
            }
            if (text.starts_with("http://") || text.starts_with("https://"))
                if (auto host = webHost(text)) return host;
        }
    }
    return std::nullopt;
}

std::vector<std::string> fileURLs(std::string_view uriList) {
    std::vector<std::string> out;
    while (!uriList.empty()) {
        const auto end = uriList.find('\n');
        // Trimming also removes the "\r" of a CRLF line end.
        std::string_view line = trimmed(uriList.substr(0, end));
        uriList = end == std::string_view::npos ? std::string_view() : uriList.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto scheme = schemeOf(line);
        // "file:" is five characters, so a bare scheme with nothing after it is left out. The line
        // is kept as written, with its escapes.
        if (scheme && *scheme == "file" && line.size() > 5) out.emplace_back(line);
    }
    return out;
}

std::string accessBehaviorText(std::int64_t raw) {
    switch (raw) {
        case 0: return "default";
        case 1: return "ask";
        case 2: return "alwaysAllow";
        case 3: return "alwaysDeny";
        default: return "raw:" + std::to_string(raw);
    }
}

PasteCapture read(const Pasteboard& pasteboard) {
    PasteCapture capture;
    PasteFacts& facts = capture.facts;
    facts.types = pasteboard.types();

    if (has(facts.types, sourceURLType))
        if (auto address = readText(pasteboard, sourceURLType, 64 * 1024)) facts.sourceHost = webHost(*address);
    // A fallback: scanned only when the declared source address was absent or gave no web host.
    if (!facts.sourceHost && has(facts.types, customDataType))
        if (auto data = readText(pasteboard, customDataType, maxBytes)) facts.sourceHost = scanForHost(*data);

    if (has(facts.types, markedSourceType))
        if (auto source = readText(pasteboard, markedSourceType, 64 * 1024)) {
            // Counted in graphemes, so "e" with a combining accent is one although it takes three
            // bytes. An empty or longer name is dropped, not cut.
            const std::size_t n = graphemes(*source);
            if (n >= 1 && n <= 255) facts.markedSource = std::move(*source);
        }

    if (has(facts.types, Pasteboard::uriListType))
        if (auto list = readText(pasteboard, Pasteboard::uriListType, maxBytes)) facts.fileURLs = fileURLs(*list);

    // Taken before the text is read: if someone copies in between, the recorded count is already
    // old and clear() leaves the newer contents alone.
    facts.changeCount = pasteboard.changeCount();
    facts.concealed = has(facts.types, concealed);
    facts.transient = has(facts.types, transient);
    // Unlike the markers above, which count by being present, the hint must also say "secret";
    // another value or an unreadable one leaves the flag false.
    if (has(facts.types, passwordHint)) {
        auto hint = readText(pasteboard, passwordHint, 64);
        facts.passwordHint = hint && trimmed(*hint) == "secret";
    }
    facts.remote = has(facts.types, remoteType);
    facts.accessBehavior = accessBehaviorText(0);

    // Files win even when text accompanies them: the value stays empty and the byte count zero.
    if (!facts.fileURLs.empty()) {
        facts.refused = PasteFacts::Refused::filesOnly;
        return capture;
    }
    // The typed UTF-8 flavour first; plain "text/plain" is what the usual X11
    // text targets arrive as.
    PasteboardData text;
    for (const char* type : {Pasteboard::stringType, "text/plain"}) {
        if (!has(facts.types, type)) continue;
        text = pasteboard.read(type, maxBytes);
        // Stops at the first flavour that is present, even if it is empty or too large; plain text
        // is tried only when the typed flavour is missing.
        if (text.present) break;
    }
    if (!text.present) {
        facts.refused = PasteFacts::Refused::noText;
    } else if (text.length > maxBytes) {
        // Exactly 1,048,576 bytes still pass; one more is refused, with the real size recorded for
        // the caller.
        facts.refused = PasteFacts::Refused::tooLarge;
        facts.bytes = text.length;
    } else if (text.length == 0 || !text.bytes) {
        facts.refused = PasteFacts::Refused::noText;
    } else {
        facts.bytes = text.length;
        capture.value = std::move(text.bytes);
    }
    return capture;
}

void readSoon(const Pasteboard& pasteboard, Executor& main, std::function<void(PasteCapture)> done) {
    // The worker uses this reader and not `pasteboard`, which may be gone by then. `main` is
    // captured by reference and must outlive the job.
    std::shared_ptr<Pasteboard> reader = pasteboard.offThreadReader();
    if (!reader) {
        done(read(pasteboard));
        return;
    }
    // Dropped unrun only when the process is ending.
    WorkerPool::shared().post("mv-paste-read", [reader = std::move(reader), &main, done = std::move(done)]() mutable {
        // Held by a shared pointer so that the closure posted to `main` can be copied without
        // copying the secret bytes.
        auto capture = std::make_shared<PasteCapture>(read(*reader));
        reader.reset();  // its X connection closes here, off the main thread
        // Moves the capture out, so this closure is good for one run.
        main.post([capture, done = std::move(done)] { done(std::move(*capture)); });
    });
}

}  // namespace PasteRead

namespace ClipboardClearer {

// Pass the count from the facts of the read that took the value: if that was 7 and the clipboard
// is now at 8, nothing is cleared.
bool clear(Pasteboard& pasteboard, std::int64_t changeCount) {
    if (pasteboard.changeCount() != changeCount) return false;
    pasteboard.clearContents();
    return true;
}

// Ids are matched exactly, case included. The set is built on the first call and the reference
// stays valid afterwards.
const std::set<std::string>& keepers() {
    static const std::set<std::string> ids = {
        // text editors and note takers
        "org.gnome.TextEditor", "org.gnome.gedit", "org.kde.kate", "org.kde.kwrite", "org.gnome.Notes",
        // password managers
        "org.keepassxc.KeePassXC", "keepass2", "org.gnome.World.Secrets",
        // clipboard managers that keep a history
        "org.kde.klipper", "com.github.hluk.copyq", "org.gnome.GPaste", "diodon", "parcellite", "clipit",
    };
    return ids;
}

}  // namespace ClipboardClearer

}  // namespace morvane
