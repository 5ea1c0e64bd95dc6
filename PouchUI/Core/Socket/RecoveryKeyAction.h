#pragma once
// The mode of the agent's recovery-key sheet: make a key or enter one. The
// wire carries the case name, read exactly (case-sensitive, no trimming).

#include "model/EnumText.h"

namespace morvane {

enum class RecoveryKeyAction { make, enter };

template <>
struct EnumText<RecoveryKeyAction> {
    static constexpr EnumNames<RecoveryKeyAction, 2> names{{{
        {RecoveryKeyAction::make, "make"},
        {RecoveryKeyAction::enter, "enter"},
    }}};
};

}  // namespace morvane
