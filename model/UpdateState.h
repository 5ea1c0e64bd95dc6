#pragma once
// Where the update process stands, as the update coordination reports it.

#include <cstddef>
#include <optional>
#include <string>

#include "model/Date.h"
#include "model/EnumText.h"
#include "model/Hashing.h"
#include "model/JSONValue.h"
#include "model/LocalizedText.h"

namespace morvane {

struct UpdateState {
    enum class Phase { idle, checking, downloading, ready, installing, failed };

    Phase phase = Phase::idle;
    std::optional<std::string> version;    // the version found or ready
    std::optional<std::string> notes;      // that version's release notes
    std::optional<Date> lastCheck;         // the last look for updates
    std::optional<LocalizedText> refusal;  // why an update was refused

    friend bool operator==(const UpdateState&, const UpdateState&) = default;
    std::size_t hash() const noexcept {
        return HashBuilder().add(phase).add(version).add(notes).add(lastCheck).add(refusal).value();
    }

    JSONValue toJSON() const;
    static UpdateState fromJSON(const JSONValue& value);
};

template <>
struct EnumText<UpdateState::Phase> {
    using P = UpdateState::Phase;
    static constexpr EnumNames<P, 6> names{{{
        {P::idle, "idle"},
        {P::checking, "checking"},
        {P::downloading, "downloading"},
        {P::ready, "ready"},
        {P::installing, "installing"},
        {P::failed, "failed"},
    }}};
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::UpdateState)
