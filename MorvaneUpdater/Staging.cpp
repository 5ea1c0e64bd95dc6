// The staging folder. The state file is read and written under one lock so
// two raises never lose each other's channel; everything else works on
// separate paths (a version folder, a job's own work folder).

#include "MorvaneUpdater/Staging.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "feed/Feed.h"
#include "feed/Versions.h"
#include "model/EnumText.h"
#include "model/Hex.h"
#include "model/JSONValue.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Gives none when the file can't be opened or a read fails, but an empty vector when the file is
// there with no bytes, so callers can tell the two apart.
std::optional<std::vector<std::uint8_t>> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return out;
}

// Makes a random version 4 UUID: the high half of byte 6 becomes 4 and the top two bits of byte 8
// become binary 10. With b[6] = 0xAB and b[8] = 0xFF the results are 0x4B and 0xBF. Throws without
// random bytes, since temporary files and work folders rely on the name being unique.
std::string newUUID() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof(b)) != 1) throw std::system_error(EIO, std::generic_category(), "no random bytes");
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return uuidText(std::span<const std::uint8_t, 16>(b, 16), HexCase::upper);
}

// Reads errno at the throw, so it must come straight after the failed call, before anything else
// can change errno.
void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

void writeFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    const fs::path target(path);
    const fs::path dir = target.parent_path();
    // The temporary file sits in the target's own folder so that the rename stays on one
    // filesystem; across two it would fail. The fresh UUID keeps concurrent writers of one target
    // apart.
    const fs::path temp = dir / ("." + target.filename().string() + "." + newUUID() + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail("the file can't be written");
    std::size_t off = 0;
    // write() may take fewer bytes than asked, so off counts what is done: with 10 bytes and a
    // first write of 6, the next call starts at byte 6 and asks for 4. An interrupted call is
    // repeated with off unchanged.
    while (off < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Kept before the cleanup, because close() and unlink() may overwrite errno.
            const int e = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            throw std::system_error(e, std::generic_category(), "the file can't be written");
        }
        off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        throw std::system_error(e, std::generic_category(), "the file can't be written");
    }
    // The rename has already taken effect here, so a failure to open or sync the folder is not
    // reported.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

std::string Staging::defaultRoot(const Wire::Environment& environment) {
    return UpdatePlaces::updaterState(environment);
}

std::optional<std::string> Staging::folder(const std::string& version) const {
    const auto parsed = SemVer::parse(version);
    if (!parsed || version.find('/') != std::string::npos) return std::nullopt;
    return folder(*parsed);
}

// A version spells itself back exactly and has no "/" in it.
std::string Staging::folder(const SemVer& version) const {
    return (fs::path(root_) / "staged" / version.description()).string();
}

std::optional<Staging::Staged> Staging::stagedCopy(const std::string& version) const {
    const auto parsed = SemVer::parse(version);
    if (!parsed || version.find('/') != std::string::npos) return std::nullopt;
    return stagedCopy(*parsed);
}

// Tries each channel's file names in turn and returns the first whose manifest and signature can
// both be read and whose archive is there, so a half-filled folder counts as not staged. The
// channel is learned from the manifest's name. Nothing is verified here: the caller gets the bytes
// as they lie on disk.
std::optional<Staging::Staged> Staging::stagedCopy(const SemVer& version) const {
    const std::string dir = folder(version);
    for (const auto channel : allCases<UpdateChannel>()) {
        const std::string name = Feed::manifestName(channel);
        auto manifest = readAll(fs::path(dir) / name);
        auto signature = readAll(fs::path(dir) / (name + ".sig"));
        if (!manifest || !signature) continue;
        const fs::path zip = fs::path(dir) / Feed::zipName(version.description());
        std::error_code ec;
        // Looks at the entry itself, so a link bearing the archive's name is passed over even when
        // it leads to a regular file.
        if (!fs::is_regular_file(fs::symlink_status(zip, ec))) continue;
        return Staged{channel, std::move(*manifest), std::move(*signature), zip.string()};
    }
    return std::nullopt;
}

// Takes no lock itself; callers hold lock_. An exception while parsing gives an empty map, not the
// entries copied so far.
std::map<std::string, std::int64_t> Staging::readSequences() const {
    std::map<std::string, std::int64_t> out;
    const auto bytes = readAll(fs::path(root_) / "state.json");
    if (!bytes) return out;
    try {
        const JSONValue state = JSONValue::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        const JSONValue* sequences = state.find("sequences");
        if (!sequences) return {};
        for (const auto& [k, v] : sequences->asObject()) out[k] = v.asInt64();
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

std::optional<std::int64_t> Staging::lastSequence(UpdateChannel channel) {
    std::lock_guard g(lock_);
    const auto sequences = readSequences();
    const auto it = sequences.find(std::string(toString(channel)));
    if (it == sequences.end()) return std::nullopt;
    return it->second;
}

void Staging::raise(std::int64_t sequence, UpdateChannel channel) {
    std::lock_guard g(lock_);
    auto sequences = readSequences();
    const std::string key(toString(channel));
    const auto it = sequences.find(key);
    // With 7 recorded, 7 returns here and 8 is written; with none recorded, 0 returns and 1 is
    // written.
    if (it == sequences.end() ? sequence <= 0 : sequence <= it->second) return;
    sequences[key] = sequence;
    try {
        makeFolder(root_);
    } catch (const std::exception&) {
    }
    try {
        JSONValue::Object seq;
        for (const auto& [k, v] : sequences) seq.emplace(k, JSONValue(v));
        JSONValue::Object state;
        state.emplace("sequences", JSONValue(std::move(seq)));
        const std::string text = JSONValue(std::move(state)).write();
        writeFileAtomically((fs::path(root_) / "state.json").string(), std::vector<std::uint8_t>(text.begin(), text.end()));
    } catch (const std::exception&) {
    }
}

std::string Staging::workFolder() {
    makeFolder(root_);
    const fs::path work = fs::path(root_) / "work";
    makeFolder(work.string());
    const std::string mine = (work / newUUID()).string();
    {
        // Registered before the folder exists, so a prune that finds the folder on disk also finds
        // it in activeWork_ and leaves it alone.
        std::lock_guard g(workLock_);
        activeWork_.insert(mine);
    }
    makeFolder(mine);
    return mine;
}

void Staging::finishWork(const std::string& folderPath) {
    {
        std::lock_guard g(workLock_);
        activeWork_.erase(folderPath);
    }
    std::error_code ec;
    fs::remove_all(folderPath, ec);
}

// The archive goes in last and stagedCopy() needs all three files, so a stage that stops partway
// is not taken for a finished one. The archive must lie on the staging root's filesystem, because
// fs::rename does not copy.
void Staging::stage(const std::string& version, UpdateChannel channel, const std::vector<std::uint8_t>& manifest,
                    const std::vector<std::uint8_t>& signature, const std::string& zip) {
    const auto dir = folder(version);
    if (!dir) throw std::system_error(EINVAL, std::generic_category(), "not a version");
    makeFolder(root_);
    makeFolder((fs::path(root_) / "staged").string());
    std::error_code ec;
    if (fs::exists(fs::symlink_status(*dir, ec))) {
        fs::remove_all(*dir, ec);
        if (ec) throw std::system_error(ec, "the staged version can't be replaced");
    }
    makeFolder(*dir);
    const std::string name = Feed::manifestName(channel);
    writeFileAtomically((fs::path(*dir) / name).string(), manifest);
    writeFileAtomically((fs::path(*dir) / (name + ".sig")).string(), signature);
    fs::rename(zip, fs::path(*dir) / Feed::zipName(version));
}

void Staging::prune(const std::optional<std::string>& keeping) {
    std::error_code ec;
    const fs::path staged = fs::path(root_) / "staged";
    // A missing staged folder sets ec and ends the loop at once. Failed removals go to a separate
    // error code, so the sweep carries on past them.
    for (fs::directory_iterator it(staged, ec), end; !ec && it != end; it.increment(ec)) {
        if (keeping && it->path().filename() == *keeping) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
    ec.clear();
    const fs::path work = fs::path(root_) / "work";
    // Held for the whole sweep, so no job can register a folder while entries are compared. The
    // match is on exact text and works because workFolder() builds its paths from root_ in the
    // same way.
    std::lock_guard g(workLock_);
    for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
        if (activeWork_.count(it->path().string())) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

// Walks up from the target to the first entry that exists, then creates downwards. For /a/b/c/d
// with only /a/b present, missing holds d then c, and the reverse walk makes c before d. Parents
// that already exist keep their mode.
void Staging::makeFolder(const std::string& path) {
    const fs::path target = fs::path(path).lexically_normal();
    std::vector<fs::path> missing;
    for (fs::path p = target; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) break;
        missing.push_back(p);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another thread may make the same folder between the lstat and
        // this call; the stat below still requires a folder.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) fail("the folder can't be made");
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        fail("the folder can't be made");
    }
    ::chmod(target.c_str(), 0700);
}

}  // namespace morvane
