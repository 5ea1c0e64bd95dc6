/*
 * Produces and reads hybrid clock values: 12 hex digits of wall time in milliseconds, 4 of
 * counter, then the node id, joined by dashes. tick moves the stored wall and counter strictly
 * forward even when the machine's clock stands still or goes back, and text formats the result.
 * Fixed-width lowercase digits make plain string order the same as order by wall, counter and
 * node. The validators accept exactly this shape, and parse relies on them before it cuts the text
 * at fixed positions.
 */
#include "PouchCore/Crypto/KHybridClock.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "model/CoreError.h"
#include "model/Hex.h"

namespace morvane {
namespace {

// 12 + 1 + 4 + 1 characters come before the node, so a node of 1 character gives 19 and one of 16
// gives 34.
constexpr std::size_t kMinTextLength = 19;
constexpr std::size_t kMaxTextLength = 34;
constexpr std::size_t kMaxNodeLength = 16;
constexpr std::size_t kParseEchoCharacters = 40;

template <class Unit>
constexpr bool isHexDigit(Unit c) noexcept {
    // Uppercase is refused: it would give one value two spellings and break string ordering.
    return (c >= Unit('0') && c <= Unit('9')) || (c >= Unit('a') && c <= Unit('f'));
}

template <class Unit>
constexpr bool isNodeChar(Unit c) noexcept {
    return (c >= Unit('0') && c <= Unit('9')) || (c >= Unit('a') && c <= Unit('z'));
}

template <class Unit>
bool validText(std::basic_string_view<Unit> s) noexcept {
    // The length test comes first, so both dash positions exist and the node has at least one
    // character.
    if (s.size() < kMinTextLength || s.size() > kMaxTextLength) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const Unit c = s[i];
        if (i == 12 || i == 17) {
            if (c != Unit('-')) return false;
        } else if (i < 17) {
            if (!isHexDigit(c)) return false;
        } else if (!isNodeChar(c)) {
            return false;
        }
    }
    return true;
}

std::int64_t hexValue(std::string_view digits) noexcept {
    std::int64_t v = 0;
    // Needs digits that validText has already accepted. Twelve of them fill 48 bits, so the sum
    // cannot overflow.
    for (char c : digits) v = v * 16 + hexDigitValue(c, HexCase::lower);
    return v;
}

void appendHex(std::string& out, std::int64_t value, int digits) {
    // Writes the highest digit first and keeps leading zeros: 26 in 4 digits becomes 001a.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out.push_back(hexDigit(static_cast<unsigned>(value >> shift)));
}

// The first `n` characters (code points) of UTF-8 text; a malformed byte
// counts as one character.
std::string_view leadingCharacters(std::string_view s, std::size_t n) noexcept {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the expected length, and the loop below takes only continuation
        // bytes that are really there. C3 followed by a plain letter thus counts as one character
        // of one byte.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 1;
        std::size_t j = 1;
        while (j < len && i + j < s.size() && (static_cast<unsigned char>(s[i + j]) & 0xc0) == 0x80) ++j;
        i += j;
    }
    return s.substr(0, i);
}

}  // namespace

KHybridClock::KHybridClock(std::string node, std::function<double()> wallClock, std::int64_t maxForwardDriftMs,
                           std::int64_t wall, std::int64_t counter)
    : node_(std::move(node)),
      wallClock_(std::move(wallClock)),
      maxForwardDriftMs_(maxForwardDriftMs),
      wall_(wall),
      counter_(counter) {
    // The same checks, in the same order, as a stamp of these fields.
    (void)text(wall_, counter_, node_);
    if (!wallClock_) throw std::invalid_argument("the clock needs a wall-clock reading");
}

std::int64_t KHybridClock::wallMs() const {
    const double r = std::floor(wallClock_());
    // NaN, infinities, zero and negative readings become 0. tick then sees no newer time and goes
    // on from its stored state.
    if (!std::isfinite(r) || !(r >= DBL_MIN)) return 0;
    // Clamped before the cast, since converting a double that does not fit into int64_t is
    // undefined.
    if (r >= static_cast<double>(kMaxWall)) return kMaxWall;
    return static_cast<std::int64_t>(r);
}

std::string KHybridClock::tick() {
    const std::int64_t now = wallMs();
    // From wall 1000 and counter 5, a reading of 1001 gives 1001 and 0, while a reading of 990
    // gives 1000 and 6.
    if (wall_ < now) {
        wall_ = now;
        counter_ = 0;
    } else if (counter_ < kMaxCounter) {
        ++counter_;
    } else {
        // A full counter borrows the next millisecond, so the stored wall can run ahead of the
        // real clock. Past kMaxWall, text throws bad-hlc.
        ++wall_;
        counter_ = 0;
    }
    return text(wall_, counter_, node_);
}

std::string KHybridClock::text(std::int64_t wall, std::int64_t counter, std::string_view node) {
    // Range checks come before formatting because appendHex writes a fixed number of digits and
    // would drop higher ones. Wall 1000, counter 6 and node a1 give 0000000003e8-0006-a1.
    if (wall < 0 || wall > kMaxWall) throw CoreError("bad-hlc", "wall time out of range: " + std::to_string(wall));
    if (counter < 0 || counter > kMaxCounter)
        throw CoreError("bad-hlc", "counter out of range: " + std::to_string(counter));
    if (!isValidNode(node))
        throw CoreError("bad-hlc", "node id must be 1-16 characters of [a-z0-9]: " + std::string(node));
    std::string out;
    out.reserve(18 + node.size());
    appendHex(out, wall, 12);
    out.push_back('-');
    appendHex(out, counter, 4);
    out.push_back('-');
    out.append(node);
    return out;
}

KHybridClock::Parsed KHybridClock::parse(std::string_view text) {
    // Must come before the substr calls, whose offsets hold only for a valid text. The error
    // repeats at most 40 characters of the input.
    if (!isValidText(text))
        throw CoreError("bad-hlc", "not a clock value: " + std::string(leadingCharacters(text, kParseEchoCharacters)));
    Parsed p;
    p.wall = hexValue(text.substr(0, 12));
    p.counter = hexValue(text.substr(13, 4));
    p.node = std::string(text.substr(18));
    return p;
}

bool KHybridClock::isValidText(std::u16string_view units) noexcept { return validText(units); }

bool KHybridClock::isValidText(std::string_view text) noexcept { return validText(text); }

bool KHybridClock::isValidNode(std::string_view node) noexcept {
    if (node.empty() || node.size() > kMaxNodeLength) return false;
    for (char c : node)
        if (!isNodeChar(c)) return false;
    return true;
}

// Checks the 8-4-4-4-12 shape and lowercase digits only; the version and variant digits may have
// any value.
bool isLowercaseUUID(std::string_view utf8) noexcept {
    if (utf8.size() != 36) return false;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!isHexDigit(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace morvane
