/*
 * Names the stages of setting up the pouch and gives each one the text that PouchState's JSON
 * carries.
 */
#pragma once
// The set-up stage the surfaces show.

#include "model/EnumText.h"

namespace morvane {

enum class PouchSetup { noPouch, waitingForICloud, needsPassword, needsRecoveryKey, joining, removed, ready };

template <>
struct EnumText<PouchSetup> {
    using S = PouchSetup;
    // A new case needs its own row and a count raised to match.
    static constexpr EnumNames<S, 7> names{{{
        {S::noPouch, "noPouch"},
        {S::waitingForICloud, "waitingForICloud"},
        {S::needsPassword, "needsPassword"},
        {S::needsRecoveryKey, "needsRecoveryKey"},
        {S::joining, "joining"},
        {S::removed, "removed"},
        {S::ready, "ready"},
    }}};
};

}  // namespace morvane
