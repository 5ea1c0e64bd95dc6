#pragma once
// A small reader of XML property lists whose top level is a dictionary:
// the keys whose values are strings, with the XML entities decoded. Other
// values (numbers, booleans, arrays, nested dictionaries) are skipped and
// their keys left out. Anything that is not such a document reads as none.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

using PropertyDict = std::map<std::string, std::string>;

struct PropertyList {
    static std::optional<PropertyDict> parse(std::string_view xml);
    // The file at `path` parsed; none when it cannot be read or parsed. Files
    // over 1 MiB are not read.
    static std::optional<PropertyDict> read(const std::string& path);
};

}  // namespace morvane
