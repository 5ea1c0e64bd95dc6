#pragma once
// Lower-case brand word -> vendor ("github" -> "GitHub"). Looked up once for
// every piece of every name a block holds, and most pieces ("service",
// "key", "token", "0") are no brand word, so a miss must be cheap: a bit
// for each (first byte, last byte, length) some entry has, hashed into a
// 4,096-bit filter, turns nearly all of them away with one test. A word
// that passes is compared with the entries of its first byte only, which
// lie together in one flat array ordered by first byte, then length.
// Built once with the detector, never changed after.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::detect {

class BrandWords {
public:
    // The lower-case word and its vendor.
    using value_type = std::pair<std::string, std::string>;
    using const_iterator = std::vector<value_type>::const_iterator;

    BrandWords() = default;
    // The first entry of a word wins, as with try_emplace.
    BrandWords(std::initializer_list<value_type> entries) {
        for (const auto& [word, vendor] : entries) try_emplace(word, vendor);
    }

    // Adds the word unless it is there already; true when added. An empty
    // word is never added (no piece of a name is empty).
    bool try_emplace(std::string word, std::string vendor) {
        if (word.empty()) return false;
        const auto at = position(word);
        if (at != entries_.end() && at->first == word) return false;
        entries_.emplace(at, std::move(word), std::move(vendor));
        reindex();
        return true;
    }
    // Adds the word or gives it the new vendor.
    void insert_or_assign(std::string word, std::string vendor) {
        if (word.empty()) return;
        const auto at = position(word);
        if (at != entries_.end() && at->first == word) {
            entries_[static_cast<std::size_t>(at - entries_.begin())].second = std::move(vendor);
            return;
        }
        entries_.emplace(at, std::move(word), std::move(vendor));
        reindex();
    }

    const_iterator find(std::string_view word) const noexcept {
        if (word.empty()) return entries_.end();
        const std::size_t bit = filterBit(word);
        if (((filter_[bit / 64] >> (bit % 64)) & 1u) == 0) return entries_.end();
        const auto first = static_cast<unsigned char>(word[0]);
        const auto end = entries_.begin() + from_[first + 1];
        for (auto it = entries_.begin() + from_[first]; it != end; ++it) {
            if (it->first.size() < word.size()) continue;
            if (it->first.size() > word.size()) break;
            if (std::memcmp(it->first.data(), word.data(), word.size()) == 0) return it;
        }
        return entries_.end();
    }
    std::size_t count(std::string_view word) const noexcept { return find(word) == entries_.end() ? 0 : 1; }
    // The vendor of a word that must be there.
    const std::string& at(std::string_view word) const {
        const auto it = find(word);
        if (it == entries_.end()) throw std::out_of_range("not a brand word");
        return it->second;
    }

    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }

private:
    static constexpr std::size_t kFilterBits = 4096;
    // The filter's bit for a word's first byte, last byte and length (words
    // of 255 bytes and more share one length).
    static std::size_t filterBit(std::string_view word) noexcept {
        const std::uint32_t key = static_cast<std::uint32_t>(static_cast<unsigned char>(word.front())) |
                                  static_cast<std::uint32_t>(static_cast<unsigned char>(word.back())) << 8 |
                                  static_cast<std::uint32_t>(std::min<std::size_t>(word.size(), 255)) << 16;
        return (key * 0x9E3779B1u) >> 20;  // the top 12 bits
    }
    static bool before(std::string_view a, std::string_view b) noexcept {
        const auto fa = static_cast<unsigned char>(a[0]);
        const auto fb = static_cast<unsigned char>(b[0]);
        if (fa != fb) return fa < fb;
        if (a.size() != b.size()) return a.size() < b.size();
        return a < b;
    }
    std::vector<value_type>::iterator position(std::string_view word) {
        return std::lower_bound(entries_.begin(), entries_.end(), word,
                                [](const value_type& e, std::string_view w) { return before(e.first, w); });
    }
    void reindex() noexcept {
        filter_.fill(0);
        from_.fill(0);
        for (const auto& [word, vendor] : entries_) {
            const std::size_t bit = filterBit(word);
            filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
            ++from_[static_cast<unsigned char>(word[0]) + 1];
        }
        for (std::size_t b = 1; b < from_.size(); ++b) from_[b] += from_[b - 1];
    }

    std::vector<value_type> entries_;  // by first byte, then length, then bytes
    std::array<std::uint64_t, kFilterBits / 64> filter_{};  // the bits of the entries' words
    std::array<std::uint32_t, 257> from_{};     // first byte b: entries [from_[b], from_[b + 1])
};

}  // namespace morvane::detect
