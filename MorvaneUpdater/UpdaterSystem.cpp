// The updater's system operations on Linux. Unpacking goes through
// libarchive with every entry's path checked before it is written: the
// entry is rewritten to sit under the real path of the target folder, links
// must resolve inside it when followed through what is unpacked (checked as
// each is written and again over the finished tree), the writer refuses to
// follow any link on disk, and the entries and bytes are counted against
// the archive's limits.

#include "MorvaneUpdater/UpdaterSystem.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

#include "MorvaneUpdater/HTTPNetwork.h"
#include "feed/BundleSignature.h"
#include "feed/Feed.h"
#include "feed/TreeLinks.h"

// Turns a downloaded archive into a bundle on disk, judges whether that bundle may be installed,
// and finds or starts copies of the installed app. unpack looks at no signatures, so its result
// has to go through checkBundle, which reads the bundle's files and has checkSignature judge each
// signature. The process side rests on runningFrom, which walks /proc, asks path for each
// candidate's program and compares bundles; open uses the same search before it spawns anything.
// Paths are compared after standardized, which works on the text alone, or resolved, which also
// follows links.
extern char** environ;

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Follows links in the part of the path that exists and keeps the rest as text, so that different
// spellings of one bundle compare equal. On an error the path as given is normalized instead.
std::string resolved(const std::string& p) {
    std::error_code ec;
    const auto r = fs::weakly_canonical(fs::path(p), ec);
    return standardized(ec ? p : r.string());
}

bool hasAppExtension(const std::string& p) { return fs::path(p).extension() == ".app"; }

// A relative path without "." or ".." pieces or empty names, or none.
std::optional<fs::path> safeRelative(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    fs::path out;
    std::size_t start = 0;
    // "Morvane.app//./Contents/" becomes Morvane.app/Contents, its empty and "." pieces dropped.
    // At the end of the text start becomes size + 1, one past the inclusive bound, which ends the
    // loop.
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const auto piece = name.substr(start, end - start);
        if (piece == "..") return std::nullopt;
        if (!piece.empty() && piece != ".") out /= std::string(piece);
        start = end + 1;
    }
    // A name such as "./" has no piece left and would stand for the root itself, so it counts as
    // unusable.
    if (out.empty()) return std::nullopt;
    return out;
}

// Whether any folder on the way to `rel` below `root` is a link.
bool passesThroughLink(const fs::path& root, const fs::path& rel) {
    fs::path here = root;
    // The last piece is left out, since the caller inspects that one with its own lstat. A folder
    // that doesn't exist is no link and doesn't stop the walk.
    for (const auto& piece : rel.parent_path()) {
        here /= piece;
        struct stat st {};
        if (::lstat(here.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    }
    return false;
}

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

[[noreturn]] void refuse() { throw NetError(NetError::Kind::notAllowed); }

// The program a bundle's Info.plist names, Contents/MacOS/<CFBundleExecutable>;
// none when it names none or a name that is not a plain file name.
std::optional<std::string> programOf(const std::string& bundle) {
    const auto info = PropertyList::read(bundle + "/Contents/Info.plist");
    if (!info) return std::nullopt;
    const auto exe = info->find("CFBundleExecutable");
    // The name is joined to a path below, so a slash, "." or ".." would lead to something other
    // than a file directly in Contents/MacOS.
    if (exe == info->end() || exe->second.empty() || exe->second.find('/') != std::string::npos ||
        exe->second == "." || exe->second == "..")
        return std::nullopt;
    return bundle + "/Contents/MacOS/" + exe->second;
}

// A regular file (or a link to one) that its owner, the user who unpacked
// it, may run.
bool isProgram(const std::optional<std::string>& path) {
    struct stat st {};
    return path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

std::vector<pid_t> runningFrom(const std::string& bundle) {
    std::vector<pid_t> out;
    const std::string target = resolved(bundle);
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Keeps names that are whole positive numbers: "self" converts to 0, and a name with
        // anything after its digits leaves end short of the terminator.
        if (pid <= 0 || *end != '\0') continue;
        struct stat st {};
        const std::string procDir = std::string("/proc/") + e->d_name;
        if (::stat(procDir.c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        const auto program = UpdaterSystem::path(static_cast<pid_t>(pid));
        if (!program) continue;
        const auto programBundle = BundleIdentity::bundleOfProgram(*program);
        // The bundles must be equal. A prefix test would also take in the agent and the updater,
        // whose bundles lie inside the app's.
        if (programBundle && resolved(*programBundle) == target) out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return out;
}

}  // namespace

std::string standardized(const std::string& p) {
    // Works without touching the disk: "/a/./b/../c/" becomes "/a/c". The size check below keeps
    // "/" from ending up empty.
    std::string s = fs::path(p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string UpdaterSystem::applicationsFolder(const Wire::Environment& environment) {
#ifdef MORVANE_DEV_BUILD
    constexpr bool devSwitches = true;
#else
    constexpr bool devSwitches = false;
#endif
    return standardized(UpdatePlaces::applications(environment, devSwitches));
}

std::optional<std::string> UpdaterSystem::containingApp() {
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return containingApp(self.string());
}

std::optional<std::string> UpdaterSystem::containingApp(const std::string& programPath) {
    const auto own = BundleIdentity::bundleOfProgram(standardized(programPath));
    if (!own || !hasAppExtension(*own)) return std::nullopt;
    fs::path app(*own);
    // From Morvane.app/Contents/Library/Helpers/X.app, four steps up pass Helpers, Library and
    // Contents and reach Morvane.app.
    for (int i = 0; i < 4; ++i) app = app.parent_path();
    if (!hasAppExtension(app.string())) return std::nullopt;
    // Going up doesn't look at the names of the folders passed, so the fixed path is joined back
    // on and has to give this very bundle.
    if (standardized((app / std::string(MorvaneCode::updaterPath)).string()) != standardized(*own)) return std::nullopt;
    return standardized(app.string());
}

std::string UpdaterSystem::temporaryFolder(const std::string& near) {
    // Without standardized, a trailing slash would make parent_path return `near` itself, and the
    // scratch folder would land inside it.
    const fs::path parent = fs::path(standardized(near)).parent_path();
    std::string tmpl = (parent / ".morvane-scratch-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so they have to end the text, and tmpl holds the real
    // name afterwards. It fails rather than reuse a folder that exists.
    if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "no scratch folder");
    ::chmod(tmpl.c_str(), 0700);
    return tmpl;
}

UnpackLimits UnpackLimits::forArchive(std::int64_t archiveBytes) {
    UnpackLimits limits;
    // The division keeps the product from overflowing. At a ratio of 16 a 10 MiB archive may
    // unpack to 160 MiB, while 500,000 bytes give 8,000,000, less than the 16 MiB default, which
    // then stays. Zero, negative and overflowing sizes keep the default too.
    if (archiveBytes > 0 && archiveBytes < std::numeric_limits<std::int64_t>::max() / ratio)
        limits.bytes = std::max(limits.bytes, archiveBytes * ratio);
    return limits;
}

// Works through the archive as a stream: an entry is checked, renamed, created, filled and
// finished before the next header is read. The first failed check throws and leaves what was
// already written in `folder`, so clearing that folder is up to the caller.
std::string UpdaterSystem::unpack(const std::string& archivePath, const std::string& folder, UnpackLimits limits) {
    std::error_code ec;
    // The real path is needed because the writer is told to refuse links in the paths it writes,
    // and a link above `folder` could make it turn down good entries.
    const fs::path root = fs::canonical(folder, ec);
    if (ec) refuse();
    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    archive_read_support_format_zip(in.get());
    // libarchive's flag against absolute paths can't be among these, because each entry is renamed
    // to an absolute path under root. The last flag keeps an entry from replacing something
    // already in the folder.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(in.get(), archivePath.c_str(), 1 << 16) != ARCHIVE_OK) refuse();
    archive_entry* entry = nullptr;
    std::int64_t entries = 0;
    std::int64_t written = 0;
    std::vector<fs::path> links;
    while (true) {
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) refuse();
        if (++entries > limits.entries) refuse();
        const char* name = archive_entry_pathname(entry);
        const auto rel = name ? safeRelative(name) : std::nullopt;
        if (!rel) refuse();
        const auto type = archive_entry_filetype(entry);
        if (const char* hard = archive_entry_hardlink(entry)) {
            // The file linked to is reached through real folders only.
            const auto hardRel = safeRelative(hard);
            if (!hardRel || passesThroughLink(root, *hardRel)) refuse();
            struct stat st {};
            // The file has to be on disk already, so a hard link must come after its target in the
            // archive. With lstat, a symbolic link doesn't pass as that target.
            if (::lstat((root / *hardRel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) refuse();
            archive_entry_set_hardlink(entry, (root / *hardRel).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            // A relative target may still hold "..": where it leads is judged by
            // linkResolvesInside once the link is on disk.
            if (!target || *target == '\0' || *target == '/') refuse();
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            refuse();
        }
        // A size the entry declares must fit in what is left.
        if (type == AE_IFREG && archive_entry_size_is_set(entry) && archive_entry_size(entry) > limits.bytes - written)
            refuse();
        // No set-id bits and no writes for others, whatever the archive says.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        archive_entry_set_pathname(entry, (root / *rel).c_str());
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) refuse();
        if (type == AE_IFLNK && !archive_entry_hardlink(entry)) {
            if (!linkResolvesInside(root, *rel)) refuse();
            links.push_back(*rel);
        }
        if (type == AE_IFREG && !archive_entry_hardlink(entry)) {
            const void* buf;
            size_t size;
            la_int64_t offset;
            int rr;
            // The furthest byte this file reaches so far, while written adds up all files. Blocks
            // of 100 bytes at offsets 0 and 500 move end to 100 and then 600, so the 400-byte gap
            // counts and written grows by 600. A block that ends at or below end adds nothing.
            std::int64_t end = 0;
            while ((rr = archive_read_data_block(in.get(), &buf, &size, &offset)) == ARCHIVE_OK) {
                // Counted as the file grows (a hole counts as written), and
                // refused before a byte past the limit reaches the disk.
                const std::int64_t blockEnd = static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(size);
                if (offset < 0 || blockEnd > end) {
                    if (offset < 0 || blockEnd - end > limits.bytes - written) refuse();
                    written += blockEnd - end;
                    end = blockEnd;
                }
                if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) refuse();
            }
            // The loop also stops on a read error, and a damaged entry must not pass for a shorter
            // file.
            if (rr != ARCHIVE_EOF) refuse();
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) refuse();
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) refuse();
    // A later link can change where an earlier one leads: all of them again,
    // over the finished tree.
    for (const auto& link : links)
        if (!linkResolvesInside(root, link)) refuse();
    const fs::path app = root / "Morvane.app";
    struct stat st {};
    if (::lstat((app / "Contents/Info.plist").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) refuse();
    return app.string();
}

void UpdaterSystem::remove(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::optional<UpdateRefusal> UpdaterSystem::applicationsCheck(const std::string& appPath,
                                                              const std::string& applications) {
    const std::string app = standardized(appPath);
    const std::string parent = fs::path(app).parent_path().string();
    if (parent != standardized(applications) || !hasAppExtension(app)) return UpdateRefusal::notInApplications;
    struct statvfs vfs {};
    if (::statvfs(app.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) return UpdateRefusal::readOnly;
    // A missing app is answered here: statvfs fails and is passed over, then access fails and
    // gives readOnly.
    for (const auto& p : {parent, app, app + "/Contents"}) {
        if (::access(p.c_str(), W_OK) != 0) return UpdateRefusal::readOnly;
    }
    struct stat st {};
    if (::stat(app.c_str(), &st) == 0 && st.st_uid != ::getuid()) return UpdateRefusal::readOnly;
    return std::nullopt;
}

bool UpdaterSystem::infoDeclares(const PropertyDict& info, const std::string& version) {
    if (const auto parsed = SemVer::parse(version)) return infoDeclares(info, *parsed);
    // A text that is no version can still be declared word for word.
    const auto it = info.find("MorvaneVersion");
    return it != info.end() && it->second == version;
}

bool UpdaterSystem::infoDeclares(const PropertyDict& info, const SemVer& version) {
    // This key decides alone when it is present: a mismatch is not made good by the short version,
    // which is compared with the version's core.
    if (auto it = info.find("MorvaneVersion"); it != info.end()) return it->second == version.description();
    if (auto it = info.find("CFBundleShortVersionString"); it != info.end()) return it->second == version.core();
    return false;
}

std::optional<std::string> UpdaterSystem::checkSignature(const std::string& bundle,
                                                         const std::string& requirement) const {
    if (!serverCheck.teamKey) return "no code";
    const auto check = BundleIdentity(*serverCheck.teamKey, notaryKey).staticCheck(bundle, requirement);
    if (check.ok) return std::nullopt;
    const std::string reason = check.reason.value_or("invalid");
    if (reason.find("requirement doesn't compile") != std::string::npos) return "the requirement doesn't compile";
    return reason;
}

std::optional<std::string> UpdaterSystem::checkBundle(const std::string& app, const SemVer& version,
                                                      const OSVersion& system) const {
    // An unreadable Info.plist becomes an empty dictionary, which then fails the identifier check
    // below.
    const auto info = PropertyList::read(app + "/Contents/Info.plist").value_or(PropertyDict{});
    if (auto it = info.find("CFBundleIdentifier"); it == info.end() || it->second != MorvaneCode::app)
        return "not dev.morvane.app";
    if (!infoDeclares(info, version)) return "not the version the manifest names";
    if (auto it = info.find("LSMinimumSystemVersion"); it != info.end()) {
        const auto needed = OSVersion::parse(it->second);
        if (needed && system < *needed) return "needs a newer system";
    }
    if (auto r = checkSignature(app, MorvaneCode::notarizedRequirement(MorvaneCode::app, MorvaneCode::team)))
        return "the app: " + *r;
    // The signatures cover the programs' bytes, not their modes: a program
    // that can't be started would only show once the install had swapped
    // it in. A release may come without the window app's program.
    if (const auto program = programOf(app); program && fs::exists(fs::symlink_status(*program)) && !isProgram(program))
        return "the app's program isn't an executable file";
    const std::string agent = app + "/" + std::string(MorvaneCode::agentPath);
    const auto agentInfo = PropertyList::read(agent + "/Contents/Info.plist").value_or(PropertyDict{});
    if (!infoDeclares(agentInfo, version)) return "the agent isn't the same version";
    if (auto r = checkSignature(agent, MorvaneCode::requirement(MorvaneCode::agent, MorvaneCode::team)))
        return "the agent: " + *r;
    // Unlike the window app's program, this one is required: when programOf finds none, isProgram
    // gives false.
    if (!isProgram(programOf(agent))) return "the agent's program isn't an executable file";
    const std::string updater = app + "/" + std::string(MorvaneCode::updaterPath);
    if (auto r = checkSignature(updater, MorvaneCode::requirement(MorvaneCode::updater, MorvaneCode::team)))
        return "the updater: " + *r;
    if (!isProgram(programOf(updater))) return "the updater's program isn't an executable file";
    return std::nullopt;
}

std::optional<std::string> UpdaterSystem::path(pid_t pid) {
    char buf[4096];
    const std::string proc = "/proc/" + std::to_string(pid);
    const ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof(buf));
    // readlink adds no terminator, hence the explicit length. A completely filled buffer may hold
    // a cut-off path, so n equal to 4096 gives none.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof(buf)) return std::string(buf, static_cast<std::size_t>(n));
    // errno is tested before hiddenFromItsUser runs, because the stat calls in there can change
    // it. Other errors, such as ENOENT for a process that has ended, give none.
    if (n >= 0 || (errno != EACCES && errno != EPERM) || !hiddenFromItsUser(pid)) return std::nullopt;
    // The first argument, as the program was started: only an absolute
    // path, resolved as the kernel resolves the program's own.
    const int fd = ::open((proc + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The arguments are separated by NUL bytes, so buf read as a C string is the first one. One
    // byte is held back for the terminator set below.
    const ssize_t got = ::read(fd, buf, sizeof(buf) - 1);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    buf[got] = '\0';
    if (buf[0] != '/') return std::nullopt;
    char real[PATH_MAX];
    if (!::realpath(buf, real)) return std::nullopt;
    return std::string(real);
}

bool UpdaterSystem::hiddenFromItsUser(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat folder{}, file{};
    // A process of root has root as the owner of both, which would tell nothing, so folders owned
    // by root are ruled out first.
    return ::stat(proc.c_str(), &folder) == 0 && ::stat((proc + "/stat").c_str(), &file) == 0 && folder.st_uid != 0 &&
           file.st_uid == 0;
}

std::vector<pid_t> UpdaterSystem::runningApps(const std::string& app) { return runningFrom(app); }

std::vector<pid_t> UpdaterSystem::runningAgents(const std::string& app) {
    return runningFrom(app + "/" + std::string(MorvaneCode::agentPath));
}

void UpdaterSystem::open(const std::string& app) {
    const auto found = programOf(app);
    if (!found) return;
    if (!runningFrom(app).empty()) return;
    const std::string program = *found;
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view kv(*e);
        // Both names are added again after the loop, so the inherited ones are dropped here to
        // keep each name in the list once.
        if (kv.starts_with("ELECTRON_RUN_AS_NODE=") || kv.starts_with("NODE_OPTIONS=")) continue;
        env.emplace_back(kv);
    }
    env.emplace_back("ELECTRON_RUN_AS_NODE=");
    env.emplace_back("NODE_OPTIONS=");
    std::vector<char*> envp;
    // The pointers lead into the strings of env, so env must be complete by now: another
    // emplace_back could move the strings and leave the pointers dangling.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // The app shares no standard streams with the updater.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ::posix_spawn(&pid, program.c_str(), &files, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
}

}  // namespace morvane
