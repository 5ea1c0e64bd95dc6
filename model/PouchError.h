#pragma once
// The one error that crosses the system's boundaries: a code for programs, an
// optional message for the user in both languages and optionally the item it
// concerns. Every pouch service operation throws it, and a failed answer on
// the socket carries it.

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "model/EnumText.h"
#include "model/Hashing.h"
#include "model/JSONValue.h"
#include "model/LocalizedText.h"

namespace morvane {

class PouchError : public std::exception {
public:
    enum class Code {
        locked,
        cancelled,
        authFailed,
        notFound,
        full,
        tooBig,
        folder,
        duplicate,
        noICloud,
        offline,
        syncFailed,
        invalid,
        passwordNeeded,
        unsupported,
        busy,
        internal,
        confirmNeeded,
        removed,
        updateRefused,
    };

    explicit PouchError(Code c, std::optional<LocalizedText> m = std::nullopt,
                        std::optional<std::string> item = std::nullopt)
        : code(c), message(std::move(m)), itemId(std::move(item)) {}

    Code code;
    std::optional<LocalizedText> message;
    std::optional<std::string> itemId;

    // The code's text; never the message or the item id.
    const char* what() const noexcept override;

    // The fixed default message of a code: only updateRefused has one.
    static std::optional<LocalizedText> defaultMessage(Code c);

    friend bool operator==(const PouchError& a, const PouchError& b) {
        return a.code == b.code && a.message == b.message && a.itemId == b.itemId;
    }
    std::size_t hash() const noexcept;

    // {"code", "message"?, "itemId"?}; optional keys left out when absent.
    JSONValue toJSON() const;
    static PouchError fromJSON(const JSONValue& value);
};

template <>
struct EnumText<PouchError::Code> {
    using C = PouchError::Code;
    static constexpr EnumNames<C, 19> names{{{
        {C::locked, "locked"},
        {C::cancelled, "cancelled"},
        {C::authFailed, "authFailed"},
        {C::notFound, "notFound"},
        {C::full, "full"},
        {C::tooBig, "tooBig"},
        {C::folder, "folder"},
        {C::duplicate, "duplicate"},
        {C::noICloud, "noICloud"},
        {C::offline, "offline"},
        {C::syncFailed, "syncFailed"},
        {C::invalid, "invalid"},
        {C::passwordNeeded, "passwordNeeded"},
        {C::unsupported, "unsupported"},
        {C::busy, "busy"},
        {C::internal, "internal"},
        {C::confirmNeeded, "confirmNeeded"},
        {C::removed, "removed"},
        {C::updateRefused, "updateRefused"},
    }}};
};

// The words of a `locked` refusal whose keys are locked away (the keyring
// locked, or a confirmation that can't be asked for): "Morvane is locked. …".
LocalizedText keysLockedMessage();

// Turns any error into a PouchError; never fails and never sets an item id.
// A PouchError comes back unchanged; an internal CoreError is mapped by its
// code; anything else (also no error at all) is `internal` with the generic
// message.
PouchError pouchErrorFrom(std::exception_ptr error) noexcept;

}  // namespace morvane

MORVANE_STD_HASH(morvane::PouchError)
