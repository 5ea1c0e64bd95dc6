// The value-file writer and stored file names, in a temporary folder: a new
// file is 0600; an existing file is replaced only when the new one is
// whole, and a failing write leaves it as it was with no temporary file
// beside it; links and folders at the target are refused. File names lose
// controls, direction marks, "/" and ":", are cut at a character boundary
// within 255 bytes, and keep only plain extensions.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PouchUI/Core/Host/StoredFileName.h"
#include "PouchUI/Core/Host/ValueFile.h"
#include "model/PouchError.h"
#include "tests/ui/TempFolder.h"

namespace morvane {
namespace {

using testing::modeOf;
using testing::read;

namespace fs = std::filesystem;
using testing::TempFolder;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next line of a test looks at it. Existing content is truncated.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Runs fn and returns the code of the PouchError it throws. When nothing is thrown it records a
// failure first, so a test that expects internal cannot pass on the value returned at the end.
// Exceptions of other types go through to the test framework.
PouchError::Code codeOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const PouchError& e) {
        return e.code;
    }
    ADD_FAILURE() << "no PouchError";
    return PouchError::Code::internal;
}

// The value is 18 bytes long, which matters to the test that limits the file size to 4.
const SecretBytes kValue{std::string_view("sk_live_0123456789")};

TEST(ValueFile, ANewFileHoldsTheValueWithOwnerOnlyAccess) {
    TempFolder dir;
    const auto target = dir.path / "copy.txt";
    writeValueFile(kValue, target);
    EXPECT_EQ(read(target), "sk_live_0123456789");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"copy.txt"}));
}

// The old text is longer than the value, so overwriting without truncating would leave its tail
// behind. The old mode is 0644 and must not carry over to the new file.
TEST(ValueFile, AnExistingFileIsReplacedWhole) {
    TempFolder dir;
    const auto target = dir.path / "copy.txt";
    write(target, "an older and longer text that must not survive in part");
    ::chmod(target.c_str(), 0644);
    writeValueFile(kValue, target);
    EXPECT_EQ(read(target), "sk_live_0123456789");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"copy.txt"}));
}

// The three targets are a link to a file, a link to nothing and a folder. Since exists follows
// links, the check on "nowhere" shows that no file was created through the dangling one.
TEST(ValueFile, LinksAndFoldersAtTheTargetAreRefusedAndNothingChanges) {
    TempFolder dir;
    const auto other = dir.path / "other.txt";
    write(other, "keep me");
    fs::create_symlink(other, dir.path / "link.txt");
    fs::create_symlink(dir.path / "nowhere", dir.path / "dangling.txt");
    fs::create_directory(dir.path / "folder");
    for (const char* name : {"link.txt", "dangling.txt", "folder"}) {
        EXPECT_EQ(codeOf([&] { writeValueFile(kValue, dir.path / name); }), PouchError::Code::invalid) << name;
    }
    EXPECT_EQ(read(other), "keep me");
    EXPECT_TRUE(fs::is_symlink(dir.path / "link.txt"));
    EXPECT_FALSE(fs::exists(dir.path / "nowhere"));
    EXPECT_TRUE(fs::is_empty(dir.path / "folder"));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"dangling.txt", "folder", "link.txt", "other.txt"}));
}

// The old file itself can still be written, so a writer that overwrote it in place would succeed
// here. The expected failure comes from the folder, where the new file has to be created first.
// The folder's mode is put back before the checks so that it can be changed again afterwards.
TEST(ValueFile, AFailingWriteLeavesTheOldFileAndNoTemporaryFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    TempFolder dir;
    const auto target = dir.path / "copy.txt";
    write(target, "old");
    ::chmod(dir.path.c_str(), 0500);  // no new file can be made beside the target
    EXPECT_EQ(codeOf([&] { writeValueFile(kValue, target); }), PouchError::Code::internal);
    ::chmod(dir.path.c_str(), 0700);
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"copy.txt"}));
}

TEST(ValueFile, AWriteCutShortLeavesTheOldFileAndNoTemporaryFile) {
    // A file-size limit below the value's length makes the write stop short.
    TempFolder dir;
    const auto target = dir.path / "copy.txt";
    write(target, "old");
    struct rlimit before {};
    ::getrlimit(RLIMIT_FSIZE, &before);
    // By default SIGXFSZ ends the process when a write passes the limit; with the signal ignored,
    // the write returns an error that the code under test can handle.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // Only the soft limit is lowered, so it can be raised again without privileges. It holds for
    // the whole process, test output included, and is therefore restored before the checks below.
    // With 4 bytes allowed, the 18-byte value can be written only in part.
    small.rlim_cur = 4;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const auto code = codeOf([&] { writeValueFile(kValue, target); });
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(code, PouchError::Code::internal);
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"copy.txt"}));
}

TEST(ValueFile, WriteAllReportsAWriteThatTakesNothing) {
    // /dev/full takes no byte: writeAll reports the failure.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    const std::uint8_t bytes[3] = {1, 2, 3};
    EXPECT_FALSE(writeAll(bytes, full));
    // An empty span succeeds even here, since there is no byte left to write.
    EXPECT_TRUE(writeAll({}, full));
    ::close(full);
}

// A race between a writer and a thread that swaps the folder. A single round may succeed or fail,
// depending on the moment; what must hold after all of them is that nothing landed in the other
// folder and that no temporary file stayed behind.
TEST(ValueFile, AFolderSwappedForALinkWhileWritingChangesNothing) {
    TempFolder dir;
    const auto real = dir.path / "real";
    const auto aside = dir.path / "aside";
    const auto elsewhere = dir.path / "elsewhere";
    fs::create_directory(real);
    fs::create_directory(elsewhere);
    // Moves the folder away and puts a link to another one in its place,
    // and back, over and over.
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // The flag is read only between rounds, so a swap that has begun is also undone. After the
        // join, "real" is the folder again and not the link, which the checks below rely on.
        while (!stop) {
            if (::rename(real.c_str(), aside.c_str()) != 0) continue;
            ::symlink(elsewhere.c_str(), real.c_str());
            // Gives the writer a chance to run while the link is in place.
            std::this_thread::yield();
            ::unlink(real.c_str());
            ::rename(aside.c_str(), real.c_str());
        }
    });
    int written = 0;
    for (int round = 0; round < 1000; ++round) {
        try {
            writeValueFile(kValue, real / "copy.txt");
            ++written;
        } catch (const PouchError& e) {
            // The folder was a link or not there when it was opened.
            EXPECT_TRUE(e.code == PouchError::Code::invalid || e.code == PouchError::Code::internal);
        }
    }
    stop = true;
    swapper.join();
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "the value landed behind the link";
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(real)) left.push_back(entry.path().filename().string());
    // Each success replaces the same name, so however many there were, one file is left; with
    // none, the folder is empty. A file written while the folder was moved aside comes back with
    // it.
    EXPECT_EQ(left, written > 0 ? std::vector<std::string>{"copy.txt"} : std::vector<std::string>{})
        << "a temporary file was left";
    if (written > 0) {
        EXPECT_EQ(read(real / "copy.txt"), "sk_live_0123456789");
    }
}

TEST(ValueFile, AFolderThatIsALinkIsRefused) {
    TempFolder dir;
    fs::create_directory(dir.path / "elsewhere");
    fs::create_directory_symlink(dir.path / "elsewhere", dir.path / "link");
    EXPECT_EQ(codeOf([&] { writeValueFile(kValue, dir.path / "link" / "copy.txt"); }), PouchError::Code::invalid);
    EXPECT_TRUE(fs::is_empty(dir.path / "elsewhere"));
}

// The two failures have different codes: a folder that does not exist is internal, while a path
// ending in ".." names no file and is invalid.
TEST(ValueFile, AMissingFolderIsAnInternalFailure) {
    TempFolder dir;
    EXPECT_EQ(codeOf([&] { writeValueFile(kValue, dir.path / "absent" / "copy.txt"); }), PouchError::Code::internal);
    EXPECT_EQ(codeOf([&] { writeValueFile(kValue, dir.path / ".."); }), PouchError::Code::invalid);
}

TEST(StoredFileName, TheExportNameIsCleanedTrimmedAndGivenTxt) {
    struct Case {
        const char* name;
        std::string title;
        std::string expected;
    };
    // Slash and colon become dashes, but controls and direction marks are dropped with nothing in
    // their place. The title is cut to 120 characters before the extension is added, and a title
    // of spaces leaves the extension alone.
    const Case cases[] = {
        {"slash and colon", " a/b:c ", "a-b-c.txt"},
        {"only spaces", "   ", ".txt"},
        {"right-to-left override and tab", "evil\u202Etxt.exe\tname", "eviltxt.exename.txt"},
        {"a line break inside", "two\nlines", "twolines.txt"},
        {"200 characters", std::string(200, 'x'), std::string(120, 'x') + ".txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(exportFileName(c.title), c.expected) << c.name;
    // 120 characters of three bytes each pass 255 bytes: cut by bytes.
    std::string wide;
    for (int i = 0; i < 130; ++i) wide += "가";
    const std::string name = exportFileName(wide);
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(name.ends_with(".txt"));
    // Without the 4 bytes of ".txt" the rest must be a multiple of 3, or a character was split.
    // Within 255 bytes there is room for 251, so at most 83 whole characters, 249 bytes.
    EXPECT_EQ((name.size() - 4) % 3, 0u);
}

TEST(StoredFileName, NamesAreCutAtACharacterBoundaryWithin255Bytes) {
    // "é" written as e and a combining accent: never split between them.
    std::string decomposed;
    for (int i = 0; i < 100; ++i) decomposed += "e\u0301";  // 3 bytes a character
    const std::string cut = cutAtGrapheme(decomposed, 255);
    EXPECT_EQ(cut.size(), 255u);
    // The fourth byte would be the next "e" without its accent, so the cut falls back to 3 bytes.
    // The limit of 255 above is exactly 85 characters.
    EXPECT_EQ(cutAtGrapheme(decomposed, 4), "e\u0301");
    EXPECT_EQ(cutAtGrapheme("short", 255), "short");

    std::string longName(300, 'n');
    // The cut is taken from the stem so that the extension survives: 251 letters and the 4 bytes
    // of ".pdf".
    const std::string cleaned = cleanStoredFileName(longName + ".pdf");
    EXPECT_EQ(cleaned.size(), 255u);
    EXPECT_TRUE(cleaned.ends_with(".pdf"));
    EXPECT_EQ(cleanStoredFileName("report.pdf"), "report.pdf");
    EXPECT_EQ(cleanStoredFileName("../secret"), "..-secret");
    // A name of two dots alone would mean the parent folder and gives an empty string, which
    // callers have to expect.
    EXPECT_EQ(cleanStoredFileName(".."), "");
}

TEST(StoredFileName, OnlyPlainExtensionsAreKept) {
    struct Case {
        const char* name;
        std::optional<std::string> expected;
    };
    // The text after the last dot counts, with its case kept, and a leading dot starts a name, not
    // an extension. Sixteen characters are accepted and seventeen are not; punctuation and
    // accented letters rule an extension out.
    const Case cases[] = {
        {"notes.md", "md"},         {"photo.JPEG", "JPEG"},     {"README", std::nullopt},
        {".profile", std::nullopt}, {"a.tar.gz", "gz"},         {"x.", std::nullopt},
        {"x.sh;rm", std::nullopt},  {"x.ab/cd", std::nullopt},  {"x.12345678901234567", std::nullopt},
        {"x.1234567890123456", "1234567890123456"},             {"x.déj", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(storedFileExtension(c.name), c.expected) << c.name;
    EXPECT_EQ(previewExtension(FileInfo{"notes.md", "text/markdown", 10}), "md");
    EXPECT_EQ(previewExtension(FileInfo{"README", "text/plain", 10}), "txt");
    // Both a name without an extension and an absent FileInfo fall back to "txt".
    EXPECT_EQ(previewExtension(std::nullopt), "txt");
}

}  // namespace
}  // namespace morvane
