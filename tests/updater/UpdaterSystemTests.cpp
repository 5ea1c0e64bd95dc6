// The updater's system operations: the property-list reader, the app that
// contains the updater, unpacking release archives (and refusing archives
// that would write outside their folder), whether the installed app may be
// replaced, the version an Info.plist declares, the bundle checks of a
// release in their order, and finding and starting a running copy.

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "MorvaneUpdater/HTTPNetwork.h"
#include "MorvaneUpdater/UpdaterSystem.h"
#include "tests/updater/ChildAsUser.h"
#include "feed/BundleSignature.h"
#include "feed/Feed.h"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

// Owns a fresh folder under /tmp for one test. The destructor runs however the test's scope ends,
// also when a failed ASSERT returns early, so nothing a test writes here outlives it.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/mvsysXXXXXX";
        // mkdtemp fills in the X's in place, which is why the template is a writable array and not
        // a literal. The canonical form matters because later tests compare paths as text with
        // what the updater reports for a running process, and a link anywhere in the path would
        // make the two differ.
        path = fs::canonical(::mkdtemp(tmpl));
    }
    ~TempDir() {
        // With an error_code the removal can't throw, and a destructor must not throw while a test
        // is unwinding. A folder that can't be removed is left behind without a word.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Makes the missing parents and replaces a file that is already there. The stream is a temporary,
// so the file is flushed and closed at the end of the statement, before a caller changes its mode,
// signs it or unpacks it.
void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Builds the smallest property list that holds the given strings, in their order. Keys and values
// go in unescaped, so a caller must not pass text with markup characters such as & or <.
std::string plist(const std::vector<std::pair<std::string, std::string>>& strings) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [k, v] : strings) s += "  <key>" + k + "</key>\n  <string>" + v + "</string>\n";
    return s + "</dict>\n</plist>\n";
}

// One archive member as a test states it. A folder's content is ignored.
struct Entry {
    std::string path;
    enum class Type { file, dir, symlink } type = Type::file;
    std::string content;  // file content or link target
};

// Writes the entries in the order given and with their names as they stand, ".." and absolute
// paths included; the link cases depend on both. The assertion inside needs a void function, and
// when it fails it leaves only this helper, not the test that called it.
void makeZip(const fs::path& zip, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(archive_write_open_filename(a, zip.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.path.c_str());
        switch (e.type) {
            case Entry::Type::file:
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_perm(en, 0755);
                // The size has to be known before the header is written, since the data follows
                // it.
                archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
                break;
            case Entry::Type::dir:
                archive_entry_set_filetype(en, AE_IFDIR);
                archive_entry_set_perm(en, 0755);
                break;
            case Entry::Type::symlink:
                archive_entry_set_filetype(en, AE_IFLNK);
                archive_entry_set_perm(en, 0777);
                archive_entry_set_symlink(en, e.content.c_str());
                break;
        }
        archive_write_header(a, en);
        // Only a file has data of its own. A link's target already went into the entry through
        // archive_entry_set_symlink, and a folder is complete with its header.
        if (e.type == Entry::Type::file) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(en);
    }
    // Closing writes the zip's central directory at the end of the file, so the archive is
    // complete once this helper returns.
    archive_write_close(a);
    archive_write_free(a);
}

// The Info.plist shared by the archive tests. Its length also counts in the byte limit cases,
// which subtract it to land exactly on the limit.
const std::string kInfo = plist({{"CFBundleIdentifier", "dev.morvane.app"}, {"MorvaneVersion", "1.4.0"}});

}  // namespace

TEST(PropertyList, ReadsTheStringsOfATopLevelDictionary) {
    // One dictionary with each kind of value the reader has to step over: a boolean, a nested
    // dictionary with an array in it, and an integer. A comment stands between two pairs, and
    // &amp; has to come out as a plain &.
    const auto dict = PropertyList::parse(
        "<?xml version=\"1.0\"?>\n<!DOCTYPE plist>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleExecutable</key><string>Morvane &amp; Co</string>"
        "<!-- a comment --><key>LSUIElement</key><true/>"
        "<key>Nested</key><dict><key>x</key><string>inner</string><key>y</key><array><string>a</string></array></dict>"
        "<key>Count</key><integer>3</integer>"
        "<key>Empty</key><string></string>"
        "</dict></plist>");
    ASSERT_TRUE(dict);
    // Comparing the whole dictionary also shows what is absent: LSUIElement, Nested and Count
    // leave no key behind, and the inner "x" doesn't rise to the top level. An empty string is a
    // value and stays.
    EXPECT_EQ(*dict, (PropertyDict{{"CFBundleExecutable", "Morvane & Co"}, {"Empty", ""}}));

    // In order: no document, a top level that is no dictionary, text that ends too early, a value
    // without a key, an unknown entity, and a nested dictionary closed by the wrong tag. Each
    // gives no dictionary at all rather than the part read so far.
    for (const char* bad : {"", "<plist><array></array></plist>", "<plist><dict><key>a</key>",
                            "<plist><dict><string>a</string></dict></plist>",
                            "<plist><dict><key>a</key><string>&bogus;</string></dict></plist>",
                            "<plist><dict><key>a</key><dict><key>b</key></array></dict></plist>"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(PropertyList::parse(bad));
    }
}

// The test creates none of these paths, so the answer has to come from the path's text.
TEST(UpdaterSystem, TheContainingAppIsFoundOnlyFromTheUpdatersOwnPlace) {
    const std::string good = "/home/u/Applications/Morvane.app/Contents/Library/Helpers/Morvane Updater.app/Contents/MacOS/Morvane Updater";
    EXPECT_EQ(UpdaterSystem::containingApp(good), "/home/u/Applications/Morvane.app");
    // In order: no bundle at all, the updater's bundle with no app around it, LoginItems where
    // Helpers belongs, an outer folder without the .app ending, and another bundle in the
    // updater's place.
    for (const std::string& bad : {
             std::string("/usr/bin/morvane-updater"),
             std::string("/home/u/Morvane Updater.app/Contents/MacOS/Morvane Updater"),
             std::string("/home/u/Morvane.app/Contents/Library/LoginItems/Morvane Updater.app/Contents/MacOS/x"),
             std::string("/home/u/Morvane/Contents/Library/Helpers/Morvane Updater.app/Contents/MacOS/x"),
             std::string("/home/u/Morvane.app/Contents/Library/Helpers/Other.app/Contents/MacOS/x"),
         }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(UpdaterSystem::containingApp(bad));
    }
    EXPECT_FALSE(UpdaterSystem::containingApp());  // this test binary sits in no bundle
}

TEST(UpdaterSystem, UnpacksAGoodReleaseWithItsLinksAndModes) {
    TempDir t;
    const fs::path zip = t.path / "release.zip";
    // Only the app's own folder has an entry. Contents and Contents/MacOS appear just as parts of
    // file names, so unpacking has to make missing parents itself.
    makeZip(zip, {{"Morvane.app/", Entry::Type::dir, ""},
                  {"Morvane.app/Contents/Info.plist", Entry::Type::file, kInfo},
                  {"Morvane.app/Contents/MacOS/Morvane", Entry::Type::file, "#!program"},
                  {"Morvane.app/Contents/Current", Entry::Type::symlink, "MacOS/Morvane"}});
    fs::create_directory(t.path / "out");
    const auto app = UpdaterSystem::unpack(zip.string(), (t.path / "out").string());
    EXPECT_EQ(app, (t.path / "out/Morvane.app").string());
    // Reads the link itself and doesn't follow it: the relative target must survive as written, so
    // that it still holds when the app is moved to another place.
    EXPECT_EQ(fs::read_symlink(t.path / "out/Morvane.app/Contents/Current"), "MacOS/Morvane");
    struct stat st {};
    ASSERT_EQ(::stat((t.path / "out/Morvane.app/Contents/MacOS/Morvane").c_str(), &st), 0);
    // The archive stores 0755 for files. If the mode were lost, the unpacked program couldn't be
    // started.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
}

TEST(UpdaterSystem, ArchivesThatReachOutsideTheirFolderAreRefusedWithNothingWrittenOutside) {
    TempDir t;
    // A sibling of the output folder. The entry "../evil" and the entry "Morvane.app/../../evil"
    // lead to this same place from inside "out", so one listing of the parent folder catches all
    // three ways of writing there.
    const std::string outside = (t.path / "evil").string();
    struct Case {
        const char* name;
        std::vector<Entry> entries;
    };
    // Put first in all cases but the last two, so that those archives hold a proper app and the
    // refusal comes from the entry under test.
    const Entry info{"Morvane.app/Contents/Info.plist", Entry::Type::file, kInfo};
    // The chains need the tree to be followed. With "a" pointing to "b/../..", the text alone
    // climbs from Morvane.app to "out". But "b" points to "Contents/..", which is Morvane.app
    // itself, so the two steps up from there end above "out". In the next case "b" is "out", and
    // "b/.." is again its parent. Since "b" comes after "a" in the archive, checking each link
    // only as it arrives wouldn't be enough.
    const std::vector<Case> cases = {
        {"a .. path", {info, {"../evil", Entry::Type::file, "x"}}},
        {"a .. inside a path", {info, {"Morvane.app/../../evil", Entry::Type::file, "x"}}},
        {"an absolute path", {info, {outside, Entry::Type::file, "x"}}},
        {"a link out of the folder", {info, {"Morvane.app/up", Entry::Type::symlink, "../.."}}},
        {"an absolute link", {info, {"Morvane.app/abs", Entry::Type::symlink, t.path.string()}}},
        {"a link out, then a file through it",
         {info, {"up", Entry::Type::symlink, ".."}, {"up/evil", Entry::Type::file, "x"}}},
        {"a link inside, then a file through it",
         {info, {"Morvane.app/in", Entry::Type::symlink, "Contents"}, {"Morvane.app/in/evil", Entry::Type::file, "x"}}},
        // Each link's text stays inside; followed through the tree, they do not.
        {"a chain through a link to the folder",
         {info, {"l2", Entry::Type::symlink, "."}, {"l1", Entry::Type::symlink, "l2/.."}}},
        {"a chain made complete by a later link",
         {info, {"Morvane.app/a", Entry::Type::symlink, "b/../.."}, {"Morvane.app/b", Entry::Type::symlink, "Contents/.."}}},
        {"a later link turning an earlier one outward",
         {info, {"Morvane.app/a", Entry::Type::symlink, "b/.."}, {"Morvane.app/b", Entry::Type::symlink, ".."}}},
        {"a link loop", {info, {"Morvane.app/x", Entry::Type::symlink, "y"}, {"Morvane.app/y", Entry::Type::symlink, "x"}}},
        {"no Info.plist", {{"Morvane.app/Contents/MacOS/Morvane", Entry::Type::file, "x"}}},
        {"another app name", {{"Other.app/Contents/Info.plist", Entry::Type::file, kInfo}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path zip = t.path / "release.zip";
        const fs::path out = t.path / "out";
        makeZip(zip, c.entries);
        fs::create_directory(out);
        // The failure for an accepted archive is not fatal, so the listing, the cleanup and the
        // remaining cases still run. The kind is checked because other errors, such as a failed
        // read, must not pass for a refusal.
        try {
            UpdaterSystem::unpack(zip.string(), out.string());
            ADD_FAILURE() << "unpacked";
        } catch (const NetError& e) {
            EXPECT_EQ(e.kind, NetError::Kind::notAllowed);
        }
        // Only the archive and the output folder stand beside each other.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(t.path)) names.push_back(e.path().filename().string());
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"out", "release.zip"}));
        // The file sent through the inner link would land here, inside the output folder, where
        // the listing above can't show it. It must be refused all the same.
        EXPECT_FALSE(fs::exists(t.path / "out/Morvane.app/Contents/evil"));
        // Each case starts with an empty output folder; what a refused archive left there would
        // otherwise mix with the next one. The zip needs no removal, as makeZip writes over it.
        fs::remove_all(out);
    }
    // Not an archive at all.
    writeFile(t.path / "junk.zip", "not a zip");
    fs::create_directory(t.path / "out");
    EXPECT_THROW(UpdaterSystem::unpack((t.path / "junk.zip").string(), (t.path / "out").string()), NetError);
}

TEST(UpdaterSystem, UnpackingStopsAtTheLimitsBeforeWritingPastThem) {
    TempDir t;
    const Entry info{"Morvane.app/Contents/Info.plist", Entry::Type::file, kInfo};
    const fs::path zip = t.path / "release.zip";
    const fs::path out = t.path / "out";
    // Adds up the regular files below the output folder. The iterator doesn't enter linked
    // folders, so no file is counted twice. It has to run before the folder is removed at the end
    // of each case.
    const auto unpackedBytes = [&] {
        std::uintmax_t n = 0;
        for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file()) n += it->file_size();
        return n;
    };
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        bool fits;
    };
    // One such file fits under 10000 bytes, two make 12000. The case with both shows that the
    // limit holds for the sum and not for each file.
    const std::string big(6000, 'b');
    std::vector<Entry> many = {info};
    // Info.plist and nine files make ten entries, exactly the limit. The last case adds a folder
    // as the eleventh, so folders count as entries too.
    for (int i = 0; i < 9; ++i) many.push_back({"Morvane.app/f" + std::to_string(i), Entry::Type::file, "x"});
    // Info.plist counts toward the bytes, so the other file is 10000 minus its length to meet the
    // limit exactly, and one byte longer to pass it.
    const std::vector<Case> cases = {
        {"files up to the byte limit", {info, {"Morvane.app/a", Entry::Type::file, std::string(10000 - kInfo.size(), 'a')}}, true},
        {"one byte past it", {info, {"Morvane.app/a", Entry::Type::file, std::string(10001 - kInfo.size(), 'a')}}, false},
        {"past it over several files", {info, {"Morvane.app/a", Entry::Type::file, big}, {"Morvane.app/b", Entry::Type::file, big}}, false},
        {"ten entries", many, true},
        {"eleven entries", [&] { auto m = many; m.push_back({"Morvane.app/g", Entry::Type::dir, ""}); return m; }(), false},
    };
    // Small limits keep the archives small. The cases that test the number of entries stay far
    // below 10000 bytes, so only the entry limit can refuse them.
    UnpackLimits limits;
    limits.bytes = 10000;
    limits.entries = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeZip(zip, c.entries);
        fs::create_directory(out);
        bool unpacked = true;
        try {
            UpdaterSystem::unpack(zip.string(), out.string(), limits);
        } catch (const NetError& e) {
            EXPECT_EQ(e.kind, NetError::Kind::notAllowed);
            unpacked = false;
        }
        EXPECT_EQ(unpacked, c.fits);
        // Checked for refused archives as well: the limit must stop the write that would pass it,
        // not be noticed afterwards.
        EXPECT_LE(unpackedBytes(), 10000u);
        fs::remove_all(out);
    }
    // The limit follows the archive's size, with a floor for small ones.
    EXPECT_EQ(UnpackLimits::forArchive(100 << 20).bytes, std::int64_t(1600) << 20);
    EXPECT_EQ(UnpackLimits::forArchive(1 << 20).bytes, std::int64_t(16) << 20);
    EXPECT_EQ(UnpackLimits::forArchive(1000).bytes, UnpackLimits().bytes);
}

TEST(UpdaterSystem, OnlyAnAppDirectlyInTheApplicationsFolderThatThisUserOwnsMayBeReplaced) {
    TempDir t;
    const fs::path apps = t.path / "Applications";
    // Three candidates: the app where it belongs, the app one folder too deep, and a folder
    // without the .app ending. All have a Contents folder, so its absence can't be the reason for
    // a refusal.
    fs::create_directories(apps / "Morvane.app/Contents");
    fs::create_directories(apps / "Sub/Morvane.app/Contents");
    fs::create_directories(apps / "Morvane/Contents");
    EXPECT_EQ(UpdaterSystem::applicationsCheck((apps / "Morvane.app").string(), apps.string()), std::nullopt);
    // A trailing slash on either path must not change the answer.
    EXPECT_EQ(UpdaterSystem::applicationsCheck((apps / "Morvane.app/").string(), apps.string() + "/"), std::nullopt);
    EXPECT_EQ(UpdaterSystem::applicationsCheck((apps / "Sub/Morvane.app").string(), apps.string()),
              UpdateRefusal::notInApplications);
    EXPECT_EQ(UpdaterSystem::applicationsCheck((apps / "Morvane").string(), apps.string()),
              UpdateRefusal::notInApplications);
    // This folder is never created. The app is refused for its place, although the same app passed
    // above.
    EXPECT_EQ(UpdaterSystem::applicationsCheck((apps / "Morvane.app").string(), (t.path / "Other").string()),
              UpdateRefusal::notInApplications);

    // The mode bits don't stop root, so the two branches reach the same refusal by different
    // means: a foreign owner here, a folder without write permission below.
    if (::getuid() == 0) {
        // Root may write anywhere, so only ownership can be shown here.
        ASSERT_EQ(::chown((apps / "Morvane.app").c_str(), 65534, 65534), 0);
        EXPECT_EQ(UpdaterSystem::applicationsCheck((apps / "Morvane.app").string(), apps.string()),
                  UpdateRefusal::readOnly);
    } else {
        // Only Contents loses its write permission while the app's own folder keeps it, so the
        // check has to look further in than the bundle's top folder.
        fs::permissions(apps / "Morvane.app/Contents", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(UpdaterSystem::applicationsCheck((apps / "Morvane.app").string(), apps.string()),
                  UpdateRefusal::readOnly);
        fs::permissions(apps / "Morvane.app/Contents", fs::perms::owner_all);
    }
}

TEST(UpdaterSystem, AnInfoPlistDeclaresItsVersionExactlyOrByTheShortCore) {
    struct Case {
        PropertyDict info;
        const char* version;
        bool declares;
    };
    // When MorvaneVersion is present it alone decides and must match exactly: "1.5.0" doesn't
    // declare "1.5.0-beta.2", even with a matching short version beside it. Without it the short
    // version is compared with the core of the wanted version, so "1.5.0" covers "1.5.0-beta.2". A
    // short version of two parts declares nothing, not even "1.5", while a MorvaneVersion of "1.5"
    // does match itself.
    const std::vector<Case> cases = {
        {{{"MorvaneVersion", "1.5.0-beta.1"}}, "1.5.0-beta.1", true},
        {{{"MorvaneVersion", "1.5.0-beta.1"}}, "1.5.0", false},
        {{{"MorvaneVersion", "1.5.0"}, {"CFBundleShortVersionString", "1.5.0"}}, "1.5.0-beta.2", false},
        {{{"CFBundleShortVersionString", "1.5.0"}}, "1.5.0", true},
        {{{"CFBundleShortVersionString", "1.5.0"}}, "1.5.0-beta.2", true},
        {{{"CFBundleShortVersionString", "1.5.0"}}, "1.5.1", false},
        {{{"CFBundleShortVersionString", "1.5"}}, "1.5", false},
        {{{"MorvaneVersion", "1.5"}}, "1.5", true},
        {{}, "1.5.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(UpdaterSystem::infoDeclares(c.info, c.version), c.declares);
    }
}

TEST(UpdaterSystem, ABundleCheckGivesTheFirstReasonInItsOrder) {
    TempDir t;
    // Two separate keys: the team's signs all three bundles, the notary's is used only for the
    // outer app. The system under test gets just the public halves.
    const auto team = P256PrivateKey::generate();
    const auto notary = P256PrivateKey::generate();
    UpdaterSystem sys("", ServerCheck{"", false, team.publicKey()});
    sys.notaryKey = notary.publicKey();

    // The defaults describe a release that passes, so a case names only the fields in which it
    // differs.
    struct Release {
        std::string appInfo = plist({{"CFBundleIdentifier", "dev.morvane.app"}, {"CFBundleExecutable", "Morvane"},
                                     {"MorvaneVersion", "1.4.0"}});
        std::string agentVersion = "1.4.0";
        bool notarize = true;
        bool signAgent = true;
        // The programs' modes; the window app's program may be left out, and
        // the agent's Info.plist may name none.
        mode_t appMode = 0755;
        mode_t agentMode = 0755;
        mode_t updaterMode = 0755;
        bool withAppProgram = true;
        bool agentNamesItsProgram = true;
    };
    // Writes and signs a whole release, then returns the app's path. Each call wipes the folder
    // and builds at the same place, so a path from an earlier call afterwards points to the newer
    // release.
    auto build = [&](const Release& r) {
        const fs::path app = t.path / "rel" / "Morvane.app";
        fs::remove_all(t.path / "rel");
        const fs::path agent = app / std::string(MorvaneCode::agentPath);
        const fs::path updater = app / std::string(MorvaneCode::updaterPath);
        writeFile(agent / "Contents/Info.plist",
                  r.agentNamesItsProgram ? plist({{"CFBundleExecutable", "MorvaneAgent"}, {"MorvaneVersion", r.agentVersion}})
                                         : plist({{"MorvaneVersion", r.agentVersion}}));
        writeFile(agent / "Contents/MacOS/MorvaneAgent", "agent");
        ::chmod((agent / "Contents/MacOS/MorvaneAgent").c_str(), r.agentMode);
        // The updater's version differs from the release's in every case, the good one included:
        // only the app and the agent have to match the manifest.
        writeFile(updater / "Contents/Info.plist",
                  plist({{"CFBundleExecutable", "Morvane Updater"}, {"MorvaneVersion", "0.9.0"}}));
        writeFile(updater / "Contents/MacOS/Morvane Updater", "updater");
        ::chmod((updater / "Contents/MacOS/Morvane Updater").c_str(), r.updaterMode);
        writeFile(app / "Contents/Info.plist", r.appInfo);
        if (r.withAppProgram) {
            writeFile(app / "Contents/MacOS/Morvane", "app");
            ::chmod((app / "Contents/MacOS/Morvane").c_str(), r.appMode);
        }
        if (r.signAgent) BundleSigner::sign(agent.string(), MorvaneCode::agent, MorvaneCode::team, team);
        BundleSigner::sign(updater.string(), MorvaneCode::updater, MorvaneCode::team, team);
        // The outer app is signed last because its signature covers the files of the bundles
        // inside it. Signing the agent or the updater afterwards would change files it has already
        // listed. A null notary key leaves the notarization out.
        BundleSigner::sign(app.string(), MorvaneCode::app, MorvaneCode::team, team, r.notarize ? &notary : nullptr);
        return app.string();
    };
    // Lies between the two minimum versions in the cases below: 2.31 is met, 2.40 is not.
    const OSVersion system{2, 36, 0};
    struct Case {
        const char* name;
        Release release;
        std::optional<std::string> reason;
    };
    // The order shows where a release has two faults: the one with another identifier is also not
    // notarized, yet the identifier is the reason given. The agent left at 1.3.0 is properly
    // signed, so only the version comparison can find it. The window app may come without its
    // program and is still accepted, while an agent that names none is refused.
    std::vector<Case> cases = {
        {"a good release", {}, std::nullopt},
        {"another identifier, before any signature", {.appInfo = plist({{"CFBundleIdentifier", "dev.other"}}), .notarize = false},
         "not dev.morvane.app"},
        {"another version", {.appInfo = plist({{"CFBundleIdentifier", "dev.morvane.app"}, {"MorvaneVersion", "1.3.0"}})},
         "not the version the manifest names"},
        {"a newer system needed",
         {.appInfo = plist({{"CFBundleIdentifier", "dev.morvane.app"}, {"MorvaneVersion", "1.4.0"}, {"LSMinimumSystemVersion", "2.40"}})},
         "needs a newer system"},
        {"an older system is fine",
         {.appInfo = plist({{"CFBundleIdentifier", "dev.morvane.app"}, {"MorvaneVersion", "1.4.0"}, {"LSMinimumSystemVersion", "2.31"}})},
         std::nullopt},
        {"not notarized", {.notarize = false}, std::nullopt},
        {"the agent left at the old version", {.agentVersion = "1.3.0"}, "the agent isn't the same version"},
        // The signatures leave the modes out: each program the release runs
        // must be an executable file.
        {"the agent's program not executable", {.agentMode = 0644}, "the agent's program isn't an executable file"},
        {"the agent naming no program", {.agentNamesItsProgram = false}, "the agent's program isn't an executable file"},
        {"the updater's program not executable", {.updaterMode = 0644},
         "the updater's program isn't an executable file"},
        {"the window app's program not executable", {.appMode = 0644}, "the app's program isn't an executable file"},
        {"no window app program", {.withAppProgram = false}, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto app = build(c.release);
        const auto reason = sys.checkBundle(app, *SemVer::parse("1.4.0"), system);
        // The table's reason is not read for this case. Only the start is compared, which says
        // which bundle failed; the rest is the signature check's own wording.
        if (std::string(c.name) == "not notarized") {
            ASSERT_TRUE(reason);
            EXPECT_TRUE(reason->starts_with("the app: ")) << *reason;
        } else {
            EXPECT_EQ(reason, c.reason);
        }
    }

    // A file changed after signing shows in the bundle it belongs to.
    const auto app = build({});
    // Rewriting an existing file keeps its mode, so the program is still executable and only its
    // content no longer fits the signatures.
    writeFile(fs::path(app) / std::string(MorvaneCode::updaterPath) / "Contents/MacOS/Morvane Updater", "changed");
    auto reason = sys.checkBundle(app, *SemVer::parse("1.4.0"), system);
    // Fatal, because the next line dereferences the reason.
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->starts_with("the app: ")) << *reason;  // the app's own document lists nested files

    // Without a team key nothing is trusted.
    UpdaterSystem untrusted("", ServerCheck{});
    // The release is complete and signed and the requirement is well formed, so the missing team
    // key is all that can fail here.
    EXPECT_EQ(untrusted.checkSignature(build({}), "identifier \"dev.morvane.app\""), "no code");
    // The fresh build replaces the changed release from above. With a team key set, a requirement
    // that can't be read gets a reason of its own.
    EXPECT_EQ(sys.checkSignature(build({}), "nonsense"), "the requirement doesn't compile");
}

// A program its user may run but not read starts not dumpable, as the agent
// makes itself. From a process of `uid` (see inChildAs): 0 when UpdaterSystem
// names such a program by the path it was started with and finds it running
// from its bundle, 1 when it names it otherwise, 2 when it doesn't find it
// running, 3 when the run itself failed.
int findsAHiddenAgentAs(std::optional<uid_t> uid) {
    return morvane::testing::inChildAs(uid, [](const std::string& folder) {
        const fs::path app = fs::path(folder) / "Morvane.app";
        // The program sits at the agent's place in the bundle, since runningAgents is asked by the
        // app's path alone.
        const fs::path program = app / std::string(MorvaneCode::agentPath) / "Contents/MacOS/MorvaneAgent";
        std::error_code ec;
        fs::create_directories(program.parent_path(), ec);
        // A copy, so that its mode can be changed without touching the system's program and the
        // process runs from a path inside the bundle. Errors up to here are only stored in ec and
        // not looked at.
        fs::copy_file("/bin/sleep", program, ec);
        ::chmod(program.c_str(), 0111);
        // The pipe closes when the program starts.
        int started[2];
        if (::pipe2(started, O_CLOEXEC) != 0) return 3;
        const pid_t agent = ::fork();
        if (agent == 0) {
            ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(started[1]);
        char c;
        // Nothing is ever written to the pipe; read gives 0 once no write end is open any more.
        // The parent has to close its own write end first, or this read would wait forever.
        const bool execed = agent > 0 && ::read(started[0], &c, 1) == 0;
        // Stays 3 when the fork fails or the process isn't hidden, so a run that never met the
        // hidden case can't count as a success.
        int result = 3;
        if (execed && UpdaterSystem::hiddenFromItsUser(agent)) {
            const auto path = UpdaterSystem::path(agent);
            const auto running = UpdaterSystem::runningAgents(app.string());
            // The path is judged first, so 1 wins when both answers are wrong. The list must hold
            // exactly this process; an extra one gives 2 as well.
            result = path != program.string() ? 1 : running != std::vector<pid_t>{agent} ? 2 : 0;
        }
        // The guard matters: after a failed fork the value is -1, and kill would then signal every
        // process this user may signal. Waiting afterwards reaps the killed child.
        if (agent > 0) {
            ::kill(agent, SIGKILL);
            ::waitpid(agent, nullptr, 0);
        }
        return result;
    });
}

TEST(UpdaterSystem, FindsAnAgentWhoseProgramTheKernelHidesFromItsUser) {
    // Root reads every program; a user other than root meets the hidden one.
    EXPECT_EQ(findsAHiddenAgentAs(morvane::testing::otherThanRoot()), 0);
    // A process that is not hidden is not taken for one.
    EXPECT_FALSE(UpdaterSystem::hiddenFromItsUser(::getpid()));
    // A number that belongs to no process gives false, not an error.
    EXPECT_FALSE(UpdaterSystem::hiddenFromItsUser(-1));
}

TEST(UpdaterSystem, OpensAnAppWithoutAShellOnceAndFindsItRunning) {
    TempDir t;
    // The spaces in the folder and in the program's name are deliberate: a shell command put
    // together without quoting would split the path there.
    const fs::path app = t.path / "My Apps" / "Morvane.app";
    writeFile(app / "Contents/Info.plist", plist({{"CFBundleExecutable", "Morvane Window"}}));
    // A program that runs until stopped without arguments; its output goes
    // nowhere, since an opened app shares no standard streams.
    fs::create_directories(app / "Contents/MacOS");
    // The copy takes the name that CFBundleExecutable gives, which is how open() can know what to
    // start.
    fs::copy_file("/usr/bin/yes", app / "Contents/MacOS/Morvane Window");

    // Nothing runs from this new folder yet, so what is found later was started by open().
    EXPECT_TRUE(UpdaterSystem::runningApps(app.string()).empty());
    UpdaterSystem::open(app.string());
    std::vector<pid_t> pids;
    // At most 200 tries 10 ms apart, about two seconds. If the app never shows up the loop ends
    // with an empty list, and the assertion below reports it.
    for (int i = 0; i < 200 && pids.empty(); ++i) {
        pids = UpdaterSystem::runningApps(app.string());
        if (pids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Fatal, because pids[0] is used from here on, also to stop the process.
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(UpdaterSystem::path(pids[0]), (app / "Contents/MacOS/Morvane Window").string());
    // Already running: no second copy. A copy it started would be running
    // its program by the time open() returns (the start returns once the
    // program is in place), so the count now is the count.
    UpdaterSystem::open(app.string());
    EXPECT_EQ(UpdaterSystem::runningApps(app.string()).size(), 1u);
    ::kill(pids[0], SIGTERM);
    ::waitpid(pids[0], nullptr, 0);
    // No process has this number, so there is no path to give.
    EXPECT_FALSE(UpdaterSystem::path(-1));
}
