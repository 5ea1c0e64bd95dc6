#pragma once
// What a shared object or program asks the dynamic loader for: its
// interpreter, the libraries it needs and where it says to look for them.
// Read from outside files in the process that holds the secrets, so every
// offset, size and count is checked against what was read; anything out of
// bounds makes the file unreadable (none), never a read past it.
//
// Pure: the readers take bytes (or a function that reads bytes at an
// offset) and return facts; nothing here opens a file.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

struct ElfDynamicFacts {
    // EM_* of the file (62 for x86-64); only 64-bit little-endian files are
    // read.
    std::uint16_t machine = 0;
    // ET_EXEC, ET_DYN.
    std::uint16_t type = 0;
    // PT_INTERP: the loader a program names.
    std::optional<std::string> interpreter;
    // DT_NEEDED, in order.
    std::vector<std::string> needed;
    // DT_RUNPATH and DT_RPATH, as written (colon-separated, with $ORIGIN and
    // the like unexpanded).
    std::optional<std::string> runpath;
    std::optional<std::string> rpath;

    friend bool operator==(const ElfDynamicFacts&, const ElfDynamicFacts&) = default;
};

// Reads `length` bytes at `offset` into `out`; false when they are not all
// there.
using ElfReadAt = std::function<bool(std::uint64_t offset, std::size_t length, std::uint8_t* out)>;

class ElfDynamic {
public:
    // Bounds on what is read from one file.
    static constexpr std::size_t maxProgramHeaders = 4096;
    static constexpr std::size_t maxDynamicEntries = 8192;
    static constexpr std::size_t maxString = 4096;
    static constexpr std::size_t maxNeeded = 1024;

    // The facts of the ELF file whose bytes `read` gives; none when it is not
    // a 64-bit little-endian ELF file or anything it points at lies outside
    // it.
    static std::optional<ElfDynamicFacts> parse(const ElfReadAt& read);
    // The same for a file held whole in memory.
    static std::optional<ElfDynamicFacts> parse(std::span<const std::uint8_t> bytes);

    // The folders a DT_RUNPATH or DT_RPATH text names, with $ORIGIN (and
    // ${ORIGIN}) made `origin`, $LIB `lib` and $PLATFORM `platform`; an entry
    // with any other token, or $ORIGIN when `origin` is empty, is left out,
    // as is an empty or relative entry.
    static std::vector<std::string> searchFolders(std::string_view text, std::string_view origin,
                                                  std::string_view lib, std::string_view platform);

    // The loader's cache (/etc/ld.so.cache, the format glibc writes:
    // "glibc-ld.so.cache1.1", possibly after the old format's table):
    // each library name with its path, for the entries whose flags are
    // `flags` (the loader's kind and architecture), in the cache's order.
    // An entry for a copy in a glibc-hwcaps subfolder names that subfolder
    // (from the cache's extension); one whose subfolder can't be read is
    // left out, as the loader leaves it. None when the bytes are not such
    // a cache or its entries point outside it.
    struct CacheEntry {
        std::string name;
        std::string path;
        // "x86-64-v3" and the like; empty for an entry the loader takes
        // on any processor.
        std::string hwcaps;
        friend bool operator==(const CacheEntry&, const CacheEntry&) = default;
    };
    static std::optional<std::vector<CacheEntry>> parseCache(std::span<const std::uint8_t> bytes,
                                                             std::int32_t flags);
};

}  // namespace morvane
