// Fuzz target for the detector's strict JSON reader.
//
// The input is read twice: as raw UTF-16 code units (every unit value, lone
// surrogates included) and as strict UTF-8 text (so mutations of ASCII JSON
// stay effective). Whatever parses must hold objects whose keys are unique
// and in member order: array-index keys first, ascending.
//
// fuzz-sources: detect/Units.cpp detect/DetectJSON.cpp model/SecretBytes.cpp detect/WipingAllocator.cpp

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "detect/DetectJSON.h"

namespace {

using morvane::detect::JSONObject;
using morvane::detect::JSONValue;
using morvane::detect::Units;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "FuzzDetectJSON: %s\n", what);
    std::abort();
}

// Canonical index keys compare by length, then unit by unit.
bool indexBefore(const Units& a, const Units& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

void check(const JSONValue& v, int depth) {
    if (depth > morvane::detect::JSONReader::maxDepth) fault("nesting beyond the limit");
    if (const auto* items = v.array()) {
        for (const auto& item : *items) check(item, depth + 1);
    } else if (const JSONObject* o = v.object()) {
        std::unordered_set<Units> seen;
        bool inIndexes = true;
        const Units* lastIndex = nullptr;
        for (const auto& e : o->entries()) {
            if (!seen.insert(e.key).second) fault("repeated key");
            const bool index = JSONObject::isArrayIndex(e.key);
            if (index && !inIndexes) fault("index key after another key");
            if (!index) inIndexes = false;
            if (index && lastIndex && !indexBefore(*lastIndex, e.key)) fault("index keys out of order");
            if (index) lastIndex = &e.key;
            if ((*o)[e.key] != &e.value) fault("lookup misses its own key");
            check(e.value, depth + 1);
        }
    }
}

void run(const Units& text) {
    auto v = JSONValue::parse(text);
    if (v) {
        check(*v, 0);
        if (!(*v == *v)) fault("value unequal to itself");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Units raw;
    raw.a.reserve(size / 2);
    for (size_t i = 0; i + 1 < size; i += 2) raw.a.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    run(raw);
    if (auto text = Units::fromUTF8(std::span<const std::uint8_t>(data, size))) run(*text);
    return 0;
}
