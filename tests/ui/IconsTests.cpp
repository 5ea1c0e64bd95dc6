// Every symbol name the surfaces use must resolve to something drawn: a
// name that slips through draws an empty square on screen.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "PouchUI/Core/Design/Icons.h"
#include "PouchUI/Core/Design/SymbolTable.h"

namespace morvane {
namespace {

// The names the card, the list panel, the menus, the band, the notices and
// the sheets ask for.
const char* const kSurfaceSymbols[] = {
    "square.grid.2x2", "magnifyingglass", "pin", "doc.on.doc", "eye", "eye.slash", "sidebar.left",
    "ellipsis", "plus", "lock", "exclamationmark.triangle", "info.circle", "arrow.right", "trash",
    "checkmark", "wifi", "person", "chevron.left.forwardslash.chevron.right", "icloud", "icloud.slash",
    "exclamationmark.icloud", "keyboard", "eye.square", "square.and.arrow.down", "square.on.square",
    "chevron.down", "doc", "arrow.triangle.2.circlepath", "arrow.down.circle", "tray.full", "touchid",
    "key.horizontal", "circle.fill", "key", "ellipsis.rectangle", "lifepreserver", "note.text",
    "sparkle", "cylinder.split.1x2", "creditcard", "person.badge.key", "house", "folder", "tray",
};

// The two loops over literals and the two over enums look names up in the same table. The first
// uses ASSERT_TRUE because the lines after it dereference the result: a missing name ends the test
// there and is printed, while the later loops only test for presence and go on to report each
// failure.
TEST(SymbolTableTest, EveryNameTheSurfacesUseResolves) {
    for (const char* name : kSurfaceSymbols) {
        const std::optional<SymbolGlyph> glyph = SymbolTable::glyph(name);
        ASSERT_TRUE(glyph) << name;
        EXPECT_EQ(glyph->name, name);
        // Exactly one way to draw it: a font code point or a path of ours.
        EXPECT_NE(glyph->codePoint == 0, glyph->drawn == DrawnSymbol::none) << name;
    }
    // These constants are checked apart from the literal list above, so pointing one of them at a
    // name the table lacks fails here even when that list was not touched.
    const std::string_view members[] = {
        Icons::all,  Icons::search,   Icons::pin,      Icons::copy,      Icons::eye,   Icons::window,
        Icons::more, Icons::plus,     Icons::lock,     Icons::warning,   Icons::info,  Icons::arrow,
        Icons::trash, Icons::check,   Icons::wifi,     Icons::person,    Icons::code,  Icons::cloudOff,
        Icons::keyboard, Icons::quickLook, Icons::save, Icons::duplicate, Icons::chevronDown, Icons::doc,
    };
    for (std::string_view name : members) EXPECT_TRUE(SymbolTable::glyph(name)) << name;
    // Kinds and categories choose their symbol through a function, so each value allCases gives is
    // run through it; a value added there also needs a symbol the table holds.
    for (ItemKind kind : allCases<ItemKind>()) EXPECT_TRUE(SymbolTable::glyph(Icons::kind(kind))) << toString(kind);
    for (Category category : allCases<Category>())
        EXPECT_TRUE(SymbolTable::glyph(Icons::category(category))) << toString(category);
}

// Each insert reports through its second member whether the value was new, so a repeated name or
// code point fails at the entry that repeats it.
TEST(SymbolTableTest, NamesAreUniqueAndUnknownNamesGiveNone) {
    std::set<std::string_view> names;
    std::set<char32_t> codePoints;
    for (const SymbolGlyph& glyph : SymbolTable::all()) {
        EXPECT_TRUE(names.insert(glyph.name).second) << glyph.name;
        // Two names on one glyph would make two different things look alike.
        if (glyph.codePoint != 0) {
            // Zero means the symbol is drawn as a path instead of taken from the font. Several
            // entries may share it, so only real code points have to be unique.
            EXPECT_TRUE(codePoints.insert(glyph.codePoint).second) << glyph.name;
        }
    }
    // Lookup is by the exact name: empty text, another letter case and an added suffix each find
    // nothing, although "lock" itself is in the table.
    EXPECT_FALSE(SymbolTable::glyph(""));
    EXPECT_FALSE(SymbolTable::glyph("Lock"));
    EXPECT_FALSE(SymbolTable::glyph("lock.fill"));
}

TEST(IconsTest, KindAndCategorySymbols) {
    EXPECT_EQ(Icons::kind(ItemKind::key), "key");
    EXPECT_EQ(Icons::kind(ItemKind::password), "ellipsis.rectangle");
    EXPECT_EQ(Icons::kind(ItemKind::codes), "lifepreserver");
    EXPECT_EQ(Icons::kind(ItemKind::note), "note.text");
    EXPECT_EQ(Icons::kind(ItemKind::file), "doc");
    EXPECT_EQ(Icons::category(Category::ai), "sparkle");
    EXPECT_EQ(Icons::category(Category::cloud), "cylinder.split.1x2");
    EXPECT_EQ(Icons::category(Category::other), "tray");
}

// Wifi needs three things at once: the password kind, the home category and a site. The first case
// has all three; each later one breaks a condition and falls back to the symbol of its kind.
TEST(IconsTest, OnlyAHomePasswordWithANetworkShowsWifi) {
    struct Case {
        ItemKind kind;
        Category category;
        std::optional<std::string> site;
        std::string_view want;
    };
    const Case cases[] = {
        {ItemKind::password, Category::home, "Home-5G", "wifi"},
        {ItemKind::password, Category::home, std::nullopt, "ellipsis.rectangle"},
        {ItemKind::password, Category::accounts, "example.com", "ellipsis.rectangle"},
        {ItemKind::key, Category::home, "Home-5G", "key"},
        {ItemKind::codes, Category::home, "Home-5G", "lifepreserver"},
    };
    for (const Case& c : cases) {
        // The head is built anew for each case, so no field carries over from the one before.
        ItemHead head;
        head.kind = c.kind;
        head.category = c.category;
        head.site = c.site;
        EXPECT_EQ(Icons::head(head), c.want) << toString(c.kind) << " in " << toString(c.category);
    }
}

}  // namespace
}  // namespace morvane
