#pragma once
// What each undo token takes back. Five item operations hand out a token
// when they end; the log keeps the entry in memory only (no token survives
// the process) and for less than 600 s: each new entry first drops every
// entry 600 s old or older, and a token taken at 600 s or later is refused.
//
// A token is "u-" + 26 characters of lower-case base32 from 16 random
// bytes, or "u-" + a lower-case UUID when the random source fails.

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "PouchCore/Crypto/KRandom.h"
#include "PouchCore/Engine/RecordDocuments.h"
#include "model/Date.h"
#include "model/ItemPatch.h"

namespace morvane {

struct UndoEntry {
    // The items a tuck-in added.
    struct TuckIn {
        std::vector<std::string> ids;
        friend bool operator==(const TuckIn&, const TuckIn&) = default;
    };
    // The patch that takes an edit back.
    struct Update {
        std::string id;
        ItemPatch patch;
        friend bool operator==(const Update&, const Update&) = default;
    };
    struct Delete {
        std::string id;
        friend bool operator==(const Delete&, const Delete&) = default;
    };
    // The ids actually deleted, in order.
    struct DeleteMany {
        std::vector<std::string> ids;
        friend bool operator==(const DeleteMany&, const DeleteMany&) = default;
    };
    // The whole head as it was just before a previous value was put back.
    struct RestorePrevious {
        std::string id;
        HeadDoc head;
        friend bool operator==(const RestorePrevious&, const RestorePrevious&) = default;
    };
    using Action = std::variant<TuckIn, Update, Delete, DeleteMany, RestorePrevious>;

    Action action;
    Date at{};

    friend bool operator==(const UndoEntry&, const UndoEntry&) = default;
};

class UndoLog {
public:
    static constexpr double lifeSeconds = 600;

    // Drops the entries 600 s old or older at `now`, then keeps `action`
    // under a new token and gives the token. Never throws.
    std::string add(UndoEntry::Action action, Date now, KRandom& random);

    // Removes the token's entry and gives it when it is younger than 600 s
    // at `now`; none for an unknown token or an entry too old. Either way
    // the token is spent.
    std::optional<UndoEntry> take(const std::string& token, Date now);

    // Forgets every entry.
    void clear() noexcept { entries_.clear(); }

    std::size_t size() const noexcept { return entries_.size(); }
    bool contains(const std::string& token) const { return entries_.count(token) != 0; }

    // True when an entry added at `at` is still good at `now`.
    static bool isLive(Date at, Date now) noexcept;

private:
    std::map<std::string, UndoEntry> entries_;
};

}  // namespace morvane
