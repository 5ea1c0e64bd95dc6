#pragma once
// Every reason an update cannot go ahead, as one short two-language sentence
// that says why and what to do. The agent shows it in the update state; the
// updater puts it into the result of a job it refuses or fails.

#include <optional>
#include <string>
#include <string_view>

#include "model/EnumText.h"
#include "model/LocalizedText.h"

namespace morvane {

enum class UpdateRefusal {
    notInApplications,
    readOnly,
    didntCheckOut,
    rollback,
    needsNewerSystem,
    offline,
    couldntCheck,
    staleCheck,
    didntInstall,
    missingUpdater,
    feedFormat,
    downloadAgain,
    nothingReady,
};

template <>
struct EnumText<UpdateRefusal> {
    using R = UpdateRefusal;
    static constexpr EnumNames<R, 13> names{{{
        {R::notInApplications, "notInApplications"},
        {R::readOnly, "readOnly"},
        {R::didntCheckOut, "didntCheckOut"},
        {R::rollback, "rollback"},
        {R::needsNewerSystem, "needsNewerSystem"},
        {R::offline, "offline"},
        {R::couldntCheck, "couldntCheck"},
        {R::staleCheck, "staleCheck"},
        {R::didntInstall, "didntInstall"},
        {R::missingUpdater, "missingUpdater"},
        {R::feedFormat, "feedFormat"},
        {R::downloadAgain, "downloadAgain"},
        {R::nothingReady, "nothingReady"},
    }}};
};

// The bare host name of the web site the texts send people to (a build
// setting).
std::string_view updateSite();

// The refusal's text. `version` is the offered or failed version, `current`
// the running one, `minimumSystem` the lowest C library version the offered
// one needs; each is inserted unchanged. A case that can name versions falls
// back to its general sentence when the ones it needs are missing (an empty
// minimum counts as missing; an empty version does not).
LocalizedText refusalText(UpdateRefusal refusal, const std::optional<std::string>& version = std::nullopt,
                          const std::optional<std::string>& current = std::nullopt,
                          const std::optional<std::string>& minimumSystem = std::nullopt);

}  // namespace morvane
