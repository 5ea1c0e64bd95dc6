// Reads the mount table (libmount) with what mount(8) keeps beside it, and
// uid_map, and answers whether a file is the system's from its owner, its
// mode and its mount. The table is kept for the process and read again
// when the kernel says the mounts changed.

#include "PouchUI/Core/PeerCheck/SystemFiles.h"

#include "PouchUI/Core/PeerCheck/ProcFile.h"

#include <fcntl.h>
#include <libmount.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

namespace morvane {

namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";
constexpr const char* kUserTable = "/run/mount/utab";

bool lacks(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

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

std::string_view lineAt(std::string_view text, std::size_t number) {
    for (std::size_t n = 1; n < number; ++n) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return {};
        text.remove_prefix(end + 1);
    }
    return text.substr(0, text.find('\n'));
}

// The device a mountinfo line names in its third field, when it names one.
std::optional<std::uint64_t> deviceOfLine(std::string_view line) {
    const auto fields = split(line, ' ');
    if (fields.size() < 3) return std::nullopt;
    const auto colon = fields[2].find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto major = number(fields[2].substr(0, colon), UINT32_MAX);
    const auto minor = number(fields[2].substr(colon + 1), UINT32_MAX);
    if (!major || !minor) return std::nullopt;
    return static_cast<std::uint64_t>(::makedev(static_cast<unsigned>(*major), static_cast<unsigned>(*minor)));
}

std::string text(const char* value) { return value != nullptr ? std::string(value) : std::string(); }

// Counts the lines libmount could not read, by their numbers.
int noteUnreadLine(libmnt_table* table, const char* /*file*/, int line) {
    auto* unread = static_cast<std::vector<int>*>(mnt_table_get_userdata(table));
    if (unread != nullptr) unread->push_back(line);
    // Go on with the next line.
    return 1;
}

// The mountinfo text's lines as libmount reads them, into `table`; what it
// could not read is noted there. False when it could not read at all.
bool readMountInfo(std::string_view mountinfo, MountTable& table) {
    if (mountinfo.empty()) return true;
    static std::once_flag debugOnce;
    // Its debug mask, read from the environment once, before any thread.
    std::call_once(debugOnce, [] { mnt_init_debug(0); });
    std::FILE* stream = ::fmemopen(const_cast<char*>(mountinfo.data()), mountinfo.size(), "r");
    if (stream == nullptr) return false;
    libmnt_table* parsed = mnt_new_table();
    libmnt_iter* iter = mnt_new_iter(MNT_ITER_FORWARD);
    if (parsed == nullptr || iter == nullptr) {
        std::fclose(stream);
        mnt_unref_table(parsed);
        mnt_free_iter(iter);
        return false;
    }
    std::vector<int> unread;
    mnt_table_set_userdata(parsed, &unread);
    mnt_table_set_parser_errcb(parsed, noteUnreadLine);
    const bool ok = mnt_table_parse_stream(parsed, stream, kMountInfo) == 0;
    std::fclose(stream);
    libmnt_fs* fs = nullptr;
    while (ok && mnt_table_next_fs(parsed, iter, &fs) == 0) {
        MountEntry entry;
        entry.id = mnt_fs_get_id(fs);
        entry.device = static_cast<std::uint64_t>(mnt_fs_get_devno(fs));
        entry.root = text(mnt_fs_get_root(fs));
        entry.mountPoint = text(mnt_fs_get_target(fs));
        entry.mountOptions = text(mnt_fs_get_vfs_options(fs));
        entry.type = text(mnt_fs_get_fstype(fs));
        entry.source = text(mnt_fs_get_source(fs));
        entry.superOptions = text(mnt_fs_get_fs_options(fs));
        // A line read in another table's shape (as libmount reads every
        // line when the first is not a mount's) names no mount.
        if (entry.id <= 0 || entry.root.empty() || entry.mountPoint.empty() || entry.mountPoint[0] != '/') {
            ++table.unreadLines;
            table.unreadDevices.insert(entry.device);
            continue;
        }
        table.mounts.push_back(std::move(entry));
    }
    mnt_free_iter(iter);
    mnt_unref_table(parsed);
    if (!ok) return false;
    table.unreadLines += unread.size();
    for (const int line : unread) {
        if (const auto device = deviceOfLine(lineAt(mountinfo, static_cast<std::size_t>(line))))
            table.unreadDevices.insert(*device);
    }
    return true;
}

// One entry of /run/mount/utab: "KEY=value" fields, values with \ooo
// escapes (ID, SRC, TARGET, ROOT, BINDSRC, OPTS, ATTRS).
struct UserEntry {
    std::optional<int> id;
    std::string target;
    std::string root;
    std::string options;
};

std::vector<UserEntry> readUserTable(std::string_view utab) {
    std::vector<UserEntry> entries;
    for (const auto line : split(utab, '\n')) {
        UserEntry entry;
        for (const auto field : split(line, ' ')) {
            const auto equals = field.find('=');
            if (equals == std::string_view::npos) continue;
            const std::string_view raw = field.substr(equals + 1);
            // A value whose escapes don't read is taken as written: an
            // entry is never lost for it (its options would go with it).
            std::string value = unescaped(raw).value_or(std::string(raw));
            const std::string_view key = field.substr(0, equals);
            if (key == "ID") {
                // An id of another kind (wider than mountinfo's) names its
                // mount by where it is instead.
                if (const auto id = number(value, INT_MAX)) entry.id = static_cast<int>(*id);
            } else if (key == "TARGET") {
                entry.target = std::move(value);
            } else if (key == "ROOT") {
                entry.root = std::move(value);
            } else if (key == "OPTS") {
                entry.options = std::move(value);
            }
        }
        // An entry that names no mount, or keeps nothing for it, changes
        // nothing.
        if (!entry.options.empty() && (entry.id || !entry.target.empty())) entries.push_back(std::move(entry));
    }
    return entries;
}

// Whether `point` lies in a person's folder below `prefix` ("/media/",
// "/run/media/"): "<prefix><user>/<anything>".
bool inPersonsFolderBelow(std::string_view point, std::string_view prefix) {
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
    const std::string_view who = option.substr(equals + 1);
    return key == "user" && who != "root" && who != "0";
}

}  // namespace

// MARK: MountEntry

bool MountEntry::ownersChosenByAPerson() const {
    if (type == "fuse" || type == "fuseblk" || type.starts_with("fuse.") || type.starts_with("fuseblk.")) return true;
    for (const auto option : split(userOptions, ',')) {
        if (optionMadeForAPerson(option)) return true;
    }
    return false;
}

bool MountEntry::inPersonsMediaFolder() const {
    return inPersonsFolderBelow(mountPoint, "/media/") || inPersonsFolderBelow(mountPoint, "/run/media/");
}

// MARK: MountInfo

MountTable MountInfo::parse(std::string_view mountinfo, std::string_view utab) {
    MountTable table;
    if (!readMountInfo(mountinfo, table)) {
        // Nothing read: no line's mount or device is the system's.
        table = MountTable{};
        for (const auto line : split(mountinfo, '\n')) {
            if (line.empty()) continue;
            ++table.unreadLines;
            if (const auto device = deviceOfLine(line)) table.unreadDevices.insert(*device);
        }
    }
    // What mount(8) keeps, matched as libmount matches it: by id, else (or
    // when no line has that id) the last line with the same root and mount
    // point not matched before.
    std::vector<bool> matched(table.mounts.size(), false);
    const auto lineOf = [&](const UserEntry& user, bool byId) -> std::optional<std::size_t> {
        for (std::size_t i = table.mounts.size(); i-- > 0;) {
            const MountEntry& mount = table.mounts[i];
            if (matched[i]) continue;
            if (byId ? mount.id == *user.id
                     : mount.mountPoint == user.target && mount.root == (user.root.empty() ? "/" : user.root))
                return i;
        }
        return std::nullopt;
    };
    for (const auto& user : readUserTable(utab)) {
        std::optional<std::size_t> at = user.id ? lineOf(user, true) : std::nullopt;
        if (!at && !user.target.empty()) at = lineOf(user, false);
        if (!at) continue;
        matched[*at] = true;
        std::string& options = table.mounts[*at].userOptions;
        if (!options.empty()) options += ',';
        options += user.options;
    }
    return table;
}

bool MountInfo::mapsEveryUser(std::string_view uidMap) {
    // Each line maps `count` ids from `inside` to `outside`; every id but
    // the one that means none (4294967295) must map to itself.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    for (const auto line : split(uidMap, '\n')) {
        std::vector<std::string_view> fields;
        for (const auto field : split(line, ' ')) {
            if (!field.empty()) fields.push_back(field);
        }
        if (fields.empty()) continue;
        if (fields.size() != 3) return false;
        const auto inside = number(fields[0], UINT32_MAX);
        const auto outside = number(fields[1], UINT32_MAX);
        const auto count = number(fields[2], UINT32_MAX);
        if (!inside || !outside || !count || *inside != *outside || *count == 0) return false;
        extents.emplace_back(*inside, *count);
    }
    std::sort(extents.begin(), extents.end());
    std::uint64_t next = 0;
    for (const auto& [inside, count] : extents) {
        if (inside != next) return false;
        next = inside + count;
    }
    return next == 4294967295u;
}

// MARK: SystemStandIn, FileFacts

std::optional<SystemStandIn> SystemStandIn::of(const std::string& folder) {
    char real[PATH_MAX];
    struct stat st {};
    if (folder.empty() || ::realpath(folder.c_str(), real) == nullptr || ::stat(real, &st) != 0) return std::nullopt;
    return SystemStandIn{real, st.st_uid};
}

std::optional<FileFacts> FileFacts::of(const std::string& path, bool followLinks) {
    struct statx sx {};
    const int flags = followLinks ? 0 : AT_SYMLINK_NOFOLLOW;
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_MNT_ID, &sx) !=
        0)
        return std::nullopt;
    FileFacts facts;
    facts.owner = sx.stx_uid;
    facts.mode = sx.stx_mode;
    facts.device = static_cast<std::uint64_t>(::makedev(sx.stx_dev_major, sx.stx_dev_minor));
    facts.inode = sx.stx_ino;
    if ((sx.stx_mask & STATX_MNT_ID) != 0 && sx.stx_mnt_id <= static_cast<std::uint64_t>(INT_MAX))
        facts.mountId = static_cast<int>(sx.stx_mnt_id);
    return facts;
}

// MARK: SystemFiles

// A table with each mount's verdict worked out once.
struct SystemFiles::View {
    std::optional<MountTable> table;
    bool rootIsRoot = false;
    bool lackedResources = false;
    std::uint64_t reading = 0;
    // Where each mount id's line is; a repeated id names none.
    std::unordered_map<int, std::optional<std::size_t>> byId;
    std::vector<bool> system;

    View(std::optional<MountTable> mounts, bool rootIsRoot, bool lacked, std::uint64_t reading)
        : table(std::move(mounts)), rootIsRoot(rootIsRoot), lackedResources(lacked), reading(reading) {
        if (!table) return;
        const auto& lines = table->mounts;
        // A device is a person's when any mount of it is, and when every
        // mount of it lies in a person's media folder (a bind of the
        // system's own device there is still the system's).
        std::map<std::uint64_t, bool> chosen;
        std::map<std::uint64_t, bool> elsewhere;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const MountEntry& mount = lines[i];
            chosen[mount.device] = chosen[mount.device] || mount.ownersChosenByAPerson();
            elsewhere[mount.device] = elsewhere[mount.device] || !mount.inPersonsMediaFolder();
            const auto [it, fresh] = byId.emplace(mount.id, i);
            if (!fresh) it->second.reset();
        }
        system.resize(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::uint64_t device = lines[i].device;
            system[i] = !chosen[device] && elsewhere[device] && !table->unreadDevices.contains(device);
        }
    }

    const MountEntry* byMountId(int id, bool* isSystem = nullptr) const {
        if (!table) return nullptr;
        const auto it = byId.find(id);
        if (it == byId.end() || !it->second) return nullptr;
        if (isSystem != nullptr) *isSystem = system[*it->second];
        return &table->mounts[*it->second];
    }
};

namespace {

// This process's mounts, read again only when they changed: the kernel
// marks /proc/self/mountinfo (POLLPRI) at every mount and unmount in the
// namespace, mount(8) replaces utab when it writes it, and a process that
// moved to another mount namespace has another table.
class LiveMounts {
public:
    static LiveMounts& shared() {
        static auto* live = new LiveMounts();
        return *live;
    }

    std::shared_ptr<const SystemFiles::View> now() {
        std::lock_guard lock(mutex_);
        bool stale = kept_ == nullptr || kept_->lackedResources;
        struct stat ns {};
        const std::uint64_t space = ::stat("/proc/self/ns/mnt", &ns) == 0 ? ns.st_ino : 0;
        if (fd_ >= 0 && space != space_) {
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ < 0) {
            fd_ = ::open(kMountInfo, O_RDONLY | O_CLOEXEC);
            space_ = space;
            stale = true;
        } else {
            pollfd p{fd_, POLLPRI, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0) stale = true;
        }
        const UserTableStamp stamp = UserTableStamp::now();
        if (stamp != stamp_) stale = true;
        if (!stale) return kept_;
        stamp_ = stamp;
        kept_ = read();
        return kept_;
    }

private:
    struct UserTableStamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long seconds = 0;
        long nanoseconds = 0;
        static UserTableStamp now() {
            struct stat st {};
            if (::stat(kUserTable, &st) != 0) return {};
            return {true, st.st_dev, st.st_ino, st.st_size, static_cast<long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
        }
        friend bool operator==(const UserTableStamp&, const UserTableStamp&) = default;
    };

    std::shared_ptr<const SystemFiles::View> read() {
        ++readings_;
        bool lacked = false;
        std::optional<std::string> mountinfo;
        if (fd_ < 0) {
            lacked = lacks(errno);
        } else {
            mountinfo = wholeFile(fd_);
            lacked = !mountinfo && lacks(errno);
        }
        // Root's own file, written by mount(8); none when nothing was
        // mounted through it.
        auto utab = ProcFile::read(kUserTable);
        lacked = lacked || (!utab && lacks(errno));
        const auto uidMap = ProcFile::read("/proc/self/uid_map");
        lacked = lacked || (!uidMap && lacks(errno));
        std::optional<MountTable> table;
        if (mountinfo) table = MountInfo::parse(*mountinfo, utab ? std::string_view(*utab) : std::string_view());
        return std::make_shared<const SystemFiles::View>(std::move(table), uidMap && MountInfo::mapsEveryUser(*uidMap),
                                                         lacked, readings_);
    }

    // The whole text behind an open /proc file, from its start.
    static std::optional<std::string> wholeFile(int fd) {
        if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
        std::string out;
        char chunk[16384];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            if (n == 0) return out;
            out.append(chunk, static_cast<std::size_t>(n));
            if (out.size() > ProcFile::kMostBytes) {
                errno = EFBIG;
                return std::nullopt;
            }
        }
    }

    std::mutex mutex_;
    int fd_ = -1;
    std::uint64_t space_ = 0;
    UserTableStamp stamp_;
    std::shared_ptr<const SystemFiles::View> kept_;
    std::uint64_t readings_ = 0;
};

}  // namespace

SystemFiles::SystemFiles(std::optional<MountTable> mounts, bool rootIsRoot, std::optional<SystemStandIn> standIn)
    : view_(std::make_shared<const View>(std::move(mounts), rootIsRoot, false, 0)), standIn_(std::move(standIn)) {}

SystemFiles SystemFiles::ofThisProcess(std::optional<SystemStandIn> standIn) {
    return SystemFiles(LiveMounts::shared().now(), std::move(standIn));
}

bool SystemFiles::lackedResources() const { return view_->lackedResources; }

std::uint64_t SystemFiles::reading() const { return view_->reading; }

const MountEntry* SystemFiles::holding(std::string_view path) const {
    if (!view_->table) return nullptr;
    const MountEntry* best = nullptr;
    for (const auto& mount : view_->table->mounts) {
        const std::string& point = mount.mountPoint;
        const bool under = point == "/" || path == point ||
                           (path.starts_with(point) && path.size() > point.size() && path[point.size()] == '/');
        if (under && (best == nullptr || point.size() >= best->mountPoint.size())) best = &mount;
    }
    return best;
}

const MountEntry* SystemFiles::mountOf(const std::string& path, const FileFacts& file) const {
    if (file.mountId) return view_->byMountId(*file.mountId);
    // A kernel that does not name the mount: the one the path lies under,
    // when it shows the file's device.
    const MountEntry* at = holding(path);
    return at != nullptr && at->device == file.device ? at : nullptr;
}

bool SystemFiles::isMapped(const FileFacts& file, std::uint64_t device, std::uint64_t inode) const {
    if (file.inode != inode) return false;
    if (file.device == device) return true;
    const MountEntry* mount = file.mountId ? view_->byMountId(*file.mountId) : nullptr;
    return mount != nullptr && mount->device == device;
}

bool SystemFiles::owns(const std::string& path, const FileFacts& file) const {
    const bool unwritable = S_ISLNK(file.mode) || (file.mode & (S_IWGRP | S_IWOTH)) == 0;
    const auto onSystemMount = [&] {
        const MountEntry* mount = mountOf(path, file);
        if (mount == nullptr) return false;
        bool system = false;
        // By id again: the verdict of that line.
        (void)view_->byMountId(mount->id, &system);
        return system;
    };
    if (standIn_) {
        const std::string& top = standIn_->folder;
        if (path == top || top.starts_with(path == "/" ? path : path + "/")) return true;
        if (path.starts_with(top + "/")) return file.owner == standIn_->owner && unwritable && onSystemMount();
    }
    return view_->rootIsRoot && file.owner == 0 && unwritable && onSystemMount();
}

}  // namespace morvane
