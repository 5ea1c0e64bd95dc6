#pragma once
// Files and text dropped on the card or the tray icon: what a drag offers,
// what a drop delivers, reading a file whole into SecretBytes and cleaning
// a file name before it is shown or stored. Main thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "PouchCore/Ports/PasteRead.h"
#include "model/FileInfo.h"
#include "model/Refusal.h"
#include "model/SecretBytes.h"
#include "PouchUI/Core/Card/CardProblem.h"
#include "PouchUI/Core/Card/DragFacts.h"

namespace morvane {

// What a drop delivers: file URLs, or the text read as a paste.
struct Drop {
    std::vector<std::string> files;
    std::optional<PasteCapture> text;
};

using FileRead = std::variant<std::pair<FileInfo, SecretBytes>, CardProblem>;

namespace DropRead {

// The card reads files up to this size.
inline constexpr std::int64_t cardCap = 10 * 1024 * 1024;

// The local path of a "file://" URL (percent escapes decoded); none for any
// other URL, a remote host or a path with a NUL.
std::optional<std::string> pathOf(std::string_view fileURL);

// A file list, or text.
bool accepts(const Pasteboard& pasteboard);
// Files: their number and, when every one is a regular file (links not
// followed), the sum of their sizes; else text.
DragFacts facts(const Pasteboard& pasteboard);
// Files when there are any, else the text read as a paste, else none.
std::optional<Drop> receive(const Pasteboard& pasteboard);

// Reads a regular file whole (at most `cap` bytes). Never blocks on a pipe
// or device, never follows a final link, refuses folders and empty files.
FileRead readFile(const std::string& path, std::int64_t cap);

// Drops control and direction-formatting characters, trims white space,
// turns "/" and ":" into "-" and keeps at most 120 characters.
std::string sanitizeName(std::string_view name);

}  // namespace DropRead

}  // namespace morvane
