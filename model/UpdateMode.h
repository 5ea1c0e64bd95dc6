/*
 * Defines the three update modes and the texts that stand for them, so changing a text changes the
 * stored or sent form.
 */
#pragma once
// How updates are installed.

#include "model/EnumText.h"

namespace morvane {

enum class UpdateMode { automatic, askFirst, off };

template <>
struct EnumText<UpdateMode> {
    static constexpr EnumNames<UpdateMode, 3> names{{{
        {UpdateMode::automatic, "automatic"},
        {UpdateMode::askFirst, "askFirst"},
        {UpdateMode::off, "off"},
    }}};
};

}  // namespace morvane
