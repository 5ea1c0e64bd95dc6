/*
 * Runs LocalStore against real folders and checks what reaches the disk. A test that needs a disk
 * opens its store below a TempFolder, acts through it, and then looks at the outcome from two
 * sides: through the store's own reads and counts, and by inspecting names, modes and contents
 * directly. Ordinary records and held copies live in sibling folders with the state file beside
 * them, and the same name may exist in both. The tests on flushing follow one order: record writes
 * and removals pile up as unflushed, and a durable write of the state file then settles them.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PouchCore/Engine/LocalStore.h"
#include "StoreTestSupport.h"

namespace morvane {
namespace {

using storetest::bytesOf;
using storetest::coreErrorOf;
using storetest::kId;
using storetest::entriesOf;
using storetest::readWhole;
using storetest::TempFolder;
using storetest::textOf;

// The mask drops the file type and keeps the permission, set-id and sticky bits. If stat fails,
// the zeroed struct gives 0, so a caller's comparison with 0700 or 0600 fails as well.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Lowers the largest file this process may write for the life of the
// object, so that a write fails part-way (EFBIG, with SIGXFSZ ignored).
class FileSizeLimit {
public:
    // The limit and the signal setting belong to the whole process, so everything written while
    // the object lives is affected, not just the store's files. Keep its scope small.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process. Ignored, it lets write() return EFBIG, which the
        // store can then report.
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        // The soft limit alone changes. Lowering the hard limit too would stop an unprivileged
        // process from raising it again in the destructor.
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // The limit is lifted before the signal handler comes back, so no write can meet the low limit
    // while the default action is in force.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    sighandler_t oldHandler_{};
};

TEST(LocalStore, SafeRecordNames) {
    for (const std::string& name : {std::string(80, 'a'), std::string("d-keyring"), "i-" + kId, "b-" + kId + "-c12",
                                    std::string("0-9"), std::string("-")})
        EXPECT_TRUE(isSafeRecordName(name)) << name;
    // The length limit is tested at its edge: 80 characters pass above, 81 fail here. The explicit
    // length 3 keeps the embedded NUL in the string; without it the constructor would stop at "a",
    // which is a safe name, and the expectation would fail.
    for (const std::string& name : {std::string(81, 'a'), std::string(), std::string("Abc"), std::string("a.b"),
                                    std::string("a/b"), std::string("a_b"), std::string(".."),
                                    std::string("a\0b", 3), std::string("caf\xC3\xA9")})
        EXPECT_FALSE(isSafeRecordName(name)) << name;
}

// An unsafe name is treated differently by kind of call: writing and asking for a path throw,
// while reading and removing behave as if the record were missing.
TEST(LocalStore, UnsafeNamesNeverBecomePaths) {
    TempFolder tmp;
    LocalStore store(tmp.path() / "Pouch");
    for (const std::string& name : {std::string("../escape"), std::string("a/b"), std::string(".."), std::string()}) {
        const CoreError e = coreErrorOf([&] { store.write(name, bytesOf("x")); });
        EXPECT_EQ(e.code(), "bad-record") << name;
        EXPECT_EQ(e.message(), "an unsafe record name");
        // Held copies go through the same name check as records, so neither folder can be reached
        // with a bad name.
        EXPECT_EQ(coreErrorOf([&] { store.writeHeld(name, bytesOf("x")); }).code(), "bad-record");
        EXPECT_EQ(coreErrorOf([&] { (void)store.url(name, false); }).code(), "bad-record");
        EXPECT_FALSE(store.read(name));
        EXPECT_FALSE(store.readHeld(name));
        store.remove(name);  // does nothing
    }
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "escape"));
    EXPECT_TRUE(entriesOf(store.records()).empty());
    EXPECT_TRUE(entriesOf(store.held()).empty());
}

TEST(LocalStore, OpeningMakesPrivateFoldersAndTightensExistingOnes) {
    TempFolder tmp;
    // Two missing parents lie above the store's folder, so opening has to create the whole chain,
    // and the modes of the parents are checked too.
    const auto dir = tmp.path() / "a" / "b" / "Pouch";
    {
        LocalStore store(dir);
        EXPECT_EQ(store.records(), dir / "records");
        EXPECT_EQ(store.held(), dir / "held");
        EXPECT_EQ(store.stateFile(), dir / "state.sealed");
        EXPECT_FALSE(std::filesystem::exists(store.stateFile()));
    }
    for (const auto& p : {tmp.path() / "a", tmp.path() / "a" / "b", dir, dir / "records", dir / "held"})
        EXPECT_EQ(modeOf(p), 0700u) << p;

    // Loosens the modes as if something else had made the folders. Opening again must bring them
    // back to 0700 without touching what is inside.
    for (const auto& p : {dir, dir / "records", dir / "held"}) ::chmod(p.c_str(), 0755);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the store opens.
    std::ofstream(dir / "records" / "d-keyring") << "kept";
    LocalStore again(dir);
    for (const auto& p : {dir, dir / "records", dir / "held"}) EXPECT_EQ(modeOf(p), 0700u) << p;
    EXPECT_EQ(textOf(*again.read("d-keyring")), "kept");
}

// A left-over is recognised by its whole name: a dot, the target's name, a dot, an upper-case UUID
// and ".tmp". All three folders are swept, since each can be the target of a write.
TEST(LocalStore, OpeningRemovesTemporaryFilesOfInterruptedWritesOnly) {
    TempFolder tmp;
    const auto dir = tmp.path() / "Pouch";
    { LocalStore store(dir); }
    const std::string uuid = "0F1E2D3C-4B5A-4697-8877-665544332211";
    const std::vector<std::filesystem::path> stale = {
        dir / (".state.sealed." + uuid + ".tmp"),
        dir / "records" / (".i-" + kId + "." + uuid + ".tmp"),
        dir / "held" / (".d-keyring." + uuid + ".tmp"),
    };
    // Near misses: most differ from the pattern in one part, so a looser match would delete one of
    // them. The run of 36 letters has a UUID's length but not its form. The two real names show
    // that finished files survive.
    const std::vector<std::filesystem::path> kept = {
        dir / "state.sealed",
        dir / ".state.sealed.tmp",                                           // no UUID
        dir / (".state.sealed." + std::string(36, 'a') + ".tmp"),            // lower case, no dashes
        dir / ("state.sealed." + uuid + ".tmp"),                             // not hidden
        dir / (".state.sealed." + uuid + ".tmpx"),
        dir / "records" / ("i-" + kId),
    };
    for (const auto& p : stale) std::ofstream(p) << std::string(100, 's');
    for (const auto& p : kept) std::ofstream(p) << "kept";
    LocalStore again(dir);
    for (const auto& p : stale) EXPECT_FALSE(std::filesystem::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

// Covers both levels: first the store's own folder is a plain file, then a folder inside it is.
// The error arrives as the library's filesystem_error, not as a CoreError.
TEST(LocalStore, OpeningOnAFileFailsWithTheFileSystemError) {
    TempFolder tmp;
    std::ofstream(tmp.path() / "Pouch") << "not a folder";
    EXPECT_THROW(LocalStore(tmp.path() / "Pouch"), std::filesystem::filesystem_error);
    std::filesystem::create_directory(tmp.path() / "P2");
    std::ofstream(tmp.path() / "P2" / "held") << "not a folder";
    EXPECT_THROW(LocalStore(tmp.path() / "P2"), std::filesystem::filesystem_error);
}

TEST(LocalStore, WritesReplacesReadsAndRemoves) {
    TempFolder tmp;
    LocalStore store(tmp.path() / "Pouch");
    store.write("i-" + kId, bytesOf("first"));
    // The second write has the same name, so it replaces the first; nothing is appended and no
    // second entry appears.
    store.write("i-" + kId, bytesOf("second, longer"));
    store.writeHeld("i-" + kId, bytesOf("held copy"));
    EXPECT_EQ(textOf(*store.read("i-" + kId)), "second, longer");
    EXPECT_EQ(textOf(*store.readHeld("i-" + kId)), "held copy");
    EXPECT_EQ(modeOf(store.url("i-" + kId)), 0600u);
    EXPECT_EQ(entriesOf(store.records()), std::vector<std::string>{"i-" + kId});  // no temporary file left

    // An empty record is still a record: read gives an optional holding no bytes, unlike the empty
    // optional for a missing name. The ASSERT stops the test before the next line would
    // dereference nothing.
    store.write("b-" + kId, {});
    ASSERT_TRUE(store.read("b-" + kId));
    EXPECT_TRUE(store.read("b-" + kId)->empty());

    EXPECT_FALSE(store.read("d-nothing"));
    store.remove("d-nothing");  // missing: no error
    store.remove("i-" + kId);
    EXPECT_FALSE(store.read("i-" + kId));
    EXPECT_TRUE(store.readHeld("i-" + kId));  // the held copy is another file
    store.removeHeld("i-" + kId);
    EXPECT_FALSE(store.readHeld("i-" + kId));
}

// Shows the filter and the order together. A name sorts before its own extensions, so "-c1" comes
// before "-c12", and "d-0123" comes before "d-keyring" because digits precede letters in byte
// order.
TEST(LocalStore, ListsOnlySafeNamesInByteOrder) {
    TempFolder tmp;
    LocalStore store(tmp.path() / "Pouch");
    const std::vector<std::string> names = {"i-" + kId, "b-" + kId + "-c1", "d-keyring", "b-" + kId,
                                            "b-" + kId + "-c12", "d-0123"};
    for (const auto& n : names) store.write(n, bytesOf(n));
    // Left-overs and foreign files that must never be listed.
    std::ofstream(store.records() / (".i-" + kId + ".0E0F1D4C-0000-4000-8000-000000000000.tmp")) << "partial";
    std::ofstream(store.records() / "UPPER") << "x";
    std::ofstream(store.records() / std::string(81, 'a')) << "x";
    std::ofstream(store.records() / "a_b") << "x";

    const std::vector<std::string> expected = {"b-" + kId, "b-" + kId + "-c1", "b-" + kId + "-c12", "d-0123",
                                               "d-keyring", "i-" + kId};
    EXPECT_EQ(store.list(), expected);
    EXPECT_TRUE(store.listHeld().empty());
    store.writeHeld("d-0123", bytesOf("x"));
    EXPECT_EQ(store.listHeld(), std::vector<std::string>{"d-0123"});

    std::filesystem::remove_all(store.held());
    EXPECT_TRUE(store.listHeld().empty());  // unreadable folder: empty list
}

TEST(LocalStore, DurableWriteOfTheStateFile) {
    TempFolder tmp;
    LocalStore store(tmp.path() / "Pouch");
    store.writeFile(bytesOf("state one"), store.stateFile(), true);
    store.writeFile(bytesOf("state two"), store.stateFile(), true);
    EXPECT_EQ(textOf(readWhole(store.stateFile())), "state two");
    EXPECT_EQ(modeOf(store.stateFile()), 0600u);
    // The extra parentheses keep the commas of the braced list from being read as separate macro
    // arguments. The listing also shows that neither write left its temporary file behind.
    EXPECT_EQ(entriesOf(store.directory()), (std::vector<std::string>{"held", "records", "state.sealed"}));
}

// Each write asks for 4096 bytes under a limit of 64, so it breaks off after a part has been
// stored. The old contents can survive this only if the new bytes go to another file first.
TEST(LocalStore, FailedWritesLeaveTheOldFileAndNoTemporaryFile) {
    TempFolder tmp;
    LocalStore store(tmp.path() / "Pouch");
    store.writeFile(bytesOf("old state"), store.stateFile(), true);
    store.write("d-keyring", bytesOf("old keyring"));
    const std::vector<std::uint8_t> big(4096, 0x42);

    // The errors are kept here and checked after the limit is lifted. Failure messages printed
    // inside the block would fall under the same limit if the test's output went to a file.
    CoreError durable("", ""), plain("", "");
    {
        FileSizeLimit limit(64);
        durable = coreErrorOf([&] { store.writeFile(big, store.stateFile(), true); });
        plain = coreErrorOf([&] { store.write("d-keyring", big); });
    }
    EXPECT_EQ(durable.code(), "disk");
    // The durable write names its temporary file: ".state.sealed.<UUID>.tmp".
    const std::string prefix = "could not write .state.sealed.";
    // After the prefix come 36 characters of UUID and 4 of ".tmp". This must be an ASSERT, because
    // substr below throws when its start lies past the end of a shorter message.
    ASSERT_EQ(durable.message().size(), prefix.size() + 36 + 4) << durable.message();
    EXPECT_EQ(durable.message().substr(0, prefix.size()), prefix);
    EXPECT_EQ(durable.message().substr(prefix.size() + 36), ".tmp");
    for (char c : durable.message().substr(prefix.size(), 36))
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << durable.message();
    EXPECT_EQ(plain.code(), "disk");
    // The plain write reports the record's name, where the durable one reports its temporary file.
    EXPECT_EQ(plain.message(), "could not write d-keyring");

    EXPECT_EQ(textOf(readWhole(store.stateFile())), "old state");
    EXPECT_EQ(textOf(*store.read("d-keyring")), "old keyring");
    EXPECT_EQ(entriesOf(store.directory()), (std::vector<std::string>{"held", "records", "state.sealed"}));
    EXPECT_EQ(entriesOf(store.records()), std::vector<std::string>{"d-keyring"});
}

TEST(LocalStore, FailedRenameRemovesTheTemporaryFile) {
    TempFolder tmp;
    LocalStore store(tmp.path() / "Pouch");
    // A non-empty folder where the target should be: the rename cannot replace it.
    std::filesystem::create_directories(store.records() / "d-keyring" / "inside");
    // Both ways of writing must clean up alike, and at this step both name the target in the
    // message, not the temporary file.
    for (bool durable : {false, true}) {
        const CoreError e = coreErrorOf([&] { store.writeFile(bytesOf("x"), store.url("d-keyring"), durable); });
        EXPECT_EQ(e.code(), "disk");
        EXPECT_EQ(e.message(), "could not move d-keyring into place");
        EXPECT_EQ(entriesOf(store.records()), std::vector<std::string>{"d-keyring"});
    }
}

TEST(LocalStore, RecordsWrittenOrRemovedBeforeADurableWriteAreFlushedWithIt) {
    TempFolder tmp;
    LocalStore store(tmp.path() / "Pouch");
    store.write("i-" + kId, bytesOf("head"));
    store.write("b-" + kId, bytesOf("body"));
    store.write("b-" + kId, bytesOf("body again"));  // one file, remembered once
    store.writeHeld("d-0123", bytesOf("held"));
    store.write("d-gone", bytesOf("x"));
    store.remove("d-gone");
    store.writeFile(bytesOf("fetched"), store.url("d-4567"), false);  // the sync's direct write
    // The four are "i-" and "b-" with kId, the held "d-0123", and "d-4567". The second "b-" write
    // adds nothing, and removing "d-gone" took it off the list again.
    EXPECT_EQ(store.unflushedCount(), 4u);
    // Removals wait for the same flush: of their folders, each once; a file
    // that was not there removes nothing.
    store.remove("d-never-written");
    // The one is the records folder, on account of "d-gone".
    EXPECT_EQ(store.unflushedRemovalCount(), 1u);
    store.writeHeld("i-" + kId, bytesOf("held head"));
    store.removeHeld("i-" + kId);
    // Removing the held copy adds the held folder, making two. The same name among the records is
    // not affected.
    EXPECT_EQ(store.unflushedRemovalCount(), 2u);

    // A record deleted behind the store's back needs no flush and fails nothing.
    std::filesystem::remove(store.url("d-4567"));
    store.writeFile(bytesOf("state"), store.stateFile(), true);
    EXPECT_EQ(store.unflushedCount(), 0u);
    EXPECT_EQ(store.unflushedRemovalCount(), 0u);
    EXPECT_EQ(textOf(*store.read("b-" + kId)), "body again");
}

// A few records are flushed one by one; a round's worth of them with one
// flush of the file system, still before the state file is in place.
TEST(LocalStore, ManyRecordsBeforeADurableWriteAreFlushedTogether) {
    TempFolder tmp;
    LocalStore store(tmp.path() / "Pouch");
    struct Case {
        std::size_t records;
        // An upper bound, as the exact number may be lower. With 2 records the sum is 2 + 3 = 5,
        // but "d-0" is removed before the flush, so one record fewer is left to flush.
        std::uint64_t mostFlushes;
    };
    // Few: each record, the records folder, the temporary file and the
    // state's folder. Many: one file system flush and the state's folder.
    const Case cases[] = {{2, 5}, {LocalStore::batchFlushAt, 2}, {200, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.records);
        for (std::size_t k = 0; k < c.records; ++k) store.write("d-" + std::to_string(k), bytesOf("record"));
        store.remove("d-0");
        // The counter is static and keeps growing over all the cases, so a case can be judged only
        // by the difference.
        const std::uint64_t before = LocalStore::deviceFlushCount();
        store.writeFile(bytesOf("state"), store.stateFile(), true);
        EXPECT_LE(LocalStore::deviceFlushCount() - before, c.mostFlushes);
        // Two is the floor for either way: the data has to be flushed before the state file moves
        // into place, and the folder after it.
        EXPECT_GE(LocalStore::deviceFlushCount() - before, 2u);
        EXPECT_EQ(store.unflushedCount(), 0u);
        EXPECT_EQ(store.unflushedRemovalCount(), 0u);
        EXPECT_EQ(textOf(readWhole(store.stateFile())), "state");
        EXPECT_EQ(entriesOf(store.directory()), (std::vector<std::string>{"held", "records", "state.sealed"}));
    }
}

TEST(LocalStore, ReadersSeeTheOldOrTheNewFileWhole) {
    TempFolder tmp;
    LocalStore store(tmp.path() / "Pouch");
    // The sizes and letters differ widely, so a read that caught a truncated, half-written or
    // mixed file could equal neither.
    const std::vector<std::uint8_t> a(100'000, 'a');
    const std::vector<std::uint8_t> b(3'000, 'b');
    // The record exists before the reader starts, so a missing file during a replacement counts as
    // torn too.
    store.write("d-keyring", a);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            const auto got = store.read("d-keyring");
            if (!got || (*got != a && *got != b)) ++torn;
        }
    });
    // Starts with b at i = 0 and ends with a at i = 299, so the contents change on every round.
    for (int i = 0; i < 300; ++i) store.write("d-keyring", i % 2 ? a : b);
    done = true;
    // The join comes before the count is checked and before the values the thread refers to go out
    // of scope.
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST(LocalStore, DefaultFolder) {
    auto env = [](std::optional<std::string> xdg, std::optional<std::string> home) {
        // Captures by copy, since the returned function is called after env's parameters are gone.
        return [=](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "XDG_DATA_HOME") return xdg;
            if (std::string_view(name) == "HOME") return home;
            return std::nullopt;
        };
    };
    EXPECT_EQ(LocalStore::defaultDirectory(env("/data", "/home/u")), std::filesystem::path("/data/Morvane/Pouch"));
    EXPECT_EQ(LocalStore::defaultDirectory(env(std::nullopt, "/home/u")),
              std::filesystem::path("/home/u/.local/share/Morvane/Pouch"));
    // A relative XDG_DATA_HOME counts as unset, so the result is the same as in the case above;
    // otherwise the folder would depend on the working directory.
    EXPECT_EQ(LocalStore::defaultDirectory(env("relative", "/home/u")),
              std::filesystem::path("/home/u/.local/share/Morvane/Pouch"));
}

}  // namespace
}  // namespace morvane
