#pragma once
// Large buffers get pages of their own; the latest released mappings, wiped,
// up to a limit, are kept for the next buffer that fits, so that buffers made
// one after another do not map, fault in and unmap fresh pages each time.
// This is the bookkeeping alone: the owner locks, maps, unmaps and wipes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace morvane {

struct PageMapping {
    std::uint8_t* bytes;
    std::size_t length;
};

class KeptMappings {
public:
    explicit KeptMappings(std::size_t keptLimit) noexcept : keptLimit_(keptLimit) {}

    // The smallest kept mapping of at least `length` bytes and at most four
    // times that (a far longer one would sit mostly unused), now in use; none
    // when none fits. Throws before anything changed.
    std::optional<PageMapping> reuse(std::size_t length) {
        const auto best = bestFit(length);
        if (best == kept_.end()) return std::nullopt;
        const PageMapping m = *best;
        live_.push_back(m);
        kept_.erase(best);
        keptBytes_ -= m.length;
        return m;
    }

    // Whether reuse(length) would find a kept mapping.
    bool holdsFit(std::size_t length) const noexcept { return bestFit(length) != kept_.end(); }

    // A fresh mapping now in use. Throws before anything changed.
    void add(PageMapping m) { live_.push_back(m); }

    // The mapping in use at `bytes`, no longer in use: its whole length,
    // which may be more than its user asked for (`asked`).
    PageMapping release(std::uint8_t* bytes, std::size_t asked) noexcept {
        const auto live = std::find_if(live_.begin(), live_.end(), [&](const PageMapping& m) { return m.bytes == bytes; });
        if (live == live_.end()) return PageMapping{bytes, asked};
        const PageMapping m = *live;
        live_.erase(live);
        return m;
    }

    // Keeps a released mapping, already wiped, for reuse. Room is made by
    // letting go of the mappings released longest ago, so that what is kept
    // follows the sizes asked for lately: buffers of one size after many of
    // others are kept too, instead of finding the room taken for good by
    // mappings that fit none of them. `unmap` is handed every mapping let go
    // of: those, and this one when it alone is over the limit (or the lists
    // cannot grow).
    template <class Unmap>
    void keep(PageMapping m, Unmap&& unmap) noexcept {
        if (m.length > keptLimit_) {
            unmap(m);
            return;
        }
        try {
            kept_.reserve(kept_.size() + 1);
            live_.reserve(live_.size() + kept_.size() + 1);
        } catch (...) {
            unmap(m);
            return;
        }
        // Oldest first: reuse() takes from the middle, keep() adds at the end.
        std::size_t dropped = 0;
        while (keptBytes_ + m.length > keptLimit_) {
            keptBytes_ -= kept_[dropped].length;
            unmap(kept_[dropped]);
            ++dropped;
        }
        kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(dropped));
        kept_.push_back(m);
        keptBytes_ += m.length;
    }

    // Lets go of every kept mapping (`unmap` is handed each); those in use
    // stay as they are.
    template <class Unmap>
    void dropKept(Unmap&& unmap) noexcept {
        for (const PageMapping& m : kept_) unmap(m);
        kept_.clear();
        keptBytes_ = 0;
    }

private:
    std::vector<PageMapping>::const_iterator bestFit(std::size_t length) const noexcept {
        auto best = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->length >= length && it->length / 4 <= length && (best == kept_.end() || it->length < best->length))
                best = it;
        }
        return best;
    }

    std::size_t keptLimit_;
    std::vector<PageMapping> live_;  // mappings in use, with their lengths
    std::vector<PageMapping> kept_;  // released mappings, wiped, for reuse
    std::size_t keptBytes_ = 0;
};

}  // namespace morvane
