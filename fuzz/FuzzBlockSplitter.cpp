// Fuzz target for the block splitter.
//
// The input is taken as raw UTF-16 code units (at most the 65,536 the
// pipeline hands over). The splitter must never fail, must count n + 1 lines
// for n line feeds, must return at least one entry, and its entries must fit
// the format it reports: a format only for a JSON document or two or more
// entries, line 0 only for entries of a JSON document, every other line within the text,
// a label only on a one-line fallback entry.
//
// fuzz-sources: detect/Units.cpp detect/BlockSplitter.cpp detect/TextChecks.cpp detect/DetectJSON.cpp model/SecretBytes.cpp
// fuzz-sources: detect/WipingAllocator.cpp

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "detect/BlockSplitter.h"

namespace {

using morvane::detect::BlockFormat;
using morvane::detect::EntryVia;
using morvane::detect::Units;
namespace Split = morvane::detect::Split;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "FuzzBlockSplitter: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Units text;
    for (size_t i = 0; i + 1 < size && text.size() < 65536; i += 2)
        text.a.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));

    const auto r = Split::parse(text);
    std::size_t feeds = 0;
    for (char16_t u : text) feeds += u == u'\n';
    if (r.lines != feeds + 1) fault("line count");
    if (r.entries.empty()) fault("no entry");
    if (r.format == BlockFormat::csv) fault("csv format");
    if (r.format && r.format != BlockFormat::json && r.entries.size() < 2) fault("format for a single entry");
    if (!r.format && r.entries.size() > 1 && r.lines > 1) fault("several entries without a format");
    for (const auto& e : r.entries) {
        if (!e.via && e.name) fault("named fallback entry");
        if (e.label && r.lines != 1) fault("label on a multi-line entry");
        // Line 0 marks an entry of a JSON document; JSON-style lines of a
        // walked block keep their numbers.
        if (e.line == 0) {
            if (r.format != BlockFormat::json) fault("line 0 outside a JSON document");
        } else if (e.line < 0 || static_cast<std::size_t>(e.line) > r.lines) {
            fault("line outside the text");
        }
        // Only a JSON member may have an empty key ({"": "x"}); every line
        // reader needs a name.
        if (e.name && e.name->empty() && e.via != EntryVia::json) fault("empty name");
        if (e.via && r.lines > 1 && e.value.empty()) fault("empty value in a block");
    }
    return 0;
}
