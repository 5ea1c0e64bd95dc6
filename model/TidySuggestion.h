#pragma once
// One item that the tidy-up proposes to remove, and why.

#include <cstddef>
#include <string>

#include "model/EnumText.h"
#include "model/Hashing.h"
#include "model/JSONValue.h"

namespace morvane {

struct TidySuggestion {
    // Not used for 90 days; past its expiry date; the same value held twice.
    enum class Reason { unused90, expired, sameValueTwice };

    std::string id;  // the item proposed for removal
    Reason reason = Reason::unused90;

    friend bool operator==(const TidySuggestion&, const TidySuggestion&) = default;
    std::size_t hash() const noexcept { return HashBuilder().add(id).add(reason).value(); }

    JSONValue toJSON() const;
    static TidySuggestion fromJSON(const JSONValue& value);
};

template <>
struct EnumText<TidySuggestion::Reason> {
    using R = TidySuggestion::Reason;
    static constexpr EnumNames<R, 3> names{{{
        {R::unused90, "unused90"},
        {R::expired, "expired"},
        {R::sameValueTwice, "sameValueTwice"},
    }}};
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::TidySuggestion)
