#pragma once
// What kind of value an item holds.

#include "model/EnumText.h"

namespace morvane {

enum class ItemKind { key, password, codes, note, file };

template <>
struct EnumText<ItemKind> {
    static constexpr EnumNames<ItemKind, 5> names{{{
        {ItemKind::key, "key"},
        {ItemKind::password, "password"},
        {ItemKind::codes, "codes"},
        {ItemKind::note, "note"},
        {ItemKind::file, "file"},
    }}};
};

}  // namespace morvane
