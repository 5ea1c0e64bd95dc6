#pragma once
// One thing handed to the pouch service's tuck-in: the value and its head.
// Copies of a Draft share the value's buffer, so wiping through one copy
// clears it for all. A Draft has no JSON form, no equality and no hash.

#include <ostream>
#include <utility>

#include "model/DraftHead.h"
#include "model/SecretBytes.h"

namespace morvane {

struct Draft {
    SecretBytes value;
    DraftHead head;

    Draft() = default;
    Draft(SecretBytes v, DraftHead h) : value(std::move(v)), head(std::move(h)) {}

    // Never prints the value.
    friend void PrintTo(const Draft& d, std::ostream* os) {
        *os << "Draft(" << d.head.title << ", " << d.value.count() << " bytes)";
    }
};

}  // namespace morvane
