/*
 * Turns a stored value into the form the reveal sheet draws, then measures, speaks, compares and
 * wipes that form. from() picks the kind once from the item head, and counting, speaking and
 * comparing branch on it to read either text or lines. Decoding is lenient, so malformed bytes
 * still give something to show.
 */
#include "PouchUI/Core/Sheets/RevealContent.h"

#include "PouchUI/Core/Sheets/SheetText.h"

namespace morvane {

RevealContent RevealContent::from(const SecretBytes& value, const ItemHead& head) {
    RevealContent content;
    switch (head.kind) {
        case ItemKind::note:
        case ItemKind::file:
            content.kind = Kind::text;
            content.text = sheetDecodeLossy(value);
            break;
        case ItemKind::codes:
            content.kind = Kind::codes;
            content.lines = sheetCodeLines(value);
            // The head records what is left, so a total of 10 with 7 left gives 3 used. Without a
            // codes record the count stays 0.
            content.used = head.codes ? head.codes->total - head.codes->left : 0;
            break;
        case ItemKind::key:
        case ItemKind::password:
            content.kind = Kind::grouped;
            content.text = sheetDecodeLossy(value);
            break;
    }
    return content;
}

std::size_t RevealContent::characterCount() const {
    if (kind != Kind::codes) return sheetCharacterCount(text);
    SecretBytes joined = sheetJoined(lines, "");
    const std::size_t n = sheetCharacterCount(joined);
    joined.wipe();
    return n;
}

SecretBytes RevealContent::spokenValue() const {
    return kind == Kind::codes ? sheetJoined(lines, ", ") : text.copy();
}

// Both fields are wiped whatever the kind.
void RevealContent::wipe() noexcept {
    text.wipe();
    for (auto& line : lines) line.wipe();
}

bool operator==(const RevealContent& a, const RevealContent& b) {
    if (a.kind != b.kind) return false;
    if (a.kind != RevealContent::Kind::codes) return a.text.equalBytes(b.text);
    if (a.used != b.used || a.lines.size() != b.lines.size()) return false;
    for (std::size_t k = 0; k < a.lines.size(); ++k)
        if (!a.lines[k].equalBytes(b.lines[k])) return false;
    return true;
}

}  // namespace morvane
