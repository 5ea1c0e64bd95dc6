#pragma once
// The code a program asked for: its interpreter and the libraries it needs,
// and the ones they need, found as the dynamic loader finds them (DT_RPATH
// when there is no DT_RUNPATH, then DT_RUNPATH, the loader's cache
// /etc/ld.so.cache, the standard folders; in each folder the loader's
// subfolders for this processor first, see LoaderSubfolders), and the
// folders its toolkits
// load plug-ins from. What the C library and the toolkits load on their own
// while they run belongs to it too: the name service modules
// /etc/nsswitch.conf lists, the character set converters, and the few
// libraries a toolkit library opens by name (see kRuntimeLoads). LD_LIBRARY_PATH is the peer's own and is not
// followed: a library found only through it is not in the closure. Nor is
// one found through a folder that DT_RUNPATH, DT_RPATH or $ORIGIN names
// unless that folder, every link on the way and the file are the system's
// (owned by root, not writable by group or others, on a mount whose owners
// no person chose: see SystemFiles), as the standard folders are: a
// program copied into a person's folder gets nothing from its $ORIGIN.
//
// A closure is worked out once for each version of a file (device, inode,
// size and modification time) under each path and $ORIGIN it is asked for
// and each version of the loader's cache and /etc/nsswitch.conf, and kept; one whose libraries have since been
// replaced on disk (an upgrade) is worked out again when asked with
// `fresh`. Thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "PouchUI/Core/PeerCheck/ElfDynamic.h"
#include "PouchUI/Core/PeerCheck/SystemFiles.h"

namespace morvane {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

class CodeClosure {
public:
    // The files (the program or library itself among them).
    std::set<FileIdentity> files;
    // Folders whose files a toolkit in the closure loads as plug-ins (Qt's
    // plug-in folder, GIO's modules), as the kernel names them.
    std::vector<std::string> pluginFolders;

    // Whether `path` (as the kernel names a mapped file) lies in one of the
    // plug-in folders.
    bool inPluginFolder(const std::string& path) const;
    // Whether a library this closure was worked out with has been replaced
    // on disk since.
    bool stale() const;

    // The closure of the program read through `fd` whose path is `path`
    // (the link /proc/<pid>/exe shows; its folder is $ORIGIN unless it is
    // gone). None when the file can't be read as an ELF file, or when a
    // library could not be opened for want of descriptors or memory (errno
    // EMFILE then: nothing is kept).
    // `standIn` (tests) is a folder of theirs that stands for the system's
    // "/" when the way to a library found through DT_RUNPATH, DT_RPATH or
    // $ORIGIN is checked (see SystemFiles).
    static std::shared_ptr<const CodeClosure> ofProgram(int fd, const std::string& path, bool fresh = false,
                                                        const std::optional<SystemStandIn>& standIn = std::nullopt);
    // The same for a library file on disk (a plug-in, a preloaded library).
    static std::shared_ptr<const CodeClosure> ofLibrary(const std::string& path, bool fresh = false,
                                                        const std::optional<SystemStandIn>& standIn = std::nullopt);

    // Where the loader finds a library named `name` (no slash) when nothing
    // the asking object says is searched: the cache, then the standard
    // folders. None when it is nowhere.
    static std::optional<std::string> findSystemLibrary(const std::string& name);

private:
    // The paths the closure was worked out with and what they named then.
    std::vector<std::pair<std::string, FileIdentity>> found_;
    friend struct ClosureBuilder;
};

}  // namespace morvane
