/*
 * Holds the JSON form of a copy's receipt, the registry of change handlers and the default bodies
 * of the service's optional operations. In the registry, add() files a handler under a fresh id
 * and returns a token whose destructor erases that entry, while notify() takes a snapshot of the
 * ids and looks each one up again before calling it. One mutex guards the map, and handlers are
 * called without it. The defaults refuse, forward to another operation, give a plain fallback
 * answer or do nothing.
 */
#include "model/PouchService.h"

#include <map>

#include "model/JSONCodec.h"

namespace morvane {

// ---------------------------------------------------------------- CopyReceipt

JSONValue CopyReceipt::toJSON() const {
    JSONObjectWriter w;
    w.set("clearsInSeconds", clearsInSeconds);
    w.setOptional("codeNumber", codeNumber);
    w.set("itemId", itemId);
    w.set("variant", enumToJSON(variant));
    return std::move(w).build();
}

CopyReceipt CopyReceipt::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "CopyReceipt");
    CopyReceipt c;
    c.itemId = r.string("itemId");
    c.variant = readEnum<CopyVariant>(r, "variant");
    c.clearsInSeconds = r.integer("clearsInSeconds");
    c.codeNumber = r.optInteger("codeNumber");
    return c;
}

// ---------------------------------------------------------------- observers

struct PouchObservers::Shared {
    mutable std::mutex mutex;
    // Ids only count up and are not handed out again, so a token can erase no entry but its own.
    // As the map is sorted by id, handlers are called in the order they were added.
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::shared_ptr<std::function<void(PouchChange)>>> handlers;
};

namespace {
// Works through a void pointer and a plain function pointer because Shared is a private type of
// PouchObservers, which this class can't name.
class Observation final : public PouchObservation {
public:
    Observation(std::weak_ptr<void> shared, std::uint64_t id, void (*drop)(const std::shared_ptr<void>&, std::uint64_t))
        : shared_(std::move(shared)), id_(id), drop_(drop) {}
    ~Observation() override {
        if (auto s = shared_.lock()) drop_(s, id_);
    }

private:
    // Weak, so a held token doesn't keep the handler list alive, and a token that outlives the
    // list does nothing when destroyed.
    std::weak_ptr<void> shared_;
    std::uint64_t id_;
    void (*drop_)(const std::shared_ptr<void>&, std::uint64_t);
};
}  // namespace

PouchObservers::PouchObservers() : shared_(std::make_shared<Shared>()) {}

std::shared_ptr<PouchObservation> PouchObservers::add(std::function<void(PouchChange)> handler) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(shared_->mutex);
        id = shared_->nextId++;
        shared_->handlers.emplace(id, std::make_shared<std::function<void(PouchChange)>>(std::move(handler)));
    }
    auto drop = [](const std::shared_ptr<void>& s, std::uint64_t which) {
        auto* shared = static_cast<Shared*>(s.get());
        // Declared before the lock so that it is destroyed after the unlock. A handler may own
        // another token, whose destructor comes back here and would otherwise lock the same mutex
        // again.
        std::shared_ptr<std::function<void(PouchChange)>> gone;
        std::lock_guard lock(shared->mutex);
        auto it = shared->handlers.find(which);
        if (it != shared->handlers.end()) {
            gone = std::move(it->second);
            shared->handlers.erase(it);
        }
    };
    return std::make_shared<Observation>(std::weak_ptr<void>(shared_), id, drop);
}

void PouchObservers::notify(PouchChange change) const {
    // Handlers run outside the lock and are checked again before each call,
    // so a handler may drop another's token (or its own) on the way.
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(shared_->mutex);
        for (const auto& [id, h] : shared_->handlers) ids.push_back(id);
    }
    // With ids 0, 1 and 2, if handler 0 drops the token of 1, the lookup for 1 fails and 2 is
    // called next. A handler added meanwhile isn't in the snapshot and first hears of the next
    // change.
    for (auto id : ids) {
        std::shared_ptr<std::function<void(PouchChange)>> handler;
        {
            std::lock_guard lock(shared_->mutex);
            auto it = shared_->handlers.find(id);
            if (it == shared_->handlers.end()) continue;
            // This second reference keeps the function alive while it runs, even if it drops its
            // own token.
            handler = it->second;
        }
        // Calling an empty std::function would throw, so it is skipped. An exception from a
        // handler is passed on, and the handlers after it are not called.
        if (*handler) (*handler)(change);
    }
}

std::size_t PouchObservers::count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->handlers.size();
}

// ---------------------------------------------------------------- defaults

namespace {
PouchError unsupported() { return PouchError(PouchError::Code::unsupported); }
}  // namespace

Task<UndoToken> PouchService::deleteMany(std::vector<std::string> ids) {
    if (ids.empty()) throw PouchError(PouchError::Code::notFound);
    UndoToken last;
    // Only the strings are moved out; the vector keeps its length, so the size test below still
    // counts the whole batch.
    for (auto& id : ids) last = co_await delete_(std::move(id));
    // One delete's token undoes only that delete: it is not offered for a batch.
    if (ids.size() > 1) last.clear();
    co_return last;
}

Task<void> PouchService::createPouch() {
    throw unsupported();
    // Never reached, but it makes the function a coroutine: the refusal is thrown when the Task is
    // awaited, not at the call. The other refusing defaults end in a co_return for the same
    // reason.
    co_return;
}

Task<void> PouchService::openWithPassword(SecretBytes) {
    throw unsupported();
    co_return;
}

Task<void> PouchService::openWithRecoveryKey(SecretBytes) {
    throw unsupported();
    co_return;
}

Task<void> PouchService::openWithRecoveryKey(SecretBytes recoveryKey, bool replacingRoot) {
    if (replacingRoot) throw unsupported();
    // A virtual call, so an implementation that overrides just the one-argument form also serves
    // this one.
    co_await openWithRecoveryKey(std::move(recoveryKey));
}

Task<void> PouchService::setPassword(SecretBytes) {
    throw unsupported();
    co_return;
}

PasswordStrength PouchService::passwordStrength(const SecretBytes& password) {
    return PasswordStrength::estimate(password);
}

std::optional<SecretBytes> PouchService::suggestedPassword() { return std::nullopt; }

Task<void> PouchService::removePassword(SecretBytes) {
    throw unsupported();
    co_return;
}

Task<SecretBytes> PouchService::makeRecoveryKey(std::optional<SecretBytes>) {
    throw unsupported();
    co_return SecretBytes();
}

Task<void> PouchService::removeDevice(std::string deviceId, std::optional<SecretBytes>) {
    co_await removeDevice(std::move(deviceId));
}

std::optional<Date> PouchService::previousValueDate(const std::string&) { return std::nullopt; }

Task<ItemHead> PouchService::restorePreviousValue(std::string) {
    throw unsupported();
    co_return ItemHead();
}

Task<HeadAndUndo> PouchService::restorePrevious(std::string) {
    throw unsupported();
    co_return HeadAndUndo();
}

// From here on the defaults succeed without acting instead of refusing, so a caller can use them
// on any service without handling `unsupported`.
Task<void> PouchService::resolvePausedPurges(bool) { co_return; }

Task<void> PouchService::syncNow() { co_return; }

void PouchService::syncIfStale() {}

void PouchService::handle(SystemEvent) {}

}  // namespace morvane
