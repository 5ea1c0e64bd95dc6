#include "detect/AnchoredPattern.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include "detect/WipingAllocator.h"

namespace morvane::detect {

namespace {

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
// A counted group is unrolled no further than this.
constexpr std::size_t kMaxGroupRepeats = 16;
// Counts above this are declined rather than trusted to the engine's own
// limits being the same.
constexpr std::size_t kMaxCount = 100'000;

// Printable ASCII that stands for itself outside a set.
bool isLiteral(char16_t c) {
    if (c < 0x20 || c > 0x7E) return false;
    return std::u16string_view(u"\\[](){}|^$.*+?").find(c) == std::u16string_view::npos;
}

// Printable ASCII that stands for itself inside a set (a "-" only where it
// cannot mean a range; see readSet).
bool isSetLiteral(char16_t c) {
    if (c <= 0x20 || c > 0x7E) return false;
    return std::u16string_view(u"\\[]-&^${}:").find(c) == std::u16string_view::npos;
}

// An escaped unit that stands for the unit itself: ASCII punctuation only
// (letters and digits after "\" name classes, boundaries or code points).
bool isEscapedLiteral(char16_t c) {
    if (c < 0x21 || c > 0x7E) return false;
    return !((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'));
}

}  // namespace

// Flags over the end positions 0..n of a text, with the bounds of the ones
// set. The flags say only where a match can have reached, never which
// units the text holds; a long text's flags are wiped all the same.
class AnchoredPattern::FlagReach {
public:
    explicit FlagReach(std::size_t positions) : size_(positions) {
        if (positions <= small_.size()) {
            flags_ = small_.data();
        } else {
            large_.assign(positions, 0);
            flags_ = large_.data();
        }
        std::memset(flags_, 0, positions);
    }
    FlagReach(const FlagReach&) = delete;
    FlagReach& operator=(const FlagReach&) = delete;
    FlagReach(FlagReach&& other) noexcept : FlagReach(other.size_) {
        std::memcpy(flags_, other.flags_, size_);
        lo_ = other.lo_;
        hi_ = other.hi_;
    }
    FlagReach& operator=(FlagReach&&) = delete;

    bool empty() const { return lo_ >= hi_; }
    bool has(std::size_t p) const { return p >= lo_ && p < hi_ && flags_[p] != 0; }
    std::size_t lo() const { return lo_; }
    std::size_t hi() const { return hi_; }
    void mark(std::size_t p) {
        flags_[p] = 1;
        if (empty()) {
            lo_ = p;
            hi_ = p + 1;
        } else {
            lo_ = std::min(lo_, p);
            hi_ = std::max(hi_, p + 1);
        }
    }
    // Marks every position in [from, to].
    void markRange(std::size_t from, std::size_t to) {
        if (from > to) return;
        std::memset(flags_ + from, 1, to - from + 1);
        if (empty()) {
            lo_ = from;
            hi_ = to + 1;
        } else {
            lo_ = std::min(lo_, from);
            hi_ = std::max(hi_, to + 1);
        }
    }
    void addAll(const FlagReach& other) {
        for (std::size_t p = other.lo_; p < other.hi_; ++p)
            if (other.flags_[p]) mark(p);
    }
    void clear() {
        if (!empty()) std::memset(flags_ + lo_, 0, hi_ - lo_);
        lo_ = hi_ = 0;
    }
    FlagReach emptyLike() const { return FlagReach(size_); }
    // fn(p) for each position in the set, in order.
    template <class Fn>
    void forEach(Fn&& fn) const {
        for (std::size_t p = lo_; p < hi_; ++p)
            if (flags_[p]) fn(p);
    }

private:
    std::array<std::uint8_t, 256> small_;  // NOLINT(cppcoreguidelines-pro-type-member-init): cleared in the constructor
    Bytes large_;
    std::uint8_t* flags_ = nullptr;
    std::size_t size_ = 0;
    std::size_t lo_ = 0;
    std::size_t hi_ = 0;
};

// The same for texts of fewer than 64 units: position p is bit p.
class AnchoredPattern::WordReach {
public:
    WordReach() = default;
    bool empty() const { return bits_ == 0; }
    bool has(std::size_t p) const { return p < 64 && ((bits_ >> p) & 1u) != 0; }
    void mark(std::size_t p) { bits_ |= std::uint64_t{1} << p; }
    // Marks every position in [from, to] (to < 64).
    void markRange(std::size_t from, std::size_t to) {
        if (from > to) return;
        const std::uint64_t upTo = to == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (to + 1)) - 1;
        bits_ |= upTo & ~((std::uint64_t{1} << from) - 1);
    }
    void addAll(const WordReach& other) { bits_ |= other.bits_; }
    void clear() { bits_ = 0; }
    WordReach emptyLike() const { return WordReach(); }
    template <class Fn>
    void forEach(Fn&& fn) const {
        for (std::uint64_t b = bits_; b != 0; b &= b - 1) fn(static_cast<std::size_t>(__builtin_ctzll(b)));
    }

private:
    std::uint64_t bits_ = 0;
};

// A recursive-descent reader of the subset; any construct outside it makes
// the whole parse decline.
class AnchoredPattern::Parser {
public:
    Parser(std::u16string_view p, std::vector<Sequence>& out) : p_(p), out_(out) {}

    // The alternatives up to the end of the group (or of the pattern), as
    // positions in out_.
    bool alternatives(std::vector<std::size_t>& into) {
        for (;;) {
            const std::size_t at = out_.size();
            out_.emplace_back();
            if (!sequence(at)) return false;
            into.push_back(at);
            if (i_ < p_.size() && p_[i_] == u'|') {
                ++i_;
                continue;
            }
            return true;
        }
    }

    bool atEnd() const { return i_ == p_.size(); }
    bool closeGroup() {
        if (i_ >= p_.size() || p_[i_] != u')') return false;
        ++i_;
        return true;
    }

private:
    bool sequence(std::size_t at) {
        while (i_ < p_.size() && p_[i_] != u'|' && p_[i_] != u')') {
            Item item;
            const char16_t c = p_[i_];
            if (c == u'(') {
                if (!(i_ + 2 < p_.size() && p_[i_ + 1] == u'?' && p_[i_ + 2] == u':')) return false;
                i_ += 3;
                item.group = true;
                if (!alternatives(item.alternatives) || !closeGroup()) return false;
            } else if (c == u'[') {
                if (!readSet(item.units)) return false;
            } else if (c == u'\\') {
                if (i_ + 1 >= p_.size() || !isEscapedLiteral(p_[i_ + 1])) return false;
                item.units.add(p_[i_ + 1]);
                i_ += 2;
            } else if (isLiteral(c)) {
                item.units.add(c);
                ++i_;
            } else {
                return false;
            }
            if (!quantifier(item)) return false;
            // A repeated group may hold only one sequence of items of fixed counts, so
            // that the engine's backtracking over it stays small: no
            // answer here may rest on the engine finishing a search that
            // it would give up.
            if (item.group && item.max > 1) {
                if (item.max > kMaxGroupRepeats || item.alternatives.size() != 1) return false;
                for (const Item& inner : out_[item.alternatives.front()])
                    if (inner.group || inner.min != inner.max) return false;
            }
            out_[at].push_back(std::move(item));
        }
        return true;
    }

    bool readSet(UnitSet& set) {
        ++i_;  // "["
        const std::size_t start = i_;
        bool any = false;
        while (i_ < p_.size() && p_[i_] != u']') {
            char16_t lo = 0;
            if (p_[i_] == u'-') {
                // A "-" is a member only first or last in the set.
                if (i_ != start && !(i_ + 1 < p_.size() && p_[i_ + 1] == u']')) return false;
                lo = u'-';
                ++i_;
            } else if (!unitInSet(lo)) {
                return false;
            }
            if (lo != u'-' && i_ + 1 < p_.size() && p_[i_] == u'-' && p_[i_ + 1] != u']') {
                ++i_;
                char16_t hi = 0;
                if (!unitInSet(hi) || hi < lo) return false;
                for (char16_t u = lo; u <= hi; ++u) set.add(u);
            } else {
                set.add(lo);
            }
            any = true;
        }
        if (i_ >= p_.size() || !any) return false;
        ++i_;  // "]"
        return true;
    }

    bool unitInSet(char16_t& u) {
        if (i_ >= p_.size()) return false;
        if (p_[i_] == u'\\') {
            if (i_ + 1 >= p_.size() || !isEscapedLiteral(p_[i_ + 1])) return false;
            u = p_[i_ + 1];
            i_ += 2;
            return true;
        }
        if (!isSetLiteral(p_[i_])) return false;
        u = p_[i_++];
        return true;
    }

    bool quantifier(Item& item) {
        if (i_ >= p_.size()) return true;
        const char16_t c = p_[i_];
        if (c == u'?') {
            item.min = 0;
            item.max = 1;
            ++i_;
        } else if (c == u'*') {
            item.min = 0;
            item.max = kUnbounded;
            ++i_;
        } else if (c == u'+') {
            item.min = 1;
            item.max = kUnbounded;
            ++i_;
        } else if (c == u'{') {
            ++i_;
            if (!number(item.min)) return false;
            if (i_ < p_.size() && p_[i_] == u'}') {
                item.max = item.min;
            } else {
                if (i_ >= p_.size() || p_[i_] != u',') return false;
                ++i_;
                if (i_ < p_.size() && p_[i_] == u'}') {
                    item.max = kUnbounded;
                } else if (!number(item.max) || item.max < item.min) {
                    return false;
                }
            }
            if (i_ >= p_.size() || p_[i_] != u'}') return false;
            ++i_;
        } else {
            return true;
        }
        // A lazy or possessive quantifier, or a second one: declined.
        return !(i_ < p_.size() && (p_[i_] == u'?' || p_[i_] == u'+' || p_[i_] == u'*' || p_[i_] == u'{'));
    }

    bool number(std::size_t& n) {
        const std::size_t start = i_;
        n = 0;
        while (i_ < p_.size() && p_[i_] >= u'0' && p_[i_] <= u'9' && i_ - start < 7) {
            n = n * 10 + static_cast<std::size_t>(p_[i_] - u'0');
            ++i_;
        }
        return i_ > start && n <= kMaxCount && !(i_ < p_.size() && p_[i_] >= u'0' && p_[i_] <= u'9');
    }

    std::u16string_view p_;
    std::vector<Sequence>& out_;
    std::size_t i_ = 0;
};

std::optional<AnchoredPattern> AnchoredPattern::parse(std::u16string_view pattern) {
    constexpr std::u16string_view kEnd = u"\\z";
    if (pattern.size() < 1 + kEnd.size() || pattern.front() != u'^' || !pattern.ends_with(kEnd)) return std::nullopt;
    const std::u16string_view body = pattern.substr(1, pattern.size() - 1 - kEnd.size());
    // "\\z" at the end is an escaped backslash followed by "z", not the anchor.
    std::size_t backslashes = 0;
    for (std::size_t k = body.size(); k > 0 && body[k - 1] == u'\\'; --k) ++backslashes;
    if (backslashes % 2 != 0) return std::nullopt;

    AnchoredPattern out;
    // sequences_[0] holds one item: a group of the top-level alternatives.
    out.sequences_.emplace_back();
    Item top;
    top.group = true;
    Parser parser(body, out.sequences_);
    // A top-level "|" would split the anchors between its sides ("^a|b\z").
    if (!parser.alternatives(top.alternatives) || !parser.atEnd() || top.alternatives.size() != 1)
        return std::nullopt;
    out.sequences_[0].push_back(std::move(top));
    if (!flatten(out.sequences_, out.sequences_[0], out.flat_)) out.flat_.clear();
    for (const Sequence& flat : out.flat_) {
        Head head;
        for (const Item& item : flat) {
            const std::uint64_t lo = item.units.bits[0];
            const std::uint64_t hi = item.units.bits[1];
            if (item.group || item.min != 1 || item.max != 1 || std::popcount(lo) + std::popcount(hi) != 1) break;
            head.units.push_back(static_cast<char16_t>(lo != 0 ? std::countr_zero(lo) : 64 + std::countr_zero(hi)));
            ++head.items;
        }
        out.heads_.push_back(std::move(head));
    }
    return out;
}

bool AnchoredPattern::flatten(const std::vector<Sequence>& sequences, const Sequence& sequence,
                              std::vector<Sequence>& out) {
    constexpr std::size_t kMaxFlat = 16;
    std::vector<Sequence> done{Sequence{}};
    for (const Item& item : sequence) {
        if (!item.group) {
            for (Sequence& d : done) d.push_back(item);
            continue;
        }
        // The ways through the group: each alternative spelled out, then
        // each count of repeats.
        std::vector<Sequence> once;
        for (std::size_t alternative : item.alternatives)
            if (!flatten(sequences, sequences[alternative], once)) return false;
        std::vector<Sequence> ways;
        for (std::size_t k = item.min; k <= item.max; ++k) {
            if (k > 1 && once.size() != 1) return false;
            if (k == 0) {
                ways.emplace_back();
            } else if (k == 1) {
                ways.insert(ways.end(), once.begin(), once.end());
            } else {
                Sequence repeated;
                for (std::size_t r = 0; r < k; ++r) repeated.insert(repeated.end(), once[0].begin(), once[0].end());
                ways.push_back(std::move(repeated));
            }
            if (ways.size() > kMaxFlat) return false;
        }
        std::vector<Sequence> next;
        for (const Sequence& d : done) {
            for (const Sequence& w : ways) {
                next.push_back(d);
                next.back().insert(next.back().end(), w.begin(), w.end());
                if (next.size() > kMaxFlat) return false;
            }
        }
        done = std::move(next);
    }
    for (Sequence& d : done) {
        out.push_back(std::move(d));
        if (out.size() > kMaxFlat) return false;
    }
    return true;
}

bool AnchoredPattern::matchesFlat(const Sequence& flat, const Head& head, std::u16string_view text) const {
    const std::size_t n = text.size();
    if (!text.starts_with(head.units)) return false;
    // Items of one count are read straight through, from one position.
    std::size_t p = head.units.size();
    std::size_t k = head.items;
    for (; k < flat.size(); ++k) {
        const Item& item = flat[k];
        if (item.min != item.max) break;
        if (n - p < item.min) return false;
        for (std::size_t e = p + item.min; p < e; ++p)
            if (!item.units.has(text[p])) return false;
    }
    if (k == flat.size()) return p == n;
    if (k + 1 == flat.size()) {
        // A counted set last: the rest of the text, all of it in the set.
        const Item& item = flat[k];
        const std::size_t rest = n - p;
        if (rest < item.min || rest > item.max) return false;
        for (; p < n; ++p)
            if (!item.units.has(text[p])) return false;
        return true;
    }
    const Item* first = flat.data() + k;
    const Item* last = flat.data() + flat.size();
    if (n < 64) {
        WordReach from;
        from.mark(p);
        WordReach to;
        advanceItems(first, last, text, from, to);
        return to.has(n);
    }
    FlagReach from(n + 1);
    from.mark(p);
    FlagReach to(n + 1);
    advanceItems(first, last, text, from, to);
    return to.has(n);
}

bool AnchoredPattern::matchesWhole(std::u16string_view text) const {
    if (!flat_.empty()) {
        for (std::size_t i = 0; i < flat_.size(); ++i)
            if (matchesFlat(flat_[i], heads_[i], text)) return true;
        return false;
    }
    return text.size() < 64 ? matchesWhole<WordReach>(text) : matchesWhole<FlagReach>(text);
}

template <class Reach>
bool AnchoredPattern::matchesWhole(std::u16string_view text) const {
    Reach start = [&] {
        if constexpr (std::is_same_v<Reach, FlagReach>) {
            return FlagReach(text.size() + 1);
        } else {
            return WordReach();
        }
    }();
    start.mark(0);
    Reach end = start.emptyLike();
    advance(sequences_[0], text, start, end);
    return end.has(text.size());
}

template <class Reach>
void AnchoredPattern::advance(const Sequence& sequence, std::u16string_view text, const Reach& from,
                              Reach& to) const {
    if (sequence.empty()) {
        to.addAll(from);
        return;
    }
    if (sequence.size() == 1) {
        advanceItem(sequence.front(), text, from, to);
        return;
    }
    Reach a = from.emptyLike();
    Reach b = from.emptyLike();
    const Reach* in = &from;
    for (std::size_t k = 0; k < sequence.size(); ++k) {
        Reach& out = k + 1 == sequence.size() ? to : (in == &a ? b : a);
        if (&out != &to) out.clear();
        advanceItem(sequence[k], text, *in, out);
        if (out.empty()) return;
        in = &out;
    }
}

template <class Reach>
void AnchoredPattern::advanceItems(const Item* first, const Item* last, std::u16string_view text, const Reach& from,
                                  Reach& to) const {
    Reach a = from.emptyLike();
    Reach b = from.emptyLike();
    const Reach* in = &from;
    for (const Item* item = first; item != last; ++item) {
        Reach& out = item + 1 == last ? to : (in == &a ? b : a);
        if (&out != &to) out.clear();
        advanceOnce(*item, text, *in, out);
        if (out.empty()) return;
        in = &out;
    }
}

template <class Reach>
void AnchoredPattern::advanceItem(const Item& item, std::u16string_view text, const Reach& from, Reach& to) const {
    if (!item.group || (item.min == 1 && item.max == 1)) {
        advanceOnce(item, text, from, to);
        return;
    }
    // A counted group: k repeats for k from min to max, one after another.
    if (item.min == 0) to.addAll(from);
    Reach a = from.emptyLike();
    Reach b = from.emptyLike();
    const Reach* in = &from;
    for (std::size_t k = 1; k <= item.max; ++k) {
        Reach& out = in == &a ? b : a;
        out.clear();
        advanceOnce(item, text, *in, out);
        if (out.empty()) return;
        if (k >= item.min) to.addAll(out);
        in = &out;
    }
}

template <class Reach>
void AnchoredPattern::advanceOnce(const Item& item, std::u16string_view text, const Reach& from, Reach& to) const {
    if (item.group) {
        for (std::size_t alternative : item.alternatives) advance(sequences_[alternative], text, from, to);
        return;
    }
    const std::size_t n = text.size();
    // For each reachable p, p + k for every k from min to max such that the
    // k units from p are all in the set. Positions are visited in order, so
    // the end of the run of set units holding p is found once per run, and
    // each position is marked at most once.
    std::size_t runEnd = 0;  // the first unit at or after p not in the set
    std::size_t marked = 0;  // every position below it that is to be marked is
    from.forEach([&](std::size_t p) {
        if (p >= runEnd) {
            runEnd = p;
            while (runEnd < n && item.units.has(text[runEnd])) ++runEnd;
        }
        const std::size_t run = runEnd - p;
        if (run < item.min) return;
        const std::size_t last = p + std::min(item.max, run);
        const std::size_t first = std::max(p + item.min, marked);
        if (first <= last) {
            to.markRange(first, last);
            marked = last + 1;
        }
    });
}

}  // namespace morvane::detect
