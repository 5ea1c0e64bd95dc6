#pragma once
// A one-line text whose inserted names give way when the line is too
// narrow. The table's own words always stay whole (a Korean sentence ends
// in its verb, so a line cut from the right would lose it); instead each
// name that may give way is shortened at a user-perceived character and
// ends in "…". Widths come from an injected measure, so the drawing layer
// measures in its real font and the decision stays free of any font engine.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// The width of one line of text in some font, in any unit the caller's
// widths use.
using LineMeasure = std::function<double(std::string_view text)>;

class CutText {
public:
    // One piece of the line: the table's words or an inserted value, and
    // whether it may be shortened.
    struct Piece {
        std::string text;
        bool gives = false;
        friend bool operator==(const Piece&, const Piece&) = default;
    };

    CutText() = default;
    // A text with nothing that gives way.
    CutText(std::string text);  // NOLINT(google-explicit-constructor): plain texts stand in for cut texts
    CutText(const char* text);  // NOLINT(google-explicit-constructor)
    explicit CutText(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

    // The line with nothing shortened.
    std::string whole() const;

    // The line as it fits within `width` by `measure`: the whole line when
    // it fits; otherwise every piece that gives is cut to the same largest
    // number of characters (at least one; shorter pieces stay whole) at
    // which the line fits, each cut piece ending in "…" without the white
    // space before it. When even one character each does not fit, that
    // shortest line; the drawing layer wraps or clips what is left.
    std::string fitted(double width, const LineMeasure& measure) const;
    // The same for any test of fitting (a place of several lines, say).
    std::string fitted(const std::function<bool(std::string_view text)>& fits) const;

    // For a place of several lines (`fits`: whether a text fits them all):
    // the whole text when it fits; otherwise the names cut evenly as far as
    // the lines need, then the room left given back to each name in order.
    std::string fittedOver(const std::function<bool(std::string_view text)>& fits) const;

    const std::vector<Piece>& pieces() const { return pieces_; }
    friend bool operator==(const CutText&, const CutText&) = default;
    // A plain text is one piece, so it never equals a text with names even
    // when their words agree: compare whole() instead.
    friend bool operator==(const CutText&, const std::string&) = delete;
    friend bool operator==(const CutText&, const char*) = delete;

private:
    struct Fit {
        std::string text;
        std::size_t keep = 0;  // the most characters a cut name keeps; 0 when nothing is cut
    };
    // With `spread`, what room the even cut leaves goes to the names in
    // their order.
    Fit fit(const std::function<bool(std::string_view)>& fits, bool spread = false) const;

    std::vector<Piece> pieces_;
};

}  // namespace morvane
