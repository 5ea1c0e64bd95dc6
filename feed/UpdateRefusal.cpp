/*
 * Builds the English and Korean sentences that tell a user why an update was refused. A single
 * switch picks the reason, and its branch joins fixed text with the version strings passed in and
 * the site name set at build time. The result holds both languages, English first. No state is
 * kept between calls, and the versions are inserted as text, neither parsed nor compared, so
 * deciding on the refusal is left to the caller.
 */
#include "feed/UpdateRefusal.h"
#include "feed/FeedSettings.h"

namespace morvane {

std::string_view updateSite() { return MORVANE_FEED_SITE; }

// Every reason has a branch that returns directly. A new reason needs an enumerator, a branch here
// and a row in the header's name table, whose size of 13 is written by hand.
LocalizedText refusalText(UpdateRefusal refusal, const std::optional<std::string>& version,
                          const std::optional<std::string>& current, const std::optional<std::string>& minimumSystem) {
    // The sentences are joined with + from literals and std::string, so the view is copied into a
    // string first.
    const std::string site(updateSite());
    switch (refusal) {
        case UpdateRefusal::notInApplications:
            return {"Morvane updates itself only from your ~/Applications folder. Move it there, then check again.",
                    "모르베인은 ~/Applications 폴더에 있을 때만 스스로 업데이트합니다. 그곳으로 옮긴 뒤 다시 확인하십시오."};
        case UpdateRefusal::readOnly:
            // The two languages are built separately because their order differs: English names
            // the version before the site, Korean the site before the version.
            if (version)
                return {"Morvane can't update itself here, because an administrator installed it. Download Morvane " +
                            *version + " from " + site + ".",
                        "관리자가 설치한 모르베인이라 이곳에서는 스스로 업데이트할 수 없습니다. " + site +
                            " 사이트에서 모르베인 " + *version + " 버전을 내려받으십시오."};
            return {"Morvane can't update itself here, because an administrator installed it. Download the latest "
                    "Morvane from " + site + ".",
                    "관리자가 설치한 모르베인이라 이곳에서는 스스로 업데이트할 수 없습니다. " + site +
                        " 사이트에서 최신 모르베인을 내려받으십시오."};
        case UpdateRefusal::didntCheckOut:
            if (version)
                return {"Morvane " + *version + " wasn't installed: it didn't check out. Nothing changed.",
                        "모르베인 " + *version + " 버전은 확인되지 않아 설치하지 않았습니다. 바뀐 것은 없습니다."};
            return {"This update wasn't installed: it didn't check out. Nothing changed.",
                    "이 업데이트는 확인되지 않아 설치하지 않았습니다. 바뀐 것은 없습니다."};
        case UpdateRefusal::rollback:
            return {"This update is older than one Morvane already saw, so it wasn't installed. Nothing changed.",
                    "모르베인이 이미 확인한 업데이트보다 오래된 업데이트라서 설치하지 않았습니다. 바뀐 것은 없습니다."};
        // Both values must be there for the exact sentence: version "1.4.0" with minimum "2.36"
        // gives "Morvane 1.4.0 needs glibc 2.36 or later". With either one missing, the general
        // sentence names neither.
        case UpdateRefusal::needsNewerSystem:
            // The system version a build needs is the C library's (glibc).
            if (version && minimumSystem && !minimumSystem->empty())
                return {"Morvane " + *version + " needs glibc " + *minimumSystem +
                            " or later. Update this computer with your distribution's updater, then check again.",
                        "모르베인 " + *version + " 버전에는 glibc " + *minimumSystem +
                            " 이상이 필요합니다. 배포판의 업데이트 도구로 이 컴퓨터를 업데이트한 뒤 다시 확인하십시오."};
            return {"The next Morvane needs a newer glibc. Update this computer with your distribution's updater, then check again.",
                    "다음 모르베인에는 더 새로운 glibc 버전이 필요합니다. 배포판의 업데이트 도구로 이 컴퓨터를 업데이트한 뒤 다시 "
                    "확인하십시오."};
        case UpdateRefusal::offline:
            return {"This computer is offline, so Morvane couldn't check. It tries again later.",
                    "이 컴퓨터가 오프라인이라 확인하지 못했습니다. 나중에 다시 시도합니다."};
        case UpdateRefusal::couldntCheck:
            return {"Morvane couldn't check for updates this time. It tries again later.",
                    "이번에는 모르베인이 업데이트를 확인하지 못했습니다. 나중에 다시 시도합니다."};
        // The 90 days are plain text in both languages and nothing here measures them, so a change
        // to the period means editing both sentences.
        case UpdateRefusal::staleCheck:
            return {"Morvane hasn't been able to check for updates for 90 days. Download the latest Morvane from " +
                        site + ".",
                    "모르베인이 90일 동안 업데이트를 확인하지 못했습니다. " + site +
                        " 사이트에서 최신 모르베인을 내려받으십시오."};
        // The exact sentence contrasts two versions, such as 1.5.0 that failed and 1.4.0 still
        // running, so knowing just one of them leads to the general text.
        case UpdateRefusal::didntInstall:
            if (version && current)
                return {"Morvane " + *version + " didn't install, so this is still " + *current +
                            ". Download it again from " + site + ".",
                        "모르베인 " + *version + " 버전이 설치되지 않아 아직 " + *current + " 버전입니다. " + site +
                            " 사이트에서 다시 내려받으십시오."};
            return {"The update didn't install, and this Morvane stays as it was. Download Morvane again from " + site +
                        ".",
                    "업데이트가 설치되지 않아 모르베인은 그대로입니다. " + site +
                        " 사이트에서 모르베인을 다시 내려받으십시오."};
        case UpdateRefusal::missingUpdater:
            return {"This copy of Morvane is missing its updater. Download Morvane again from " + site + ".",
                    "이 모르베인에는 업데이트 도구가 없습니다. " + site + " 사이트에서 모르베인을 다시 내려받으십시오."};
        case UpdateRefusal::feedFormat:
            return {"The next update needs a newer Morvane to read it. Download the latest Morvane from " + site + ".",
                    "다음 업데이트를 읽으려면 더 새로운 모르베인이 필요합니다. " + site +
                        " 사이트에서 최신 모르베인을 내려받으십시오."};
        case UpdateRefusal::downloadAgain:
            if (version)
                return {"Morvane " + *version + " has to download again. It does that the next time it checks.",
                        "모르베인 " + *version + " 버전을 다시 내려받아야 합니다. 다음에 확인할 때 다시 내려받습니다."};
            return {"The update has to download again. Morvane does that the next time it checks.",
                    "업데이트를 다시 내려받아야 합니다. 모르베인이 다음에 확인할 때 다시 내려받습니다."};
        case UpdateRefusal::nothingReady:
            return {"No update is ready yet. Check for updates first.",
                    "아직 준비된 업데이트가 없습니다. 먼저 업데이트를 확인하십시오."};
    }
    // Reached only by a value outside the enumerators, for instance one cast from an integer.
    // Without this return, such a value would run off the end of the function, which is undefined
    // behaviour.
    return {};
}

}  // namespace morvane
