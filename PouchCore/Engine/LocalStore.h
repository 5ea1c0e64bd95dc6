#pragma once
// The pouch folder on this machine: one file per record in "records" (the
// same bytes that travel to and from the cloud), one file per record the
// sync holds back in "held", and the sealed local state in "state.sealed".
//
// The store never looks inside a record. It checks record names (only safe
// names ever become paths) and writes every file whole through a hidden
// temporary file beside the target and one rename, so a reader or a crash
// sees the old file or the new one, never a part.
//
// Record files are written and removed without a device flush; the store
// remembers them and flushes them (files and their folders) before the next
// durable write, so a durable state file can never name a record that a
// power loss emptied, nor find again a record it no longer knows. A few
// remembered files are flushed one by one; from `batchFlushAt` on, one
// flush of the whole file system takes them all, with the new state file's
// temporary, before that file is moved into place.
//
// Used from the engine's main thread only; no locks. A durable write may
// run on another thread through writeDurable, with the files to flush
// taken from the store (takeUnflushed) on the main thread first.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "PouchCore/Engine/RecordNames.h"

namespace morvane {

class LocalStore final {
public:
    // $XDG_DATA_HOME (when absolute), else ~/.local/share, + "Morvane/Pouch".
    // Creates nothing. `getenv` is injectable for tests.
    static std::filesystem::path defaultDirectory(
        const std::function<std::optional<std::string>(const char*)>& getenv = {});

    // Creates the pouch folder (with missing parents), "records" and "held",
    // each 0700, and tightens existing ones to 0700, and removes the
    // temporary files (".<name>.<UUID>.tmp") that interrupted writes left in
    // them: only one store is open on a folder. The first failure throws
    // the file system's own error (std::filesystem::filesystem_error); the
    // state file is not touched.
    explicit LocalStore(std::filesystem::path directory);

    LocalStore(const LocalStore&) = delete;
    LocalStore& operator=(const LocalStore&) = delete;

    const std::filesystem::path& directory() const noexcept { return directory_; }
    const std::filesystem::path& records() const noexcept { return records_; }
    const std::filesystem::path& held() const noexcept { return held_; }
    const std::filesystem::path& stateFile() const noexcept { return stateFile_; }

    // The path of a record's file in "held" or "records". An unsafe name is
    // CoreError "bad-record" "an unsafe record name".
    std::filesystem::path url(std::string_view name, bool held = false) const;

    // Whole-file write through ".<name>.<UUID>.tmp" beside the target and a
    // rename. Durable: the temporary file, and the record files written
    // and removed since the last durable write, are flushed before the
    // rename, and the folder after it. Failures are CoreError "disk": "could not write
    // <temporary name>" (durable) or "could not write <name>" (not durable),
    // "could not move <name> into place"; the target is then unchanged and
    // no temporary file is left.
    void writeFile(std::span<const std::uint8_t> bytes, const std::filesystem::path& target, bool durable);

    // Record writes; never durable. Unsafe names are "bad-record".
    void write(std::string_view name, std::span<const std::uint8_t> bytes);
    void writeHeld(std::string_view name, std::span<const std::uint8_t> bytes);

    // The file's bytes; none for an unsafe name or a missing or unreadable file.
    std::optional<std::vector<std::uint8_t>> read(std::string_view name) const;
    std::optional<std::vector<std::uint8_t>> readHeld(std::string_view name) const;

    // Removes the file; an unsafe name, a missing file or a failure does
    // nothing. The removal reaches the device with the next durable write.
    void remove(std::string_view name);
    void removeHeld(std::string_view name);

    // Takes the record out of the store for every later read, list and
    // write of this store, but leaves its file on disk until the state
    // written next is in place (removeSetAside): a state left behind by a
    // failed save or a crash still finds every record it names. Writing the
    // name again keeps the new file.
    void removeAfterNextState(std::string_view name);
    // Removes the files of the records set aside by removeAfterNextState;
    // called once a state that no longer names them is written.
    void removeSetAside();

    // The safe names in the folder, in byte order; empty when it cannot be read.
    std::vector<std::string> list() const;
    std::vector<std::string> listHeld() const;

    // What a durable write flushes first: the files written without a
    // flush and the folders files were removed from.
    struct Unflushed {
        std::set<std::filesystem::path> files;
        std::set<std::filesystem::path> removedIn;
    };
    // Takes what waits to be flushed, for a durable write made elsewhere
    // (writeDurable); what that write did not flush comes back (giveBack).
    Unflushed takeUnflushed();
    void giveBack(Unflushed unflushed);
    // Lets another thread call off a durable write made elsewhere: its
    // temporary file is made, and moved into place, each holding `mutex`
    // and only while `calledOff` is false. Once that thread set it under
    // `mutex`, the write makes and moves nothing more in the folder.
    struct CallOff {
        std::mutex& mutex;
        const bool& calledOff;
    };
    // A durable write as writeFile makes it, touching nothing of a store:
    // `unflushed` is flushed before the rename (and emptied once it is).
    // Safe on any thread while the store's own thread goes on. False when
    // `callOff` called it off: nothing put in place, its temporary removed.
    static bool writeDurable(std::span<const std::uint8_t> bytes, const std::filesystem::path& target,
                             Unflushed& unflushed, const CallOff* callOff = nullptr);
    // The records set aside now (removeAfterNextState), and the removal of
    // those of them still set aside: a state written while they were set
    // aside names none of them, one set aside later may.
    std::set<std::string, std::less<>> setAsideNow() const { return setAside_; }
    void removeSetAside(const std::set<std::string, std::less<>>& names);

    // Files written without a flush since the last durable write.
    std::size_t unflushedCount() const noexcept { return unflushed_.size(); }
    // Folders with files removed since the last durable write.
    std::size_t unflushedRemovalCount() const noexcept { return removedIn_.size(); }

    // Remembered files and folders from which a durable write flushes the
    // whole file system instead of each one.
    static constexpr std::size_t batchFlushAt = 8;

    // Device flushes (of a file, a folder or a file system) the stores of
    // this process asked for; for measurements.
    static std::uint64_t deviceFlushCount() noexcept;

private:
    // Flushes every file written since the last durable write and the
    // folders that hold them, and every folder a file was removed from: one
    // by one, or with `wholeFileSystem` through one flush of each file
    // system that holds them or `folder` (so also a file written there and
    // not flushed yet). Throws CoreError "disk" when a flush fails, naming
    // the file, or `failure` for a file system; the files stay remembered
    // for the next try.
    static void flushUnflushed(Unflushed& unflushed, bool wholeFileSystem, const std::filesystem::path& folder,
                               const std::string& failure);
    // A write through a temporary file and a rename; `unflushed` only for a
    // durable one. False when `callOff` called it off.
    static bool writeThrough(std::span<const std::uint8_t> bytes, const std::filesystem::path& target, bool durable,
                             Unflushed* unflushed, const CallOff* callOff = nullptr);

    std::optional<std::vector<std::uint8_t>> readAt(std::string_view name, bool held) const;
    void removeAt(std::string_view name, bool held);
    std::vector<std::string> listAt(const std::filesystem::path& folder) const;

    std::filesystem::path directory_;
    std::filesystem::path records_;
    std::filesystem::path held_;
    std::filesystem::path stateFile_;
    Unflushed waiting_;
    std::set<std::filesystem::path>& unflushed_ = waiting_.files;
    std::set<std::filesystem::path>& removedIn_ = waiting_.removedIn;
    std::set<std::string, std::less<>> setAside_;
};

}  // namespace morvane
