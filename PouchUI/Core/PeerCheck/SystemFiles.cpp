// Reads /proc/self/mountinfo and uid_map strictly, and answers whether a
// file is the system's from its owner, its mode and its mount.

#include "PouchUI/Core/PeerCheck/SystemFiles.h"

#include "PouchUI/Core/PeerCheck/ProcFile.h"

#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace morvane {

namespace {

// A decimal number of at most `most`; none for anything else.
std::optional<std::uint64_t> number(std::string_view text, std::uint64_t most) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (most - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A field with its \ooo escapes undone; none for a backslash that starts
// no escape.
std::optional<std::string> unescaped(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        if (field.size() - i < 4) return std::nullopt;
        unsigned value = 0;
        for (std::size_t k = 1; k <= 3; ++k) {
            const char c = field[i + k];
            if (c < '0' || c > '7') return std::nullopt;
            value = value * 8 + static_cast<unsigned>(c - '0');
        }
        if (value > 0xff) return std::nullopt;
        out += static_cast<char>(value);
        i += 3;
    }
    return out;
}

std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto end = text.find(at);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

std::optional<MountEntry> mountOf(std::string_view line) {
    const auto fields = split(line, ' ');
    // Six fields, any number of tags, the separator and three more.
    if (fields.size() < 10) return std::nullopt;
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 4 != fields.size()) return std::nullopt;
    if (!number(fields[0], UINT32_MAX) || !number(fields[1], UINT32_MAX)) return std::nullopt;
    const auto colon = fields[2].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto major = number(fields[2].substr(0, colon), UINT32_MAX);
    const auto minor = number(fields[2].substr(colon + 1), UINT32_MAX);
    if (!major || !minor) return std::nullopt;
    auto root = unescaped(fields[3]);
    auto point = unescaped(fields[4]);
    auto source = unescaped(fields[dash + 2]);
    if (!root || !point || !source || root->empty() || (*root)[0] != '/' || point->empty() || (*point)[0] != '/' ||
        fields[5].empty() || fields[dash + 1].empty())
        return std::nullopt;
    MountEntry entry;
    entry.device = static_cast<std::uint64_t>(
        ::makedev(static_cast<unsigned>(*major), static_cast<unsigned>(*minor)));
    entry.root = std::move(*root);
    entry.mountPoint = std::move(*point);
    entry.mountOptions = std::string(fields[5]);
    entry.type = std::string(fields[dash + 1]);
    entry.source = std::move(*source);
    entry.superOptions = std::string(fields[dash + 3]);
    return entry;
}

// Whether `point` lies in a person's folder below `prefix` ("/media/",
// "/run/media/"): "<prefix><user>/<anything>".
bool inPersonsMediaFolder(std::string_view point, std::string_view prefix) {
    if (!point.starts_with(prefix)) return false;
    point.remove_prefix(prefix.size());
    const auto slash = point.find('/');
    return slash != std::string_view::npos && slash > 0 && slash + 1 < point.size();
}

bool optionMadeForAPerson(std::string_view option) {
    if (option == "uhelper=udisks2" || option.starts_with("x-gvfs")) return true;
    const auto equals = option.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view key = option.substr(0, equals);
    return (key == "user" || key == "user_id") && option.substr(equals + 1) != "0";
}

}  // namespace

bool MountEntry::ownersChosenByAPerson() const {
    if (type == "fuse" || type == "fuseblk" || type.starts_with("fuse.")) return true;
    for (const std::string* options : {&mountOptions, &superOptions}) {
        for (const auto option : split(*options, ',')) {
            if (optionMadeForAPerson(option)) return true;
        }
    }
    return inPersonsMediaFolder(mountPoint, "/media/") || inPersonsMediaFolder(mountPoint, "/run/media/");
}

std::optional<std::vector<MountEntry>> MountInfo::parse(std::string_view text) {
    std::vector<MountEntry> mounts;
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text.empty()) return mounts;
    for (const auto line : split(text, '\n')) {
        auto entry = mountOf(line);
        if (!entry) return std::nullopt;
        mounts.push_back(std::move(*entry));
    }
    return mounts;
}

bool MountInfo::mapsEveryUser(std::string_view uidMap) {
    for (const auto line : split(uidMap, '\n')) {
        std::vector<std::string_view> fields;
        for (const auto field : split(line, ' ')) {
            if (!field.empty()) fields.push_back(field);
        }
        if (fields.size() == 3 && fields[0] == "0" && fields[1] == "0" && fields[2] == "4294967295") return true;
    }
    return false;
}

std::optional<SystemStandIn> SystemStandIn::of(const std::string& folder) {
    char real[PATH_MAX];
    struct stat st {};
    if (folder.empty() || ::realpath(folder.c_str(), real) == nullptr || ::stat(real, &st) != 0) return std::nullopt;
    return SystemStandIn{real, st.st_uid};
}

SystemFiles SystemFiles::ofThisProcess(std::optional<SystemStandIn> standIn) {
    const auto lacks = [] { return errno == EMFILE || errno == ENFILE || errno == ENOMEM; };
    std::optional<std::vector<MountEntry>> mounts;
    const auto text = ProcFile::read("/proc/self/mountinfo");
    bool lacked = !text && lacks();
    if (text) mounts = MountInfo::parse(*text);
    const auto uidMap = ProcFile::read("/proc/self/uid_map");
    lacked = lacked || (!uidMap && lacks());
    SystemFiles files(std::move(mounts), uidMap && MountInfo::mapsEveryUser(*uidMap), std::move(standIn));
    files.lackedResources_ = lacked;
    return files;
}

const MountEntry* SystemFiles::holding(std::string_view path) const {
    if (!mounts_) return nullptr;
    const MountEntry* best = nullptr;
    for (const auto& mount : *mounts_) {
        const std::string& point = mount.mountPoint;
        const bool under = point == "/" || path == point ||
                           (path.starts_with(point) && path.size() > point.size() && path[point.size()] == '/');
        if (under && (best == nullptr || point.size() >= best->mountPoint.size())) best = &mount;
    }
    return best;
}

bool SystemFiles::onSystemMount(std::string_view path, std::uint64_t device) const {
    const MountEntry* at = holding(path);
    if (at == nullptr || at->ownersChosenByAPerson()) return false;
    for (const auto& mount : *mounts_) {
        if (mount.device == device && mount.ownersChosenByAPerson()) return false;
    }
    return true;
}

bool SystemFiles::owns(const std::string& path, const struct stat& st) const {
    const bool unwritable = S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    const auto device = static_cast<std::uint64_t>(st.st_dev);
    if (standIn_) {
        const std::string& top = standIn_->folder;
        if (path == top || top.starts_with(path == "/" ? path : path + "/")) return true;
        if (path.starts_with(top + "/")) return st.st_uid == standIn_->owner && unwritable && onSystemMount(path, device);
    }
    return rootIsRoot_ && st.st_uid == 0 && unwritable && onSystemMount(path, device);
}

}  // namespace morvane
