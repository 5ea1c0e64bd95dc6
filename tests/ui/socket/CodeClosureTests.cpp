#include "PouchUI/Core/PeerCheck/CodeClosure.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include "PouchUI/Core/PeerCheck/ElfDynamic.h"
#include "PouchUI/Core/PeerCheck/PeerVerifier.h"

namespace morvane {
namespace {

std::vector<std::uint8_t> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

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
    std::optional<std::string> runpath = "$ORIGIN/../lib";
    std::optional<std::string> rpath;

    std::vector<std::uint8_t> bytes() const {
        std::string strings(1, '\0');
        std::vector<std::pair<std::uint64_t, std::uint64_t>> dyn;
        const auto add = [&](const std::string& text) {
            const std::uint64_t at = strings.size();
            strings += text;
            strings += '\0';
            return at;
        };
        for (const auto& name : needed) dyn.emplace_back(1, add(name));
        if (runpath) dyn.emplace_back(29, add(*runpath));
        if (rpath) dyn.emplace_back(15, add(*rpath));
        const std::size_t dynAt = 64 + 2 * 56;
        const std::size_t dynCount = dyn.size() + 3;
        const std::size_t strAt = dynAt + dynCount * 16;
        dyn.emplace_back(5, 0x10000 + strAt);  // DT_STRTAB, as an address
        dyn.emplace_back(10, strings.size());  // DT_STRSZ
        dyn.emplace_back(0, 0);
        std::vector<std::uint8_t> out(strAt + strings.size());
        const auto put = [&](std::size_t at, std::uint64_t value, int size) {
            for (int i = 0; i < size; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
        };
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
        put(64 + 32, out.size(), 8);
        put(64 + 40, out.size(), 8);
        // PT_DYNAMIC.
        put(120, 2, 4);
        put(120 + 8, dynAt, 8);
        put(120 + 16, 0x10000 + dynAt, 8);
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

    // This test program: its interpreter and the C library among its needs.
    const auto self = ElfDynamic::parse(bytesOf("/proc/self/exe"));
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
    const auto put = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t value) {
        for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    const std::size_t dynAt = 176;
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
        auto bytes = good;
        row.spoil(bytes);
        EXPECT_EQ(ElfDynamic::parse(bytes), std::nullopt) << row.what;
    }
    // Every cut of a good file is read or refused, never past its end.
    for (std::size_t n = 0; n < good.size(); ++n) {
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
    EXPECT_EQ(identityOf(libc->path), identityOf("/lib/x86_64-linux-gnu/libc.so.6"));
    // Cut inside its table, or with its count made huge: no cache.
    EXPECT_EQ(ElfDynamic::parseCache(std::span(cache).first(100), 0x0303), std::nullopt);
    auto huge = cache;
    huge[20] = huge[21] = huge[22] = huge[23] = 0xff;
    EXPECT_EQ(ElfDynamic::parseCache(huge, 0x0303), std::nullopt);
    EXPECT_EQ(ElfDynamic::parseCache(std::span(cache).subspan(1), 0x0303), std::nullopt);
}

TEST(CodeClosureTest, AProgramsClosureHoldsWhatItNeedsAndNothingItNeverAskedFor) {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char path[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", path, sizeof path - 1), 0);
    const auto closure = CodeClosure::ofProgram(fd, path);
    ::close(fd);
    ASSERT_TRUE(closure);
    EXPECT_TRUE(closure->files.contains(identityOf("/proc/self/exe")));
    EXPECT_TRUE(closure->files.contains(identityOf("/lib/x86_64-linux-gnu/libc.so.6")));
    EXPECT_TRUE(closure->files.contains(identityOf("/lib64/ld-linux-x86-64.so.2")));
    const std::string python = "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0";
    if (::access(python.c_str(), F_OK) == 0) {
        EXPECT_FALSE(closure->files.contains(identityOf(python)));
    }
    EXPECT_FALSE(closure->stale());
    // Worked out once for this version of the program.
    const int again = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(CodeClosure::ofProgram(again, path), closure);
    ::close(again);

    const auto libm = CodeClosure::findSystemLibrary("libm.so.6");
    ASSERT_TRUE(libm);
    EXPECT_EQ(identityOf(*libm), identityOf("/lib/x86_64-linux-gnu/libm.so.6"));
    EXPECT_EQ(CodeClosure::findSystemLibrary("libnothing-here.so.9"), std::nullopt);
}

TEST(CodeClosureTest, RunpathOriginAndTheFoldersOfToolkitPlugins) {
    // A library beside a program that asks for it through $ORIGIN.
    char folder[] = "/tmp/closure-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string lib = std::string(folder) + "/lib";
    ASSERT_EQ(::mkdir(lib.c_str(), 0755), 0);
    const std::string own = lib + "/libown.so.1";
    ::symlink("/lib/x86_64-linux-gnu/libm.so.6", own.c_str());
    const auto write = [](const std::string& path, const TinyElf& elf) {
        const auto bytes = elf.bytes();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    TinyElf program;
    program.needed = {"libown.so.1"};
    program.runpath = "$ORIGIN/lib";
    const std::string programPath = std::string(folder) + "/prog";
    write(programPath, program);
    const auto closureAs = [&](const std::string& shownAs) {
        const int fd = ::open(programPath.c_str(), O_RDONLY | O_CLOEXEC);
        auto closure = CodeClosure::ofProgram(fd, shownAs);
        ::close(fd);
        return closure;
    };
    const auto closure = closureAs(programPath);
    ASSERT_TRUE(closure);
    EXPECT_TRUE(closure->files.contains(identityOf("/lib/x86_64-linux-gnu/libm.so.6")));
    EXPECT_FALSE(closure->inPluginFolder("/usr/lib/x86_64-linux-gnu/gio/modules/libdconfsettings.so"));
    // The same program where $ORIGIN is not known (its file is gone); a
    // new version of it, so that it is worked out again.
    timespec later[2];
    ::clock_gettime(CLOCK_REALTIME, &later[0]);
    later[0].tv_sec += 2;
    later[1] = later[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, programPath.c_str(), later, 0), 0);
    const auto gone = closureAs(programPath + " (deleted)");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->files.contains(identityOf("/lib/x86_64-linux-gnu/libm.so.6")));

    // A program that needs GIO may map what GIO's module folder holds.
    if (CodeClosure::findSystemLibrary("libgio-2.0.so.0")) {
        TinyElf gio;
        gio.needed = {"libgio-2.0.so.0"};
        gio.runpath.reset();
        write(programPath, gio);
        const auto withGio = closureAs(programPath);
        ASSERT_TRUE(withGio);
        EXPECT_TRUE(withGio->inPluginFolder("/usr/lib/x86_64-linux-gnu/gio/modules/libdconfsettings.so"));
        EXPECT_FALSE(withGio->inPluginFolder("/usr/lib/x86_64-linux-gnu/gio/modulesx/lib.so"));
        EXPECT_FALSE(withGio->inPluginFolder("/usr/lib/x86_64-linux-gnu/gio/modules"));
    }
    std::filesystem::remove_all(folder);
}

TEST(PeerCheckReadersTest, MapsLinesPageMapsAndLoaderVariables) {
    const auto line = PeerCheck::parseMapsLine(
        "7f12a0000000-7f12a0021000 r-xp 00028000 fd:01 1315   /usr/lib/x86_64-linux-gnu/libc.so.6 (deleted)");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->start, 0x7f12a0000000u);
    EXPECT_EQ(line->end, 0x7f12a0021000u);
    EXPECT_TRUE(line->executable());
    EXPECT_EQ(line->offset, 0x28000u);
    EXPECT_EQ(line->device, ::makedev(0xfd, 1));
    EXPECT_EQ(line->inode, 1315u);
    EXPECT_EQ(line->path, "/usr/lib/x86_64-linux-gnu/libc.so.6 (deleted)");
    const auto anon = PeerCheck::parseMapsLine("7ffd1000-7ffd2000 rw-p 00000000 00:00 0 ");
    ASSERT_TRUE(anon);
    EXPECT_EQ(anon->path, "");
    for (const char* bad : {"", "Size:                  4 kB", "7f-7g r-xp 0 00:00 0", "1-2 r-x 0 00:00 0",
                            "1-2 r-xp 0 00:00", "1-2 r-xp 0 0000 5", "1-2 r-xp 0 00:00 5x",
                            "fffffffffffffffff-1 r-xp 0 00:00 0"})
        EXPECT_EQ(PeerCheck::parseMapsLine(bad), std::nullopt) << bad;

    // Page map entries: present (bit 63), swapped (62), the file's or
    // shared (61).
    constexpr std::uint64_t present = 1ull << 63, swapped = 1ull << 62, file = 1ull << 61;
    struct PagesRow {
        const char* what;
        std::vector<std::uint64_t> entries;
        bool own;
    };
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
    const auto variables = PeerCheck::loaderVariablesOf(
        "HOME=/root\0LD_PRELOAD=/a.so  b.so:/c.so\0XLD_AUDIT=/no\0LD_AUDIT=/x.so::/y.so\0LD_LIBRARY_PATH=/l\0"s);
    EXPECT_EQ(variables.preload, (std::vector<std::string>{"/a.so", "b.so", "/c.so"}));
    EXPECT_EQ(variables.audit, (std::vector<std::string>{"/x.so", "/y.so"}));
    EXPECT_EQ(PeerCheck::loaderVariablesOf("LD_PRELOAD=\0"s), PeerCheck::LoaderVariables{});
}

TEST(PeerCheckWalkTest, ThisTestProgramRunsOnlyWhatItAskedFor) {
    const auto program = PeerCheck::programOf(static_cast<std::int32_t>(::getpid()));
    ASSERT_TRUE(program);
    PeerCheck::MappingMemo memo;
    EXPECT_EQ(PeerCheck::foreignCodeOf(static_cast<std::int32_t>(::getpid()), *program, memo), std::nullopt);
    ASSERT_TRUE(memo.closure);
    // Asked again, with what the first walk kept.
    EXPECT_EQ(PeerCheck::foreignCodeOf(static_cast<std::int32_t>(::getpid()), *program, memo), std::nullopt);
}

}  // namespace
}  // namespace morvane
