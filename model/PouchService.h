#pragma once
// The one interface through which every surface of the agent reaches the
// pouch: the capture card, the list panel, the status item, the sheets, the
// update coordination and the socket dispatcher. Implemented by the engine,
// by the closed-mode stand-in and by the preview pouch.
//
// Everything here is called on the main thread; an asynchronous operation is
// a Task that resumes its caller on the main executor. Operations fail by
// throwing PouchError. The calling surface is read with currentSurface()
// (see model/PouchSurface.h); a caller binds one with withSurface().
//
// Asynchronous operations take their arguments by value: a Task starts only
// when awaited, so it must own what it works on.
//
// tuckIn, openWithRecoveryKey and removeDevice come in two overloads each; an
// implementation that overrides one of them adds
//     using PouchService::tuckIn;   (and so on)
// so the other stays visible on the implementation's own type.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/Async/Task.h"
#include "model/Date.h"
#include "model/DeviceInfo.h"
#include "model/Draft.h"
#include "model/EnumText.h"
#include "model/Hashing.h"
#include "model/HistoryLine.h"
#include "model/ItemHead.h"
#include "model/ItemPatch.h"
#include "model/JSONValue.h"
#include "model/PasswordStrength.h"
#include "model/PouchError.h"
#include "model/PouchSettings.h"
#include "model/PouchState.h"
#include "model/PouchSurface.h"
#include "model/SecretBytes.h"
#include "model/SystemEvent.h"
#include "model/TidySuggestion.h"

namespace morvane {

// What an observer is told changed: a set of flags over a signed integer.
class PouchChange {
public:
    using RawValue = std::int64_t;

    static const PouchChange items;     // 1
    static const PouchChange state;     // 2
    static const PouchChange settings;  // 4
    static const PouchChange history;   // 8
    static const PouchChange locked;    // 16

    constexpr PouchChange() noexcept = default;
    constexpr explicit PouchChange(RawValue raw) noexcept : raw_(raw) {}
    // The union of the listed flags.
    constexpr PouchChange(std::initializer_list<PouchChange> flags) noexcept {
        for (auto f : flags) raw_ |= f.raw_;
    }

    constexpr RawValue rawValue() const noexcept { return raw_; }
    constexpr bool isEmpty() const noexcept { return raw_ == 0; }
    // True when every flag of `other` is set here (so the empty set is
    // contained in every set).
    constexpr bool contains(PouchChange other) const noexcept { return (raw_ & other.raw_) == other.raw_; }
    constexpr bool isSubset(PouchChange of) const noexcept { return of.contains(*this); }
    constexpr bool isSuperset(PouchChange of) const noexcept { return contains(of); }

    constexpr PouchChange unionWith(PouchChange o) const noexcept { return PouchChange(raw_ | o.raw_); }
    constexpr PouchChange intersection(PouchChange o) const noexcept { return PouchChange(raw_ & o.raw_); }
    constexpr PouchChange symmetricDifference(PouchChange o) const noexcept { return PouchChange(raw_ ^ o.raw_); }
    constexpr void insert(PouchChange o) noexcept { raw_ |= o.raw_; }
    constexpr void remove(PouchChange o) noexcept { raw_ &= ~o.raw_; }

    friend constexpr PouchChange operator|(PouchChange a, PouchChange b) noexcept { return a.unionWith(b); }
    friend constexpr PouchChange operator&(PouchChange a, PouchChange b) noexcept { return a.intersection(b); }
    friend constexpr PouchChange operator^(PouchChange a, PouchChange b) noexcept {
        return a.symmetricDifference(b);
    }
    PouchChange& operator|=(PouchChange o) noexcept {
        insert(o);
        return *this;
    }
    friend constexpr bool operator==(PouchChange, PouchChange) noexcept = default;
    std::size_t hash() const noexcept { return std::hash<RawValue>{}(raw_); }

private:
    RawValue raw_ = 0;
};

inline constexpr PouchChange PouchChange::items{1};
inline constexpr PouchChange PouchChange::state{2};
inline constexpr PouchChange PouchChange::settings{4};
inline constexpr PouchChange PouchChange::history{8};
inline constexpr PouchChange PouchChange::locked{16};

// What a copy puts on the clipboard.
enum class CopyVariant { value, env, account, nextCode };

template <>
struct EnumText<CopyVariant> {
    static constexpr EnumNames<CopyVariant, 4> names{{{
        {CopyVariant::value, "value"},
        {CopyVariant::env, "env"},
        {CopyVariant::account, "account"},
        {CopyVariant::nextCode, "nextCode"},
    }}};
};

// What a copy reports.
struct CopyReceipt {
    std::string itemId;
    CopyVariant variant = CopyVariant::value;
    std::int64_t clearsInSeconds = 0;
    // For nextCode: the 1-based number of the copied code in the item's list.
    std::optional<std::int64_t> codeNumber;

    CopyReceipt() = default;
    CopyReceipt(std::string itemId, CopyVariant variant, std::int64_t clearsInSeconds,
                std::optional<std::int64_t> codeNumber = std::nullopt)
        : itemId(std::move(itemId)), variant(variant), clearsInSeconds(clearsInSeconds), codeNumber(codeNumber) {}

    friend bool operator==(const CopyReceipt&, const CopyReceipt&) = default;
    std::size_t hash() const noexcept {
        return HashBuilder().add(itemId).add(variant).add(clearsInSeconds).add(codeNumber).value();
    }

    // {"clearsInSeconds", "codeNumber"?, "itemId", "variant"}
    JSONValue toJSON() const;
    static CopyReceipt fromJSON(const JSONValue& value);
};

// An opaque token handed back to undo(); empty means "nothing to undo".
using UndoToken = std::string;

struct HeadAndUndo {
    ItemHead head;
    UndoToken undo;
};

struct HeadsAndUndo {
    std::vector<ItemHead> heads;
    UndoToken undo;
};

// What observe() returns: the observation lasts while the token is held.
class PouchObservation {
public:
    virtual ~PouchObservation() = default;
};

// A list of change handlers for implementations: add() gives the token,
// notify() calls every handler whose token is still held. Handlers may drop
// tokens or add handlers while being notified.
class PouchObservers {
public:
    PouchObservers();
    std::shared_ptr<PouchObservation> add(std::function<void(PouchChange)> handler);
    void notify(PouchChange change) const;
    std::size_t count() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

class PouchService {
public:
    virtual ~PouchService() = default;

    // Reads.
    virtual PouchState state() = 0;
    virtual std::vector<ItemHead> items() = 0;
    virtual std::vector<ItemHead> deleted() = 0;
    virtual PouchSettings settings() = 0;

    // The handler runs on the main thread after each change, for as long as
    // the returned token is held.
    virtual std::shared_ptr<PouchObservation> observe(std::function<void(PouchChange)> handler) = 0;

    // The head of an item that already holds this value, or none.
    virtual Task<std::optional<ItemHead>> duplicate(SecretBytes value) = 0;
    virtual Task<HeadAndUndo> tuckIn(Draft draft) = 0;
    virtual Task<HeadsAndUndo> tuckIn(std::vector<Draft> drafts) = 0;
    virtual Task<CopyReceipt> copy(std::string id, CopyVariant variant, std::string reason) = 0;
    // Runs `body` once with the item's value after confirming presence; the
    // value is valid only during the body and is wiped afterwards. The
    // body's exception is passed on. See withValueResult for a body that
    // returns something.
    virtual Task<void> withValue(std::string id, std::string reason, HistoryLine::What purpose,
                                 std::function<void(const SecretBytes&)> body) = 0;
    virtual Task<HeadAndUndo> update(std::string id, ItemPatch patch) = 0;
    virtual Task<ItemHead> replaceValue(std::string id, SecretBytes value) = 0;
    virtual Task<ItemHead> markCodeUsed(std::string id) = 0;
    virtual Task<UndoToken> delete_(std::string id) = 0;
    // Default: deletes each id in order through delete_(), each awaited
    // before the next; the first failure stops the loop and is passed on
    // (earlier deletions stay). An empty list fails with notFound. For one
    // id the answer is that delete's undo token; for several it is an empty
    // token ("nothing to undo"), because the last delete's token would undo
    // only the last item, not the batch.
    virtual Task<UndoToken> deleteMany(std::vector<std::string> ids);
    virtual Task<void> restore(std::string id) = 0;
    virtual Task<void> purge(std::string id) = 0;
    virtual Task<void> emptyRecentlyDeleted() = 0;
    virtual Task<void> undo(UndoToken token) = 0;
    virtual void lock() = 0;
    virtual Task<void> unlock(std::string reason) = 0;
    virtual Task<void> setSettings(PouchSettings settings) = 0;
    virtual std::vector<HistoryLine> history(std::int64_t limit) = 0;
    virtual std::vector<DeviceInfo> devices() = 0;
    virtual Task<void> removeDevice(std::string deviceId) = 0;
    virtual Task<std::vector<TidySuggestion>> tidyUp() = 0;
    virtual void noteUsed(const std::string& id) = 0;

    // Defaults: refused with `unsupported` (no message, no item id).
    virtual Task<void> createPouch();
    virtual Task<void> openWithPassword(SecretBytes password);
    virtual Task<void> openWithRecoveryKey(SecretBytes recoveryKey);
    // Default: refused with `unsupported` when replacingRoot; otherwise
    // openWithRecoveryKey(recoveryKey) with its outcome unchanged.
    virtual Task<void> openWithRecoveryKey(SecretBytes recoveryKey, bool replacingRoot);
    virtual Task<void> setPassword(SecretBytes password);
    // Default: PasswordStrength::estimate.
    virtual PasswordStrength passwordStrength(const SecretBytes& password);
    // Default: none.
    virtual std::optional<SecretBytes> suggestedPassword();
    virtual Task<void> removePassword(SecretBytes current);
    virtual Task<SecretBytes> makeRecoveryKey(std::optional<SecretBytes> password);
    // Default: removeDevice(deviceId), the password ignored.
    virtual Task<void> removeDevice(std::string deviceId, std::optional<SecretBytes> password);
    // Default: none.
    virtual std::optional<Date> previousValueDate(const std::string& id);
    virtual Task<ItemHead> restorePreviousValue(std::string id);
    virtual Task<HeadAndUndo> restorePrevious(std::string id);
    // Defaults: do nothing.
    virtual Task<void> resolvePausedPurges(bool apply);
    virtual Task<void> syncNow();
    virtual void syncIfStale();
    virtual void handle(SystemEvent event);
    // How many saves of the state were made, and the wait until every one
    // made so far is on disk (or has failed): an answer to a change goes
    // once its state is on disk. A service whose saves are on disk when
    // they return waits for nothing.
    virtual std::uint64_t stateSaves() const { return 0; }
    virtual Task<void> stateOnDisk() { co_return; }

    // withValue with a body that returns a result (or void); gives the
    // body's result.
    template <class Fn, class R = std::invoke_result_t<Fn&, const SecretBytes&>>
    Task<R> withValueResult(std::string id, std::string reason, HistoryLine::What purpose, Fn body) {
        if constexpr (std::is_void_v<R>) {
            co_await withValue(std::move(id), std::move(reason), purpose,
                               std::function<void(const SecretBytes&)>(std::move(body)));
        } else {
            std::optional<R> result;
            auto fill = [&result, &body](const SecretBytes& value) { result.emplace(body(value)); };
            co_await withValue(std::move(id), std::move(reason), purpose,
                               std::function<void(const SecretBytes&)>(fill));
            if (!result) throw PouchError(PouchError::Code::internal);  // the body never ran
            co_return std::move(*result);
        }
    }
    // The same with the purpose `revealed`, as the surfaces use it.
    template <class Fn, class R = std::invoke_result_t<Fn&, const SecretBytes&>>
    Task<R> withValueResult(std::string id, std::string reason, Fn body) {
        return withValueResult<Fn, R>(std::move(id), std::move(reason), HistoryLine::What::revealed,
                                      std::move(body));
    }
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::PouchChange)
MORVANE_STD_HASH(morvane::CopyReceipt)
