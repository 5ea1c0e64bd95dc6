#pragma once
// The mode of the agent's password sheet. The wire carries the case name,
// read exactly (case-sensitive, no trimming).

#include "model/EnumText.h"

namespace morvane {

enum class PasswordAction { add, change, remove, enter };

template <>
struct EnumText<PasswordAction> {
    static constexpr EnumNames<PasswordAction, 4> names{{{
        {PasswordAction::add, "add"},
        {PasswordAction::change, "change"},
        {PasswordAction::remove, "remove"},
        {PasswordAction::enter, "enter"},
    }}};
};

}  // namespace morvane
