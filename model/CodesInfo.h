#pragma once
// The counts of a codes item.

#include <cstddef>
#include <cstdint>

#include "model/Hashing.h"
#include "model/JSONValue.h"

namespace morvane {

struct CodesInfo {
    std::int64_t total = 0;  // how many codes the item holds
    std::int64_t left = 0;   // how many are not yet marked used

    friend bool operator==(const CodesInfo&, const CodesInfo&) = default;
    std::size_t hash() const noexcept { return HashBuilder().add(total).add(left).value(); }

    JSONValue toJSON() const;
    static CodesInfo fromJSON(const JSONValue& value);
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::CodesInfo)
