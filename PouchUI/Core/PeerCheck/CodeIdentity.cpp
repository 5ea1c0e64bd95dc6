/*
 * Decides whether a program carries a valid signature by the team's P-256 key. The signature file
 * found from the program's path gives an identifier, a team and a signature; the program itself is
 * hashed through its descriptor, and the signature is checked over a message rebuilt from that
 * digest and the two names. signatureOf takes the cheap steps first and returns at the first that
 * fails, with the reason in the result. Digests of files that have settled are shared by the whole
 * process through a locked cache.
 */
#include "PouchUI/Core/PeerCheck/CodeIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>
#include <stdexcept>

#include "PouchCore/Crypto/KDigest.h"
#include "PouchUI/Core/PeerCheck/HashingTurns.h"
#include "feed/CodeSigning.h"
#include "feed/Feed.h"
#include "PouchCore/Crypto/KP256.h"
#include "model/Base64.h"
#include "model/Hex.h"

namespace morvane {

namespace {

// Opens both the signed message and the signature file, so changing it turns away every existing
// signature file.
constexpr std::string_view kHeader = "morvane-signature 1";
// A signature file is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxSignatureFile = 4096;

// Digests of programs seen before, by what identifies one version of a file.
// A file's change times are the file system's clock when it was written,
// which may run in steps as coarse as a clock tick (or a second, on some
// file systems): a file written again within the same step, to the same
// size, shows the same key. So a digest is kept only for a file whose last
// change was this long before it was read; a file changed since shows
// later times.
constexpr auto kSettled = std::chrono::seconds(2);
struct DigestKey {
    dev_t device;
    ino_t inode;
    off_t size;
    // The inode change time. Programs can set a modification time back but not this one, so a
    // rewritten file with its old modification time restored still gets another key.
    timespec changed;
    timespec modified;

    // Written out because timespec has no operator== for a defaulted one to use.
    bool operator==(const DigestKey& o) const {
        return device == o.device && inode == o.inode && size == o.size && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec;
    }
};

// A short list searched from the front, with a lock around each operation. Entries leave in the
// order they came, however often they were used: with 32 held, keeping another drops the first.
class DigestCache {
public:
    std::optional<std::vector<std::uint8_t>> find(const DigestKey& key) {
        std::lock_guard lock(mutex_);
        for (const auto& [k, digest] : entries_) {
            // Returns a copy, which stays good after the lock is released and the entry is
            // dropped.
            if (k == key) return digest;
        }
        return std::nullopt;
    }
    void keep(const DigestKey& key, std::vector<std::uint8_t> digest) {
        std::lock_guard lock(mutex_);
        if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
        entries_.emplace_back(key, std::move(digest));
    }
    static DigestCache& shared() {
        // Allocated and not deleted, so threads still running at exit can go on using it.
        static DigestCache* cache = new DigestCache();
        return *cache;
    }

private:
    static constexpr std::size_t kEntries = 32;
    std::mutex mutex_;
    std::vector<std::pair<DigestKey, std::vector<std::uint8_t>>> entries_;
};

// Why digestOf gave no digest. signatureOf reports noResources and stopped apart from the rest,
// since they say nothing about the program itself.
enum class DigestProblem { none, unreadable, tooLarge, noResources, stopped };

// SHA-256 of everything readable through fd, or the problem. The file is
// read from its start in large sequential reads (no mapping: pages of a
// sparse program would be made for every hole).
std::optional<std::vector<std::uint8_t>> digestOf(int fd, DigestProblem& problem,
                                                   const std::function<void(std::uint64_t)>& beforeRead) {
    // Set first, so that an early return which names no other problem reports the file as
    // unreadable.
    problem = DigestProblem::unreadable;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > CodeIdentity::maxProgramBytes) {
        problem = DigestProblem::tooLarge;
        return std::nullopt;
    }
    const DigestKey key{st.st_dev, st.st_ino, st.st_size, st.st_ctim, st.st_mtim};
    // A hit returns without reading the file, so beforeRead isn't called at all.
    if (auto known = DigestCache::shared().find(key)) {
        problem = DigestProblem::none;
        return known;
    }
    // The offset belongs to the open file, so the caller's position moves too.
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    // Taken before the first read and from the wall clock, which file times follow; a time taken
    // afterwards would let a long read count towards the settling time.
    timespec readFrom {};
    ::clock_gettime(CLOCK_REALTIME, &readFrom);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<std::uint8_t> digest;
    try {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        std::function<void(std::uint64_t)> paced;
        // Turns the bytes done into the bytes left. With a size of 1000, 400 done gives 600; if
        // the file has grown and 1200 are done it gives 0, where the unsigned subtraction would
        // wrap. Without beforeRead, paced stays empty.
        if (beforeRead) paced = [&](std::uint64_t done) { beforeRead(done < size ? size - done : 0); };
        auto bytes = hexDecode(FeedHash::sha256OfDescriptor(fd, paced), HexCase::lower);
        if (!bytes) return std::nullopt;
        digest = std::move(*bytes);
    } catch (const HashingTurns::Stopped&) {
        // The checks are ending: nothing is known of the program.
        problem = DigestProblem::stopped;
        return std::nullopt;
    } catch (const std::system_error& e) {
        // Other system errors keep the unreadable set at the start.
        if (lacksResources(e.code().value())) problem = DigestProblem::noResources;
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        problem = DigestProblem::noResources;
        return std::nullopt;
    } catch (const std::exception&) {
        // Must stay the last of these handlers: system_error and bad_alloc derive from
        // std::exception and would be caught here first.
        return std::nullopt;
    }
    // Kept only when the file did not change while it was read, and had
    // settled before.
    const auto nanos = [](const timespec& t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    // Both times must be at least two seconds old. A file changed at 100.5 s and read from 102.4 s
    // is not kept; read from 102.5 s it is.
    const bool settled = nanos(st.st_ctim) + kSettled <= nanos(readFrom) &&
                         nanos(st.st_mtim) + kSettled <= nanos(readFrom);
    struct stat after {};
    // Compares a fresh fstat with the key taken before reading, so a digest isn't stored under a
    // version the file has since left.
    if (settled && ::fstat(fd, &after) == 0 &&
        DigestKey{after.st_dev, after.st_ino, after.st_size, after.st_ctim, after.st_mtim} == key)
        DigestCache::shared().keep(key, digest);
    problem = DigestProblem::none;
    return digest;
}

// The signature file's contents, or none when it is missing, not a regular
// file or too large.
std::optional<std::string> readSmallFile(const std::string& path, bool& missing, bool& noResources) {
    auto file = CodeSigning::readSmallFile(path, kMaxSignatureFile, CodeSigning::Links::follow);
    // Only ENOENT counts as missing. signatureOf treats a missing file as an ad hoc signature, but
    // one that is there and can't be read as a problem.
    missing = file.error == ENOENT;
    noResources = lacksResources(file.error);
    return std::move(file.text);
}

std::string fileName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The process's or the system's descriptor limit, or memory, ran out. Such a failure may pass, so
// callers report it apart from a verdict on the file.
bool lacksResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

CodeIdentity::CodeIdentity(std::vector<std::uint8_t> teamPublicKey) : teamKey_(std::move(teamPublicKey)) {}

std::vector<std::uint8_t> CodeIdentity::builtInTeamKey() { return *base64Decode(CodeSigning::builtInTeamKey); }

CodeIdentity CodeIdentity::fromSetting(const std::optional<std::string>& base64Key) {
    // No setting and an empty one mean the same: the default identity. A setting that is there but
    // wrong throws below, so a mistyped key isn't quietly replaced by the default.
    if (!base64Key || base64Key->empty()) return CodeIdentity();
    auto key = CodeSigning::teamKeyPoint(*base64Key);
    if (!key) throw std::invalid_argument("the team key setting is not a P-256 public key");
    return CodeIdentity(std::move(*key));
}

bool CodeIdentity::isIdentifier(std::string_view text) { return CodeSigning::isIdentifier(text); }

bool CodeIdentity::isTeam(std::string_view text) { return CodeSigning::isTeam(text); }

// The exact bytes the signature covers: four lines, each ending in a line feed. Any change in
// wording, order or spacing makes existing signatures fail. As the names are signed along with the
// digest, editing either one in the signature file breaks the signature.
std::string CodeIdentity::signedMessage(std::span<const std::uint8_t> programDigest, std::string_view identifier,
                                        std::string_view team) {
    std::string message(kHeader);
    message += "\nsha256 ";
    message += hexEncode(programDigest);
    message += "\nidentifier ";
    message += identifier;
    message += "\nteam ";
    message += team;
    message += '\n';
    return message;
}

// Writes the form readSignatureFile accepts, so the two must change together. The digest is left
// out, since the check works it out from the program. The names aren't tested here; reading
// refuses those that fail isIdentifier or isTeam.
std::string CodeIdentity::signatureFile(std::string_view identifier, std::string_view team,
                                        std::span<const std::uint8_t> derSignature) {
    std::string text(kHeader);
    text += "\nidentifier ";
    text += identifier;
    text += "\nteam ";
    text += team;
    text += "\nsignature ";
    text += base64Encode(derSignature);
    text += '\n';
    return text;
}

// Exactly four lines, each ending in a line feed, in the fixed order.
std::optional<CodeIdentity::SignatureFile> CodeIdentity::readSignatureFile(std::string_view text) {
    const auto split = CodeSigning::linesOf(text);
    if (!split) return std::nullopt;
    const auto& lines = *split;
    if (lines.size() != 4 || lines[0] != kHeader) return std::nullopt;
    auto value = [](std::string_view line, std::string_view key) -> std::optional<std::string_view> {
        // The length test comes first and keeps line[key.size()] in range. For the key "team",
        // "team AB" gives "AB", while "team " has no value and is refused; a second space would
        // become part of the value.
        if (line.size() <= key.size() + 1 || !line.starts_with(key) || line[key.size()] != ' ') return std::nullopt;
        return line.substr(key.size() + 1);
    };
    const auto identifier = value(lines[1], "identifier");
    const auto team = value(lines[2], "team");
    const auto signature = value(lines[3], "signature");
    if (!identifier || !team || !signature) return std::nullopt;
    if (!CodeIdentity::isIdentifier(*identifier) || !CodeIdentity::isTeam(*team)) return std::nullopt;
    auto der = base64Decode(*signature);
    if (!der) return std::nullopt;
    return SignatureFile{std::string(*identifier), std::string(*team), std::move(*der)};
}

// Needs programFd and programPath to stand for the same program: the names come from beside the
// path, the digest from the descriptor. Whatever the outcome, problem says why valid wasn't set.
CodeSignature CodeIdentity::signatureOf(int programFd, const std::string& programPath,
                                        const std::function<bool(const CodeSignature&)>& worthReading,
                                        const std::function<void(std::uint64_t)>& beforeRead) const {
    CodeSignature sig;
    bool missing = false;
    bool noResources = false;
    const auto text = readSmallFile(signaturePath(programPath), missing, noResources);
    if (!text) {
        // Tested before the missing case, so a passing shortage isn't taken for an unsigned
        // program.
        if (noResources) {
            sig.outOfResources = true;
            sig.problem = "the program's signature file can't be read";
            return sig;
        }
        if (missing) {
            // No signature file: an ad hoc signature named after the file.
            sig.identifier = fileName(programPath);
            // A path ending in a slash has no file name; the result is then still ad hoc, but
            // neither signed nor named.
            sig.signed_ = !sig.identifier->empty();
            if (!sig.signed_) sig.identifier.reset();
            sig.adhoc = true;
            sig.problem = "the program is not signed by the team";
        } else {
            sig.problem = "the program's signature file can't be read";
        }
        return sig;
    }
    const auto parsed = readSignatureFile(*text);
    if (!parsed) {
        sig.problem = "the program's signature file is malformed";
        return sig;
    }
    // Filled in before the signature is checked, so that worthReading can judge them. Until valid
    // is set they are only what the file claims.
    sig.identifier = parsed->identifier;
    sig.teamId = parsed->team;
    sig.signed_ = true;
    // Asked before hashing, which reads the whole program unless its digest is cached; a program
    // refused here costs no more than its small signature file.
    if (worthReading && !worthReading(sig)) {
        sig.problem = "the program does not satisfy the code requirement";
        return sig;
    }
    DigestProblem digestProblem = DigestProblem::none;
    const auto digest = digestOf(programFd, digestProblem, beforeRead);
    if (!digest) {
        sig.outOfResources = digestProblem == DigestProblem::noResources;
        sig.stopped = digestProblem == DigestProblem::stopped;
        sig.problem = digestProblem == DigestProblem::tooLarge ? "the program is too large to check"
                      : sig.stopped                            ? "the peer checks are stopping"
                                                               : "the program can't be read";
        return sig;
    }
    const std::string message = signedMessage(*digest, parsed->identifier, parsed->team);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    // The key is this object's own, whatever team the file names.
    if (!verifyP256Signature(teamKey_, std::span<const std::uint8_t>(bytes, message.size()), parsed->signature)) {
        sig.problem = "the program's signature is not valid";
        return sig;
    }
    sig.valid = true;
    return sig;
}

CodeSignature CodeIdentity::signatureOfFile(const std::string& programPath) const {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; digestOf then refuses
    // anything but a regular file.
    const int fd = ::open(programPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        CodeSignature sig;
        sig.outOfResources = lacksResources(errno);
        sig.problem = "the program can't be opened";
        return sig;
    }
    // signatureOf leaves the descriptor open, so it is closed here once the result is ready.
    auto sig = signatureOf(fd, programPath);
    ::close(fd);
    return sig;
}

}  // namespace morvane
