#pragma once
// Releases made for a test: an app bundle in the install layout (the window
// app, the agent and the updater nested in it), signed with a team key and
// notarized with a notary key made for the test; its zip archive; and the
// channel manifest and signature file that offer it, signed with a test feed
// key.

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "MorvaneUpdater/UpdaterSystem.h"
#include "feed/BundleSignature.h"
#include "feed/Feed.h"
#include "feed/FeedManifest.h"
#include "feed/FeedVerifier.h"

namespace morvane::testing {

namespace fs = std::filesystem;

inline void writeText(const fs::path& p, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
}

inline std::string readText(const fs::path& p) {
    // Read whole, not a character at a time: the trees compared hold large
    // programs and the sanitizer build is slow at the latter.
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string text(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

inline std::string plistOf(const std::vector<std::pair<std::string, std::string>>& strings) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [k, v] : strings) s += "  <key>" + k + "</key>\n  <string>" + v + "</string>\n";
    return s + "</dict>\n</plist>\n";
}

// Every file, folder and link under `root`, as path (relative) -> content
// ("d" for a folder, "l:" + target for a link, "f" + mode + ":" + bytes for a
// file), so two trees compare byte for byte.
inline std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(root, ec))) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        const auto st = it->symlink_status();
        if (fs::is_symlink(st)) {
            out[rel] = "l:" + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(st)) {
            out[rel] = "d";
        } else {
            out[rel] = "f" + std::to_string(static_cast<int>(st.permissions())) + ":" + readText(it->path());
        }
    }
    return out;
}

// Zips `folder`'s entries under their names relative to `base`; extra
// entries (name -> bytes) are added as they are, so a test can add one that
// reaches outside; bytes "@link:" + target make a link. Stored unless
// `deflate`.
inline void zipFolder(const fs::path& zip, const fs::path& base, const fs::path& folder,
                      const std::vector<std::pair<std::string, std::string>>& extra = {}, bool deflate = false) {
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        paths.push_back(it->path());
    paths.push_back(folder);
    std::sort(paths.begin(), paths.end());
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    // Stored, not deflated: tests zip large sanitizer builds and time matters.
    archive_write_set_format_option(a, "zip", "compression", deflate ? "deflate" : "store");
    archive_write_open_filename(a, zip.c_str());
    const auto add = [a](const std::string& name, const fs::path* from, const std::string* bytes) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        std::string content;
        if (bytes && bytes->starts_with("@link:")) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_perm(e, 0777);
            archive_entry_set_symlink(e, bytes->substr(6).c_str());
        } else if (from && fs::is_symlink(fs::symlink_status(*from))) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_perm(e, 0777);
            archive_entry_set_symlink(e, fs::read_symlink(*from).c_str());
        } else if (from && fs::is_directory(*from)) {
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0755);
        } else {
            content = from ? readText(*from) : *bytes;
            struct stat st {};
            const bool exec = from && ::stat(from->c_str(), &st) == 0 && (st.st_mode & 0100);
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, exec ? 0755 : 0644);
            archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
        }
        archive_write_header(a, e);
        if (!content.empty()) archive_write_data(a, content.data(), content.size());
        archive_entry_free(e);
    };
    for (const auto& p : paths) add(fs::relative(p, base).string(), &p, nullptr);
    for (const auto& [name, bytes] : extra) add(name, nullptr, &bytes);
    archive_write_close(a);
    archive_write_free(a);
}

struct ReleaseKeys {
    P256PrivateKey team = P256PrivateKey::generate();
    P256PrivateKey notary = P256PrivateKey::generate();
    SoftwareFeedSigner feed{P256PrivateKey::generate()};

    FeedVerifier verifier() const { return FeedVerifier({FeedKey(feed.publicKey(), FeedKey::Role::release)}, {}); }
    UpdaterSystem system(const std::string& socketPath = "") const {
        UpdaterSystem s(socketPath, ServerCheck{MorvaneCode::requirement(MorvaneCode::agent, MorvaneCode::team),
                                                false, team.publicKey()});
        s.notaryKey = notary.publicKey();
        return s;
    }
};

struct BundleOptions {
    std::string identifier = std::string(MorvaneCode::app);
    // Copied in as the agent's and the window app's programs; text stands in
    // when empty.
    std::string agentProgram;
    std::string appProgram;
    std::string updaterProgram;
    // Files added inside the agent bundle (relative path -> bytes).
    std::map<std::string, std::string> agentFiles;
    // Files added inside the updater bundle (relative path -> bytes).
    std::map<std::string, std::string> updaterFiles;
};

// A signed, notarized Morvane.app for `version` at `app`.
inline void makeBundle(const fs::path& app, const std::string& version, const ReleaseKeys& keys,
                       const BundleOptions& options = {}) {
    fs::remove_all(app);
    const fs::path agent = app / std::string(MorvaneCode::agentPath);
    const fs::path updater = app / std::string(MorvaneCode::updaterPath);
    writeText(agent / "Contents/Info.plist",
              plistOf({{"CFBundleIdentifier", std::string(MorvaneCode::agent)},
                       {"CFBundleExecutable", "MorvaneAgent"},
                       {"MorvaneVersion", version}}));
    if (options.agentProgram.empty()) {
        writeText(agent / "Contents/MacOS/MorvaneAgent", "agent " + version, 0755);
    } else {
        fs::create_directories(agent / "Contents/MacOS");
        fs::copy_file(options.agentProgram, agent / "Contents/MacOS/MorvaneAgent");
        ::chmod((agent / "Contents/MacOS/MorvaneAgent").c_str(), 0755);
    }
    for (const auto& [rel, bytes] : options.agentFiles) writeText(agent / rel, bytes);
    writeText(updater / "Contents/Info.plist",
              plistOf({{"CFBundleIdentifier", std::string(MorvaneCode::updater)},
                       {"CFBundleExecutable", "Morvane Updater"},
                       {"MorvaneVersion", version}}));
    if (options.updaterProgram.empty()) {
        writeText(updater / "Contents/MacOS/Morvane Updater", "updater " + version, 0755);
    } else {
        fs::create_directories(updater / "Contents/MacOS");
        fs::copy_file(options.updaterProgram, updater / "Contents/MacOS/Morvane Updater");
        ::chmod((updater / "Contents/MacOS/Morvane Updater").c_str(), 0755);
    }
    for (const auto& [rel, bytes] : options.updaterFiles) writeText(updater / rel, bytes);
    writeText(app / "Contents/Info.plist", plistOf({{"CFBundleIdentifier", options.identifier},
                                                    {"CFBundleExecutable", "Morvane"},
                                                    {"MorvaneVersion", version}}));
    if (options.appProgram.empty()) {
        writeText(app / "Contents/MacOS/Morvane", "app " + version, 0755);
    } else {
        fs::create_directories(app / "Contents/MacOS");
        fs::copy_file(options.appProgram, app / "Contents/MacOS/Morvane");
        ::chmod((app / "Contents/MacOS/Morvane").c_str(), 0755);
    }
    BundleSigner::sign(agent.string(), MorvaneCode::agent, MorvaneCode::team, keys.team);
    BundleSigner::sign(updater.string(), MorvaneCode::updater, MorvaneCode::team, keys.team);
    BundleSigner::sign(app.string(), options.identifier, MorvaneCode::team, keys.team, &keys.notary);
}

struct PublishedRelease {
    std::vector<std::uint8_t> manifest;
    std::vector<std::uint8_t> signature;
    fs::path zip;
    FeedManifest offered;
};

// Zips the bundle at `app` into `folder` under its release name and makes
// the manifest and signature that offer it.
inline PublishedRelease publish(const fs::path& app, const fs::path& folder, const std::string& version,
                                std::int64_t sequence, const ReleaseKeys& keys,
                                UpdateChannel channel = UpdateChannel::stable,
                                const std::vector<std::pair<std::string, std::string>>& extra = {},
                                bool deflate = false) {
    PublishedRelease r;
    fs::create_directories(folder);
    r.zip = folder / Feed::zipName(version);
    zipFolder(r.zip, app.parent_path(), app, extra, deflate);
    const std::string prefix(FeedManifest::notesPrefix());
    r.offered = FeedManifest(1, std::string(Feed::app), channel, version, "2.0", "2025-03-01T09:30:00Z", sequence,
                             FeedManifest::Archive(Feed::zipName(version), static_cast<std::int64_t>(fs::file_size(r.zip)),
                                                   FeedHash::sha256OfFile(r.zip.string())),
                             FeedManifest::Archive(Feed::dmgName(version), 1, std::string(64, 'b')),
                             FeedManifest::Notes(prefix + "notes/" + version, prefix + "ko/notes/" + version));
    r.manifest = r.offered.canonicalBytes();
    r.signature = FeedSignature::file(r.manifest, Feed::manifestName(channel), keys.feed);
    return r;
}

}  // namespace morvane::testing
