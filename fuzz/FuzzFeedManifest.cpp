// Fuzz target for the update feed's manifest parser.
//
// The first byte picks the file name the manifest is parsed under (none,
// "stable.json", "beta.json"); the rest is the manifest as served. A refusal
// must be a FeedError; an accepted manifest must be exactly its own
// canonical text and parse again to an equal record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include "feed/FeedManifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvane;
    if (size == 0) return 0;
    std::optional<std::string_view> name;
    if (data[0] % 3 == 1) name = "stable.json";
    if (data[0] % 3 == 2) name = "beta.json";
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    try {
        const FeedManifest manifest = FeedManifest::parse(bytes, name);
        const auto canonical = manifest.canonicalBytes();
        if (canonical.size() != bytes.size() || !std::equal(canonical.begin(), canonical.end(), bytes.begin()))
            std::abort();
        if (!(FeedManifest::parse(canonical, name) == manifest)) std::abort();
        manifest.validate(name);
    } catch (const FeedError& e) {
        if (e.code().empty()) std::abort();
    }
    return 0;
}
