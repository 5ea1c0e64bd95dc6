// Release tooling; the keys are supplied by whoever signs and never kept in
// the repository.
//
//   morvane-release sign-bundle <team key PEM> <bundle> <identifier> [notary key PEM]
//       writes the bundle's resources document and its team signature (and
//       the notary's, when a notary key is given). Nested bundles are signed
//       first, by their own call.
//   morvane-release publish <Morvane.app> <feed folder> <version> <sequence> <feed key PEM>
//                           [stable|beta] [minimum C library version]
//       zips the app as "Morvane-<version>-<arch>.zip" into the feed folder
//       and writes the channel's manifest and its signature file beside it.
//       The manifest's dmg entry repeats the zip's size and digest: no disk
//       image is made on Linux and the updater never downloads one.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "MorvaneUpdater/Staging.h"
#include "feed/BundleSignature.h"
#include "feed/Feed.h"
#include "feed/FeedManifest.h"
#include "feed/FeedVerifier.h"
#include "feed/Versions.h"
#include "model/SecretBytes.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

// Signs bundles and publishes releases from the command line. main picks the command; signBundle
// reads its keys and leaves the signing to BundleSigner, while publish checks its arguments, has
// zipApp pack the app, and builds and signs a manifest from the finished archive's size and
// digest. The app has to be signed before it is published, since publish packs it as it stands and
// checks no signature. Bad arguments end with 2, an unusable key or a failure in the work with 1.
int usage() {
    std::cerr << "usage: morvane-release sign-bundle <team key PEM> <bundle> <identifier> [notary key PEM]\n"
                 "       morvane-release publish <Morvane.app> <feed folder> <version> <sequence> <feed key PEM>"
                 " [stable|beta] [minimum C library version]\n";
    return 2;
}

std::optional<P256PrivateKey> readKey(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    const SecretBytes pem{std::span<const std::uint8_t>(bytes)};
    // Clears the plain buffer as soon as pem is made, so the key's text doesn't linger in freed
    // memory. The order relies on pem holding its own bytes, because fromPEM reads them
    // afterwards.
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    return P256PrivateKey::fromPEM(pem);
}

std::string nowText() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char out[32];
    // The Z claims UTC, which holds because gmtime_r filled tm. The text takes 20 characters and a
    // terminator, within the 32 available.
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

// Every entry of the app under "Morvane.app/", sorted, with its mode, links
// kept as links.
void zipApp(const fs::path& app, const fs::path& zip) {
    // The app folder itself goes in first, because the recursive iterator yields just what lies
    // below it. By default that iterator doesn't descend into linked folders.
    std::vector<fs::path> paths{app};
    for (auto it = fs::recursive_directory_iterator(app); it != fs::recursive_directory_iterator(); ++it)
        paths.push_back(it->path());
    // A folder's path sorts before the paths below it, so its entry precedes its contents. Sorting
    // also makes the order independent of how the file system lists them.
    std::sort(paths.begin(), paths.end());
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (archive_write_open_filename(a, zip.c_str()) != ARCHIVE_OK) throw std::runtime_error("can't write the archive");
    for (const auto& p : paths) {
        const std::string name = "Morvane.app" + (p == app ? std::string() : "/" + fs::relative(p, app).string());
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("can't read the app");
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        std::string content;
        if (S_ISLNK(st.st_mode)) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_perm(e, 0755);
            archive_entry_set_symlink(e, fs::read_symlink(p).c_str());
        } else if (S_ISDIR(st.st_mode)) {
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0755);
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(p, std::ios::binary);
            // The file is read whole before its header is made, so the size declared below is the
            // number of bytes written after it. Memory has to hold the largest file of the app.
            content.assign(std::istreambuf_iterator<char>(in), {});
            archive_entry_set_filetype(e, AE_IFREG);
            // The owner's execute bit alone decides: 0700 becomes 0755 and 0600 becomes 0644.
            // unpack masks with 0755, which leaves both modes as they are.
            archive_entry_set_perm(e, (st.st_mode & 0100) ? 0755 : 0644);
            archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
        } else {
            archive_entry_free(e);
            throw std::runtime_error("the app holds something that is not a file, folder or link");
        }
        archive_write_header(a, e);
        if (!content.empty() && archive_write_data(a, content.data(), content.size()) < 0)
            throw std::runtime_error("can't write the archive");
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

int signBundle(int argc, char** argv) {
    // The count includes the program and the command, so 5 means no notary key and 6 means one in
    // argv[5].
    if (argc != 5 && argc != 6) return usage();
    const auto team = readKey(argv[2]);
    if (!team) {
        std::cerr << "morvane-release: the team key is not a P-256 private key in PEM form\n";
        return 1;
    }
    std::optional<P256PrivateKey> notary;
    if (argc == 6) {
        notary = readKey(argv[5]);
        if (!notary) {
            std::cerr << "morvane-release: the notary key is not a P-256 private key in PEM form\n";
            return 1;
        }
    }
    // A null pointer stands for no notary key. Failures inside sign surface as exceptions, which
    // main reports.
    BundleSigner::sign(argv[3], argv[4], MorvaneCode::team, *team, notary ? &*notary : nullptr);
    std::cout << "signed " << argv[3] << " as " << argv[4] << (notary ? " (notarized)" : "") << "\n";
    return 0;
}

int publish(int argc, char** argv) {
    if (argc < 7 || argc > 9) return usage();
    const fs::path app = argv[2];
    const fs::path feed = argv[3];
    const std::string version = argv[4];
    if (!SemVer::parse(version)) {
        std::cerr << "morvane-release: " << version << " is not a semantic version\n";
        return 2;
    }
    std::int64_t sequence = 0;
    try {
        sequence = std::stoll(argv[5]);
    } catch (...) {
        return usage();
    }
    const auto key = readKey(argv[6]);
    if (!key) {
        std::cerr << "morvane-release: the feed key is not a P-256 private key in PEM form\n";
        return 1;
    }
    const auto channel = fromString<UpdateChannel>(argc >= 8 ? argv[7] : "stable");
    if (!channel) return usage();
    // Without the argument, the system this tool runs on sets the minimum, so publishing from a
    // newer system raises what the release asks for.
    const std::string minimum = argc >= 9 ? argv[8] : OSVersion::current().description();

    Staging::makeFolder(feed.string());
    const fs::path zip = feed / Feed::zipName(version);
    zipApp(app, zip);
    // Size and digest are taken from the file on disk, so this has to come after zipApp has closed
    // the archive.
    const auto size = static_cast<std::int64_t>(fs::file_size(zip));
    const std::string digest = FeedHash::sha256OfFile(zip.string());
    const std::string prefix(FeedManifest::notesPrefix());
    const FeedManifest manifest(1, std::string(Feed::app), *channel, version, minimum, nowText(), sequence,
                                FeedManifest::Archive(Feed::zipName(version), size, digest),
                                FeedManifest::Archive(Feed::dmgName(version), size, digest),
                                FeedManifest::Notes(prefix + "notes/" + version, prefix + "ko/notes/" + version));
    const auto bytes = manifest.canonicalBytes();
    const std::string name = Feed::manifestName(*channel);
    const SoftwareFeedSigner signer(*key);
    // The signature is made over the same bytes that are written below. Building the manifest anew
    // for either step could change its time and break the match.
    const auto signature = FeedSignature::file(bytes, name, signer);
    writeFileAtomically((feed / name).string(), bytes);
    writeFileAtomically((feed / (name + ".sig")).string(), signature);
    // Sets the modes outright so that the umask in force while the files were made doesn't decide
    // who can read the feed.
    for (const auto& f : {feed / name, feed / (name + ".sig"), zip}) ::chmod(f.c_str(), 0644);
    std::cout << "published " << version << " (sequence " << sequence << ") to " << feed.string() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    try {
        const std::string command = argv[1];
        if (command == "sign-bundle") return signBundle(argc, argv);
        if (command == "publish") return publish(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "morvane-release: " << e.what() << "\n";
        return 1;
    }
    // Reached when the command is neither of the two; failures thrown by a command have already
    // returned 1 above.
    return usage();
}
