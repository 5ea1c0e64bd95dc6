#pragma once
// Sample data for the preview pouch and the pictures of the surfaces: a
// deterministic generator of fake values that carry a canary marker, the
// fixed catalogue of 26 sample items with one more in Recently Deleted, and
// the reference instant that pictures use as "now". Pure data and pure
// functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/Category.h"
#include "model/CodesInfo.h"
#include "model/Date.h"
#include "model/FileInfo.h"
#include "model/ItemHead.h"
#include "model/ItemKind.h"
#include "model/LocalizedText.h"
#include "model/SecretBytes.h"
#include "model/Source.h"

namespace morvane {

// SplitMix64 with its standard constants; the seeding is the caller's.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t state) : state_(state) {}
    std::uint64_t next() noexcept;

private:
    std::uint64_t state_;
};

namespace PreviewValues {
// Marks a generated value as a sample: put right after the prefix of every
// value of 20 characters or more that leaves room for it.
inline constexpr std::string_view canary = "CANARYm0rv4ne";
inline constexpr std::string_view base62 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Exactly `length` characters: the prefix, the canary when it fits, then
// characters of `alphabet` drawn from SplitMix64 seeded with
// seed * 2654435769 + 17. The alphabet must not be empty when characters
// have to be drawn.
std::string make(std::string_view prefix, std::size_t length, std::uint64_t seed, std::string_view alphabet);
// A 132-character fake project key: prefix, 58 drawn, infix, 58 drawn
// (seed + 1000). The seed must be below 2^64 - 1000.
std::string openAIProjectKey(std::uint64_t seed);
}  // namespace PreviewValues

namespace PreviewData {

struct Spec {
    std::string id;
    std::string title;
    ItemKind kind = ItemKind::key;
    Category category = Category::other;
    LocalizedText label;
    std::optional<std::int64_t> length;
    std::optional<std::string> env;
    std::optional<std::string> rule;
    std::string prefix;
    bool pinned = false;
    std::optional<double> usedAgo;    // seconds
    std::optional<double> expiresIn;  // seconds
    std::optional<std::string> account;
    std::optional<std::string> site;
    std::optional<CodesInfo> codes;
    std::optional<FileInfo> file;
    std::optional<std::int64_t> lines;
    std::optional<std::vector<std::string>> names;
    std::optional<std::string> memo;
    double createdDaysAgo = 8;
    std::optional<Source> source;
    std::string addedOn = "mina-desktop";
};

using Thing = std::pair<ItemHead, SecretBytes>;

// The 26 rows, built once.
const std::vector<Spec>& catalogue();
// 26 characters of "0123456789ABCDEFGHJKMNPQRSTVWXYZ" drawn from
// SplitMix64 seeded with n * 7919.
std::string sampleId(std::uint64_t n);
// The row's value; `position` is its 0-based place in the catalogue.
SecretBytes value(const Spec& spec, std::size_t position);
// The catalogue as heads and values dated from `now`, in catalogue order.
std::vector<Thing> things(Date now);
// The one sample in Recently Deleted.
std::vector<Thing> deleted(Date now);
// The head of the first sample titled exactly `title`.
std::optional<ItemHead> head(std::string_view title, Date now);
// 2026-10-20 09:41:00 local time (the same wall-clock time in UTC when the
// calendar cannot form it), computed once.
Date reference();

}  // namespace PreviewData
}  // namespace morvane
