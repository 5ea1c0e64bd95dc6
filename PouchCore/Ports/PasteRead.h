#pragma once
// Reading a pasted value off the clipboard, and clearing the clipboard after
// the value was tucked in. The text is taken straight into SecretBytes (at
// most 1 MiB, the size checked before any copy); beside it the reader
// records what the clipboard says about itself: its types, the privacy
// markers the copying program set, the page the text came from, the files
// on it and its change count. No state; main thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "PouchCore/Ports/Pasteboard.h"
#include "model/Async/Executor.h"
#include "model/SecretBytes.h"

namespace morvane {

struct PasteFacts {
    enum class Refused { tooLarge, noText, filesOnly };

    std::int64_t changeCount = 0;
    std::vector<std::string> types;
    bool concealed = false;
    bool transient = false;
    // The copying program set "x-kde-passwordManagerHint" to "secret".
    bool passwordHint = false;
    bool remote = false;
    std::optional<std::string> sourceHost;
    std::optional<std::string> markedSource;
    std::vector<std::string> fileURLs;
    std::string accessBehavior = "default";
    std::size_t bytes = 0;
    std::optional<Refused> refused;

    bool operator==(const PasteFacts&) const = default;
};

// "tooLarge", "noText", "filesOnly", and back; none for any other name.
std::string_view refusedName(PasteFacts::Refused refused);
std::optional<PasteFacts::Refused> refusedFromName(std::string_view name);

struct PasteCapture {
    // The text's bytes; none when refused. The caller wipes it when done.
    std::optional<SecretBytes> value;
    PasteFacts facts;
};

namespace PasteRead {

inline constexpr std::size_t maxBytes = 0x100000;
inline constexpr const char* concealed = Pasteboard::concealedType;
inline constexpr const char* transient = Pasteboard::transientType;
inline constexpr const char* passwordHint = Pasteboard::passwordManagerHintType;
inline constexpr const char* sourceURLType = "org.chromium.source-url";
inline constexpr const char* customDataType = "com.apple.WebKit.custom-pasteboard-data";
inline constexpr const char* markedSourceType = "org.nspasteboard.source";
inline constexpr const char* remoteType = "com.apple.is-remote-clipboard";

// Never fails: what could not be read becomes a refusal or an empty list.
PasteCapture read(const Pasteboard& pasteboard);
// The same for a caller on the main thread that must not wait: a
// pasteboard with an off-thread reader is read on a thread of its own and
// `done` runs later on `main`; any other is read at once and `done` runs
// before this returns.
void readSoon(const Pasteboard& pasteboard, Executor& main, std::function<void(PasteCapture)> done);

// The lower-case host of an http or https address (white space around it
// ignored); none for anything else.
std::optional<std::string> webHost(std::string_view address);
// The first web address found in custom clipboard data, read as ASCII and
// then as UTF-16 little-endian; its host.
std::optional<std::string> scanForHost(std::string_view data);
// The file URLs of a "text/uri-list": comments and other schemes left out.
std::vector<std::string> fileURLs(std::string_view uriList);
// The text of a clipboard access behaviour: "default", "ask", "alwaysAllow",
// "alwaysDeny", else "raw:" and the number. X11 has no such setting: the
// reader records "default".
std::string accessBehaviorText(std::int64_t raw);

}  // namespace PasteRead

namespace ClipboardClearer {

// Empties the clipboard when its change count is still `changeCount`;
// otherwise leaves it alone (the user copied something newer) and gives
// false.
bool clear(Pasteboard& pasteboard, std::int64_t changeCount);

// Desktop-entry ids of programs that keep their own copy of what was copied
// from them: text editors, note takers, password managers and clipboard
// managers that keep a history.
const std::set<std::string>& keepers();

}  // namespace ClipboardClearer

}  // namespace morvane
