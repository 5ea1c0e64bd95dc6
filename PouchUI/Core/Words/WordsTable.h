#pragma once
// Raw access to the rows of the words table, before any placeholder is
// filled. Surfaces use Words; this is for Words itself and for the few
// places that need both texts of a row at once.

#include <string_view>

#include "PouchUI/Core/Words/WordKey.h"

namespace morvane {

struct WordRow {
    WordKey key;
    std::string_view en;
    std::string_view ko;
};

// The row of a key; every key has one.
const WordRow& wordRow(WordKey key);

}  // namespace morvane
