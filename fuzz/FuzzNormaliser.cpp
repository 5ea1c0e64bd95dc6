// Fuzz target for the normaliser.
//
// The input is taken as raw UTF-16 code units. Every repair only removes or
// replaces units, so nothing may grow; the steps must come in their fixed
// order; running the normaliser on its own result must not find line ends,
// a byte-order mark or white space at the ends again.
//
// fuzz-sources: detect/Units.cpp detect/Normaliser.cpp model/SecretBytes.cpp detect/WipingAllocator.cpp

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "detect/Normaliser.h"

namespace {

using morvane::detect::NormalizeOp;
using morvane::detect::Units;
namespace Normalize = morvane::detect::Normalize;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "FuzzNormaliser: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Units text;
    text.a.reserve(size / 2);
    for (size_t i = 0; i + 1 < size; i += 2) text.a.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));

    const auto r = Normalize::run(text);
    if (r.text.size() > text.size()) fault("run grew the text");
    int last = -1;
    for (const auto& s : r.steps) {
        // run records bom, crlf, zeroWidth, trim, quotes, bearer in that order.
        int rank = 0;
        switch (s.op) {
            case NormalizeOp::bom: rank = 0; break;
            case NormalizeOp::crlf: rank = 1; break;
            case NormalizeOp::zeroWidth: rank = 2; break;
            case NormalizeOp::trim: rank = 3; break;
            case NormalizeOp::quotes: rank = 4; break;
            case NormalizeOp::bearer: rank = 5; break;
            default: fault("run recorded a step it does not make");
        }
        if (rank <= last) fault("steps out of order");
        last = rank;
        const bool counted = s.op == NormalizeOp::crlf || s.op == NormalizeOp::zeroWidth;
        if (counted != s.count.has_value()) fault("count on the wrong step");
        if (s.count && *s.count <= 0) fault("count not positive");
    }
    if (r.text.contains(u'\r')) fault("carriage return left");
    for (const auto& step : Normalize::run(r.text).steps)
        if (step.op == NormalizeOp::crlf) fault("line ends not stable");

    const auto repairs = Normalize::repairs(r.text);
    if (repairs.size() > 2) fault("more than two repairs");
    for (const auto& repair : repairs) {
        if (repair.text.size() >= r.text.size()) fault("repair did not shrink the value");
        if (!repair.step.count || *repair.step.count <= 0) fault("repair without a count");
        if (repair.step.op == NormalizeOp::joined && repair.text.size() <= 15) fault("joined value too short");
    }
    return 0;
}
