/*
 * Checks how the set of files a program may map, its closure, is worked out and then held against
 * a process's memory map. The tests go from the bottom up: the ELF reader, the loader's search
 * folders and cache, the closure, the processor subfolders, and last the map text and a walk over
 * this process. TinyElf builds small programs in memory, writeElf puts them on disk, and
 * closureOfFile or the SystemTree fixture asks for their closure. Files are compared by device and
 * inode, so a link and its target count as the same file.
 */
#include "PouchUI/Core/PeerCheck/CodeClosure.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <tuple>

#include "PouchUI/Core/PeerCheck/ElfDynamic.h"
#include "PouchUI/Core/PeerCheck/LoaderSubfolders.h"
#include "PouchUI/Core/PeerCheck/ProcMaps.h"
#include "PouchUI/Core/PeerCheck/PeerVerifier.h"

namespace morvane {
namespace {

// A file that can't be opened gives an empty vector, which the loader cache test takes as its
// reason to skip.
std::vector<std::uint8_t> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// stat follows links, so a libown.so.1 that links to libm has libm's identity. A failed stat is
// recorded as a test failure, but the caller goes on.
FileIdentity identityOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A small 64-bit shared object: one load segment over the whole file, a
// dynamic segment and a string table, laid out as
//   [0, 64) header, [64, 176) two program headers, [176, 176 + 16 n)
//   dynamic entries, then the strings.
struct TinyElf {
    std::vector<std::string> needed{"libc.so.6", "libm.so.6"};
    // An empty optional leaves the dynamic entry out altogether, which is not the same as an entry
    // with an empty string.
    std::optional<std::string> runpath = "$ORIGIN/../lib";
    std::optional<std::string> rpath;

    // Strings are collected first, because the entries hold their offsets and the table's place
    // depends on the number of entries. With the defaults there are 3 + 3 entries, so the strings
    // start at 176 + 6 * 16 = 272; they take 36 bytes and the file has 308.
    std::vector<std::uint8_t> bytes() const {
        // ELF wants offset 0 of a string table to be the empty string, so the first name lands at
        // offset 1.
        std::string strings(1, '\0');
        std::vector<std::pair<std::uint64_t, std::uint64_t>> dyn;
        const auto add = [&](const std::string& text) {
            const std::uint64_t at = strings.size();
            strings += text;
            strings += '\0';
            return at;
        };
        // Tag 1 is DT_NEEDED, 29 DT_RUNPATH and 15 DT_RPATH. The tests that spoil single entries
        // rely on this order, with the needed names first.
        for (const auto& name : needed) dyn.emplace_back(1, add(name));
        if (runpath) dyn.emplace_back(29, add(*runpath));
        if (rpath) dyn.emplace_back(15, add(*rpath));
        const std::size_t dynAt = 64 + 2 * 56;
        // The three extra entries are DT_STRTAB, DT_STRSZ and the closing DT_NULL. They are added
        // only below, since strAt must be known first; a wrong count here would make entries and
        // strings overlap.
        const std::size_t dynCount = dyn.size() + 3;
        const std::size_t strAt = dynAt + dynCount * 16;
        // A reader has to turn this address back into a file offset through the load segment:
        // 0x10000 + 272 is byte 272 of the file.
        dyn.emplace_back(5, 0x10000 + strAt);  // DT_STRTAB, as an address
        dyn.emplace_back(10, strings.size());  // DT_STRSZ
        dyn.emplace_back(0, 0);
        std::vector<std::uint8_t> out(strAt + strings.size());
        // Writes the lowest byte first, as the little-endian mark in the header promises: put(18,
        // 62, 2) stores 3e 00.
        const auto put = [&](std::size_t at, std::uint64_t value, int size) {
            for (int i = 0; i < size; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
        };
        // After the magic come class 2 for 64-bit, data 1 for little-endian and version 1; the
        // rest of the 16 bytes stays zero.
        const std::uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
        std::memcpy(out.data(), ident, sizeof ident);
        put(16, 3, 2);    // ET_DYN
        put(18, 62, 2);   // x86-64
        put(20, 1, 4);
        put(32, 64, 8);   // e_phoff
        put(52, 64, 2);
        put(54, 56, 2);   // e_phentsize
        put(56, 2, 2);    // e_phnum
        // PT_LOAD: offset 0 at address 0x10000, the whole file.
        put(64, 1, 4);
        put(64 + 8, 0, 8);
        put(64 + 16, 0x10000, 8);
        // File size and memory size both span the whole file, so every byte n of it has the
        // address 0x10000 + n.
        put(64 + 32, out.size(), 8);
        put(64 + 40, out.size(), 8);
        // PT_DYNAMIC.
        put(120, 2, 4);
        put(120 + 8, dynAt, 8);
        put(120 + 16, 0x10000 + dynAt, 8);
        // The memory size at + 40 stays zero for this segment, so a reader must go by the file
        // size.
        put(120 + 32, dynCount * 16, 8);
        for (std::size_t i = 0; i < dyn.size(); ++i) {
            put(dynAt + i * 16, dyn[i].first, 8);
            put(dynAt + i * 16 + 8, dyn[i].second, 8);
        }
        std::memcpy(out.data() + strAt, strings.data(), strings.size());
        return out;
    }
};

TEST(ElfDynamicTest, ReadsWhatAFileAsksTheLoaderFor) {
    const auto tiny = ElfDynamic::parse(TinyElf{}.bytes());
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->needed, (std::vector<std::string>{"libc.so.6", "libm.so.6"}));
    EXPECT_EQ(tiny->runpath, "$ORIGIN/../lib");
    EXPECT_EQ(tiny->rpath, std::nullopt);
    EXPECT_EQ(tiny->machine, 62);
    EXPECT_EQ(tiny->type, 3);

    // This test program, read where it lies (it is large): its interpreter
    // and the C library among its needs.
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The reader form fetches only the ranges it asks for. A short pread counts as failure, so a
    // half-filled buffer is never parsed, and fd has to stay open until parse returns.
    const auto self = ElfDynamic::parse([fd](std::uint64_t offset, std::size_t length, std::uint8_t* out) {
        return ::pread(fd, out, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
    });
    ::close(fd);
    ASSERT_TRUE(self);
    ASSERT_TRUE(self->interpreter);
    EXPECT_TRUE(self->interpreter->ends_with("ld-linux-x86-64.so.2")) << *self->interpreter;
    EXPECT_NE(std::find(self->needed.begin(), self->needed.end(), "libc.so.6"), self->needed.end());
}

TEST(ElfDynamicTest, AnythingOutOfBoundsIsUnreadableNeverReadPast) {
    const auto good = TinyElf{}.bytes();
    struct Row {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> spoil;
    };
    // Overwrites a full 8-byte field, lowest byte first like put in TinyElf; the callers pick the
    // offsets from its layout.
    const auto put = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t value) {
        for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    // Has to agree with TinyElf's layout. Entries 0 and 1 are the needed names, 2 the runpath, 3
    // the string table's address and 4 its size, with the value 8 bytes into each entry; the
    // table's address is thus at 176 + 3 * 16 + 8 = 232.
    const std::size_t dynAt = 176;
    // Several rows aim at sums that wrap. Program headers at ~0ull - 16 plus their 112 bytes come
    // to 95 in 64 bits, which looks as if it lay inside the 308-byte file, so a bounds check can't
    // simply add offset and length.
    const Row rows[] = {
        {"no magic", [](auto& b) { b[1] = 'X'; }},
        {"32-bit", [](auto& b) { b[4] = 1; }},
        {"big-endian", [](auto& b) { b[5] = 2; }},
        {"cut in the header", [](auto& b) { b.resize(40); }},
        {"program headers past the end", [&](auto& b) { put(b, 32, b.size() - 8); }},
        {"program headers at a huge offset", [&](auto& b) { put(b, 32, ~0ull - 16); }},
        {"short program header entries", [](auto& b) { b[54] = 20; }},
        {"long program header entries", [](auto& b) { b[54] = 64; }},
        {"dynamic past the end", [&](auto& b) { put(b, 120 + 8, b.size() + 100); }},
        {"string table outside every load", [&](auto& b) { put(b, dynAt + 3 * 16 + 8, 0x900000); }},
        {"string table longer than its load", [&](auto& b) { put(b, dynAt + 4 * 16 + 8, 1u << 20); }},
        {"a name past the string table", [&](auto& b) { put(b, dynAt + 8, 1u << 30); }},
        {"strings without their end", [](auto& b) { b.back() = 'x'; }},
        {"load past the address space", [&](auto& b) { put(b, 64 + 16, ~0ull - 4); }},
    };
    for (const auto& row : rows) {
        // A fresh copy for each row keeps the damage to one field, so a refusal can be put down to
        // that field.
        auto bytes = good;
        row.spoil(bytes);
        EXPECT_EQ(ElfDynamic::parse(bytes), std::nullopt) << row.what;
    }
    // Every cut of a good file is read or refused, never past its end.
    for (std::size_t n = 0; n < good.size(); ++n) {
        // The lengths run from an empty file to one that lacks only the last string's closing zero
        // byte, and even that one is refused.
        const std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(ElfDynamic::parse(cut), std::nullopt) << n;
    }
}

TEST(ElfDynamicTest, SearchFoldersExpandWhatTheLoaderExpands) {
    struct Row {
        const char* text;
        const char* origin;
        std::vector<std::string> folders;
    };
    // A part that can't be made an absolute folder is dropped and the others stay. Of the five
    // parts in the fifth row, only /ok is left: the rest are relative, empty, an unknown variable
    // and an unclosed brace. A trailing slash goes, but ".." is kept as written, and an unknown
    // origin drops its part.
    const Row rows[] = {
        {"/opt/a:/opt/b/", "/app", {"/opt/a", "/opt/b"}},
        {"$ORIGIN/../lib:${ORIGIN}/x", "/app/bin", {"/app/bin/../lib", "/app/bin/x"}},
        {"$ORIGIN/lib", "", {}},
        {"/usr/$LIB/qt:/p/$PLATFORM", "/app", {"/usr/lib/x86_64-linux-gnu/qt", "/p/x86_64"}},
        {"relative:/ok::$UNKNOWN/x:${ORIGIN", "/app", {"/ok"}},
        {"", "/app", {}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ElfDynamic::searchFolders(row.text, row.origin, "lib/x86_64-linux-gnu", "x86_64"), row.folders)
            << row.text;
}

TEST(ElfDynamicTest, TheLoadersCacheNamesTheCLibraryAndRefusesWhatIsCut) {
    const auto cache = bytesOf("/etc/ld.so.cache");
    if (cache.empty()) GTEST_SKIP() << "no loader cache";
    const auto entries = ElfDynamic::parseCache(cache, 0x0303);
    ASSERT_TRUE(entries);
    const auto libc = std::find_if(entries->begin(), entries->end(), [](const auto& e) { return e.name == "libc.so.6"; });
    ASSERT_NE(libc, entries->end());
    // The cache may name the library through another folder link, so the files are compared and
    // not the path texts.
    EXPECT_EQ(identityOf(libc->path), identityOf("/lib/x86_64-linux-gnu/libc.so.6"));
    // Cut inside its table, or with its count made huge: no cache.
    EXPECT_EQ(ElfDynamic::parseCache(std::span(cache).first(100), 0x0303), std::nullopt);
    auto huge = cache;
    // Bytes 20 to 23 hold the number of entries. All ones means 4294967295 entries of 24 bytes
    // each, far more than the file holds.
    huge[20] = huge[21] = huge[22] = huge[23] = 0xff;
    EXPECT_EQ(ElfDynamic::parseCache(huge, 0x0303), std::nullopt);
    // Shifted by one byte, the data no longer begins with the format's magic.
    EXPECT_EQ(ElfDynamic::parseCache(std::span(cache).subspan(1), 0x0303), std::nullopt);
}

TEST(CodeClosureTest, AProgramsClosureHoldsWhatItNeedsAndNothingItNeverAskedFor) {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char path[PATH_MAX] = {};
    // readlink writes no closing zero; the zeroed buffer and the one byte held back keep path a
    // proper C string.
    ASSERT_GT(::readlink("/proc/self/exe", path, sizeof path - 1), 0);
    const auto closure = CodeClosure::ofProgram(fd, path);
    ::close(fd);
    ASSERT_TRUE(closure);
    EXPECT_TRUE(closure->files.contains(identityOf("/proc/self/exe")));
    EXPECT_TRUE(closure->files.contains(identityOf("/lib/x86_64-linux-gnu/libc.so.6")));
    EXPECT_TRUE(closure->files.contains(identityOf("/lib64/ld-linux-x86-64.so.2")));
    const std::string python = "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0";
    // Shows that the closure is not simply the whole library folder. It is checked only where that
    // Python is installed, as identityOf needs a file to look at.
    if (::access(python.c_str(), F_OK) == 0) {
        EXPECT_FALSE(closure->files.contains(identityOf(python)));
    }
    EXPECT_FALSE(closure->stale());
    // Worked out once for this version of the program.
    const int again = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    // Compares pointers: a second descriptor for the same file and path gets the very object that
    // was kept.
    EXPECT_EQ(CodeClosure::ofProgram(again, path), closure);
    ::close(again);

    const auto libm = CodeClosure::findSystemLibrary("libm.so.6");
    ASSERT_TRUE(libm);
    EXPECT_EQ(identityOf(*libm), identityOf("/lib/x86_64-linux-gnu/libm.so.6"));
    EXPECT_EQ(CodeClosure::findSystemLibrary("libnothing-here.so.9"), std::nullopt);
}

// The mode is set by chmod after writing, so the umask can't narrow it. The stream is a temporary
// that closes at the end of its statement, so the file is complete by then.
void writeElf(const std::string& path, const TinyElf& elf, mode_t mode = 0755) {
    const auto bytes = elf.bytes();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ::chmod(path.c_str(), mode);
}

// The closure of the program at `path`, shown as `shownAs` (its $ORIGIN is
// that folder).
std::shared_ptr<const CodeClosure> closureOfFile(const std::string& path, const std::string& shownAs,
                                                 const std::optional<SystemStandIn>& standIn = std::nullopt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The ASSERT macros of the test library work only in functions that return void, so a failed
    // open is recorded here and the call goes on.
    EXPECT_GE(fd, 0) << path;
    auto closure = CodeClosure::ofProgram(fd, shownAs, false, standIn);
    ::close(fd);
    return closure;
}

// The links named libown.so.1 point to this file. The programs that look for it don't name libm
// themselves, so finding libm in a closure shows that the link was followed.
const std::string kLibm = "/lib/x86_64-linux-gnu/libm.so.6";

// A folder that stands for the system's "/" while a test runs (owned by
// the test's user, as the system's are by root); the folders made in it
// are the system's unless a test makes them a person's.
class SystemTree : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char made[] = "/tmp/closure-XXXXXX";
        ASSERT_NE(::mkdtemp(made), nullptr);
        root = made;
        ::chmod(root.c_str(), 0755);
        // Taken only after the chmod above, because mkdtemp makes the folder with mode 0700.
        standIn = SystemStandIn::of(root);
        ASSERT_TRUE(standIn);
    }
    // remove_all deletes links without following them, so the system's libm behind them stays.
    void TearDown() override { std::filesystem::remove_all(root); }
    std::shared_ptr<const CodeClosure> closureOf(const std::string& path, const std::string& shownAs) {
        return closureOfFile(path, shownAs, standIn);
    }
    // Missing parents are created too, but the mode is set on the last folder only; a parent that
    // needs its own mode needs its own call. A folder that exists already is no error.
    std::string folder(const std::string& relative, mode_t mode = 0755) {
        const std::string path = root + "/" + relative;
        std::filesystem::create_directories(path);
        ::chmod(path.c_str(), mode);
        return path;
    }
    // A relative target is resolved from the folder the link lies in, so "sys/lib2" to "lib" leads
    // to sys/lib.
    std::string link(const std::string& relative, const std::string& to) {
        const std::string path = root + "/" + relative;
        EXPECT_EQ(::symlink(to.c_str(), path.c_str()), 0) << path;
        return path;
    }
    std::string root;
    std::optional<SystemStandIn> standIn;
};

TEST_F(SystemTree, AFolderARunpathOrOriginNamesCountsOnlyWhereTheWayToItIsTheSystems) {
    // Each kind of folder holds "libown.so.1", in the end a system library
    // the program would otherwise never get (for an attacker, the Python
    // runtime).
    const std::string sys = folder("sys/lib");
    ::symlink(kLibm.c_str(), (sys + "/libown.so.1").c_str());
    link("sys/lib2", "lib");
    // Only this parent is open to all, while open/lib below it has mode 0755; refusing that one
    // takes a check of each folder on the way and not just the last.
    const std::string open = folder("open", 0777);
    folder("open/lib");
    ::symlink(kLibm.c_str(), (open + "/lib/libown.so.1").c_str());
    // The link ends in a system folder, but anyone who may write to open could replace it, so the
    // way there counts as well as the end.
    link("open/tosys", sys);
    const std::string out = folder("sys/out");
    ::symlink((open + "/lib/libown.so.1").c_str(), (out + "/libown.so.1").c_str());
    const std::string writable = folder("sys/writable");
    // Without needs or a runpath this library brings no other files, so the row tests the mode of
    // the file alone.
    TinyElf loose;
    loose.needed.clear();
    loose.runpath.reset();
    writeElf(writable + "/libown.so.1", loose, 0666);
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        const std::string theirs = folder("theirs/lib");
        ::symlink(kLibm.c_str(), (theirs + "/libown.so.1").c_str());
        ASSERT_EQ(::chown((root + "/theirs").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    }

    struct Row {
        const char* kind;
        std::string folder;
        bool counts;
    };
    std::vector<Row> rows = {
        {"a system folder", sys, true},
        {"a system folder through a link that stays in the system's", root + "/sys/lib2", true},
        {"a folder anyone may write to", open + "/lib", false},
        {"a system folder through a link in a folder anyone may write to", open + "/tosys", false},
        {"a link out of a system folder into a person's", out, false},
        {"a library anyone may write to, in a system folder", writable, false},
    };
    if (asRoot) rows.push_back({"another user's folder", root + "/theirs/lib", false});

    int n = 0;
    for (const auto& row : rows) {
        // Links are followed here, so in most rows this is libm; in the writable row it is the
        // loose library itself.
        const FileIdentity library = identityOf(row.folder + "/libown.so.1");
        // The program beside the library for $ORIGIN (a person's copy of a
        // signed program in their own folder, for the refused kinds);
        // in a system folder for a folder named outright.
        struct Form {
            const char* what;
            std::string programFolder;
            std::optional<std::string> runpath;
            std::optional<std::string> rpath;
        };
        // Each folder is reached in four ways: by the program's own place or by full name, and
        // through either tag. The texts also cover the braced spelling, a trailing "/." and a
        // missing folder listed before the right one.
        const Form forms[] = {
            {"$ORIGIN in DT_RUNPATH", row.folder, "$ORIGIN", std::nullopt},
            {"$ORIGIN in DT_RPATH", row.folder, std::nullopt, "${ORIGIN}/."},
            {"DT_RUNPATH", sys, "/nowhere:" + row.folder, std::nullopt},
            {"DT_RPATH", sys, std::nullopt, row.folder},
        };
        for (const auto& form : forms) {
            TinyElf program;
            program.needed = {"libown.so.1"};
            program.runpath = form.runpath;
            program.rpath = form.rpath;
            // The counter runs across rows and forms, so each program is a new file and no closure
            // kept for an earlier one can answer.
            const std::string shown = form.programFolder + "/prog" + std::to_string(n++);
            writeElf(shown, program);
            const auto closure = closureOf(shown, shown);
            // A refused folder does not make the closure fail; the closure is still there and only
            // lacks the library.
            ASSERT_TRUE(closure) << row.kind << ", " << form.what;
            EXPECT_EQ(closure->files.contains(library), row.counts) << row.kind << ", " << form.what;
        }
    }
}

TEST(CodeClosureTest, AProgramInAFolderAnyoneMayWriteToGetsNothingFromItsOrigin) {
    // No stand-in here: the system's own rule, under /tmp (writable by
    // anyone).
    char made[] = "/tmp/closure-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    // The folder itself now has mode 0755, so what decides this test is /tmp above it.
    const std::string folder = made;
    ::chmod(folder.c_str(), 0755);
    ::symlink(kLibm.c_str(), (folder + "/libown.so.1").c_str());
    TinyElf program;
    program.needed = {"libown.so.1"};
    program.runpath = "$ORIGIN";
    writeElf(folder + "/prog", program);
    const auto closure = closureOfFile(folder + "/prog", folder + "/prog");
    ASSERT_TRUE(closure);
    EXPECT_FALSE(closure->files.contains(identityOf(kLibm)));
    // The program's own file belongs to its closure even when nothing is taken from its folder.
    EXPECT_TRUE(closure->files.contains(identityOf(folder + "/prog")));
    std::filesystem::remove_all(folder);
}

TEST_F(SystemTree, RunpathOriginAndTheFoldersOfToolkitPlugins) {
    // A library beside a program that asks for it through $ORIGIN.
    const std::string lib = folder("app/lib");
    ::symlink(kLibm.c_str(), (lib + "/libown.so.1").c_str());
    TinyElf program;
    program.needed = {"libown.so.1"};
    program.runpath = "$ORIGIN/lib";
    const std::string programPath = root + "/app/prog";
    writeElf(programPath, program);
    const auto closure = closureOf(programPath, programPath);
    ASSERT_TRUE(closure);
    EXPECT_TRUE(closure->files.contains(identityOf(kLibm)));
    // This program doesn't need GIO, so the module folder is not open to it; the second half of
    // the test shows the opposite case.
    EXPECT_FALSE(closure->inPluginFolder("/usr/lib/x86_64-linux-gnu/gio/modules/libdconfsettings.so"));
    // The same program where $ORIGIN is not known (its file is gone); a
    // new version of it, so that it is worked out again.
    timespec later[2];
    ::clock_gettime(CLOCK_REALTIME, &later[0]);
    // Two seconds ahead makes the modification time differ even on a file system with coarse
    // timestamps.
    later[0].tv_sec += 2;
    later[1] = later[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, programPath.c_str(), later, 0), 0);
    // Linux adds this suffix to the name of a running program whose file was removed. The file is
    // still there in this test; only the shown name says otherwise.
    const auto gone = closureOf(programPath, programPath + " (deleted)");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->files.contains(identityOf(kLibm)));

    // A program that needs GIO may map what GIO's module folder holds.
    if (CodeClosure::findSystemLibrary("libgio-2.0.so.0")) {
        TinyElf gio;
        gio.needed = {"libgio-2.0.so.0"};
        gio.runpath.reset();
        writeElf(programPath, gio);
        const auto withGio = closureOf(programPath, programPath);
        ASSERT_TRUE(withGio);
        EXPECT_TRUE(withGio->inPluginFolder("/usr/lib/x86_64-linux-gnu/gio/modules/libdconfsettings.so"));
        // The match has to end at a slash: modulesx begins with the same text but is another
        // folder, and the folder's own path is not a file inside it.
        EXPECT_FALSE(withGio->inPluginFolder("/usr/lib/x86_64-linux-gnu/gio/modulesx/lib.so"));
        EXPECT_FALSE(withGio->inPluginFolder("/usr/lib/x86_64-linux-gnu/gio/modules"));
    }
}

TEST_F(SystemTree, TheSameProgramAskedForAtAnotherPathHasAClosureOfItsOwn) {
    // An install whose program finds its library beside it through $ORIGIN.
    const std::string install = folder("opt/inst");
    ::symlink(kLibm.c_str(), (install + "/libown.so.1").c_str());
    TinyElf program;
    program.needed = {"libown.so.1"};
    program.runpath = "$ORIGIN";
    const std::string programPath = install + "/prog";
    writeElf(programPath, program);
    // First shown at a folder where nothing is beside it (a link to it in
    // a person's folder, seen through a mount of theirs): its $ORIGIN gives
    // nothing there.
    const auto elsewhere = closureOf(programPath, folder("home/pd") + "/prog");
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(elsewhere->files.contains(identityOf(kLibm)));
    // Run from the install, the same file gets the install's library, at
    // once: what was kept for the other path is not its answer.
    const auto installed = closureOf(programPath, programPath);
    ASSERT_TRUE(installed);
    EXPECT_TRUE(installed->files.contains(identityOf(kLibm)));
    // Pointer equality again: working out the install's closure in between has not pushed out the
    // first one.
    EXPECT_EQ(closureOf(programPath, folder("home/pd") + "/prog"), elsewhere) << "each kept under its own path";
    // Nor is a closure worked out with a stand-in for the system kept for
    // the system's own rule.
    const auto withoutStandIn = closureOfFile(programPath, programPath);
    ASSERT_TRUE(withoutStandIn);
    // Only the objects are compared, to show that the two rules don't share a kept closure.
    EXPECT_NE(withoutStandIn, installed);
}

// MARK: the loader's subfolders

TEST(LoaderSubfoldersTest, TheLevelsAndNamesAProcessorGivesAndTheOrderTheyAreTried) {
    using namespace LoaderSubfolders;
    // The feature sets are copied from one another, each adding to the last, so the order of these
    // lines matters.
    X86Features v2;
    v2.v2 = true;
    X86Features v3 = v2;
    v3.v3 = true;
    v3.haswell = true;
    X86Features v4 = v3;
    v4.avx512f = v4.avx512bw = v4.avx512cd = v4.avx512dq = v4.avx512vl = true;
    X86Features intelV4 = v4;
    intelV4.intel = true;
    X86Features intelV3 = v3;
    intelV3.intel = true;
    X86Features phi = intelV4;
    phi.avx512er = phi.avx512pf = true;
    // Levels build on each other: with v2 missing, v3 doesn't count either and no level is left.
    X86Features v3WithoutV2 = v3;
    v3WithoutV2.v2 = false;
    struct Row {
        const char* what;
        X86Features features;
        Processor processor;
    };
    // Each expected processor lists its levels best first and then its names, beginning with the
    // base name. The rows for v3 and v4 come with and without the Intel flag, because only Intel
    // processors get haswell, avx512_1 or xeon_phi.
    const Row rows[] = {
        {"a baseline processor", X86Features{}, {{}, {"x86_64", "x86_64"}}},
        {"x86-64-v2", v2, {{"x86-64-v2"}, {"x86_64", "x86_64"}}},
        {"x86-64-v3 (not Intel)", v3, {{"x86-64-v3", "x86-64-v2"}, {"x86_64", "x86_64"}}},
        {"x86-64-v4 (not Intel)", v4, {{"x86-64-v4", "x86-64-v3", "x86-64-v2"}, {"x86_64", "x86_64"}}},
        {"Intel, x86-64-v3: the platform is haswell", intelV3, {{"x86-64-v3", "x86-64-v2"}, {"x86_64", "haswell"}}},
        {"Intel with AVX-512", intelV4,
         {{"x86-64-v4", "x86-64-v3", "x86-64-v2"}, {"x86_64", "avx512_1", "haswell"}}},
        {"Xeon Phi", phi, {{"x86-64-v4", "x86-64-v3", "x86-64-v2"}, {"x86_64", "xeon_phi"}}},
        {"v3's features without v2's", v3WithoutV2, {{}, {"x86_64", "x86_64"}}},
    };
    for (const auto& row : rows) EXPECT_EQ(processorWith(row.features, "x86_64"), row.processor) << row.what;

    // As the loader lists them on a processor with all three levels.
    EXPECT_EQ(subfolders(processorWith(v4, "x86_64")),
              (std::vector<std::string>{"glibc-hwcaps/x86-64-v4/", "glibc-hwcaps/x86-64-v3/", "glibc-hwcaps/x86-64-v2/",
                                        "tls/x86_64/x86_64/", "tls/x86_64/", "tls/x86_64/", "tls/", "x86_64/x86_64/",
                                        "x86_64/", "x86_64/", ""}));
    // Three names: the last written first, every combination.
    const auto intel = subfolders(processorWith(intelV4, "x86_64"));
    // Three levels come first. Then tls and the three names can each be present or absent, which
    // gives 2 * 2 * 2 * 2 = 16 paths, the last of them empty for the folder itself.
    ASSERT_EQ(intel.size(), 3u + 16u);
    EXPECT_EQ(intel[3], "tls/haswell/avx512_1/x86_64/");
    EXPECT_EQ(intel[4], "tls/haswell/avx512_1/");
    EXPECT_EQ(intel.back(), "");
}

// Uses the real loader as the measure: it prints the folders it searches for an empty library
// folder, and the modelled list must be equal to it in content and order.
TEST(LoaderSubfoldersTest, ThoseOfThisProcessorAreTheOnesItsLoaderSearches) {
    char made[] = "/tmp/closure-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    const std::string folder = made;
    // LD_DEBUG=libs makes the glibc loader report its searches on standard error, hence the
    // redirect into the pipe.
    const std::string command = "env LD_DEBUG=libs LD_LIBRARY_PATH=" + folder + " /bin/true 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char chunk[4096];
    // Reads to the end before pclose, so the command can't be cut off or left waiting on a full
    // pipe.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
    ::pclose(pipe);
    std::filesystem::remove_all(folder);
    // "search path=<a>:<b>:...\t\t(LD_LIBRARY_PATH)"
    const auto at = text.find("search path=" + folder);
    ASSERT_NE(at, std::string::npos) << text;
    const auto from = at + std::strlen("search path=");
    const auto end = text.find_first_of("\t\n", from);
    std::vector<std::string> searched;
    std::string_view list(text.data() + from, end - from);
    while (!list.empty()) {
        const auto colon = list.find(':');
        searched.emplace_back(list.substr(0, colon));
        // The last folder has no colon after it; taking the rest of the list then is what ends the
        // loop.
        list.remove_prefix(colon == std::string_view::npos ? list.size() : colon + 1);
    }
    std::vector<std::string> modelled;
    for (const auto& sub : LoaderSubfolders::ofThisProcessor()) {
        std::string path = folder + "/" + sub;
        // The modelled subfolders end in a slash and the loader prints none. For the empty
        // subfolder this turns folder + "/" back into the folder itself.
        path.pop_back();
        modelled.push_back(path);
    }
    EXPECT_EQ(modelled, searched);
}

TEST_F(SystemTree, TheLoadersSubfoldersComeBeforeTheFolderAndOnlyThoseThisProcessorSupports) {
    // A system install that also ships its library for processor levels,
    // one this processor may not have, and one no processor has.
    const std::string lib = folder("opt/lib");
    const std::vector<std::string> levels = {"x86-64-v4", "x86-64-v3", "x86-64-v2", "x86-64-v9"};
    std::vector<std::string> copies;
    for (const auto& level : levels) copies.push_back("glibc-hwcaps/" + level + "/");
    // The copies have to stand in the order the loader tries them, levels first and the plain
    // folder last, since the loop below removes them one by one from the front.
    copies.insert(copies.end(), {"tls/", "x86_64/", ""});
    TinyElf copy;
    copy.needed.clear();
    copy.runpath.reset();
    for (const auto& sub : copies) {
        std::filesystem::create_directories(lib + "/" + sub);
        writeElf(lib + "/" + sub + "libown.so.1", copy);
    }
    const auto& supported = LoaderSubfolders::thisProcessor().levels;
    // Each copy is taken when those the loader tries before it are gone.
    int n = 0;
    for (const auto& sub : copies) {
        // Cuts the level out of the path: "glibc-hwcaps/" is 13 characters and the closing slash
        // one more, so of the 23 in "glibc-hwcaps/x86-64-v4/" the middle 9 are left.
        const std::string level = sub.starts_with("glibc-hwcaps/") ? sub.substr(13, sub.size() - 14) : "";
        // A level this processor lacks is passed over, and the closure then takes a later copy
        // instead.
        const bool tried = level.empty() || std::find(supported.begin(), supported.end(), level) != supported.end();
        TinyElf program;
        program.needed = {"libown.so.1"};
        program.runpath = lib;
        // A new program in each round forces the search to run again after the last copy was
        // removed.
        const std::string path = root + "/opt/prog" + std::to_string(n++);
        writeElf(path, program);
        const auto closure = closureOf(path, path);
        ASSERT_TRUE(closure);
        // The identity is read from the disk, so this has to come before the copy is unlinked.
        EXPECT_EQ(closure->files.contains(identityOf(lib + "/" + sub + "libown.so.1")), tried) << sub;
        ::unlink((lib + "/" + sub + "libown.so.1").c_str());
    }
}

// A loader cache in the format glibc writes: entries (a name, a path, the
// index of a glibc-hwcaps subfolder name or -1) and the extension that
// names the subfolders.
std::vector<std::uint8_t> tinyCache(const std::vector<std::tuple<std::string, std::string, int>>& entries,
                                    const std::vector<std::string>& hwcaps, bool withExtension = true) {
    // A 48-byte header and 24 bytes for each entry come first; the strings go behind them as the
    // entries are filled in.
    std::vector<std::uint8_t> out(48 + 24 * entries.size());
    const auto put = [&](std::size_t at, std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    // Returns the offset from the start of the file, which is how the entries refer to strings.
    // Appending may move the buffer, so the code keeps offsets and no pointers.
    const auto add = [&](const std::string& text) {
        const std::size_t at = out.size();
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
        return at;
    };
    // The magic is 20 bytes without a closing zero, and the number of entries follows directly at
    // 20.
    std::memcpy(out.data(), "glibc-ld.so.cache1.1", 20);
    put(20, entries.size(), 4);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [name, path, level] = entries[i];
        const std::size_t e = 48 + i * 24;
        // The same value the tests pass to parseCache, so that these entries are the ones it
        // picks.
        put(e, 0x0303, 4);
        put(e + 4, add(name), 4);
        put(e + 8, add(path), 4);
        // Bit 62 marks an entry for a subfolder and the low bits hold its index: level 1 becomes
        // 0x4000000000000001, while -1 becomes plain 0.
        put(e + 16, level < 0 ? 0 : (std::uint64_t{1} << 62) | static_cast<std::uint64_t>(level), 8);
    }
    // The place of a name in this list is the index the entries use, so the order of hwcaps has to
    // be kept.
    std::vector<std::size_t> names;
    for (const auto& name : hwcaps) names.push_back(add(name));
    while (out.size() % 4 != 0) out.push_back(0);
    if (withExtension) {
        const std::size_t extension = out.size();
        // Offset 32 of the header points to the extension. Without one it stays 0, and the names,
        // though written, can't be found.
        put(32, extension, 4);
        // Room for 8 bytes of extension header, one 16-byte section and 4 bytes for each name: 32
        // bytes for two names.
        out.resize(extension + 8 + 16 + 4 * names.size());
        put(extension, 0xeaa42174, 4);
        put(extension + 4, 1, 4);
        put(extension + 8, 1, 4);  // the glibc-hwcaps section
        put(extension + 16, extension + 24, 4);
        // The section stores its size in bytes, so two names give 8, and the number of names is
        // this size divided by 4.
        put(extension + 20, 4 * names.size(), 4);
        for (std::size_t i = 0; i < names.size(); ++i) put(extension + 24 + 4 * i, names[i], 4);
    }
    return out;
}

TEST(ElfDynamicTest, TheLoadersCacheGivesTheCopyForTheBestLevelThisProcessorSupports) {
    // The v2 copy stands before the v3 copy, so taking the first match would give the wrong one.
    // Index 7 lies past the two names given.
    const std::vector<std::tuple<std::string, std::string, int>> entries = {
        {"libfoo.so.1", "/opt/glibc-hwcaps/x86-64-v2/libfoo.so.1", 0},
        {"libfoo.so.1", "/opt/glibc-hwcaps/x86-64-v3/libfoo.so.1", 1},
        {"libfoo.so.1", "/opt/glibc-hwcaps/nowhere/libfoo.so.1", 7},
        {"libfoo.so.1", "/opt/libfoo.so.1", -1},
        {"libbar.so.2", "/opt/libbar.so.2", -1},
    };
    const auto parsed = ElfDynamic::parseCache(tinyCache(entries, {"x86-64-v2", "x86-64-v3"}), 0x0303);
    ASSERT_TRUE(parsed);
    // Indexes have become subfolder names, and the entry with index 7 is gone because no name
    // belongs to it.
    EXPECT_EQ(*parsed, (std::vector<ElfDynamic::CacheEntry>{
                           {"libfoo.so.1", "/opt/glibc-hwcaps/x86-64-v2/libfoo.so.1", "x86-64-v2"},
                           {"libfoo.so.1", "/opt/glibc-hwcaps/x86-64-v3/libfoo.so.1", "x86-64-v3"},
                           {"libfoo.so.1", "/opt/libfoo.so.1", ""},
                           {"libbar.so.2", "/opt/libbar.so.2", ""},
                       }));
    // Without the extension the subfolders' entries are nobody's.
    const auto bare = ElfDynamic::parseCache(tinyCache(entries, {"x86-64-v2", "x86-64-v3"}, false), 0x0303);
    ASSERT_TRUE(bare);
    // What remains is the plain libfoo and libbar; the three entries with an index are dropped.
    EXPECT_EQ(bare->size(), 2u);

    using LoaderSubfolders::Processor;
    struct Row {
        const char* what;
        Processor processor;
        std::string name;
        std::optional<std::string> path;
    };
    // The processor's levels are tried best first. In the first row there is no copy for v4, so v3
    // is taken; the plain copy is used only when no level fits.
    const Row rows[] = {
        {"all three levels", {{"x86-64-v4", "x86-64-v3", "x86-64-v2"}, {}}, "libfoo.so.1",
         "/opt/glibc-hwcaps/x86-64-v3/libfoo.so.1"},
        {"x86-64-v2 only", {{"x86-64-v2"}, {}}, "libfoo.so.1", "/opt/glibc-hwcaps/x86-64-v2/libfoo.so.1"},
        {"no level", {{}, {}}, "libfoo.so.1", "/opt/libfoo.so.1"},
        {"a library without copies", {{"x86-64-v2"}, {}}, "libbar.so.2", "/opt/libbar.so.2"},
        {"a library not there", {{"x86-64-v2"}, {}}, "libnone.so", std::nullopt},
    };
    for (const auto& row : rows) {
        // The result points into parsed, which has to outlive it; a null pointer means that the
        // name is not in the cache.
        const auto* entry = LoaderSubfolders::fromCache(*parsed, row.name, row.processor);
        EXPECT_EQ(entry != nullptr ? std::optional(entry->path) : std::nullopt, row.path) << row.what;
    }
}

TEST(PeerCheckReadersTest, MapsLinesPageMapsAndLoaderVariables) {
    const std::string good =
        "7f12a0000000-7f12a0021000 r-xp 00028000 fd:01 1315   /usr/lib/x86_64-linux-gnu/libc.so.6 (deleted)\n"
        "7ffd1000-7ffd2000 rw-p 00000000 00:00 0 \n"
        "7ffd3000-7ffd4000 r-xp 00000000 00:00 0\n";
    const auto lines = ProcMaps::executable(good);
    ASSERT_TRUE(lines);
    // Three lines go in and two come out, as the rw-p line is well formed but not executable.
    ASSERT_EQ(lines->size(), 2u);
    const auto& line = (*lines)[0];
    EXPECT_EQ(line.start, 0x7f12a0000000u);
    EXPECT_EQ(line.end, 0x7f12a0021000u);
    EXPECT_TRUE(line.executable());
    EXPECT_EQ(line.offset, 0x28000u);
    // The device numbers are hexadecimal and the inode is decimal, so fd:01 is major 0xfd while
    // 1315 is read as it stands.
    EXPECT_EQ(line.device, ::makedev(0xfd, 1));
    EXPECT_EQ(line.inode, 1315u);
    // The " (deleted)" mark is left on the path and not cut off.
    EXPECT_EQ(line.path, "/usr/lib/x86_64-linux-gnu/libc.so.6 (deleted)");
    EXPECT_EQ((*lines)[1].path, "");
    // A line of any other shape could hide a mapping: the text reads as
    // none, and the walk counts it as foreign code.
    const auto program = PeerCheck::programOf(static_cast<std::int32_t>(::getpid()));
    ASSERT_TRUE(program);
    // The rw-p row shows that lines which are not executable are checked too: its device number is
    // too long.
    for (const char* bad : {"", "Size:                  4 kB", "7f-7g r-xp 0 00:00 0", "1-2 r-x 0 00:00 0",
                            "1-2 r-xp 0 00:00", "1-2 r-xp 0 0000 5", "1-2 r-xp 0 00:00 5x",
                            "fffffffffffffffff-1 r-xp 0 00:00 0", "1-2 rw-p 0 100000:00 5 /x",
                            // Permission letters other than r/-, w/-, x/-, p/s, or out of place.
                            "1-2 rwxq 0 00:00 0", "1-2 R-xp 0 00:00 0", "1-2 r-Xp 0 00:00 0", "1-2 x-rp 0 00:00 0",
                            "1-2 -r-p 0 00:00 0", "1-2 r-x- 0 00:00 0", "1-2 r?xp 0 00:00 0", "1-2 r\txp 0 00:00 0",
                            "1-2 r-xP 0 00:00 0", "1-2 \xC3\xA9xp 0 00:00 0"}) {
        // The first line is good and by itself would give an empty list, so a refusal shows that
        // one bad line spoils the whole text.
        const std::string text = "1000-2000 r--p 00000000 00:00 0\n" + std::string(bad) + "\n";
        EXPECT_EQ(ProcMaps::executable(text), std::nullopt) << bad;
        EXPECT_EQ(PeerCheck::foreignMapping(text, *program), std::string(PeerCheck::foreignCode)) << bad;
    }
    // A text without lines is read and gives an empty list, unlike the empty line among the bad
    // ones above.
    EXPECT_EQ(ProcMaps::executable(""), std::vector<ProcMaps::Line>{});
    // Every combination of the letters reads, executable with an x.
    for (const char* read : {"r", "-"})
        for (const char* write : {"w", "-"})
            for (const char* exec : {"x", "-"})
                for (const char* share : {"p", "s"}) {
                    const std::string perms = std::string(read) + write + exec + share;
                    const auto one = ProcMaps::executable("1000-2000 " + perms + " 00000000 00:00 0 /x\n");
                    ASSERT_TRUE(one) << perms;
                    // All 16 combinations have to be read, and the 8 with an x come back as a
                    // line.
                    EXPECT_EQ(one->size(), *exec == 'x' ? 1u : 0u) << perms;
                    if (!one->empty()) {
                        EXPECT_EQ(one->front().perms, perms);
                    }
                }

    // Page map entries: present (bit 63), swapped (62), the file's or
    // shared (61).
    constexpr std::uint64_t present = 1ull << 63, swapped = 1ull << 62, file = 1ull << 61;
    struct PagesRow {
        const char* what;
        std::vector<std::uint64_t> entries;
        bool own;
    };
    // A page is the process's own when it is present or swapped out and the file bit is clear. One
    // such page is enough, and the low bits play no part: present | 0x1234 counts, present | file
    // | 0x1234 does not.
    const PagesRow pages[] = {
        {"nothing", {}, false},
        {"not in memory", {0, 0}, false},
        {"the file's pages", {present | file, present | file | 0x1234, 0}, false},
        {"a file page being moved", {swapped | file}, false},
        {"a page copied on write", {present | file, present | 0x1234}, true},
        {"a copied page swapped out", {0, swapped | 0x55}, true},
    };
    for (const auto& row : pages) EXPECT_EQ(PeerCheck::hasOwnPages(row.entries), row.own) << row.what;

    using namespace std::string_literals;
    // The s suffix keeps the zero bytes that separate the variables; a plain C string would end
    // after HOME=/root.
    const auto variables = PeerCheck::loaderVariablesOf(
        "HOME=/root\0LD_PRELOAD=/a.so  b.so:/c.so\0XLD_AUDIT=/no\0LD_AUDIT=/x.so::/y.so\0LD_LIBRARY_PATH=/l\0"s);
    // Spaces and colons both separate the preload names, and repeated separators give no empty
    // names.
    EXPECT_EQ(variables.preload, (std::vector<std::string>{"/a.so", "b.so", "/c.so"}));
    // XLD_AUDIT is not taken for LD_AUDIT, since the name has to start its entry.
    EXPECT_EQ(variables.audit, (std::vector<std::string>{"/x.so", "/y.so"}));
    EXPECT_EQ(PeerCheck::loaderVariablesOf("LD_PRELOAD=\0"s), PeerCheck::LoaderVariables{});
}

TEST(PeerCheckWalkTest, ThisTestProgramRunsOnlyWhatItAskedFor) {
    const auto program = PeerCheck::programOf(static_cast<std::int32_t>(::getpid()));
    ASSERT_TRUE(program);
    // The memo carries what one walk worked out into the next, so the same object has to go into
    // both calls.
    PeerCheck::MappingMemo memo;
    // An empty result means that no foreign code was found. The walk covers this running test
    // program, with all the libraries it has loaded.
    EXPECT_EQ(PeerCheck::foreignCodeOf(static_cast<std::int32_t>(::getpid()), *program, memo), std::nullopt);
    ASSERT_TRUE(memo.closure);
    // Asked again, with what the first walk kept.
    EXPECT_EQ(PeerCheck::foreignCodeOf(static_cast<std::int32_t>(::getpid()), *program, memo), std::nullopt);
}

}  // namespace
}  // namespace morvane
