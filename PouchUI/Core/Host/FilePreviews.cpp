// The preview life cycle: a private folder per preview, written through the
// value-file writer, watched while the window shows it and removed on every
// way out; and the sweep of folders left by an earlier run.

#include "PouchUI/Core/Host/FilePreviews.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "PouchUI/Core/Host/StoredFileName.h"
#include "PouchUI/Core/Host/ValueFile.h"
#include "PouchUI/Core/Words/Words.h"
#include "model/Hex.h"
#include "model/PouchError.h"

namespace morvane {

namespace {

std::string randomUUIDText() {
    unsigned char b[16] = {};
    std::size_t got = 0;
    while (got < sizeof b) {
        const ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PouchError(PouchError::Code::internal);
        }
        got += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return uuidText(std::span<const std::uint8_t, 16>(b), HexCase::upper);
}

// Removes the entry `name` inside the open folder `dirfd`: a folder with
// everything in it, anything else unlinked. Links are removed, never
// followed.
bool removeAt(int dirfd, const char* name) {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;
    const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view n = entry->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    bool ok = true;
    for (const auto& n : names) ok = removeAt(::dirfd(dir), n.c_str()) && ok;
    ::closedir(dir);
    return ::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 && ok;
}

// A folder we own, that is no link and that only we can enter.
bool isPrivateFolder(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

bool removeTreeNoFollow(const std::filesystem::path& folder) {
    const std::filesystem::path parent = folder.has_parent_path() ? folder.parent_path() : ".";
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = removeAt(fd, folder.filename().c_str());
    ::close(fd);
    return ok;
}

namespace {

std::optional<std::filesystem::path> runtimeBase() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::filesystem::path path(runtime);
        if (path.is_absolute() && isPrivateFolder(path)) return path;
    }
    return std::nullopt;
}

// Our own folder in the temporary folder, for when there is no usable
// runtime folder.
std::filesystem::path temporaryBase() {
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base = (tmp && *tmp && std::filesystem::path(tmp).is_absolute()) ? tmp : "/tmp";
    return base / ("morvane-previews-" + std::to_string(::getuid()));
}

}  // namespace

std::optional<std::filesystem::path> FilePreviews::previewBase() {
    if (auto runtime = runtimeBase()) return runtime;
    // No usable runtime folder: a private folder of our own in the
    // temporary folder, made 0700 and checked to be ours and no link.
    const auto own = temporaryBase();
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!isPrivateFolder(own)) return std::nullopt;
    return own;
}

void FilePreviews::sweepEverywhere() {
    // An earlier run may have had no runtime folder (or another one): its
    // previews are in our folder in the temporary folder.
    if (const auto runtime = runtimeBase()) sweep(*runtime);
    if (const auto own = temporaryBase(); isPrivateFolder(own)) sweep(own);
}

void FilePreviews::sweep(const std::filesystem::path& base) {
    const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    std::vector<std::string> ours;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(prefix)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;  // links and others' entries stay
        ours.emplace_back(name);
    }
    for (const auto& name : ours) (void)removeAt(::dirfd(dir), name.c_str());
    ::closedir(dir);
}

FilePreviews::FilePreviews(std::filesystem::path base, std::shared_ptr<PreviewWindow> window, Executor& main,
                           std::shared_ptr<LockGeneration> locks)
    : base_(std::move(base)),
      window_(std::move(window)),
      main_(main),
      locks_(std::move(locks)),
      self_(std::make_shared<FilePreviews*>(this)) {
    std::weak_ptr<FilePreviews*> weak = self_;
    window_->onClosed = [weak] {
        if (auto self = weak.lock(); self && *self) (*self)->clear();
    };
    if (locks_) {
        lockToken_ = locks_->listen([weak] {
            if (auto self = weak.lock(); self && *self) (*self)->closeForLock();
        });
    }
}

FilePreviews::~FilePreviews() {
    *self_ = nullptr;
    if (locks_) locks_->unlisten(lockToken_);
    window_->onClosed = nullptr;
    clear();
}

Task<bool> FilePreviews::quickLook(std::string id, PouchService& service, Language language) {
    std::optional<ItemHead> head;
    for (auto& item : service.items()) {
        if (item.id == id) {
            head = std::move(item);
            break;
        }
    }
    if (!head) throw PouchError(PouchError::Code::notFound);
    if (head->kind != ItemKind::file) throw PouchError(PouchError::Code::invalid);

    clear();  // only one preview at a time

    std::string templ = (base_ / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw PouchError(PouchError::Code::internal);
    // Plain strings across the await (a path held in the coroutine frame
    // is not destroyed cleanly by every compiler we build with).
    std::string dir = templ;
    if (::chmod(dir.c_str(), 0700) != 0) {
        removeTreeNoFollow(dir);
        throw PouchError(PouchError::Code::internal);
    }
    std::string file = dir + "/" + randomUUIDText() + "." + previewExtension(head->file);
    std::string reason = Words(language).reason(WordKey::reasonPreview, head->title, 60);

    std::uint64_t generation = locks_ ? locks_->value() : 0;
    std::weak_ptr<FilePreviews*> weak = self_;
    std::function<void(const SecretBytes&)> body = [file](const SecretBytes& value) {
        writeValueFile(value, std::filesystem::path(file));
    };
    try {
        co_await service.withValue(id, std::move(reason), HistoryLine::What::revealed, std::move(body));
    } catch (...) {
        // Whatever was written goes before the error is passed on.
        removeTreeNoFollow(dir);
        throw;
    }
    if (weak.expired() || (locks_ && locks_->value() != generation)) {
        // A lock ran while the value was read: it never reaches the screen.
        removeTreeNoFollow(dir);
        throw PouchError(PouchError::Code::cancelled);
    }
    clear();  // a preview that started while this one waited gives way
    dir_ = std::filesystem::path(dir);
    file_ = std::filesystem::path(file);
    if (!window_->present(*file_, *head, language)) {
        clear();
        co_return false;
    }
    watch_ = main_.postAfter(watchInterval, [weak] {
        if (auto self = weak.lock(); self && *self) (*self)->watchTick();
    });
    co_return true;
}

void FilePreviews::watchTick() {
    watch_.reset();
    if (window_->visible() && file_) {
        std::weak_ptr<FilePreviews*> weak = self_;
        watch_ = main_.postAfter(watchInterval, [weak] {
            if (auto self = weak.lock(); self && *self) (*self)->watchTick();
        });
        return;
    }
    clear();
}

void FilePreviews::clear() {
    if (watch_) watch_->cancel();
    watch_.reset();
    if (dir_) (void)removeTreeNoFollow(*dir_);
    dir_.reset();
    file_.reset();
}

void FilePreviews::closeForLock() {
    clear();
    window_->close();
}

}  // namespace morvane
