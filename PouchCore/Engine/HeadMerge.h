#pragma once
// The three-way merge of an item's head: this computer's unsent version (local)
// against the version another computer wrote (incoming), measured from the last
// version both shared (base). Field by field, the later edit wins where
// both sides changed the same field; the value travels as one group decided
// by its body, and a value that loses becomes the previous value. Pure: the
// result depends on the three heads alone.

#include <cstdint>
#include <optional>
#include <vector>

#include "PouchCore/Engine/RecordDocuments.h"

namespace morvane {

// The merged head (see HeadMerge.cpp for the order of the rules).
HeadDoc mergeHeads(const std::optional<HeadDoc>& base, const HeadDoc& local, const HeadDoc& incoming);

// One descriptive field by the three-way rule: the side that changed it
// wins; when both changed it to different values, the local one only when
// the incoming head is older (a tie keeps the incoming value).
template <class T>
T threeWay(const T& base, const T& local, const T& incoming, bool localIsLater) {
    if (local == base) return incoming;
    if (incoming == base) return local;
    if (local == incoming) return incoming;
    return localIsLater ? local : incoming;
}

// The used one-time codes of both sides: each number once, ascending.
std::vector<std::int64_t> unionOfCodes(const std::optional<std::vector<std::int64_t>>& a,
                                       const std::optional<std::vector<std::int64_t>>& b);

}  // namespace morvane
