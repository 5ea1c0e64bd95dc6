// File previews in a temporary folder on the manual executor: the private
// folder and file while the window shows, removal when the window closes,
// when the watch finds it hidden, when a new preview starts, on a lock and
// on every failure before a window shows; a lock while the value is read;
// the sweep that removes only our own folders and follows no link; and the
// per-user base folder.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "PouchUI/Core/Host/FilePreviews.h"
#include "tests/ui/SheetFakes.h"
#include "tests/ui/TempFolder.h"

namespace morvane {
namespace {

using testing::modeOf;
using testing::read;

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::GatedPouch;
using Code = PouchError::Code;

// A window reduced to the flag `shown`. It can vanish in three ways: close() by the code under
// test, closeByPerson() with the onClosed callback, or a test clearing `shown` directly, which
// tells nobody.
class FakePreviewWindow final : public PreviewWindow {
public:
    bool accepts = true;
    bool shown = false;
    std::vector<std::string> log;
    // What the file held when the window was asked to show it.
    std::string seen;
    bool present(const fs::path& file, const ItemHead& head, Language) override {
        log.push_back("present " + head.id);
        // Read during the call, because the file may be gone by the time the test checks. `seen`
        // therefore proves that the content was on disk before the window was asked to show it.
        seen = read(file);
        shown = accepts;
        return accepts;
    }
    bool visible() const override { return shown; }
    void close() override {
        // A close on a hidden window leaves no entry, so "close" in the log means that a visible
        // window was really closed. onClosed is not called from here.
        if (!shown) return;
        log.push_back("close");
        shown = false;
    }
    void closeByPerson() {
        // Cleared before the callback, so code run by onClosed already finds the window hidden and
        // a close() from there does nothing.
        shown = false;
        if (onClosed) onClosed();
    }
};

// Without a stored name the item is still of kind file but carries no file details, which is the
// case f3 covers.
ItemHead fileItem(std::string id, std::optional<std::string> storedName) {
    ItemHead h;
    h.id = std::move(id);
    h.title = "Report";
    h.kind = ItemKind::file;
    if (storedName) h.file = FileInfo{*storedName, "public.data", 18};
    return h;
}

// What a finished preview left behind: `value` when it returned, `error` when it threw a
// PouchError. While `done` is false the preview is still waiting.
struct PreviewEnding {
    bool done = false;
    std::optional<Code> error;
    std::optional<bool> value;
};

// The order of the members matters: `pouch` and `previews` are built from the executor, and
// `previews` also from the folder, window and lock generation. Members are destroyed in reverse,
// so `previews` goes before what it was built from.
struct PreviewFixture : ::testing::Test {
    TempFolder base;
    ManualExecutor main;
    GatedPouch pouch{main};
    std::shared_ptr<FakePreviewWindow> window = std::make_shared<FakePreviewWindow>();
    std::shared_ptr<LockGeneration> locks = std::make_shared<LockGeneration>();
    FilePreviews previews{base.path, window, main, locks};

    void SetUp() override {
        // One item for each way to a file name: f1 has an extension, f2 has a name without one, f3
        // has no stored name. k1, added below, is no file at all.
        pouch.heads = {fileItem("f1", "notes.md"), fileItem("f2", "README"), fileItem("f3", std::nullopt)};
        ItemHead key;
        key.id = "k1";
        key.title = "Key";
        key.kind = ItemKind::key;
        pouch.heads.push_back(key);
    }
    // Starts a preview and runs it as far as it gets. For a file item that is the value read,
    // which waits until open(); a refused item has already ended on return. `ending` is captured
    // by reference and must live until the preview has ended.
    void look(const std::string& id, PreviewEnding& ending) {
        spawn(main, previews.quickLook(id, pouch, Language::en), [&ending](Outcome<bool> outcome) {
            ending.done = true;
            try {
                // value() throws the error the preview ended with, which is how a failure reaches
                // the catch below.
                ending.value = outcome.value();
            } catch (const PouchError& e) {
                ending.error = e.code;
            }
        });
        main.drain();
    }
    // Opens the waiting value read and runs what follows.
    void open(std::optional<PouchError> error = std::nullopt) {
        pouch.open(error);
        main.drain();
    }
};

TEST_F(PreviewFixture, AShownPreviewLivesInAPrivateFolderUntilTheWindowCloses) {
    PreviewEnding ending;
    look("f1", ending);
    ASSERT_EQ(pouch.log, (std::vector<std::string>{"withValue f1 preview Report"}));
    open();
    ASSERT_TRUE(ending.done);
    EXPECT_EQ(ending.value, true);
    ASSERT_TRUE(previews.folder());
    // Copied out now, because folder() is empty once the window has closed.
    const fs::path folder = *previews.folder();
    EXPECT_EQ(folder.parent_path(), base.path);
    EXPECT_TRUE(folder.filename().string().starts_with("morvane-ql-"));
    EXPECT_EQ(modeOf(folder), 0700u);
    const fs::path file = *previews.file();
    EXPECT_EQ(file.parent_path(), folder);
    EXPECT_EQ(file.extension(), ".md");
    // Only the extension comes from the stored name "notes.md". A stem of 36 characters can't be
    // "notes", so the item's own name doesn't show on disk.
    EXPECT_EQ(file.stem().string().size(), 36u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(window->seen, "ABCD1234");
    EXPECT_TRUE(previews.watching());

    window->closeByPerson();
    // Nothing is drained or advanced after the close, so the removal has to happen inside the
    // onClosed callback.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(previews.folder());
    EXPECT_FALSE(previews.watching());
    EXPECT_TRUE(base.names().empty());
}

// The first preview is still open when the second round starts, so f3 also takes the place of f2
// here.
TEST_F(PreviewFixture, NamesWithoutAPlainExtensionGetTxt) {
    for (const char* id : {"f2", "f3"}) {
        PreviewEnding ending;
        look(id, ending);
        open();
        ASSERT_TRUE(previews.file()) << id;
        EXPECT_EQ(previews.file()->extension(), ".txt") << id;
    }
}

TEST_F(PreviewFixture, TheWatchRemovesThePreviewWithinASecondOfTheWindowHiding) {
    PreviewEnding ending;
    look("f1", ending);
    open();
    const fs::path folder = *previews.folder();
    main.advance(1);
    EXPECT_TRUE(fs::exists(folder));  // still shown
    // Set directly, so onClosed isn't called and only the timed check can notice.
    window->shown = false;            // hidden by other means
    main.advance(1);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(previews.watching());
}

TEST_F(PreviewFixture, ASecondPreviewRemovesTheFirstFolderBeforeItsOwnIsMade) {
    PreviewEnding first, second;
    look("f1", first);
    open();
    const fs::path folder = *previews.folder();
    look("f2", second);
    // The second preview is still waiting for its value at this point, so the first folder goes
    // when the new preview starts, not when it is shown.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(base.names().size(), 1u);  // only the new, still empty folder
    open();
    EXPECT_EQ(second.value, true);
    EXPECT_EQ(base.names().size(), 1u);
}

TEST_F(PreviewFixture, AFailedOrCancelledReadLeavesNoFolder) {
    PreviewEnding ending;
    look("f1", ending);
    // The folder already exists while the value is being read, so the empty base below shows that
    // it was removed, not that it was never made.
    open(PouchError(Code::cancelled));
    EXPECT_EQ(ending.error, Code::cancelled);
    EXPECT_TRUE(base.names().empty());
    EXPECT_TRUE(window->log.empty());
}

TEST_F(PreviewFixture, ALockWhileTheValueIsReadWipesItAndCancels) {
    PreviewEnding ending;
    look("f1", ending);
    // The lock falls between the request and the arrival of the value. The read itself then
    // succeeds, and the preview must still end as cancelled.
    locks->raise();
    open();
    EXPECT_EQ(ending.error, Code::cancelled);
    EXPECT_TRUE(base.names().empty());
    EXPECT_TRUE(window->log.empty());  // the window never showed it
}

TEST_F(PreviewFixture, AWindowThatCannotShowLeavesNothingOnDisk) {
    window->accepts = false;
    PreviewEnding ending;
    look("f1", ending);
    open();
    // A window that declines is an ordinary false answer, not an error, but the file written for
    // it has to go all the same.
    EXPECT_EQ(ending.value, false);
    EXPECT_FALSE(ending.error);
    EXPECT_TRUE(base.names().empty());
    EXPECT_FALSE(previews.watching());
}

TEST_F(PreviewFixture, ALockClosesTheWindowAndRemovesTheFolder) {
    PreviewEnding ending;
    look("f1", ending);
    open();
    // No drain follows, so closing the window and removing the folder must both happen within
    // raise() itself.
    locks->raise();
    EXPECT_FALSE(window->shown);
    EXPECT_TRUE(base.names().empty());
    EXPECT_FALSE(previews.watching());
}

// Both calls end inside look(), without open(). The empty pouch log shows that no value was ever
// requested for them.
TEST_F(PreviewFixture, UnknownItemsAndItemsThatAreNoFilesAreRefusedBeforeAnyFolder) {
    PreviewEnding unknown, key;
    look("nope", unknown);
    look("k1", key);
    EXPECT_EQ(unknown.error, Code::notFound);
    EXPECT_EQ(key.error, Code::invalid);
    EXPECT_TRUE(pouch.log.empty());
    EXPECT_TRUE(base.names().empty());
}

TEST(PreviewSweep, RemovesOnlyOurFoldersAndFollowsNoLink) {
    TempFolder base, outside;
    std::ofstream(outside.path / "precious") << "keep";
    fs::create_directory(base.path / "morvane-ql-abc123");
    std::ofstream(base.path / "morvane-ql-abc123" / "X.txt") << "secret";
    // A link inside a preview folder: removed, its target kept.
    fs::create_symlink(outside.path, base.path / "morvane-ql-abc123" / "link");
    // A link named like a preview folder: left alone, and not followed.
    fs::create_symlink(outside.path, base.path / "morvane-ql-linked");
    fs::create_directory(base.path / "other-folder");
    std::ofstream(base.path / "morvane-ql-file") << "not a folder of ours";
    FilePreviews::sweep(base.path);
    // The file and the link that remain both start with "morvane-ql-", so the name alone isn't
    // enough: an entry must also be a real folder to be removed.
    EXPECT_EQ(base.names(), (std::vector<std::string>{"morvane-ql-file", "morvane-ql-linked", "other-folder"}));
    EXPECT_EQ(read(outside.path / "precious"), "keep");
    FilePreviews::sweep(base.path / "absent");  // never fails
}

TEST(PreviewSweep, TheBaseIsTheRuntimeFolderOnlyWhenItIsPrivate) {
    TempFolder runtime;
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied because a later setenv may invalidate the pointer that getenv returned. The pointer
    // itself then only tells whether the variable was set.
    const std::string keep = saved ? saved : "";
    ::chmod(runtime.path.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    EXPECT_EQ(FilePreviews::previewBase(), runtime.path);
    ::chmod(runtime.path.c_str(), 0755);
    // Mode 0755 lets other users list and enter the folder, so it no longer qualifies, and the
    // replacement must be 0700.
    const auto fallback = FilePreviews::previewBase();
    ASSERT_TRUE(fallback);
    EXPECT_NE(*fallback, runtime.path);
    EXPECT_EQ(modeOf(*fallback), 0700u);
    ::setenv("XDG_RUNTIME_DIR", "relative/path", 1);
    // A relative path would depend on the working directory, so it must not be taken over as the
    // base.
    EXPECT_NE(FilePreviews::previewBase(), fs::path("relative/path"));
    // Later tests in this process share the environment. A variable that was unset is removed
    // again, not left as an empty string.
    if (saved)
        ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

// Previews can lie in either place, depending on whether a run had a usable runtime folder, so one
// sweep has to clear both.
TEST(PreviewSweep, TheLaunchSweepsTheRuntimeFolderAndTheTemporaryFallback) {
    TempFolder runtime, tmp;
    const std::string savedRuntime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    const std::string savedTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::chmod(runtime.path.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    ::setenv("TMPDIR", tmp.path.c_str(), 1);
    // A run without a runtime folder left a preview in the fallback.
    const fs::path fallback = tmp.path / ("morvane-previews-" + std::to_string(::getuid()));
    // The folder must be 0700, as set next; the end of this test shows that a fallback with wider
    // permissions is skipped.
    fs::create_directory(fallback);
    ::chmod(fallback.c_str(), 0700);
    fs::create_directory(fallback / "morvane-ql-old");
    std::ofstream(fallback / "morvane-ql-old" / "X.txt") << "secret";
    fs::create_directory(runtime.path / "morvane-ql-new");
    FilePreviews::sweepEverywhere();
    EXPECT_FALSE(fs::exists(fallback / "morvane-ql-old"));
    EXPECT_FALSE(fs::exists(runtime.path / "morvane-ql-new"));
    // A fallback folder that others may enter is not ours to clear.
    fs::create_directory(fallback / "morvane-ql-kept");
    ::chmod(fallback.c_str(), 0755);
    // Same kind of leftover and same place as before; only the mode changed to 0755, so the mode
    // alone decides that it stays.
    FilePreviews::sweepEverywhere();
    EXPECT_TRUE(fs::exists(fallback / "morvane-ql-kept"));
    ::chmod(fallback.c_str(), 0700);
    // Unset variables were saved as empty strings above, so an empty value here means removing the
    // variable.
    for (const auto& [name, value] : {std::pair{"XDG_RUNTIME_DIR", savedRuntime}, std::pair{"TMPDIR", savedTmp}}) {
        if (value.empty())
            ::unsetenv(name);
        else
            ::setenv(name, value.c_str(), 1);
    }
}

}  // namespace
}  // namespace morvane
