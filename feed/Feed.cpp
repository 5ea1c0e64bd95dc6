/*
 * Works out where an update feed lives, which names it may use and which bytes are hashed or
 * signed. A channel gives a manifest name, which gives the manifest URL and, with ".sig" added,
 * the signature URL; an archive name has to pass the name check before it becomes a URL. Folder
 * lookups go through one helper that accepts absolute environment paths only. Hashing a file opens
 * it and hands the descriptor to the chunked reader, which can report its progress to a callback.
 */
#include "feed/Feed.h"
#include "feed/CodeSigning.h"
#include "feed/FeedSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "feed/P256.h"
#include "feed/Versions.h"
#include "model/Hex.h"

namespace morvane {

namespace {

constexpr std::string_view kArchivePrefix = "Morvane-";
constexpr std::size_t kMaxArchiveName = 64;
constexpr std::size_t kChunk = 1024 * 1024;

std::string suffix(std::string_view extension) { return "-" + std::string(Feed::arch) + std::string(extension); }

}  // namespace

namespace {

// A relative or empty value counts as unset, so callers fall back to their default instead of
// depending on the working directory. Trailing slashes go, as callers append "/...": "/data//"
// becomes "/data", while "/" alone stays.
std::optional<std::string> absolute(const Wire::Environment& environment, const char* key) {
    const auto it = environment.find(key);
    if (it == environment.end() || !it->second.starts_with('/')) return std::nullopt;
    std::string path = it->second;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string UpdatePlaces::home(const Wire::Environment& environment) {
    if (auto home = absolute(environment, "HOME")) return *home;
    return Wire::realHome();
}

std::string UpdatePlaces::applications(const Wire::Environment& environment, bool devSwitches) {
    // Without devSwitches the variable is not even looked at, so the environment can move this
    // folder only through HOME.
    if (devSwitches) {
        if (auto dev = absolute(environment, "MORVANE_APPLICATIONS")) return *dev;
    }
    return home(environment) + "/Applications";
}

std::string UpdatePlaces::updaterState(const Wire::Environment& environment) {
    if (auto data = absolute(environment, "XDG_DATA_HOME")) return *data + "/Morvane Updater";
    return home(environment) + "/.local/share/Morvane Updater";
}

// MARK: Feed

std::string_view Feed::host() { return MORVANE_FEED_HOST; }

std::string Feed::manifestName(UpdateChannel channel) { return std::string(toString(channel)) + ".json"; }

// The inverse of manifestName, found by comparing whole names, so the two cannot drift apart.
// Case, a missing ".json" or extra characters give none.
std::optional<UpdateChannel> Feed::channel(std::string_view name) {
    for (auto c : allCases<UpdateChannel>())
        if (manifestName(c) == name) return c;
    return std::nullopt;
}

std::string Feed::manifestURL(UpdateChannel channel) {
    return "https://" + std::string(host()) + std::string(folder) + manifestName(channel);
}

std::string Feed::signatureURL(UpdateChannel channel) { return manifestURL(channel) + ".sig"; }

// Accepts the prefix, a version that SemVer parses, and this build's arch with ".zip" or ".dmg".
// An archive for another arch is refused because its ending differs.
bool Feed::isArchiveName(std::string_view name) {
    if (name.size() > kMaxArchiveName || !name.starts_with(kArchivePrefix)) return false;
    const std::string zip = suffix(".zip");
    const std::string dmg = suffix(".dmg");
    std::size_t suffixLength = 0;
    if (name.ends_with(zip)) {
        suffixLength = zip.size();
    } else if (name.ends_with(dmg)) {
        suffixLength = dmg.size();
    } else {
        return false;
    }
    // The prefix ends in the dash that the suffix starts with, so "Morvane-" followed directly by
    // the arch and ".zip" passes both tests while being one character too short. The unsigned
    // subtraction below would then wrap round.
    if (name.size() < kArchivePrefix.size() + suffixLength) return false;
    const auto middle = name.substr(kArchivePrefix.size(), name.size() - kArchivePrefix.size() - suffixLength);
    return SemVer::parse(middle).has_value();
}

std::optional<std::string> Feed::archiveURL(std::string_view name) {
    if (!isArchiveName(name)) return std::nullopt;
    return "https://" + std::string(host()) + std::string(folder) + std::string(name);
}

std::string Feed::zipName(std::string_view version) { return std::string(kArchivePrefix) + std::string(version) + suffix(".zip"); }

std::string Feed::dmgName(std::string_view version) { return std::string(kArchivePrefix) + std::string(version) + suffix(".dmg"); }

// The layout is domain, line feed, name, line feed, manifest; the 2 in the size counts the line
// feeds. As the name is covered, the same manifest under another channel's name gives different
// bytes and needs its own signature.
std::vector<std::uint8_t> Feed::signedBytes(std::string_view name, std::span<const std::uint8_t> manifest) {
    // Sized once and filled in place (GCC misreads growing inserts into a
    // reserved vector as writes past its end).
    std::vector<std::uint8_t> out(domain.size() + name.size() + 2 + manifest.size());
    auto at = std::copy(domain.begin(), domain.end(), out.begin());
    *at++ = '\n';
    at = std::copy(name.begin(), name.end(), at);
    *at++ = '\n';
    std::copy(manifest.begin(), manifest.end(), at);
    return out;
}

// MARK: MorvaneCode

std::string MorvaneCode::requirement(std::string_view identifier, std::string_view team) {
    // Both values go between the quotes unescaped, so neither may contain a quote. Texts that pass
    // CodeSigning::isIdentifier and isTeam meet this.
    std::string text = "anchor apple generic and identifier ";
    text += '"';
    text += identifier;
    text += '"';
    text += " and certificate 1[field.1.2.840.113635.100.6.2.6] ";
    text += "and certificate leaf[field.1.2.840.113635.100.6.1.13] and certificate leaf[subject.OU] = ";
    text += '"';
    text += team;
    text += '"';
    return text;
}

std::string MorvaneCode::notarizedRequirement(std::string_view identifier, std::string_view team) {
    return requirement(identifier, team) + " and notarized";
}

// MARK: FeedHash

std::string FeedHash::sha256(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest is 32 bytes, so the hex text has 64 characters; empty input is hashed like any
    // other.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return hexEncode(std::span<const std::uint8_t>(digest, length));
}

std::string FeedHash::sha256(std::string_view bytes) {
    return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string FeedHash::sha256OfFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
    // The descriptor is closed on both ways out, and the rethrow passes the reader's own exception
    // on unchanged.
    try {
        auto digest = sha256OfDescriptor(fd);
        ::close(fd);
        return digest;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

// Hashes from the descriptor's current offset to the end, so a caller that has already read from
// it must rewind first. The descriptor stays open and belongs to the caller, also when this
// throws.
std::string FeedHash::sha256OfDescriptor(int fd, const std::function<void(std::uint64_t)>& beforeRead) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 failed");
    // A small file needs no 1 MiB buffer.
    struct stat st {};
    std::size_t size = kChunk;
    // The size only picks the buffer; the loop still reads until end of file, so a file that grows
    // meanwhile is hashed as far as it reaches. A 100-byte file gets 4096 bytes, a 10000-byte file
    // 10001. The minimum also keeps the buffer non-empty for a file reporting size 0, where a
    // zero-length read would look like the end.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 && static_cast<std::size_t>(st.st_size) < kChunk)
        size = std::max<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 4096);
    // Asked before the buffer is made, so that a reader waiting for its
    // first turn holds none.
    std::uint64_t done = 0;
    if (beforeRead) beforeRead(done);
    std::vector<std::uint8_t> chunk(size);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so nothing is lost by trying
            // again.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (n == 0) break;
        done += static_cast<std::uint64_t>(n);
        EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(n));
        // Gets the running total after each chunk, the last one included. With full reads, a 2.5
        // MiB file reports 0, 1, 2 and 2.5 MiB. If the callback throws, hashing stops and the
        // context is freed by its owner.
        if (beforeRead) beforeRead(done);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) throw std::runtime_error("SHA-256 failed");
    return hexEncode(std::span<const std::uint8_t>(digest, length));
}

}  // namespace morvane
