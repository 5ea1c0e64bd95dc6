// The code points are those of the Material Icons font shipped by Debian
// (see its codepoints list); the nearest icon stands in where the font has
// no exact twin of a symbol.

#include "PouchUI/Core/Design/SymbolTable.h"

#include <array>

namespace morvane {
namespace {

constexpr SymbolGlyph font(std::string_view name, char32_t codePoint, bool mirrored = false) {
    return SymbolGlyph{name, codePoint, DrawnSymbol::none, mirrored};
}

constexpr SymbolGlyph drawn(std::string_view name, DrawnSymbol symbol) {
    return SymbolGlyph{name, 0, symbol, false};
}

constexpr std::array kTable{
    // Actions and chrome.
    font("square.grid.2x2", 0xe9b0),           // grid_view
    font("magnifyingglass", 0xe8b6),           // search
    font("pin", 0xf10d),                       // push_pin
    font("doc.on.doc", 0xe14d),                // content_copy
    font("eye", 0xe8f4),                       // visibility
    font("eye.slash", 0xe8f5),                 // visibility_off
    font("sidebar.left", 0xf114, true),        // view_sidebar, turned to the left
    font("ellipsis", 0xe5d3),                  // more_horiz
    font("plus", 0xe145),                      // add
    font("lock", 0xe897),                      // lock
    font("exclamationmark.triangle", 0xe002),  // warning
    font("info.circle", 0xe88f),               // info_outline
    font("arrow.right", 0xe5c8),               // arrow_forward
    font("trash", 0xe872),                     // delete
    font("checkmark", 0xe5ca),                 // check
    font("wifi", 0xe63e),                      // wifi
    font("person", 0xe7fd),                    // person
    font("chevron.left.forwardslash.chevron.right", 0xe86f),  // code
    font("icloud", 0xe2bd),                                   // cloud
    font("icloud.slash", 0xe2c1),                             // cloud_off
    drawn("exclamationmark.icloud", DrawnSymbol::cloudAlert),
    font("keyboard", 0xe312),               // keyboard
    font("eye.square", 0xf1c5),             // preview
    font("square.and.arrow.down", 0xe171),  // save_alt
    font("square.on.square", 0xe3e0),       // filter_none
    font("chevron.down", 0xe5cf),           // expand_more
    font("doc", 0xe24d),                    // insert_drive_file
    font("arrow.triangle.2.circlepath", 0xe627),  // sync
    font("arrow.down.circle", 0xf181),            // arrow_circle_down
    font("tray.full", 0xe97f),                    // all_inbox
    font("touchid", 0xe90d),                      // fingerprint
    font("key.horizontal", 0xe0da),               // vpn_key
    drawn("circle.fill", DrawnSymbol::dot),
    // Item kinds.
    font("key", 0xe73c),                 // key
    font("ellipsis.rectangle", 0xf042),  // password
    font("lifepreserver", 0xef73),       // support
    font("note.text", 0xe26c),           // notes
    // Categories.
    drawn("sparkle", DrawnSymbol::sparkle),
    font("cylinder.split.1x2", 0xe1db),  // storage
    font("creditcard", 0xe870),          // credit_card
    font("person.badge.key", 0xf02e),    // manage_accounts
    font("house", 0xe88a),               // home
    font("folder", 0xe2c7),              // folder
    font("tray", 0xe156),                // inbox
};

}  // namespace

std::optional<SymbolGlyph> SymbolTable::glyph(std::string_view name) {
    for (const SymbolGlyph& entry : kTable)
        if (entry.name == name) return entry;
    return std::nullopt;
}

std::span<const SymbolGlyph> SymbolTable::all() { return kTable; }

}  // namespace morvane
