#pragma once
// The look of the surfaces.

#include "model/EnumText.h"

namespace morvane {

enum class Appearance { system, light, dark };

template <>
struct EnumText<Appearance> {
    static constexpr EnumNames<Appearance, 3> names{{{
        {Appearance::system, "system"},
        {Appearance::light, "light"},
        {Appearance::dark, "dark"},
    }}};
};

}  // namespace morvane
