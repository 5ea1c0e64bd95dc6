#include "PouchUI/Core/PeerCheck/CodeClosure.h"

#include "PouchUI/Core/PeerCheck/CodeIdentity.h"
#include "PouchUI/Core/PeerCheck/LoaderSubfolders.h"
#include "feed/TreeLinks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace morvane {

namespace {

// What the loader of this build's architecture accepts and where it looks.
#if defined(__x86_64__)
constexpr std::uint16_t kMachine = 62;
constexpr std::int32_t kCacheFlags = 0x0303;  // libc6, x86-64
constexpr std::string_view kLib = "lib/x86_64-linux-gnu";
constexpr std::string_view kPlatform = "x86_64";
constexpr const char* kSystemFolders[] = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib", "/usr/lib"};
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = 183;
constexpr std::int32_t kCacheFlags = 0x0a03;  // libc6, AArch64
constexpr std::string_view kLib = "lib/aarch64-linux-gnu";
constexpr std::string_view kPlatform = "aarch64";
constexpr const char* kSystemFolders[] = {"/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/lib", "/usr/lib"};
#else
#error "the loader's search rules are written for x86-64 and AArch64"
#endif
constexpr std::uint16_t kSharedObject = 3;  // ET_DYN
constexpr const char* kLoaderCache = "/etc/ld.so.cache";
constexpr const char* kNameServices = "/etc/nsswitch.conf";
// A loader cache is a few hundred KiB; a file past this is not one.
constexpr off_t kMaxCacheBytes = 64 << 20;
constexpr std::size_t kKeptClosures = 64;
// No program needs more; past it the closure is cut short (and what it
// misses is refused).
constexpr std::size_t kMaxObjects = 2048;

struct VersionKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSec = 0;
    std::int64_t modifiedNsec = 0;
    friend bool operator==(const VersionKey&, const VersionKey&) = default;
};

VersionKey versionOf(const struct stat& st) {
    return VersionKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

FileIdentity identityOf(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<ElfDynamicFacts> factsOfDescriptor(int fd) {
    return ElfDynamic::parse([fd](std::uint64_t offset, std::size_t length, std::uint8_t* out) {
        std::size_t done = 0;
        while (done < length) {
            if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
            const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    });
}

struct OpenedElf {
    FileIdentity identity;
    VersionKey version;
    ElfDynamicFacts facts;
};

// Set when a file could not be opened for want of descriptors or memory:
// what was worked out then is incomplete, and is neither kept nor used.
thread_local bool lackedResources = false;

std::optional<OpenedElf> openElf(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        lackedResources = lackedResources || lacksResources(errno);
        return std::nullopt;
    }
    struct stat st {};
    std::optional<OpenedElf> opened;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (auto facts = factsOfDescriptor(fd)) opened = OpenedElf{identityOf(st), versionOf(st), std::move(*facts)};
    }
    ::close(fd);
    return opened;
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The loader's cache, read again when the file changes.
class LoaderCache {
public:
    static LoaderCache& shared() {
        static auto* cache = new LoaderCache();
        return *cache;
    }
    // The path the loader takes from the cache for `name`: the copy in the
    // best glibc-hwcaps subfolder this processor supports, else the first
    // entry for any processor.
    std::optional<std::string> find(const std::string& name) {
        std::lock_guard lock(mutex_);
        refresh();
        const auto* entry = LoaderSubfolders::fromCache(entries_, name, LoaderSubfolders::thisProcessor());
        if (entry != nullptr) return entry->path;
        return std::nullopt;
    }

private:
    void refresh() {
        struct stat st {};
        if (::stat(kLoaderCache, &st) != 0) {
            entries_.clear();
            version_.reset();
            return;
        }
        if (version_ && *version_ == versionOf(st)) return;
        entries_.clear();
        version_.reset();
        // Read again next time when it can't be read now.
        const int fd = ::open(kLoaderCache, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return;
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size > kMaxCacheBytes) {
            ::close(fd);
            return;
        }
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(opened.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (done != bytes.size()) return;
        version_ = versionOf(opened);
        if (auto entries = ElfDynamic::parseCache(bytes, kCacheFlags)) entries_ = std::move(*entries);
    }

    std::mutex mutex_;
    std::optional<VersionKey> version_;
    std::vector<ElfDynamic::CacheEntry> entries_;
};

// The version of a file of the system's settings now; none when it is not
// there.
std::optional<VersionKey> settingsVersion(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return std::nullopt;
    return versionOf(st);
}

// What a closure was worked out from: the version of the file it starts
// from, the path it was asked for, the folder $ORIGIN stood for, who stood
// for the system, and the versions of the system's files that told where
// libraries are (the loader's cache) and which the C library loads
// (/etc/nsswitch.conf). The same file under another path or $ORIGIN, as a
// link to it or a mount over its folder shows it, has a closure of its own.
// (The peer's own loader variables are no input: LD_LIBRARY_PATH is not
// followed, and what LD_PRELOAD names is judged apart.)
struct ClosureKey {
    VersionKey version;
    std::string path;
    std::string origin;
    std::optional<SystemStandIn> standIn;
    std::optional<VersionKey> loaderCache = settingsVersion(kLoaderCache);
    std::optional<VersionKey> nameServices = settingsVersion(kNameServices);
    friend bool operator==(const ClosureKey&, const ClosureKey&) = default;
};

// Closures worked out before, by what they were worked out from.
class KeptClosures {
public:
    static KeptClosures& shared() {
        static auto* kept = new KeptClosures();
        return *kept;
    }
    std::shared_ptr<const CodeClosure> find(const ClosureKey& key) {
        std::lock_guard lock(mutex_);
        for (const auto& [k, closure] : entries_) {
            if (k == key) return closure;
        }
        return nullptr;
    }
    void keep(const ClosureKey& key, std::shared_ptr<const CodeClosure> closure) {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
        if (entries_.size() >= kKeptClosures) entries_.pop_front();
        entries_.emplace_back(key, std::move(closure));
    }

private:
    std::mutex mutex_;
    std::deque<std::pair<ClosureKey, std::shared_ptr<const CodeClosure>>> entries_;
};

// Whether the way to a file is the system's: every folder the lookup
// passes through, every link it follows and the file itself the system's
// (see SystemFiles). Links are followed as the kernel follows them, ".."
// from where a link led. What was found of each folder is kept for the
// next question.
class SystemWays {
public:
    explicit SystemWays(std::optional<SystemStandIn> standIn) : standIn_(std::move(standIn)) {}

    bool reaches(const std::string& path) {
        if (path.empty() || path[0] != '/') return false;
        struct stat top {};
        if (!entry("/", ::lstat("/", &top) == 0 ? &top : nullptr)) return false;
        PathWalkRules asTheKernel;
        asTheKernel.absoluteFromTop = true;
        asTheKernel.climbStaysAtTop = true;
        const auto end = walkBelow("/", {}, path, asTheKernel, [this](const std::string& at, const struct stat& st) {
            // A link's own answer is not kept: its folder's is.
            return S_ISLNK(st.st_mode) ? ownsEntry(at, st) : entry(at, &st);
        });
        struct stat st {};
        return end && ::lstat(pathBelow("/", *end).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }

private:
    const SystemFiles& files() {
        if (!files_) {
            files_.emplace(SystemFiles::ofThisProcess(standIn_));
            // What is worked out without the mounts is incomplete.
            lackedResources = lackedResources || files_->lackedResources();
        }
        return *files_;
    }

    // Whether the entry `known` describes, still at `path`, is the system's.
    bool ownsEntry(const std::string& path, const struct stat& known) {
        const auto file = FileFacts::of(path, false);
        return file && file->inode == static_cast<std::uint64_t>(known.st_ino) && files().owns(path, *file);
    }

    bool entry(const std::string& path, const struct stat* known) {
        const auto kept = entries_.find(path);
        if (kept != entries_.end()) return kept->second;
        const bool ok = known != nullptr && ownsEntry(path, *known);
        entries_.emplace(path, ok);
        return ok;
    }

    std::optional<SystemStandIn> standIn_;
    std::optional<SystemFiles> files_;
    std::unordered_map<std::string, bool> entries_;
};

}  // namespace

namespace {

// Libraries a toolkit library opens by name while it runs, as it needs
// them, besides its plug-ins: they belong to the closure of whatever needs
// that library. (Qt's X11 layer opens the X cursor library for the
// cursor theme.)
struct RuntimeLoad {
    std::string_view library;
    std::string_view loads;
};
constexpr RuntimeLoad kRuntimeLoads[] = {
    {"libQt6XcbQpa.so", "libXcursor.so.1"},
};

}  // namespace

struct ClosureBuilder {
    struct Object {
        std::string path;
        // What $ORIGIN stands for in what it says: its folder; none when
        // that is not known.
        std::string origin;
        ElfDynamicFacts facts;
        // DT_RPATH folders of this object and the objects that loaded it.
        std::vector<std::string> rpathChain;
    };

    CodeClosure closure;
    std::deque<Object> queue;
    std::size_t objects = 0;
    SystemWays ways;

    explicit ClosureBuilder(std::optional<SystemStandIn> standIn) : ways(std::move(standIn)) {}
    // Whether a subfolder of a search folder is there, as looked at once.
    std::unordered_map<std::string, bool> subfolders;

    void found(const std::string& path, const FileIdentity& identity) {
        if (closure.files.insert(identity).second) closure.found_.emplace_back(path, identity);
    }

    // A candidate the loader would take: a shared object of this machine.
    std::optional<OpenedElf> tryPath(const std::string& path) {
        auto opened = openElf(path);
        if (!opened || opened->facts.machine != kMachine || opened->facts.type != kSharedObject) return std::nullopt;
        return opened;
    }

    std::optional<std::pair<std::string, OpenedElf>> find(const std::string& name, const Object& by) {
        if (name.find('/') != std::string::npos) {
            // A path as written: the loader opens it as it stands, relative
            // ones from the process's own folder, which is not known here.
            if (name[0] != '/') return std::nullopt;
            if (auto opened = tryPath(name)) return std::make_pair(name, std::move(*opened));
            return std::nullopt;
        }
        std::vector<std::string> folders;
        if (!by.facts.runpath) {
            folders = by.rpathChain;
        } else {
            folders = ElfDynamic::searchFolders(*by.facts.runpath, by.origin, kLib, kPlatform);
        }
        // A folder the object names ($ORIGIN among them) counts only where
        // the way to what it holds is the system's: a copy of a program in
        // a person's folder gets nothing from beside it, and a link out of
        // a system folder into a person's leads nowhere.
        for (const auto& folder : folders) {
            if (auto hit = inFolder(folder, name, true)) return hit;
        }
        if (auto cached = LoaderCache::shared().find(name)) {
            if (auto opened = tryPath(*cached)) return std::make_pair(*cached, std::move(*opened));
        }
        for (const char* folder : kSystemFolders) {
            if (auto hit = inFolder(folder, name, false)) return hit;
        }
        return std::nullopt;
    }

    // `name` in a search folder as the loader looks for it there: in the
    // subfolders for this processor first, then in the folder itself.
    std::optional<std::pair<std::string, OpenedElf>> inFolder(const std::string& folder, const std::string& name,
                                                              bool systemWayOnly) {
        for (const auto& sub : LoaderSubfolders::ofThisProcessor()) {
            if (!sub.empty()) {
                const std::string there = join(folder, sub);
                auto known = subfolders.find(there);
                if (known == subfolders.end()) {
                    struct stat st {};
                    known = subfolders.emplace(there, ::stat(there.c_str(), &st) == 0 && S_ISDIR(st.st_mode)).first;
                }
                if (!known->second) continue;
            }
            const std::string path = join(folder, sub + name);
            auto opened = tryPath(path);
            if (!opened || (systemWayOnly && !ways.reaches(path))) continue;
            return std::make_pair(path, std::move(*opened));
        }
        return std::nullopt;
    }

    void start(const std::string& path, const FileIdentity& identity, ElfDynamicFacts facts,
               const std::string& origin) {
        found(path, identity);
        if (facts.interpreter) {
            struct stat st {};
            if (::stat(facts.interpreter->c_str(), &st) == 0) found(*facts.interpreter, identityOf(st));
        }
        Object root{path, origin, std::move(facts), {}};
        if (root.facts.rpath && !root.facts.runpath)
            root.rpathChain = ElfDynamic::searchFolders(*root.facts.rpath, origin, kLib, kPlatform);
        queue.push_back(std::move(root));
    }

    // The name service modules the C library loads for what
    // /etc/nsswitch.conf (the system's own file) lists: libnss_<name>.so.2
    // for each source that is a plain word.
    static std::vector<std::string> nameServiceModules() {
        std::vector<std::string> modules;
        const int fd = ::open(kNameServices, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return modules;
        std::string text;
        char chunk[4096];
        for (ssize_t n; text.size() < (1u << 20) && (n = ::read(fd, chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<std::size_t>(n));
        ::close(fd);
        std::string_view rest(text);
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
            line = line.substr(0, line.find('#'));
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            line.remove_prefix(colon + 1);
            bool inAction = false;
            std::size_t i = 0;
            while (i < line.size()) {
                if (line[i] == '[') inAction = true;
                if (line[i] == ']') inAction = false;
                if (inAction || !(std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_')) {
                    ++i;
                    continue;
                }
                std::size_t end = i;
                while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_' ||
                                              line[end] == '-'))
                    ++end;
                std::string module = "libnss_" + std::string(line.substr(i, end - i)) + ".so.2";
                if (std::find(modules.begin(), modules.end(), module) == modules.end()) modules.push_back(module);
                i = end;
            }
        }
        return modules;
    }

    void run() {
        std::set<FileIdentity> seen = closure.files;
        walk(seen);
        // What the C library loads on its own, from the system's settings:
        // the name service modules, and its character set converters (its
        // gconv folder, below).
        const bool withLibc = std::any_of(closure.found_.begin(), closure.found_.end(),
                                          [](const auto& entry) { return nameOf(entry.first) == "libc.so.6"; });
        if (withLibc) {
            Object system{"", "", {}, {}};
            system.facts.needed = nameServiceModules();
            queue.push_back(std::move(system));
            walk(seen);
        }
        pluginFolders();
    }

    void walk(std::set<FileIdentity>& seen) {
        while (!queue.empty() && objects < kMaxObjects) {
            Object object = std::move(queue.front());
            queue.pop_front();
            ++objects;
            std::vector<std::string> names = object.facts.needed;
            const std::string own = nameOf(object.path);
            for (const auto& entry : kRuntimeLoads) {
                if (own.starts_with(entry.library)) names.emplace_back(entry.loads);
            }
            for (const auto& name : names) {
                auto hit = find(name, object);
                if (!hit) continue;
                auto& [path, opened] = *hit;
                found(path, opened.identity);
                if (!seen.insert(opened.identity).second) continue;
                Object next{path, folderOf(path), std::move(opened.facts), {}};
                if (next.facts.rpath && !next.facts.runpath)
                    next.rpathChain = ElfDynamic::searchFolders(*next.facts.rpath, folderOf(path), kLib, kPlatform);
                next.rpathChain.insert(next.rpathChain.end(), object.rpathChain.begin(), object.rpathChain.end());
                queue.push_back(std::move(next));
            }
        }
    }

    // The toolkits' plug-in folders, beside the libraries that load them.
    void pluginFolders() {
        for (const auto& [path, identity] : closure.found_) {
            const std::string name = nameOf(path);
            const char* plugins = name.starts_with("libQt6Core.so")  ? "qt6/plugins"
                                  : name.starts_with("libgio-2.0.so") ? "gio/modules"
                                  : name == "libc.so.6"               ? "gconv"
                                                                      : nullptr;
            if (plugins == nullptr) continue;
            char real[PATH_MAX];
            const std::string folder = join(folderOf(path), plugins);
            if (::realpath(folder.c_str(), real) == nullptr) continue;
            if (std::find(closure.pluginFolders.begin(), closure.pluginFolders.end(), real) ==
                closure.pluginFolders.end())
                closure.pluginFolders.emplace_back(real);
        }
    }
};

bool CodeClosure::inPluginFolder(const std::string& path) const {
    return std::any_of(pluginFolders.begin(), pluginFolders.end(), [&](const std::string& folder) {
        return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
    });
}

bool CodeClosure::stale() const {
    return std::any_of(found_.begin(), found_.end(), [](const auto& entry) {
        struct stat st {};
        return ::stat(entry.first.c_str(), &st) != 0 || identityOf(st) != entry.second;
    });
}

std::optional<std::string> CodeClosure::findSystemLibrary(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    ClosureBuilder builder(std::nullopt);
    ClosureBuilder::Object nobody{"", "", {}, {}};
    auto hit = builder.find(name, nobody);
    if (!hit) return std::nullopt;
    return hit->first;
}

namespace {

std::shared_ptr<const CodeClosure> closureOf(int fd, const std::string& path, const std::string& origin, bool fresh,
                                             const std::optional<SystemStandIn>& standIn) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const ClosureKey key{versionOf(st), path, origin, standIn};
    if (auto kept = KeptClosures::shared().find(key); kept && !(fresh && kept->stale())) return kept;
    auto facts = factsOfDescriptor(fd);
    if (!facts) return nullptr;
    lackedResources = false;
    ClosureBuilder builder(standIn);
    builder.start(path, identityOf(st), std::move(*facts), origin);
    builder.run();
    if (lackedResources) {
        lackedResources = false;
        errno = EMFILE;
        return nullptr;
    }
    auto closure = std::make_shared<const CodeClosure>(std::move(builder.closure));
    KeptClosures::shared().keep(key, closure);
    return closure;
}

}  // namespace

std::shared_ptr<const CodeClosure> CodeClosure::ofProgram(int fd, const std::string& path, bool fresh,
                                                          const std::optional<SystemStandIn>& standIn) {
    // A program replaced on disk shows as "<path> (deleted)": no $ORIGIN.
    const std::string origin = path.ends_with(" (deleted)") || path.empty() || path[0] != '/' ? "" : folderOf(path);
    return closureOf(fd, path, origin, fresh, standIn);
}

std::shared_ptr<const CodeClosure> CodeClosure::ofLibrary(const std::string& path, bool fresh,
                                                          const std::optional<SystemStandIn>& standIn) {
    if (path.empty() || path[0] != '/') return nullptr;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return nullptr;
    auto closure = closureOf(fd, path, folderOf(path), fresh, standIn);
    const int error = errno;
    ::close(fd);
    errno = error;
    return closure;
}

}  // namespace morvane
