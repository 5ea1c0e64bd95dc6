/*
 * Turns raw ELF and loader cache bytes into plain facts, reading through bounds checks and giving
 * none for malformed input. An ELF file goes through parse, which walks the header, the program
 * headers, the dynamic entries and finally the string table, since each step gives the place of
 * the next. The run paths come back as written, and searchFolders expands such a text into
 * absolute folders. parseCache works on its own over a cache held whole in memory. No state is
 * kept between calls, so they may come in any order.
 */
#include "PouchUI/Core/PeerCheck/ElfDynamic.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>

namespace morvane {

namespace {

// Little-endian fields at fixed places; the callers check that the bytes
// are there.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
    // Each byte is widened to unsigned before its shift: left as a promoted int, a top byte of
    // 0x80 or more shifted by 24 would not fit. Reading byte by byte also means the pointer needs
    // no alignment.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

constexpr std::uint32_t kPtLoad = 1;
constexpr std::uint32_t kPtDynamic = 2;
constexpr std::uint32_t kPtInterp = 3;
constexpr std::uint64_t kDtNull = 0;
constexpr std::uint64_t kDtNeeded = 1;
constexpr std::uint64_t kDtStrtab = 5;
constexpr std::uint64_t kDtStrsz = 10;
constexpr std::uint64_t kDtRpath = 15;
constexpr std::uint64_t kDtRunpath = 29;
constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kPhdrSize = 56;
constexpr std::size_t kDynSize = 16;

// The parts of a program header used here. The size is the one in the file, not in memory, because
// bytes past it have no place in the file to read from.
struct Segment {
    std::uint64_t vaddr;
    std::uint64_t offset;
    std::uint64_t fileSize;
};

// A NUL-ended string of at most `limit` bytes at `offset`, read in small
// steps so that a string near the end of the file is still found.
std::optional<std::string> stringAt(const ElfReadAt& read, std::uint64_t offset, std::uint64_t limit) {
    // The limit counts the ending NUL too: a 27-character interpreter path needs a limit of at
    // least 28. Reaching the limit or the end of the file without a NUL gives none, never a
    // cut-off string.
    std::string text;
    std::array<std::uint8_t, 256> chunk{};
    while (text.size() < limit) {
        const std::uint64_t want = std::min<std::uint64_t>(chunk.size(), limit - text.size());
        std::size_t got = static_cast<std::size_t>(want);
        // Near the end of the file a whole chunk may not be there: fewer
        // bytes, down to one.
        while (got > 0 && !read(offset + text.size(), got, chunk.data())) got /= 2;
        // Not even one byte could be read, so the string runs off the end of the file. With 100
        // bytes left and a large limit, the tries are 256, 128 and then 64, which succeeds; the
        // next round goes on from the 36 that remain.
        if (got == 0) return std::nullopt;
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(chunk.data(), 0, got));
        if (nul != nullptr) {
            text.append(reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(nul - chunk.data()));
            return text;
        }
        text.append(reinterpret_cast<const char*>(chunk.data()), got);
    }
    return std::nullopt;
}

}  // namespace

std::optional<ElfDynamicFacts> ElfDynamic::parse(std::span<const std::uint8_t> bytes) {
    return parse([bytes](std::uint64_t offset, std::size_t length, std::uint8_t* out) {
        // The length is compared with what is left after the offset, because adding the two could
        // wrap around and pass. An empty read skips memcpy, which must not be given a null pointer
        // even for zero bytes.
        if (offset > bytes.size() || length > bytes.size() - offset) return false;
        if (length > 0) std::memcpy(out, bytes.data() + offset, length);
        return true;
    });
}

// Offsets of strings are collected first and resolved at the end, since the entries that locate
// the string table may follow those that use it. A file is taken whole or not at all: one bad
// string or bound gives none rather than partial facts.
std::optional<ElfDynamicFacts> ElfDynamic::parse(const ElfReadAt& read) {
    std::array<std::uint8_t, kHeaderSize> header{};
    if (!read(0, header.size(), header.data())) return std::nullopt;
    // Magic, 64-bit, little-endian, version 1.
    if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F' || header[4] != 2 ||
        header[5] != 1 || header[6] != 1)
        return std::nullopt;
    ElfDynamicFacts facts;
    facts.type = u16(&header[16]);
    facts.machine = u16(&header[18]);
    const std::uint64_t phoff = u64(&header[32]);
    const std::size_t phentsize = u16(&header[54]);
    const std::size_t phnum = u16(&header[56]);
    // The loader takes only headers of exactly their size.
    if (phnum == 0 || phnum > maxProgramHeaders || phentsize != kPhdrSize) return std::nullopt;
    // The table is at most 4096 headers of 56 bytes, so the product can't overflow; only adding it
    // to the file's own offset could.
    if (phoff > std::numeric_limits<std::uint64_t>::max() - phnum * phentsize) return std::nullopt;
    std::vector<std::uint8_t> table(phnum * phentsize);
    if (!read(phoff, table.size(), table.data())) return std::nullopt;

    std::vector<Segment> loads;
    std::optional<Segment> dynamic;
    for (std::size_t i = 0; i < phnum; ++i) {
        const std::uint8_t* p = table.data() + i * phentsize;
        const std::uint32_t type = u32(p);
        const Segment segment{u64(p + 16), u64(p + 8), u64(p + 32)};
        // Checked for every header type, so later sums of a segment's offset and a position inside
        // it can't wrap.
        if (segment.offset > std::numeric_limits<std::uint64_t>::max() - segment.fileSize) return std::nullopt;
        if (type == kPtLoad) {
            if (segment.vaddr > std::numeric_limits<std::uint64_t>::max() - segment.fileSize) return std::nullopt;
            loads.push_back(segment);
        } else if (type == kPtDynamic) {
            // A second dynamic segment, like a second interpreter below, refuses the file:
            // choosing one of them could describe something other than what gets loaded.
            if (dynamic) return std::nullopt;
            dynamic = segment;
        } else if (type == kPtInterp) {
            if (facts.interpreter || segment.fileSize == 0 || segment.fileSize > maxString) return std::nullopt;
            auto text = stringAt(read, segment.offset, segment.fileSize);
            if (!text || text->empty()) return std::nullopt;
            facts.interpreter = std::move(*text);
        }
    }
    // A file that needs nothing (a static program, the loader itself).
    if (!dynamic) return facts;

    // Clamping to one more than the maximum keeps the cast small while still showing that there
    // were too many. A size of 131072 gives 8192 entries and passes; 131088 gives 8193 and is
    // refused. A trailing part of an entry is dropped by the division.
    const std::size_t entries = static_cast<std::size_t>(std::min<std::uint64_t>(
        dynamic->fileSize / kDynSize, static_cast<std::uint64_t>(maxDynamicEntries) + 1));
    if (entries > maxDynamicEntries) return std::nullopt;
    std::vector<std::uint8_t> dyn(entries * kDynSize);
    if (!read(dynamic->offset, dyn.size(), dyn.data())) return std::nullopt;
    std::optional<std::uint64_t> strtab;
    std::optional<std::uint64_t> strsz;
    std::vector<std::uint64_t> needed;
    std::optional<std::uint64_t> runpath;
    std::optional<std::uint64_t> rpath;
    for (std::size_t i = 0; i < entries; ++i) {
        const std::uint64_t tag = u64(&dyn[i * kDynSize]);
        const std::uint64_t value = u64(&dyn[i * kDynSize + 8]);
        // The null tag ends the list even when the segment has room for more. A list without one
        // ends with the segment.
        if (tag == kDtNull) break;
        switch (tag) {
        case kDtNeeded:
            if (needed.size() >= maxNeeded) return std::nullopt;
            needed.push_back(value);
            break;
        // For this tag and the three below, a repeated entry replaces the earlier value; needed
        // libraries add up instead.
        case kDtStrtab: strtab = value; break;
        case kDtStrsz: strsz = value; break;
        case kDtRunpath: runpath = value; break;
        case kDtRpath: rpath = value; break;
        default: break;
        }
    }
    // Without any string to resolve, a missing string table is no reason to refuse the file.
    if (needed.empty() && !runpath && !rpath) return facts;
    if (!strtab || !strsz) return std::nullopt;
    // The string table's address, as a place in the file: inside the file
    // part of the load segment that holds it.
    std::optional<std::uint64_t> tableAt;
    for (const auto& load : loads) {
        // The string table is given as a memory address. With a segment at address 0x1000, file
        // offset 0x400 and size 0x500, a table at 0x1200 lies 0x200 into it, so it is read at
        // 0x600 and may be at most 0x300 bytes long.
        if (*strtab >= load.vaddr && *strtab - load.vaddr < load.fileSize) {
            const std::uint64_t within = load.fileSize - (*strtab - load.vaddr);
            if (*strsz > within) return std::nullopt;
            tableAt = load.offset + (*strtab - load.vaddr);
            break;
        }
    }
    if (!tableAt) return std::nullopt;
    // A string must start and end inside the declared table, not just inside the file. An empty
    // one counts as unreadable.
    const auto string = [&](std::uint64_t at) -> std::optional<std::string> {
        if (at >= *strsz) return std::nullopt;
        auto text = stringAt(read, *tableAt + at, std::min<std::uint64_t>(*strsz - at, maxString));
        if (!text || text->empty()) return std::nullopt;
        return text;
    };
    for (const auto at : needed) {
        auto name = string(at);
        if (!name) return std::nullopt;
        facts.needed.push_back(std::move(*name));
    }
    if (runpath) {
        facts.runpath = string(*runpath);
        if (!facts.runpath) return std::nullopt;
    }
    if (rpath) {
        facts.rpath = string(*rpath);
        if (!facts.rpath) return std::nullopt;
    }
    return facts;
}

std::vector<std::string> ElfDynamic::searchFolders(std::string_view text, std::string_view origin,
                                                   std::string_view lib, std::string_view platform) {
    std::vector<std::string> folders;
    // Each round takes the text up to the next colon. With origin "/app/bin" and lib "lib64",
    // "$ORIGIN/../lib:/opt/$LIB/" gives "/app/bin/../lib" and "/opt/lib64"; ".." is kept as it is.
    while (true) {
        const auto colon = text.find(':');
        const std::string_view entry = text.substr(0, colon);
        std::string folder;
        bool ok = true;
        for (std::size_t i = 0; i < entry.size() && ok;) {
            if (entry[i] != '$') {
                folder += entry[i++];
                continue;
            }
            // $NAME or ${NAME}.
            std::string_view rest = entry.substr(i + 1);
            std::string_view name;
            std::size_t used = 0;
            if (rest.starts_with('{')) {
                const auto close = rest.find('}');
                if (close == std::string_view::npos) {
                    ok = false;
                    break;
                }
                name = rest.substr(1, close - 1);
                used = close + 1;
            } else {
                // An unbraced name takes as many letters, digits and underscores as it can, so
                // "$LIBx" is the unknown name "LIBx" and drops the entry. The braces in "${LIB}x"
                // end the name earlier.
                std::size_t n = 0;
                while (n < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[n])) || rest[n] == '_')) ++n;
                name = rest.substr(0, n);
                used = n;
            }
            if (name == "ORIGIN" && !origin.empty()) {
                folder += origin;
            } else if (name == "LIB") {
                folder += lib;
            } else if (name == "PLATFORM") {
                folder += platform;
            } else {
                ok = false;
            }
            // Steps over the dollar sign and the name with its braces: for "${ORIGIN}" that is 1 +
            // 8 characters.
            i += 1 + used;
        }
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        // Tested after expansion, so a relative origin is also left out. The loop above removes
        // trailing slashes but leaves a lone "/" standing.
        if (ok && !folder.empty() && folder[0] == '/') folders.push_back(std::move(folder));
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    return folders;
}

std::optional<std::vector<ElfDynamic::CacheEntry>> ElfDynamic::parseCache(std::span<const std::uint8_t> bytes,
                                                                         std::int32_t flags) {
    constexpr std::string_view oldMagic = "ld.so-1.7.0";
    constexpr std::string_view newMagic = "glibc-ld.so.cache1.1";
    constexpr std::size_t oldHeader = 16;
    constexpr std::size_t oldEntry = 12;
    constexpr std::size_t newHeader = 48;
    constexpr std::size_t newEntry = 24;
    const auto starts = [&](std::size_t at, std::string_view magic) {
        return at <= bytes.size() && bytes.size() - at >= magic.size() &&
               std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
    };
    std::size_t at = 0;
    if (starts(0, oldMagic)) {
        if (bytes.size() < oldHeader) return std::nullopt;
        const std::uint64_t oldCount = u32(bytes.data() + 12);
        const std::uint64_t end = oldHeader + oldCount * oldEntry;
        if (end > bytes.size()) return std::nullopt;
        // The new table starts at the next multiple of 8 after the old one: three old entries end
        // at 16 + 3 * 12 = 52, so it starts at 56.
        at = static_cast<std::size_t>((end + 7) & ~std::uint64_t{7});
    }
    if (!starts(at, newMagic) || bytes.size() - at < newHeader) return std::nullopt;
    // From here on offsets count from the new header, not from the start of the file, which
    // matters when an old table comes first.
    const std::span<const std::uint8_t> cache = bytes.subspan(at);
    const std::uint64_t count = u32(cache.data() + 20);
    // Dividing the room by the entry size bounds the count before memory is reserved for it and
    // before any entry is read.
    if (count > (cache.size() - newHeader) / newEntry) return std::nullopt;
    const auto string = [&](std::uint32_t offset) -> std::optional<std::string> {
        if (offset >= cache.size()) return std::nullopt;
        const auto* start = reinterpret_cast<const char*>(cache.data() + offset);
        const std::size_t room = std::min<std::size_t>(cache.size() - offset, maxString);
        const auto* nul = static_cast<const char*>(std::memchr(start, 0, room));
        if (nul == nullptr || nul == start) return std::nullopt;
        return std::string(start, nul);
    };
    // The extension after the strings: its glibc-hwcaps section is a table
    // of string offsets, which entries for hwcaps subfolders index. An
    // extension that can't be read leaves those entries without a
    // subfolder.
    std::vector<std::string> hwcapsNames;
    const std::uint64_t extension = u32(cache.data() + 32);
    constexpr std::uint32_t extensionMagic = 0xeaa42174;
    constexpr std::uint32_t hwcapsTag = 1;
    constexpr std::size_t maxSections = 64;
    if (extension != 0 && extension <= cache.size() && cache.size() - extension >= 8 &&
        u32(cache.data() + extension) == extensionMagic) {
        const std::uint64_t sections = u32(cache.data() + extension + 4);
        if (sections <= maxSections && (cache.size() - extension - 8) / 16 >= sections) {
            for (std::uint64_t s = 0; s < sections; ++s) {
                const std::uint8_t* section = cache.data() + extension + 8 + s * 16;
                if (u32(section) != hwcapsTag) continue;
                const std::uint64_t offset = u32(section + 8);
                const std::uint64_t size = u32(section + 12);
                if (offset > cache.size() || size > cache.size() - offset || size % 4 != 0) break;
                for (std::uint64_t n = 0; n < size / 4; ++n) {
                    auto name = string(u32(cache.data() + offset + n * 4));
                    // An unreadable name still takes its place as an empty string, since entries
                    // refer to names by position and skipping one would shift the rest.
                    hwcapsNames.push_back(name.value_or(std::string()));
                }
                break;
            }
        }
    }
    // An entry's capability word: the extension bit alone in its upper
    // half marks an index into the hwcaps names.
    constexpr std::uint64_t hwcapsIndexMark = std::uint64_t{1} << 62;
    std::vector<CacheEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* e = cache.data() + newHeader + i * newEntry;
        // Entries with other flags are passed over before their strings are looked at, so a bad
        // string in one of them does not refuse the cache.
        if (static_cast<std::int32_t>(u32(e)) != flags) continue;
        auto name = string(u32(e + 4));
        auto path = string(u32(e + 8));
        if (!name || !path) return std::nullopt;
        const std::uint64_t hwcap = u64(e + 16);
        std::string hwcaps;
        // The upper half must equal the mark exactly, with no other bit set. A word of
        // 0x4000000000000002 then means index 2 in its lower half.
        if ((hwcap >> 32) == (hwcapsIndexMark >> 32)) {
            const std::uint64_t index = hwcap & 0xffffffffu;
            if (index >= hwcapsNames.size() || hwcapsNames[index].empty()) continue;
            hwcaps = hwcapsNames[index];
        }
        entries.push_back(CacheEntry{std::move(*name), std::move(*path), std::move(hwcaps)});
    }
    return entries;
}

}  // namespace morvane
