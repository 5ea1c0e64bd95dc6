/*
 * Serves the window's requests: a line is decoded, checked for its protocol version and a standing
 * refusal, run by `perform` and answered as one line. `perform` reads the arguments through
 * WireArgs and passes the work to the service, or to the host and the updater, which are held
 * weakly and may be absent. Operations report failure by throwing, and `handle(WireRequest)` turns
 * that into an error answer. Operations can suspend, so fields and hooks may change while a
 * request is under way; code that needs one across a suspension holds its own copy or a locked
 * pointer.
 */
#include "PouchUI/Core/Socket/WireDispatcher.h"

#include <exception>
#include <initializer_list>
#include <utility>
#include <vector>

#include "PouchUI/Core/Shell/AgentVersion.h"
#include "PouchUI/Core/Socket/DispatchWords.h"
#include "PouchUI/Core/Socket/WireAnswer.h"
#include "PouchUI/Core/Socket/WireArgs.h"
#include "model/JSONCodec.h"

namespace morvane {

namespace {

using Code = PouchError::Code;

constexpr std::int64_t kHistoryDefault = 200;
constexpr std::int64_t kHistoryMost = 1000;

// The answer of every operation that returns nothing.
const JSONValue& emptyResult() {
    static const JSONValue empty = JSONValue::object();
    return empty;
}

// A list of records as it travels.
template <class T>
JSONValue listOf(const std::vector<T>& records) {
    // Goes through text: the array is written out and parsed back into a value, so a long list is
    // serialised here and again when the answer line is encoded.
    return JSONValue::parse(arrayToJSON(records).write());
}

JSONValue objectWith(std::initializer_list<std::pair<const char*, JSONValue>> members) {
    JSONValue o = JSONValue::object();
    // The elements of an initializer_list are const, so the values are copied here, not moved.
    for (const auto& [key, value] : members) o.set(key, value);
    return o;
}

JSONValue headAndUndo(const HeadAndUndo& changed) {
    return objectWith({{"item", Wire::from(changed.head)}, {"undo", JSONValue(changed.undo)}});
}

// Throws so that helpers can end an operation from any depth. Being noreturn, it also lets
// `perform` finish on it without a co_return.
[[noreturn]] void fail(Code code) { throw PouchError(code); }

PouchError genericFailure() { return PouchError(Code::internal, DispatchWords::both(DispatchWord::errGeneric)); }

LocalizedText windowNeedsUpdate() {
    return LocalizedText("This Morvane window needs an update.", "이 모르베인 창을 업데이트해야 합니다.");
}

}  // namespace

// The service is co-owned and the host merely observed, so the dispatcher does not keep the host
// alive. The agent's version is read once, here.
WireDispatcher::WireDispatcher(std::shared_ptr<PouchService> service, std::weak_ptr<NativeHost> host,
                               LanguageSource language)
    : host(std::move(host)),
      agentVersion(AgentVersion::current()),
      service_(std::move(service)),
      language_(std::move(language)) {}

// ------------------------------------------------------------------ lines

Task<std::string> WireDispatcher::handle(std::string line) {
    // Held in the coroutine frame, this keeps `this` valid if the last outside owner lets go
    // during a suspension.
    const auto keepAlive = weak_from_this().lock();
    std::optional<WireRequest> request;
    try {
        request = WireRequest::fromJSON(Wire::decode(line));
    } catch (...) {
    }
    if (!request) co_return encode(WireResponse(WireAnswer::idOf(line), PouchError(Code::invalid)));
    const WireResponse response = co_await handle(std::move(*request));
    co_return encode(response);
}

Task<WireResponse> WireDispatcher::handle(WireRequest request) {
    // Taken here as well, because this overload can be started without the one for lines.
    const auto keepAlive = weak_from_this().lock();
    // Comes before the refusal, so a window of another protocol version is told to update even
    // while requests are being refused.
    if (request.v != Wire::version) co_return WireResponse(request.id, PouchError(Code::unsupported, windowNeedsUpdate()));
    if (refusal) {
        // While a refusal stands, `hello` still gets through. `uninstall` does so only when a body
        // is set; without one it gets the refusal, not unsupported.
        const bool passes = request.op == WireOp::hello || (request.op == WireOp::uninstall && uninstall);
        if (!passes) co_return WireResponse(request.id, *refusal);
    }
    std::optional<JSONValue> result;
    std::optional<PouchError> error;
    // Must be read before the operation starts. The count belongs to the service, so a save made
    // by another request while this one is suspended makes this answer wait too.
    const std::uint64_t savesBefore = service_->stateSaves();
    try {
        // Asked anew for every request, so a changed language counts from the next one. It is
        // inside the try, so a source that throws ends in an error answer.
        const Language language = language_ ? language_() : Language::en;
        result = co_await withSurface(PouchSurface::window, perform(request.op, std::move(request.args), language));
    } catch (const PouchError& e) {
        // A PouchError keeps its code and words. Anything else, such as the decoder's JSONError
        // for a malformed patch, becomes the generic internal error below.
        error = e;
    } catch (...) {
        error = genericFailure();
    }
    // A change is answered once its state is on disk; a request that saved
    // nothing (a hello) is not held by the disk.
    if (service_->stateSaves() != savesBefore) {
        // Errors wait as well: an operation that saved and then threw has its error held back
        // until the save is done.
        try {
            co_await service_->stateOnDisk();
        } catch (...) {
            // The service ended before the save did: it was not answered.
            co_return WireResponse(request.id, genericFailure());
        }
    }
    // The try block above leaves either `error` or `result` set, so the dereference below has a
    // value.
    if (error) co_return WireResponse(request.id, std::move(*error));
    co_return WireResponse(request.id, std::move(*result));
}

void WireDispatcher::submit(Executor& main, std::string line, std::function<void(std::string)> answer,
                            std::shared_ptr<Cancellation> gone) {
    // `gone` travels with the task as its cancellation; `addFile` reads it back through
    // currentCancellation().
    spawn(main, withCancellation(std::move(gone), handle(std::move(line))), [answer = std::move(answer)](Outcome<std::string> outcome) {
        if (!answer) return;
        answer(outcome.ok() ? std::move(outcome.value()) : std::string(WireAnswer::unencodable));
    });
}

std::string WireDispatcher::encode(const WireResponse& response) noexcept { return WireAnswer::encode(response); }

std::optional<std::string> WireDispatcher::encode(const WireEvent& event) noexcept {
    try {
        return Wire::encode(event.toJSON());
    } catch (...) {
        // No request waits for an event, so there is no substitute line as there is for a
        // response; the caller gets nothing to send.
        return std::nullopt;
    }
}

// Tells what changed, not the new values. A change of items and state gives
// {"items":true,"state":true}; parts that did not change are left out, not sent as false.
WireEvent WireDispatcher::event(PouchChange change) {
    JSONValue data = JSONValue::object();
    if (change.contains(PouchChange::items)) data.set("items", JSONValue(true));
    if (change.contains(PouchChange::state)) data.set("state", JSONValue(true));
    if (change.contains(PouchChange::settings)) data.set("settings", JSONValue(true));
    if (change.contains(PouchChange::history)) data.set("history", JSONValue(true));
    return WireEvent(WireEvent::Name::changed, std::move(data));
}

// ------------------------------------------------------------------ helpers

std::shared_ptr<NativeHost> WireDispatcher::requireHost() const {
    // Callers that suspend keep the returned pointer, so the host lives until their call is
    // finished. Locking again after a suspension could find it gone.
    auto h = host.lock();
    if (!h) fail(Code::unsupported);
    return h;
}

std::shared_ptr<UpdateHost> WireDispatcher::requireUpdates() const {
    auto u = updates.lock();
    if (!u) fail(Code::unsupported);
    return u;
}

JSONValue WireDispatcher::stateWithUpdate() {
    PouchState state = service_->state();
    // The updater's state is put on a local copy of the service's. Without an updater the copy
    // goes out as the service gave it.
    if (auto u = updates.lock()) state.update = u->state();
    return Wire::from(state);
}

// ------------------------------------------------------------------ operations

Task<JSONValue> WireDispatcher::perform(WireOp op, JSONValue args, Language language) {
    // `a` refers to `args` in this frame, so it stays readable across suspensions. Cases that move
    // `args` on, as `copy` and `removeDevice` do, must not read `a` afterwards.
    const WireArgs a(args);
    switch (op) {
        // Items.
        case WireOp::items: {
            const bool deleted = a.flag("deleted");
            co_return objectWith({{"items", listOf(deleted ? service_->deleted() : service_->items())}});
        }
        case WireOp::copy:
            co_return co_await copyItem(std::move(args), language);
        case WireOp::reveal: {
            // The host comes first, so without one the answer is unsupported even if the id is
            // missing too. The other cases that call on the host with an id keep this order.
            const auto h = requireHost();
            const bool shown = co_await h->reveal(a.requiredString("id"));
            co_return objectWith({{"shown", JSONValue(shown)}});
        }
        case WireOp::export_: {
            const auto h = requireHost();
            const bool saved = co_await h->export_(a.requiredString("id"));
            co_return objectWith({{"saved", JSONValue(saved)}});
        }
        case WireOp::quickLook: {
            const auto h = requireHost();
            const bool shown = co_await h->quickLook(a.requiredString("id"));
            co_return objectWith({{"shown", JSONValue(shown)}});
        }
        case WireOp::update: {
            // Both arguments are read before the service is called, so a patch that does not
            // decode leaves the item untouched.
            std::string id = a.requiredString("id");
            ItemPatch patch = a.requiredRecord<ItemPatch>("patch");
            co_return headAndUndo(co_await service_->update(std::move(id), std::move(patch)));
        }
        case WireOp::markCodeUsed: {
            const ItemHead head = co_await service_->markCodeUsed(a.requiredString("id"));
            co_return objectWith({{"item", Wire::from(head)}});
        }
        case WireOp::delete_: {
            const UndoToken token = co_await service_->delete_(a.requiredString("id"));
            co_return objectWith({{"undo", JSONValue(token)}});
        }
        case WireOp::deleteMany: {
            const UndoToken token = co_await service_->deleteMany(a.idList("ids"));
            // The list is checked as a whole: one bad id among many refuses the request before
            // anything is deleted.
            co_return objectWith({{"undo", JSONValue(token)}});
        }
        case WireOp::restore:
            co_await service_->restore(a.requiredString("id"));
            co_return emptyResult();
        case WireOp::purge:
            co_await service_->purge(a.requiredString("id"));
            co_return emptyResult();
        case WireOp::emptyDeleted:
            co_await service_->emptyRecentlyDeleted();
            co_return emptyResult();
        case WireOp::undo:
            co_await service_->undo(a.requiredString("token"));
            co_return emptyResult();
        case WireOp::restorePrevious:
            co_return headAndUndo(co_await service_->restorePrevious(a.requiredString("id")));
        case WireOp::tuckIn:
            // Not awaited, so the empty answer says that the card was asked for, not what became
            // of it.
            requireHost()->openCard();
            co_return emptyResult();
        case WireOp::addFile: {
            const auto h = requireHost();
            // Also not awaited; the host is given the request's cancellation to go with the work
            // it starts.
            h->addFile(co_await currentCancellation());
            co_return emptyResult();
        }
        case WireOp::editValue: {
            const auto h = requireHost();
            co_await h->editValue(a.requiredString("id"));
            co_return emptyResult();
        }

        // The pouch, its keys and settings.
        case WireOp::hello: {
            if (onHello) onHello();
            service_->syncIfStale();
            // Read after the hook and the sync, so `thisMac` comes from the state they leave
            // behind.
            const PouchState state = service_->state();
            co_return objectWith({{"agent", JSONValue(agentVersion)},
                                  {"protocol", JSONValue(Wire::version)},
                                  {"thisMac", JSONValue(state.thisMac)}});
        }
        case WireOp::state:
            co_return stateWithUpdate();
        case WireOp::lock:
            service_->lock();
            // Read after the change, as in the cases below, so the window gets the new state
            // without asking again.
            co_return stateWithUpdate();
        case WireOp::unlock:
            co_await service_->unlock(DispatchWords(language).t(DispatchWord::reasonUnlock));
            co_return stateWithUpdate();
        case WireOp::createPouch:
            co_await service_->createPouch();
            co_return stateWithUpdate();
        case WireOp::resolvePurges:
            // A request without `apply` is refused here; reading it as false would settle the
            // paused purges by accident.
            co_await service_->resolvePausedPurges(a.strictFlag("apply"));
            co_return stateWithUpdate();
        case WireOp::sessionEnded:
            service_->handle(SystemEvent::sessionEnded);
            co_return emptyResult();
        case WireOp::settings:
            co_return Wire::from(service_->settings());
        case WireOp::setSettings: {
            PouchSettings settings = a.requiredRecord<PouchSettings>("settings");
            co_await service_->setSettings(std::move(settings));
            if (onSettings) {
                // Called through a copy, because a hook that reassigns `onSettings` would
                // otherwise destroy the function it is running in.
                const auto hook = onSettings;
                hook(service_->settings());
            }
            // Read back from the service, not echoed from the request, so the window sees the
            // settings as they now stand.
            co_return Wire::from(service_->settings());
        }
        case WireOp::password: {
            // A missing action and an unknown one are both invalid. Here the argument is checked
            // before the host, the reverse of `reveal`.
            const auto action = fromString<PasswordAction>(a.requiredString("action"));
            if (!action) fail(Code::invalid);
            const auto h = requireHost();
            co_await h->password(*action);
            // Announced after the host has finished, so a window that reloads on it reads the
            // state after the entry. If the host throws, nothing is announced.
            if (*action == PasswordAction::enter && onChanged) onChanged(PouchChange::state);
            co_return emptyResult();
        }
        case WireOp::recoveryKey: {
            const auto action = fromString<RecoveryKeyAction>(a.requiredString("action"));
            if (!action) fail(Code::invalid);
            const auto h = requireHost();
            co_await h->recoveryKey(*action);
            if (*action == RecoveryKeyAction::enter && onChanged) onChanged(PouchChange::state);
            co_return emptyResult();
        }

        // Maintenance, updates and uninstalling.
        case WireOp::history: {
            // Unfit limits are adjusted, not refused: -5 becomes 0, 5000 becomes 1000, and the
            // string "10" counts as no number and gives 200.
            const std::int64_t limit = a.clampedInteger("limit", 0, kHistoryMost, kHistoryDefault);
            co_return objectWith({{"lines", listOf(service_->history(limit))}});
        }
        case WireOp::devices:
            co_return objectWith({{"devices", listOf(service_->devices())}});
        case WireOp::removeDevice:
            co_return co_await removeDevice(std::move(args));
        case WireOp::tidyUp: {
            const std::vector<TidySuggestion> suggestions = co_await service_->tidyUp();
            co_return objectWith({{"suggestions", listOf(suggestions)}});
        }
        case WireOp::checkForUpdates: {
            const auto u = requireUpdates();
            // Nothing is awaited here: the answer carries what checkNow() returns at once.
            co_return objectWith({{"update", Wire::from(u->checkNow())}});
        }
        case WireOp::installUpdate:
            requireUpdates()->installNow();
            co_return emptyResult();
        case WireOp::uninstall: {
            // A copy, so the body lives as long as the task it returns even
            // when the field is reassigned meanwhile.
            const UninstallBody body = uninstall;
            // Tests the copy, which is also the one that runs.
            if (!body) fail(Code::unsupported);
            co_await body();
            co_return emptyResult();
        }
    }
    // Reached for an operation that matches none of the cases.
    fail(Code::invalid);
}

// Finds the item, words the reason for the variant, then has the service copy it. An id that is
// not among items() is answered notFound before the service is asked to copy anything.
Task<JSONValue> WireDispatcher::copyItem(JSONValue args, Language language) {
    const WireArgs a(args);
    std::string id = a.requiredString("id");
    // Absent or null means the plain value. A name that matches no variant throws the decoder's
    // error, which is answered as internal.
    const CopyVariant variant = a.optionalEnum<CopyVariant>("as").value_or(CopyVariant::value);

    std::optional<ItemHead> found;
    for (auto& head : service_->items()) {
        if (head.id == id) {
            found = std::move(head);
            break;
        }
    }
    if (!found) fail(Code::notFound);

    DispatchWord word = DispatchWord::reasonCopy;
    switch (variant) {
        case CopyVariant::value:
            // The plain value has a separate wording for a locked pouch; the other variants use
            // the same one either way.
            word = service_->state().locked ? DispatchWord::reasonUnlockCopy : DispatchWord::reasonCopy;
            break;
        case CopyVariant::env:
            word = DispatchWord::reasonCopyEnv;
            break;
        case CopyVariant::account:
            word = DispatchWord::reasonCopyAccount;
            break;
        case CopyVariant::nextCode:
            word = DispatchWord::reasonNextCode;
            break;
    }
    std::string reason = DispatchWords(language).reason(word, found->title, reasonLimit);

    // `id` is not moved, as it is needed again below. When the copy throws, the item is not noted
    // as used and the hook does not run.
    const CopyReceipt receipt = co_await service_->copy(id, variant, std::move(reason));
    service_->noteUsed(id);
    if (onCopied) {
        // A copy for the same reason as with `onSettings`. The hook gets the head as it was before
        // the copy.
        const auto hook = onCopied;
        hook(receipt, *found);
    }
    co_return Wire::from(receipt);
}

// Tries without a password first and asks for one only when the service demands it. There is a
// single second try; if that fails too, its error goes to the window.
Task<JSONValue> WireDispatcher::removeDevice(JSONValue args) {
    const WireArgs a(args);
    const std::string id = a.requiredString("id");

    // Carries the outcome out of the catch block, since co_await is not allowed inside a handler.
    bool needsPassword = false;
    try {
        co_await service_->removeDevice(id, std::nullopt);
    } catch (const PouchError& e) {
        // Any other failure ends the request here, without a password prompt.
        if (e.code != Code::passwordNeeded) throw;
        needsPassword = true;
    }
    if (!needsPassword) co_return emptyResult();

    // Without a host nobody can be asked, so the answer is unsupported.
    const auto h = requireHost();
    SecretBytes password = co_await h->confirmPassword();
    // Holds the failure back so that success and error both pass through the wipe before leaving.
    std::exception_ptr failure;
    try {
        // The service gets a handle on the same buffer, so the wipe below
        // clears every copy of the password.
        co_await service_->removeDevice(id, std::optional<SecretBytes>(password));
    } catch (...) {
        failure = std::current_exception();
    }
    password.wipe();
    // Rethrown as it was, so a PouchError still reaches `handle(WireRequest)` with its own code.
    if (failure) std::rethrow_exception(failure);
    co_return emptyResult();
}

}  // namespace morvane
