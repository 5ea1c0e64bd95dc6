#pragma once
// The agent's socket protocol: one compact JSON message per line. The
// constants, the line writer and reader every message goes through, the
// socket's path, and the three messages of the window app's protocol.
//
// Every line is the message's JSON text (keys sorted by UTF-16 units, "/"
// not escaped, dates as ISO-8601 text, bytes as base64, absent optionals
// left out) followed by one line feed; the writer escapes line breaks inside
// strings, so a line is exactly one message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/EnumText.h"
#include "model/Hashing.h"
#include "model/JSONValue.h"
#include "model/PouchError.h"

namespace morvane {

namespace Wire {

inline constexpr std::int64_t version = 1;
// The longest line a peer may send, without its line feed.
inline constexpr std::size_t maxLine = 1048576;
inline constexpr std::string_view teamId = "KX7WQ2PJ4N";
inline constexpr std::string_view groupId = "KX7WQ2PJ4N.dev.morvane.app";
inline constexpr std::string_view updaterIdentifier = "dev.morvane.app.updater";

using Environment = std::map<std::string, std::string>;

// The compact text of one message, without the line feed. Throws JSONError
// for a non-finite number or a text that is not UTF-8.
std::string encode(const JSONValue& message);
// The text followed by one line feed.
std::string line(const JSONValue& message);
// Reads one message; a single trailing line feed is allowed. Throws
// JSONError with the position for malformed text.
JSONValue decode(std::string_view line);

// A record's JSON exactly as it travels: written and read back, so numbers,
// dates and bytes come out as a peer would see them.
template <class T>
JSONValue from(const T& record) {
    return JSONValue::parse(record.toJSON().write());
}
// A record read from a JSONValue as it would be read from the wire; throws
// JSONError for a missing key, a wrong type or an unknown enumeration text.
template <class T>
T decode(const JSONValue& value) {
    return T::fromJSON(JSONValue::parse(value.write()));
}

// The socket's path:
// 1. MORVANE_SOCKET from `environment` when it is there and not empty;
// 2. else "agent.sock" in the app group's container, when the system gives
//    one ($XDG_RUNTIME_DIR/<groupId> when XDG_RUNTIME_DIR is an absolute
//    path);
// 3. else realHome() + "/Library/Group Containers/" + groupId + "/agent.sock".
// Nothing is checked on disk. An empty map skips step 1.
std::string socketPath(const Environment& environment);
// The same steps over a given container folder (none when the system gives
// none) and home folder.
std::string socketPath(const Environment& environment, const std::optional<std::string>& groupContainer,
                       const std::string& home);
// The app group's container folder for this process, or none.
std::optional<std::string> groupContainer();
// The home folder of the process's real user from the user database, or
// else the process's HOME.
std::string realHome();

}  // namespace Wire

// The operations of the window app's protocol. Text and JSON form are the
// case names; `delete` and `export` are spelled with a trailing underscore
// in code only.
enum class WireOp {
    hello,
    state,
    items,
    copy,
    reveal,
    export_,
    quickLook,
    update,
    markCodeUsed,
    delete_,
    deleteMany,
    restore,
    purge,
    emptyDeleted,
    undo,
    tuckIn,
    addFile,
    editValue,
    lock,
    unlock,
    settings,
    setSettings,
    password,
    recoveryKey,
    history,
    devices,
    removeDevice,
    tidyUp,
    createPouch,
    sessionEnded,
    restorePrevious,
    resolvePurges,
    checkForUpdates,
    installUpdate,
    uninstall,
};

template <>
struct EnumText<WireOp> {
    using O = WireOp;
    static constexpr EnumNames<O, 35> names{{{
        {O::hello, "hello"},
        {O::state, "state"},
        {O::items, "items"},
        {O::copy, "copy"},
        {O::reveal, "reveal"},
        {O::export_, "export"},
        {O::quickLook, "quickLook"},
        {O::update, "update"},
        {O::markCodeUsed, "markCodeUsed"},
        {O::delete_, "delete"},
        {O::deleteMany, "deleteMany"},
        {O::restore, "restore"},
        {O::purge, "purge"},
        {O::emptyDeleted, "emptyDeleted"},
        {O::undo, "undo"},
        {O::tuckIn, "tuckIn"},
        {O::addFile, "addFile"},
        {O::editValue, "editValue"},
        {O::lock, "lock"},
        {O::unlock, "unlock"},
        {O::settings, "settings"},
        {O::setSettings, "setSettings"},
        {O::password, "password"},
        {O::recoveryKey, "recoveryKey"},
        {O::history, "history"},
        {O::devices, "devices"},
        {O::removeDevice, "removeDevice"},
        {O::tidyUp, "tidyUp"},
        {O::createPouch, "createPouch"},
        {O::sessionEnded, "sessionEnded"},
        {O::restorePrevious, "restorePrevious"},
        {O::resolvePurges, "resolvePurges"},
        {O::checkForUpdates, "checkForUpdates"},
        {O::installUpdate, "installUpdate"},
        {O::uninstall, "uninstall"},
    }}};
};

// One request from the window app. All four keys are written and required
// when read; `v` and `id` are whole numbers (7.0 reads as 7, 7.5 fails);
// `args` may be any JSON value, null included.
struct WireRequest {
    std::int64_t v = Wire::version;
    std::int64_t id = 0;
    WireOp op = WireOp::hello;
    JSONValue args;

    WireRequest() = default;
    WireRequest(std::int64_t id, WireOp op, JSONValue args) : id(id), op(op), args(std::move(args)) {}

    friend bool operator==(const WireRequest&, const WireRequest&) = default;
    std::size_t hash() const noexcept { return HashBuilder().add(v).add(id).add(op).add(args).value(); }

    JSONValue toJSON() const;
    static WireRequest fromJSON(const JSONValue& value);
    std::string line() const { return Wire::line(toJSON()); }
    static WireRequest fromLine(std::string_view line) { return fromJSON(Wire::decode(line)); }
};

// The answer to one request. `result` and `error` are written only when
// present and read as absent when missing or null; `ok` is taken as
// written.
struct WireResponse {
    std::int64_t v = Wire::version;
    std::int64_t id = 0;
    bool ok = true;
    std::optional<JSONValue> result;
    std::optional<PouchError> error;

    WireResponse() = default;
    // A success: ok, the result, no error.
    WireResponse(std::int64_t id, JSONValue result) : id(id), ok(true), result(std::move(result)) {}
    // A failure: not ok, no result, the error.
    WireResponse(std::int64_t id, PouchError error) : id(id), ok(false), error(std::move(error)) {}

    friend bool operator==(const WireResponse&, const WireResponse&) = default;
    std::size_t hash() const noexcept { return HashBuilder().add(v).add(id).add(ok).add(result).add(error).value(); }

    JSONValue toJSON() const;
    static WireResponse fromJSON(const JSONValue& value);
    std::string line() const { return Wire::line(toJSON()); }
    static WireResponse fromLine(std::string_view line) { return fromJSON(Wire::decode(line)); }
};

// A message the agent sends to the window app on its own. All three keys
// are written; a missing `data` reads as null.
struct WireEvent {
    enum class Name { changed, toast, show, select };

    std::int64_t v = Wire::version;
    Name event = Name::changed;
    JSONValue data;

    WireEvent() = default;
    WireEvent(Name event, JSONValue data) : event(event), data(std::move(data)) {}

    friend bool operator==(const WireEvent&, const WireEvent&) = default;
    std::size_t hash() const noexcept { return HashBuilder().add(v).add(event).add(data).value(); }

    JSONValue toJSON() const;
    static WireEvent fromJSON(const JSONValue& value);
    std::string line() const { return Wire::line(toJSON()); }
    static WireEvent fromLine(std::string_view line) { return fromJSON(Wire::decode(line)); }
};

template <>
struct EnumText<WireEvent::Name> {
    using N = WireEvent::Name;
    static constexpr EnumNames<N, 4> names{{{
        {N::changed, "changed"},
        {N::toast, "toast"},
        {N::show, "show"},
        {N::select, "select"},
    }}};
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::WireRequest)
MORVANE_STD_HASH(morvane::WireResponse)
MORVANE_STD_HASH(morvane::WireEvent)
