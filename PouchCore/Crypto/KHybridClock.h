#pragma once
// The hybrid logical clock that stamps every record this device writes.
//
// A stamp is fixed-width text: 12 lower-case hex digits of wall milliseconds,
// "-", 4 hex digits of a counter, "-", and the node id (1 to 16 of a-z, 0-9),
// e.g. "018bcfe56800-0001-abc". Plain text comparison orders stamps by wall,
// then counter, then node. Stamps rise strictly from one tick to the next,
// even when the wall clock stands still or steps back.
//
// One owner, no locking: the clock and its wall-clock function are used on
// the owner's thread only.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace morvane {

class KHybridClock {
public:
    static constexpr std::int64_t kMaxWall = (std::int64_t{1} << 48) - 1;
    static constexpr std::int64_t kMaxCounter = 65535;

    struct Parsed {
        std::int64_t wall = 0;
        std::int64_t counter = 0;
        std::string node;
        friend bool operator==(const Parsed&, const Parsed&) = default;
    };

    // `wallClock` gives the current time in milliseconds since 1970 (fractions
    // allowed; an empty function is a programming error). Throws CoreError
    // "bad-hlc" when the node is not valid, or when wall or counter are
    // outside the stamp's range (the messages of text()).
    KHybridClock(std::string node, std::function<double()> wallClock, std::int64_t maxForwardDriftMs,
                 std::int64_t wall = 0, std::int64_t counter = 0);

    // One clock per owner: a copy would hand out the same stamps twice.
    KHybridClock(const KHybridClock&) = delete;
    KHybridClock& operator=(const KHybridClock&) = delete;
    KHybridClock(KHybridClock&&) = default;
    KHybridClock& operator=(KHybridClock&&) = default;

    const std::string& node() const noexcept { return node_; }
    std::int64_t maxForwardDriftMs() const noexcept { return maxForwardDriftMs_; }
    std::int64_t wall() const noexcept { return wall_; }
    std::int64_t counter() const noexcept { return counter_; }

    // The next stamp. The clock advances before the text is made, so a
    // failure ("wall time out of range") still leaves it advanced.
    std::string tick();

    // The wall reading in whole milliseconds: 0 for a reading that is not a
    // positive finite number, at most 2^48 - 1.
    std::int64_t wallMs() const;

    // Stamp text of the given fields; throws CoreError "bad-hlc".
    static std::string text(std::int64_t wall, std::int64_t counter, std::string_view node);
    // Reads a stamp; throws CoreError "bad-hlc" "not a clock value: ...".
    static Parsed parse(std::string_view text);
    // Whether the text has the stamp form: on UTF-16 code units, and on
    // UTF-8 text (the form is ASCII only, so both agree).
    static bool isValidText(std::u16string_view units) noexcept;
    static bool isValidText(std::string_view text) noexcept;
    // 1 to 16 characters, each a-z or 0-9.
    static bool isValidNode(std::string_view node) noexcept;

private:
    std::string node_;
    std::function<double()> wallClock_;
    std::int64_t maxForwardDriftMs_;
    std::int64_t wall_;
    std::int64_t counter_;
};

// Whether the UTF-8 text is a lower-case UUID: 36 bytes, "-" at 8, 13, 18
// and 23, every other byte 0-9 or a-f.
bool isLowercaseUUID(std::string_view utf8) noexcept;

}  // namespace morvane
