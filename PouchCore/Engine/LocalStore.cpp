/*
 * Keeps records as single files in "records" and "held" under one private folder, which also holds
 * the state file. File contents go out through writeThrough: the bytes land in a temporary file in
 * the target's folder, which is then renamed over the target, so a reader finds the old content or
 * the new, not a part. Plain record writes skip the device flush and are noted as unflushed; a
 * durable write first flushes what its set lists, then renames its own file. A record can also be
 * set aside, which hides it from read and list but leaves its file until removeSetAside.
 */
#include "PouchCore/Engine/LocalStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "PouchCore/Crypto/KRandom.h"
#include "PouchCore/Ports/PouchEnvironment.h"
#include "model/CoreError.h"
#include "model/Hex.h"

namespace morvane {

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

CoreError diskError(std::string message) { return CoreError("disk", std::move(message)); }

[[noreturn]] void throwFileSystemError(const char* what, const std::filesystem::path& path, int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Creates the folder and any missing parents, each 0700; an existing folder
// is no error. Then sets the folder itself to 0700.
void makePrivateFolder(const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) throwFileSystemError("cannot inspect the folder", folder, errno);
        // The root is its own parent and a single relative name has an empty one, so both end the
        // recursion. Only missing parents are made here; a parent that already exists keeps its
        // permissions.
        const std::filesystem::path parent = folder.parent_path();
        if (!parent.empty() && parent != folder) {
            struct stat pst {};
            if (::stat(parent.c_str(), &pst) != 0) makePrivateFolder(parent);
        }
        // EEXIST passes because the folder may have been created by someone else between the stat
        // and the mkdir; the stat below then decides whether it is really a directory.
        if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST)
            throwFileSystemError("cannot create the folder", folder, errno);
    }
    if (::stat(folder.c_str(), &st) != 0) throwFileSystemError("cannot inspect the folder", folder, errno);
    if (!S_ISDIR(st.st_mode)) throwFileSystemError("cannot create the folder", folder, ENOTDIR);
    // Needed even after mkdir, since the umask can take bits away, and an existing folder may have
    // any mode. The mask 07777 includes the set-id and sticky bits: 0755 or 02700 differs from
    // 0700 and is changed.
    if ((st.st_mode & 07777) != kFolderMode && ::chmod(folder.c_str(), kFolderMode) != 0)
        throwFileSystemError("cannot set the folder's permissions", folder, errno);
}

// Whether the name is one writeFile gives its temporary files:
// ".<name>.<UUID>.tmp" with the UUID in upper-case text form.
bool isTemporaryName(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t uuid = 36;
    // The shortest match has 43 characters: a dot, one character of the name, a dot, 36 for the
    // UUID and 4 for ".tmp". This check also keeps the subtractions below from wrapping.
    if (name.size() < 1 + 1 + 1 + uuid + suffix.size() || name.front() != '.' || !name.ends_with(suffix)) return false;
    const std::string_view id = name.substr(name.size() - suffix.size() - uuid, uuid);
    if (name[name.size() - suffix.size() - uuid - 1] != '.') return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Removes what interrupted writes left in the folder.
void removeStaleTemporaries(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    // Names are collected first and unlinked after the listing is closed, so the folder does not
    // change under readdir. A failed unlink is ignored; the leftover is tried again when a store
    // is next opened on this folder.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        if (isTemporaryName(entry->d_name)) stale.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const auto& name : stale) (void)::unlink((folder / name).c_str());
}

// A fresh random UUID in upper-case text form (36 characters).
std::string randomUpperUUID() {
    KSystemRandom random;
    std::vector<std::uint8_t> b = random.bytes(16);
    // Sets the version (4) and variant bits of a random UUID: a byte of 0xFF becomes 0x4F here and
    // 0xBF on the next line. The other 122 bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return uuidText(std::span<const std::uint8_t, 16>(b.data(), 16), HexCase::upper);
}

// Writes every byte, repeating interrupted writes and continuing short ones.
bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 counts as failed, or the loop could spin without progress. Empty
        // input never enters the loop and succeeds, leaving an empty file.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Shared by every store in the process. It counts flushes attempted, failed ones too, and orders
// no other memory, so relaxed access is enough.
std::atomic<std::uint64_t> deviceFlushes{0};

// Runs one flush (counted) on the open file or folder; false when it failed.
bool flushed(int fd, int (*flush)(int) = ::fsync) {
    deviceFlushes.fetch_add(1, std::memory_order_relaxed);
    return flush(fd) == 0;
}

// Opens the folder and runs one flush on it; false when either failed.
bool flushOpenedFolder(const std::filesystem::path& folder, int (*flush)(int)) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = flushed(fd, flush);
    ::close(fd);
    return ok;
}

// Flushes a folder whose entries were removed; false when that failed.
bool flushFolderChecked(const std::filesystem::path& folder) { return flushOpenedFolder(folder, ::fsync); }

// Flushes an open folder; nothing here can fail a write.
void flushFolder(const std::filesystem::path& folder) { (void)flushFolderChecked(folder); }

// Flushes the file system that holds the folder: every file written and
// every entry changed on it reaches the device (the kernel reports a write
// that failed since the last look). False when that failed.
bool flushFileSystemOf(const std::filesystem::path& folder) { return flushOpenedFolder(folder, ::syncfs); }

}  // namespace

std::filesystem::path LocalStore::defaultDirectory(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
    return PouchEnvironment::defaultDirectory(getenv);
}

// Makes the outer folder before the two inside it, and throws if one cannot be made or set
// private. Temporaries are cleared from all three because writeThrough puts them beside their
// target, and the state file's target lies in the outer folder.
LocalStore::LocalStore(std::filesystem::path directory)
    : directory_(std::move(directory)),
      records_(directory_ / "records"),
      held_(directory_ / "held"),
      stateFile_(directory_ / "state.sealed") {
    makePrivateFolder(directory_);
    makePrivateFolder(records_);
    makePrivateFolder(held_);
    for (const auto* folder : {&directory_, &records_, &held_}) removeStaleTemporaries(*folder);
}

std::filesystem::path LocalStore::url(std::string_view name, bool held) const {
    // Writers let this error through; readAt and removeAt test the name first, so for them an
    // unsafe name is simply absent.
    if (!isSafeRecordName(name)) throw CoreError("bad-record", "an unsafe record name");
    return (held ? held_ : records_) / std::string(name);
}

std::uint64_t LocalStore::deviceFlushCount() noexcept { return deviceFlushes.load(std::memory_order_relaxed); }

void LocalStore::writeFile(std::span<const std::uint8_t> bytes, const std::filesystem::path& target,
                           bool durable) {
    // The result can be dropped, since without a CallOff the write either completes or throws. The
    // target is noted below only after that, so a failed write adds nothing to flush.
    writeThrough(bytes, target, durable, durable ? &waiting_ : nullptr);
    if (!durable) unflushed_.insert(target);
}

// Leaves waiting_ empty. If the durable write that uses the taken set fails, the set must come
// back through giveBack, or its entries are lost to later durable writes.
LocalStore::Unflushed LocalStore::takeUnflushed() { return std::exchange(waiting_, Unflushed{}); }

void LocalStore::giveBack(Unflushed unflushed) {
    // Merges instead of assigning, because new entries may have gathered since the set was taken:
    // {a, b} with {b, c} gives {a, b, c}.
    waiting_.files.merge(unflushed.files);
    waiting_.removedIn.merge(unflushed.removedIn);
}

bool LocalStore::writeDurable(std::span<const std::uint8_t> bytes, const std::filesystem::path& target,
                              Unflushed& unflushed, const CallOff* callOff) {
    // Works on the caller's set alone and does not touch waiting_. False means the write was
    // called off and the target was not replaced.
    return writeThrough(bytes, target, true, &unflushed, callOff);
}

// When `durable` is true, `unflushed` must not be null. Until the rename succeeds the target keeps
// its previous content, and each failure or call-off after the temporary file is opened unlinks
// that file.
bool LocalStore::writeThrough(std::span<const std::uint8_t> bytes, const std::filesystem::path& target, bool durable,
                              Unflushed* unflushed, const CallOff* callOff) {
    // Holds `callOff`'s lock while the folder is changed; false when the
    // write was called off.
    const auto mayChange = [callOff](std::unique_lock<std::mutex>& lock) {
        if (!callOff) return true;
        // The lock is handed to the caller's variable, so it lasts until the end of the caller's
        // block and covers the folder change that follows the check.
        lock = std::unique_lock(callOff->mutex);
        return !callOff->calledOff;
    };
    const std::filesystem::path folder = target.parent_path();
    const std::string name = target.filename().string();
    std::string tempName;
    try {
        tempName = "." + name + "." + randomUpperUUID() + ".tmp";
    } catch (const CoreError&) {
        throw diskError("could not write " + name);
    }
    const std::filesystem::path temp = folder / tempName;
    const std::string writeFailure = "could not write " + (durable ? tempName : name);
    // Many records waiting: one flush of the file system takes them and the
    // temporary file together.
    const bool batch = durable && unflushed->files.size() + unflushed->removedIn.size() >= batchFlushAt;

    int fd = -1;
    {
        std::unique_lock<std::mutex> lock;
        if (!mayChange(lock)) return false;
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    }
    if (fd < 0) throw diskError(writeFailure);
    bool ok = writeAll(fd, bytes);
    // In a batch the temporary file is left to the file system flush in flushUnflushed, which
    // therefore has to run before the rename.
    if (ok && durable && !batch) ok = flushed(fd);
    // A failed close can mean a lost write; it fails the write too.
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        (void)::unlink(temp.c_str());
        throw diskError(writeFailure);
    }
    // Records written since the last durable write reach the device before
    // the file that may refer to them is in place.
    if (durable) {
        try {
            flushUnflushed(*unflushed, batch, folder, writeFailure);
        } catch (...) {
            (void)::unlink(temp.c_str());
            throw;
        }
    }
    {
        std::unique_lock<std::mutex> lock;
        // Checked again because the lock is not held during the slow write and flushes, when a
        // call-off may arrive. Check and rename share one lock, so once `calledOff` is set under
        // the mutex, no rename can follow.
        if (!mayChange(lock)) {
            (void)::unlink(temp.c_str());
            return false;
        }
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            (void)::unlink(temp.c_str());
            throw diskError("could not move " + name + " into place");
        }
    }
    if (durable) {
        // The rename is itself a change to the folder and needs its own flush to survive a power
        // loss. Its failure is not reported, as the new file is already in place.
        flushFolder(folder);
        unflushed->files.erase(target);
    }
    return true;
}

void LocalStore::flushUnflushed(Unflushed& unflushed, bool wholeFileSystem, const std::filesystem::path& folder,
                                const std::string& failure) {
    auto& files = unflushed.files;
    auto& removedIn = unflushed.removedIn;
    if (wholeFileSystem) {
        std::set<std::filesystem::path> folders(removedIn.begin(), removedIn.end());
        // The target's folder is added even when nothing is pending in it, because it holds the
        // temporary file that has not been flushed yet.
        folders.insert(folder);
        for (const auto& file : files) folders.insert(file.parent_path());
        std::set<dev_t> done;
        for (const auto& f : folders) {
            struct stat st {};
            if (::stat(f.c_str(), &st) != 0) throw diskError(failure);
            // One flush covers a whole file system, so each device is done once: with "records"
            // and "held" on the same disk, the second folder is skipped.
            if (!done.insert(st.st_dev).second) continue;
            if (!flushFileSystemOf(f)) throw diskError(failure);
        }
        files.clear();
        removedIn.clear();
        return;
    }
    std::set<std::filesystem::path> folders;
    for (auto it = files.begin(); it != files.end();) {
        const int fd = ::open(it->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        // The file has gone since it was noted, so it has no content to flush, but its folder is
        // still flushed below.
        if (fd < 0 && errno == ENOENT) {
            folders.insert(it->parent_path());
            it = files.erase(it);
            continue;
        }
        const bool ok = fd >= 0 && flushed(fd);
        if (fd >= 0) ::close(fd);
        if (!ok) throw diskError("could not write " + it->filename().string());
        folders.insert(it->parent_path());
        // A flushed file stays in the set until all have succeeded; if a later one throws, a retry
        // flushes it again, which costs time but loses nothing.
        ++it;
    }
    for (const auto& f : folders) flushFolder(f);
    files.clear();
    // A removal lasts only once its folder reaches the device; until then a
    // power loss could bring the file back under a state that no longer
    // knows it.
    for (auto it = removedIn.begin(); it != removedIn.end();) {
        if (!flushFolderChecked(*it)) throw diskError("could not write " + it->filename().string());
        it = removedIn.erase(it);
    }
}

void LocalStore::write(std::string_view name, std::span<const std::uint8_t> bytes) {
    writeFile(bytes, url(name, false), false);
    // The name now has new content, which a later removeSetAside must not delete. This comes after
    // the write, so if that throws, the old record stays set aside.
    if (const auto it = setAside_.find(name); it != setAside_.end()) setAside_.erase(it);
}

void LocalStore::writeHeld(std::string_view name, std::span<const std::uint8_t> bytes) {
    writeFile(bytes, url(name, true), false);
}

std::optional<std::vector<std::uint8_t>> LocalStore::readAt(std::string_view name, bool held) const {
    if (!isSafeRecordName(name)) return std::nullopt;
    const std::filesystem::path path = url(name, held);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // The size is only a hint for the allocation; the loop reads to the end of the file, whatever
    // its length by then.
    out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return out;
}

std::optional<std::vector<std::uint8_t>> LocalStore::read(std::string_view name) const {
    // The file is still on disk, but callers must see the record as removed already.
    if (setAside_.contains(name)) return std::nullopt;
    return readAt(name, false);
}
std::optional<std::vector<std::uint8_t>> LocalStore::readHeld(std::string_view name) const {
    return readAt(name, true);
}

void LocalStore::removeAt(std::string_view name, bool held) {
    if (!isSafeRecordName(name)) return;
    const std::filesystem::path path = url(name, held);
    // Only a real removal needs its folder flushed; unlinking a name that does not exist changes
    // nothing.
    if (::unlink(path.c_str()) == 0) removedIn_.insert(path.parent_path());
    unflushed_.erase(path);
}

void LocalStore::remove(std::string_view name) {
    if (const auto it = setAside_.find(name); it != setAside_.end()) setAside_.erase(it);
    removeAt(name, false);
}

void LocalStore::removeAfterNextState(std::string_view name) {
    // Only the name is noted here and the file is not touched, so a crash before removeSetAside
    // leaves the record on disk.
    if (isSafeRecordName(name)) setAside_.emplace(name);
}

void LocalStore::removeSetAside() {
    for (const auto& name : setAside_) removeAt(name, false);
    setAside_.clear();
}

void LocalStore::removeSetAside(const std::set<std::string, std::less<>>& names) {
    for (const auto& name : names) {
        const auto it = setAside_.find(name);
        // A name written or removed since `names` was gathered is no longer set aside and is
        // skipped. With {a, b} given and b rewritten meanwhile, only a's file goes.
        if (it == setAside_.end()) continue;
        setAside_.erase(it);
        removeAt(name, false);
    }
}
void LocalStore::removeHeld(std::string_view name) { removeAt(name, true); }

std::vector<std::string> LocalStore::listAt(const std::filesystem::path& folder) const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name(entry->d_name);
        if (isSafeRecordName(name)) names.emplace_back(name);
    }
    ::closedir(dir);
    // readdir gives no fixed order; sorting makes the result the same for the same files. A folder
    // that cannot be opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> LocalStore::list() const {
    std::vector<std::string> names = listAt(records_);
    if (!setAside_.empty())
        std::erase_if(names, [this](const std::string& name) { return setAside_.contains(name); });
    return names;
}
std::vector<std::string> LocalStore::listHeld() const { return listAt(held_); }

}  // namespace morvane
