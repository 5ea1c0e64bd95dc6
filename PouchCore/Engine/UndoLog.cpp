/*
 * Keeps undo entries in a map under their tokens, where add files an entry with its time and take
 * hands it back once, both judging age by the time the caller passes in.
 */
#include "PouchCore/Engine/UndoLog.h"

#include <utility>

#include "PouchCore/Engine/EngineIds.h"

namespace morvane {

bool UndoLog::isLive(Date at, Date now) noexcept {
    // At 599 s an entry is live, at 600 s it is not.
    return secondsSince1970(now) - secondsSince1970(at) < lifeSeconds;
}

std::string UndoLog::add(UndoEntry::Action action, Date now, KRandom& random) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (isLive(it->second.at, now))
            ++it;
        else
            it = entries_.erase(it);
    }
    std::string token = "u-" + newRecordStyleId(random);
    // A repeat could only come from a broken source: never overwrite an entry.
    if (entries_.count(token) != 0) token = "u-" + newUUIDText();
    entries_.insert_or_assign(token, UndoEntry{std::move(action), now});
    return token;
}

std::optional<UndoEntry> UndoLog::take(const std::string& token, Date now) {
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    UndoEntry entry = std::move(it->second);
    // Erased before the age check, so a token refused for age is spent as well.
    entries_.erase(it);
    if (!isLive(entry.at, now)) return std::nullopt;
    return entry;
}

}  // namespace morvane
