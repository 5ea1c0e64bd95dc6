// fuzz-share: 2
// fuzz-sources: PouchUI/Core/PeerCheck/ElfDynamic.cpp
// Fuzz target for the peer check's readers of what a program asks the
// loader for: the ELF dynamic-section reader, the loader cache reader and
// the search-folder expansion.
//
// The input is a file's bytes. Nothing may be read outside them (the
// sanitizers watch); the reader over a function must give what the reader
// over the bytes gives; every name read is non-empty, holds no NUL and is
// at most maxString long, and there are at most maxNeeded of them; every
// folder a search text expands to is absolute.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "PouchUI/Core/PeerCheck/ElfDynamic.h"

namespace {

[[noreturn]] void fail(const char* what) {
    __builtin_printf("FuzzElfDynamic: %s\n", what);
    std::abort();
}

void checkName(const std::string& name) {
    if (name.empty() || name.size() > morvane::ElfDynamic::maxString || name.find('\0') != std::string::npos)
        fail("a name out of its bounds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using morvane::ElfDynamic;
    const std::span<const std::uint8_t> bytes(data, size);
    const auto facts = ElfDynamic::parse(bytes);
    const auto read = [bytes](std::uint64_t offset, std::size_t length, std::uint8_t* out) {
        if (offset > bytes.size() || length > bytes.size() - offset) return false;
        if (length > 0) std::memcpy(out, bytes.data() + offset, length);
        return true;
    };
    if (ElfDynamic::parse(read) != facts) fail("the two readers disagree");
    if (facts) {
        if (facts->needed.size() > ElfDynamic::maxNeeded) fail("too many needed libraries");
        for (const auto& name : facts->needed) checkName(name);
        if (facts->interpreter) checkName(*facts->interpreter);
        for (const auto* path : {&facts->runpath, &facts->rpath}) {
            if (!*path) continue;
            checkName(**path);
            for (const auto& folder : ElfDynamic::searchFolders(**path, "/origin", "lib", "x86_64"))
                if (folder.empty() || folder[0] != '/') fail("a folder that is not absolute");
        }
    }
    if (const auto entries = ElfDynamic::parseCache(bytes, 0x0303)) {
        for (const auto& entry : *entries) {
            checkName(entry.name);
            checkName(entry.path);
            if (!entry.hwcaps.empty()) checkName(entry.hwcaps);
        }
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& folder : ElfDynamic::searchFolders(text, "/o", "lib", "x86_64"))
        if (folder.empty() || folder[0] != '/') fail("a folder that is not absolute");
    return 0;
}
