/*
 * Lists the reasons for refusing a capture and ties each to a fixed text equal to its case name.
 */
#pragma once
// Why a capture cannot be tucked in.

#include "model/EnumText.h"

namespace morvane {

enum class Refusal { empty, folder, tooBig, tooMuchText, binary, recoveryKeyNeedsPassword, full };

template <>
struct EnumText<Refusal> {
    // The count must match the rows, so a new reason changes both.
    static constexpr EnumNames<Refusal, 7> names{{{
        {Refusal::empty, "empty"},
        {Refusal::folder, "folder"},
        {Refusal::tooBig, "tooBig"},
        {Refusal::tooMuchText, "tooMuchText"},
        {Refusal::binary, "binary"},
        {Refusal::recoveryKeyNeedsPassword, "recoveryKeyNeedsPassword"},
        {Refusal::full, "full"},
    }}};
};

}  // namespace morvane
