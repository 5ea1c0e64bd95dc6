// The history, the computers of the pouch, tidy-up suggestions and the note that
// an item was used.

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "PouchCore/Engine/EngineIds.h"
#include "PouchCore/Engine/Pouch.h"

namespace morvane {

namespace {
// Keeps the log of changes and answers questions about items and computers from the state in s_.
// appendHistory adds lines at the end and trims at the front, while history sorts on reading, so
// the stored order stays the order of adding. devices joins the keyring's member list with the
// device records that have arrived. tidyUp measures idle time from the lastUsed entries that
// noteUsed writes.
constexpr std::int64_t kUnusedMs = 7'776'000'000;  // 90 days
}  // namespace

void Pouch::appendHistory(HistoryLine::What what, std::optional<std::string> itemId,
                          std::optional<std::string> itemTitle, std::optional<LocalizedText> detail,
                          std::optional<std::string> mac) {
    HistoryLine line;
    line.id = newRecordStyleId(*random_);
    // The time is when the line is written here, so a change from another computer carries the
    // time it was taken in.
    line.at = dateFromSeconds(static_cast<double>(nowMs()) / 1000.0);
    line.mac = mac ? std::move(*mac) : env_.macName();
    line.what = what;
    line.itemId = std::move(itemId);
    if (itemTitle && !itemTitle->empty()) line.itemTitle = std::move(itemTitle);
    line.detail = std::move(detail);
    s_.history.push_back(std::move(line));
    // Trimming goes by the order of adding and not by time: one line over the limit removes the
    // line that was added first.
    if (s_.history.size() > historyLimit)
        s_.history.erase(s_.history.begin(),
                         s_.history.begin() + static_cast<std::ptrdiff_t>(s_.history.size() - historyLimit));
}

std::vector<HistoryLine> Pouch::history(std::int64_t limit) {
    const auto& lines = s_.history;
    // Sorting positions instead of lines lets the later-added rule use the position itself, and
    // only the lines returned are copied.
    std::vector<std::size_t> order(lines.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Latest first; of two lines with one time, the one added later first.
    std::sort(order.begin(), order.end(), [&lines](std::size_t a, std::size_t b) {
        if (lines[a].at != lines[b].at) return lines[a].at > lines[b].at;
        return a > b;
    });
    // The test comes before the cast because a negative limit turned into size_t would be huge and
    // return the entire history.
    const std::size_t count =
        limit <= 0 ? 0 : std::min(order.size(), static_cast<std::size_t>(limit));
    std::vector<HistoryLine> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(lines[order[i]]);
    return out;
}

std::vector<DeviceInfo> Pouch::devices() {
    std::vector<DeviceInfo> out;
    if (!trusted_) return out;
    // Membership comes from the trusted keyring, so a leftover device record of a non-member is
    // not shown. A member whose record has not arrived still appears, without a model or last-seen
    // time from it.
    for (const auto& member : trusted_->inner.devices) {
        DeviceInfo info;
        info.id = member.id;
        info.joinedAt = dateFromSeconds(static_cast<double>(member.joinedAt) / 1000.0);
        auto record = s_.devices.find(member.id);
        if (record != s_.devices.end()) {
            info.name = record->second.name;
            info.model = record->second.model;
            info.lastSeenAt = dateFromSeconds(static_cast<double>(record->second.lastSeenAt) / 1000.0);
        } else if (member.id == s_.deviceId) {
            info.name = env_.macName();
        } else {
            info.name = "Computer";
        }
        info.isThisMac = member.id == s_.deviceId;
        out.push_back(std::move(info));
    }
    return out;
}

Task<std::vector<TidySuggestion>> Pouch::tidyUp() {
    std::vector<TidySuggestion> out;
    const std::int64_t now = nowMs();
    std::unordered_map<std::string, std::string> firstWithTag;
    for (const auto& head : liveHeads()) {
        if (head.expiresAt && *head.expiresAt < now) out.push_back({head.id, TidySuggestion::Reason::expired});
        auto used = s_.lastUsed.find(head.id);
        // An item never noted as used counts from its creation, so a new one is not reported at
        // once.
        const std::int64_t lastUse = used != s_.lastUsed.end() ? used->second : head.createdAt;
        // Times come from other computers too: a difference out of range counts
        // as far apart, never as undefined arithmetic.
        std::int64_t idle = 0;
        const bool overflow = __builtin_sub_overflow(now, lastUse, &idle);
        // Exactly 90 days is not yet unused. A time in the future gives a negative idle value and
        // is not reported, while a hugely negative one overflows and counts as long ago.
        if ((overflow && lastUse < 0) || (!overflow && idle > kUnusedMs))
            out.push_back({head.id, TidySuggestion::Reason::unused90});
        // The first head with a tag is not reported, only the later ones: of three items sharing a
        // tag, the second and third are suggested.
        if (head.dup) {
            if (firstWithTag.count(*head.dup) != 0)
                out.push_back({head.id, TidySuggestion::Reason::sameValueTwice});
            else
                firstWithTag.emplace(*head.dup, head.id);
        }
    }
    co_return out;
}

void Pouch::noteUsed(const std::string& id) {
    // An id without a head is ignored, so no lastUsed entry is made for an item that is not here.
    if (s_.heads.count(id) == 0) return;
    s_.lastUsed.insert_or_assign(id, nowMs());
    saveState();
    notify(PouchChange::items);
}

}  // namespace morvane
