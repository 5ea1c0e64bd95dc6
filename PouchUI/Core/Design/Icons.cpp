/*
 * Maps item kinds, categories and stored items to symbol names; a stored item falls back on its
 * kind's symbol.
 */
#include "PouchUI/Core/Design/Icons.h"

namespace morvane::Icons {

std::string_view kind(ItemKind kind) {
    switch (kind) {
    case ItemKind::key: return "key";
    case ItemKind::password: return "ellipsis.rectangle";
    case ItemKind::codes: return "lifepreserver";
    case ItemKind::note: return "note.text";
    case ItemKind::file: return "doc";
    }
    // Reached only by a value outside the listed kinds, which then looks like a file.
    return "doc";
}

std::string_view category(Category category) { return categorySymbol(category); }

std::string_view head(const ItemHead& head) {
    if (head.kind == ItemKind::password && head.category == Category::home && head.site) return wifi;
    return kind(head.kind);
}

}  // namespace morvane::Icons
