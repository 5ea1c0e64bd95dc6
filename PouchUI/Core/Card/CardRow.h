#pragma once
// One row of the full capture card, and the height it takes. A table row
// carries the index of the .env line it shows, so rows can serve as the
// identities of view rows and be kept in sets.

#include <cstddef>
#include <functional>

namespace morvane {

struct CardRow {
    enum class Kind { kind, envName, account, file, choices, p12Password, strip, envNamesLine, tableHeader, tableRow, band };

    Kind kind = Kind::kind;
    int index = 0;  // the split row shown; only for tableRow

    static constexpr CardRow of(Kind k) { return CardRow{k, 0}; }
    static constexpr CardRow tableRowAt(int i) { return CardRow{Kind::tableRow, i}; }

    // 32 for one-line rows, 40 for the strip and the band (the band's
    // measured height replaces it when its text is known), 24 for the
    // table header, 28 for a table row.
    constexpr double height() const {
        switch (kind) {
        case Kind::strip:
        case Kind::band: return 40;
        case Kind::tableHeader: return 24;
        case Kind::tableRow: return 28;
        default: return 32;
        }
    }

    friend constexpr bool operator==(const CardRow& a, const CardRow& b) {
        return a.kind == b.kind && (a.kind != Kind::tableRow || a.index == b.index);
    }
};

}  // namespace morvane

template <>
struct std::hash<morvane::CardRow> {
    std::size_t operator()(const morvane::CardRow& r) const noexcept {
        const std::size_t k = static_cast<std::size_t>(r.kind);
        return r.kind == morvane::CardRow::Kind::tableRow ? (k * 1'000'003u) ^ static_cast<std::size_t>(r.index) : k;
    }
};
