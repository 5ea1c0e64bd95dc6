/*
 * Turns the card's state into drawing choices through free functions that keep no state between
 * calls; the only lasting data are two constant glyph tables. Bands map to a tone and a symbol,
 * and a proposal with its kind maps to an icon. Counts and widths become bullets, hints or a table
 * style. The functions can be called in any order, and only the kind row's icon builds on another
 * of them, the network test.
 */
#include "PouchUI/Core/Card/CardViewFacts.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "PouchUI/Core/Card/CardLayout.h"
#include "PouchUI/Core/Design/Icons.h"

namespace morvane::CardViewFacts {

NoticeTone bandTone(Band::Case band) {
    using C = Band::Case;
    // There is no default case, so compilers that check enum switches can point out a new band
    // kind that has no tone; the return below covers values outside the enum.
    switch (band) {
    case C::gettingFull:
    case C::full:
    case C::problem:
    case C::setup:
    case C::newKey:
    case C::nameRefused: return NoticeTone::needs;
    case C::newKeyFailed:
    case C::didntSave: return NoticeTone::blocked;
    case C::duplicate:
    case C::rotation:
    case C::roomy:
    case C::locked: return NoticeTone::info;
    }
    return NoticeTone::info;
}

std::string_view bandSymbol(Band::Case band) {
    using C = Band::Case;
    switch (band) {
    case C::duplicate: return "square.on.square";
    case C::rotation: return "arrow.triangle.2.circlepath";
    case C::gettingFull:
    case C::roomy:
    case C::full: return "tray.full";
    case C::problem:
    case C::newKeyFailed:
    case C::didntSave:
    case C::nameRefused: return "exclamationmark.triangle";
    case C::setup: return "icloud";
    case C::locked: return "lock";
    case C::newKey: return "touchid";
    }
    return "exclamationmark.triangle";
}

bool isNetwork(const Proposal& proposal) { return proposal.category == Category::home && proposal.site.has_value(); }

// The order matters: a split block shows as a note even if its kind says otherwise, and the
// network test precedes the plain password icon. Without a proposal the kind alone decides.
std::string_view kindRowIcon(const Proposal* proposal, ItemKind kind) {
    if (proposal && !proposal->split.empty()) return "note.text";
    if (proposal && proposal->kind == ItemKind::password && isNetwork(*proposal)) return "wifi";
    switch (kind) {
    case ItemKind::key: return "key";
    case ItemKind::password: return "ellipsis.rectangle";
    case ItemKind::codes: return "lifepreserver";
    case ItemKind::note: return "note.text";
    case ItemKind::file: return "doc";
    }
    return "key";
}

ItemKind nextKind(ItemKind kind) {
    switch (kind) {
    case ItemKind::password: return ItemKind::note;
    case ItemKind::note: return ItemKind::key;
    default: return ItemKind::password;
    }
}

// Nothing typed still gives one bullet. The clamp runs in 64 bits before the cast, so a huge count
// becomes 24 instead of being cut off.
int typingBullets(std::int64_t typed) { return static_cast<int>(std::clamp<std::int64_t>(typed, 1, 24)); }

// With widths 100, 80 and 60 and spacing 12, three hints need 264, two need 152 and the last alone
// needs 60, so 200 available gives 2. Hints drop from the front, which keeps close the longest.
int hintsThatFit(double first, double next, double close, double available, double spacing) {
    if (first + next + close + 2 * spacing <= available) return 3;
    if (next + close + spacing <= available) return 2;
    if (close <= available) return 1;
    return 0;
}

TableBody tableBody(int rows, bool live) {
    if (rows <= CardLayout::maxTableRows) return TableBody::stack;
    return live ? TableBody::scroll : TableBody::fade;
}

// Splits the cap into leading modifier marks and the remaining key, then joins them in Linux
// order: Shift, Command, Delete reads "Ctrl+Shift+Backspace".
std::string linuxKeycap(std::string_view cap) {
    // Modifier marks in the order Linux names them.
    static const std::vector<std::pair<std::string_view, std::string_view>> marks{
        {"\xE2\x8C\x98", "Ctrl"}, {"\xE2\x8C\xA5", "Alt"}, {"\xE2\x87\xA7", "Shift"}, {"\xE2\x8C\x83", "Super"}};
    std::vector<std::string_view> held;
    std::string_view rest = cap;
    // Passes repeat until one strips no mark, so the marks may stand in any order in the cap.
    for (bool found = true; found && !rest.empty();) {
        found = false;
        for (const auto& [mark, name] : marks) {
            if (rest.substr(0, mark.size()) == mark) {
                held.push_back(name);
                rest.remove_prefix(mark.size());
                found = true;
            }
        }
    }
    // The keys a person reads by name on Linux.
    static const std::vector<std::pair<std::string_view, std::string_view>> keys{
        {"\xE2\x86\xA9", "Enter"}, {"\xE2\x8C\xAB", "Backspace"}, {"\xE2\x87\xA5", "Tab"},
        {"\xE2\x90\xA3", "Space"}, {"\xE2\x8E\x8B", "Esc"}};
    // Text that matches no glyph as a whole is kept, so Command with K gives "Ctrl+K".
    std::string key(rest);
    for (const auto& [glyph, name] : keys)
        if (rest == glyph) key = name;
    std::string out;
    // Goes through the table and not the held list, which fixes the output order and names a
    // repeated mark once.
    for (const auto& [mark, name] : marks)
        if (std::find(held.begin(), held.end(), name) != held.end()) out += std::string(name) + "+";
    out += key;
    return out;
}

}  // namespace morvane::CardViewFacts
