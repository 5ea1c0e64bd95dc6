#pragma once
// Where a captured value came from.

#include <cstddef>
#include <optional>
#include <string>

#include "model/EnumText.h"
#include "model/Hashing.h"
#include "model/JSONValue.h"

namespace morvane {

struct Source {
    // Pasted from the clipboard, dropped, typed in, read from a file, or
    // split out of a larger capture.
    enum class How { paste, drop, typed, file, split };

    std::optional<std::string> app;   // the application, as the capture recorded it
    std::optional<std::string> host;  // lower-case host name of the page, when known
    How how = How::paste;

    friend bool operator==(const Source&, const Source&) = default;
    std::size_t hash() const noexcept { return HashBuilder().add(app).add(host).add(how).value(); }

    JSONValue toJSON() const;
    static Source fromJSON(const JSONValue& value);
};

template <>
struct EnumText<Source::How> {
    using H = Source::How;
    static constexpr EnumNames<H, 5> names{{{
        {H::paste, "paste"},
        {H::drop, "drop"},
        {H::typed, "typed"},
        {H::file, "file"},
        {H::split, "split"},
    }}};
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::Source)
