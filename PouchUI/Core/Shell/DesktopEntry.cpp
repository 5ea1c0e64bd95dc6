/*
 * Parses desktop entry files into a key map and finds the installed entry for a name. read() hands
 * a file's text to parse(), which fills keys_; value() looks a key up there, and flag() and
 * program() interpret what value() returns. dataDirs() and autostartDir() work from the process's
 * environment, while installedId() searches the folders its caller passes, using idOfFile() and
 * read() on what it finds. A missing file, group or key is an empty result, not an exception.
 */
#include "PouchUI/Core/Shell/DesktopEntry.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace morvane {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A relative path counts as unset, like an empty one, so callers fall back as if the variable were
// missing and no result depends on the working folder.
std::optional<std::filesystem::path> absoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    std::filesystem::path p(v);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> home() { return absoluteEnv("HOME"); }

}  // namespace

std::optional<DesktopEntry> DesktopEntry::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

std::optional<DesktopEntry> DesktopEntry::parse(std::string_view text) {
    DesktopEntry entry;
    bool inGroup = false;
    bool seenGroup = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Another group's header switches reading off, so an Exec under "[Desktop Action new]"
            // does not stand in for the main one; seenGroup stays set once the group was met.
            inGroup = line == "[Desktop Entry]";
            seenGroup = seenGroup || inGroup;
            continue;
        }
        if (!inGroup) continue;
        // The first '=' splits, so "Exec=env A=1 app" gives the key Exec with the value "env A=1
        // app". A localised key such as "Name[de]" is stored under that full name.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key(trim(line.substr(0, eq)));
        // The first of a repeated key counts.
        entry.keys_.emplace(key, std::string(trim(line.substr(eq + 1))));
    }
    if (!seenGroup) return std::nullopt;
    return entry;
}

std::optional<std::string> DesktopEntry::value(std::string_view key) const {
    auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
}

std::optional<bool> DesktopEntry::flag(std::string_view key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (*v == "true") return true;
    if (*v == "false") return false;
    return std::nullopt;
}

std::optional<std::string> DesktopEntry::program() const {
    auto exec = value("Exec");
    if (!exec || exec->empty()) return std::nullopt;
    std::string out;
    const std::string& s = *exec;
    // A quoted first word may hold blanks: "/opt/My App/run" --tray gives /opt/My App/run, and
    // what follows the closing quote is ignored. A backslash makes the next character literal, so
    // \" does not end the word.
    if (s.front() == '"') {
        for (std::size_t i = 1; i < s.size(); ++i) {
            if (s[i] == '\\' && i + 1 < s.size()) {
                out += s[++i];
            } else if (s[i] == '"') {
                return out.empty() ? std::nullopt : std::optional<std::string>(out);
            } else {
                out += s[i];
            }
        }
        return std::nullopt;  // no closing quote
    }
    const auto space = s.find_first_of(" \t");
    out = s.substr(0, space);
    return out.empty() ? std::nullopt : std::optional<std::string>(out);
}

std::vector<std::filesystem::path> DesktopEntry::dataDirs() {
    std::vector<std::filesystem::path> out;
    if (auto d = absoluteEnv("XDG_DATA_HOME")) {
        out.push_back(*d);
    } else if (auto h = home()) {
        out.push_back(*h / ".local/share");
    }
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string_view list = (dirs && *dirs) ? std::string_view(dirs) : std::string_view("/usr/local/share:/usr/share");
    // An empty piece is not absolute, so "/a::b:/c" adds just /a and /c.
    while (!list.empty()) {
        const auto colon = list.find(':');
        std::filesystem::path p(std::string(list.substr(0, colon)));
        if (p.is_absolute()) out.push_back(p);
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    return out;
}

std::optional<std::filesystem::path> DesktopEntry::autostartDir() {
    if (auto c = absoluteEnv("XDG_CONFIG_HOME")) return *c / "autostart";
    if (auto h = home()) return *h / ".config/autostart";
    return std::nullopt;
}

std::optional<std::string> DesktopEntry::idOfFile(std::string_view path) {
    static constexpr std::string_view suffix = ".desktop";
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // With <= a file named just ".desktop" is refused, as its id would be empty.
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
    return std::string(name.substr(0, name.size() - suffix.size()));
}

namespace {

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts keep bytes above 0x7f from reaching std::tolower as negative values, which is
    // undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::optional<std::string> DesktopEntry::installedId(std::string_view name,
                                                     const std::vector<std::filesystem::path>& dataDirs) {
    // A name that could leave the folder is no entry's.
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
        name == "." || name == "..")
        return std::nullopt;
    std::error_code ec;
    // The exact name is tried in every folder before the looser matches, so an exact entry in a
    // later folder wins over a differently cased one in an earlier folder.
    for (const auto& dir : dataDirs)
        if (std::filesystem::is_regular_file(dir / "applications" / (std::string(name) + ".desktop"), ec))
            return std::string(name);
    // The folders' entries, once, for the looser matches.
    std::vector<std::filesystem::path> entries;
    for (const auto& dir : dataDirs) {
        // A missing or unreadable folder sets ec, which ends this loop, and the search goes on
        // with the next folder.
        for (auto it = std::filesystem::directory_iterator(dir / "applications", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
            if (idOfFile(it->path().filename().string())) entries.push_back(it->path());
        ec.clear();
    }
    for (const auto& file : entries)
        if (const auto id = idOfFile(file.filename().string()); id && sameIgnoringCase(*id, name)) return id;
    // This pass comes last because it has to open and parse the files. The class must match in
    // case, and an entry without StartupWMClass compares unequal to the name.
    for (const auto& file : entries)
        if (const auto entry = read(file); entry && entry->value("StartupWMClass") == std::string(name))
            return idOfFile(file.filename().string());
    return std::nullopt;
}

}  // namespace morvane
