#pragma once
// The facts of a stored file.

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/Hashing.h"
#include "model/JSONValue.h"

namespace morvane {

struct FileInfo {
    std::string name;        // the file's name
    std::string type;        // its uniform type identifier
    std::int64_t size = 0;   // its size in bytes

    friend bool operator==(const FileInfo&, const FileInfo&) = default;
    std::size_t hash() const noexcept { return HashBuilder().add(name).add(type).add(size).value(); }

    JSONValue toJSON() const;
    static FileInfo fromJSON(const JSONValue& value);
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::FileInfo)
