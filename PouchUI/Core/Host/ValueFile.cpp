// The value-file writer: a hidden temporary file beside the target, written
// whole, synced and renamed over the target; nothing half-written is ever
// left behind.

#include "PouchUI/Core/Host/ValueFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "model/PouchError.h"

namespace morvane {

namespace {

std::string randomSuffix() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[12] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw PouchError(PouchError::Code::internal);
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (unsigned char b : bytes) out += kAlphabet[b % (sizeof kAlphabet - 1)];
    return out;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { closeNow(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool closeNow() {
        if (fd_ < 0) return true;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0;
    }

private:
    int fd_;
};

}  // namespace

bool writeAll(std::span<const std::uint8_t> bytes, int fd) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void writeValueFile(const SecretBytes& value, const std::filesystem::path& target) {
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..") throw PouchError(PouchError::Code::invalid);

    // Everything happens in the folder opened here, whatever its path comes
    // to name meanwhile: a folder swapped for a link while the value is
    // written changes nothing. A folder that is a link itself is refused.
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    int dirfd;
    do {
        dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (dirfd < 0 && errno == EINTR);
    if (dirfd < 0) {
        // A link (or something else that is not a folder) where the folder
        // should be.
        const bool notAFolder = errno == ELOOP || errno == ENOTDIR;
        throw PouchError(notAFolder ? PouchError::Code::invalid : PouchError::Code::internal);
    }
    Descriptor dir(dirfd);

    // Something at the target that is not a regular file (a link, a folder,
    // a device) is refused; a regular file is replaced only on success.
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) throw PouchError(PouchError::Code::invalid);
    } else if (errno != ENOENT) {
        throw PouchError(PouchError::Code::internal);
    }

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = "." + name.substr(0, 200) + "." + randomSuffix() + ".tmp";
        do {
            fd = ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw PouchError(PouchError::Code::internal);

    Descriptor file(fd);
    bool ok = value.withBytes([&](std::span<const std::uint8_t> bytes) { return writeAll(bytes, file.get()); });
    ok = ok && ::fchmod(file.get(), 0600) == 0;
    if (ok) {
        int rc;
        do {
            rc = ::fsync(file.get());
        } while (rc != 0 && errno == EINTR);
        ok = rc == 0;
    }
    ok = file.closeNow() && ok;
    if (ok) {
        // The target may have changed since the look above: refuse anything
        // but a regular file or nothing once more, then rename over it.
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            ::unlinkat(dir.get(), temp.c_str(), 0);
            throw PouchError(PouchError::Code::invalid);
        }
        ok = ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) == 0;
    }
    if (!ok) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        throw PouchError(PouchError::Code::internal);
    }
    // The rename is made durable with the folder; a failure here loses
    // nothing that was there before.
    (void)::fsync(dir.get());
}

}  // namespace morvane
