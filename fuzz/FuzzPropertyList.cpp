// fuzz-sources: feed/PropertyList.cpp
// Fuzz target for the property-list reader that reads the Info.plist of a
// downloaded release. Any input either reads as none or as a dictionary of
// strings; such a dictionary written back as a property list, with its
// texts escaped, reads as the same dictionary.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "feed/PropertyList.h"

namespace {

std::string escaped(const std::string& s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto dict = morvane::PropertyList::parse(text);
    if (!dict) return 0;
    std::string again = "<plist><dict>";
    for (const auto& [k, v] : *dict) again += "<key>" + escaped(k) + "</key><string>" + escaped(v) + "</string>";
    again += "</dict></plist>";
    const auto reread = morvane::PropertyList::parse(again);
    if (!reread || *reread != *dict) std::abort();
    return 0;
}
