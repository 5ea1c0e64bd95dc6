#pragma once
// The kind label of a key known only by its length: "A 25-character key".

#include <cstdint>

#include "model/LocalizedText.h"

namespace morvane {

LocalizedText keyLengthLabel(std::int64_t characters);

}  // namespace morvane
