#pragma once
// The phrase a history line shows when an item moves to another category.

#include "model/Category.h"
#include "model/LocalizedText.h"

namespace morvane {

// "to Accounts" / "계정으로": the Korean particle fits each name's last sound
// ("으로" after a closing consonant other than ㄹ, else "로"). The category
// list is fixed, so the two names that close on a consonant are named here.
inline LocalizedText categoryMovedTo(Category c) {
    const LocalizedText name = categoryName(c);
    const bool closingConsonant = c == Category::accounts || c == Category::home;
    return LocalizedText("to " + name.en, name.ko + (closingConsonant ? "으로" : "로"));
}

}  // namespace morvane
