#include "MorvaneAgent/AgentWords.h"

namespace morvane {

namespace {

// A text that names the web site host between its two parts.
LocalizedText withHost(const char* enBefore, const char* enAfter, const char* koBefore, const char* koAfter) {
    const std::string host(AgentWords::webHost);
    return LocalizedText(std::string(enBefore) + " " + host + " " + enAfter,
                         std::string(koBefore) + " " + host + " " + koAfter);
}

}  // namespace

LocalizedText AgentWords::both(AgentWord word) {
    switch (word) {
        case AgentWord::closedTitle:
            return {"Morvane can't open your pouch yet", "모르베인이 아직 파우치를 열지 못했습니다"};
        case AgentWord::closedKeychain:
            return withHost("This copy of Morvane can't reach its keys in the Keychain. Download Morvane again from",
                            "and replace this copy.", "이 모르베인은 키체인에 있는 키에 접근할 수 없습니다.",
                            "사이트에서 모르베인을 다시 내려받아 이 사본을 바꾸십시오.");
        case AgentWord::closedUnlock:
            return {"Your pouch opens once this Mac is unlocked. Morvane tries again by itself.",
                    "이 Mac의 잠금을 해제하면 파우치가 열립니다. 모르베인이 스스로 다시 시도합니다."};
        case AgentWord::closedFolder:
            return {"Morvane couldn't open its folder on this Mac. Check that the disk has room, then choose Try "
                    "Again.",
                    "모르베인이 이 Mac에서 폴더를 열지 못했습니다. 디스크에 여유 공간이 있는지 확인한 뒤 다시 시도를 "
                    "선택하십시오."};
        case AgentWord::closedOther:
            return {"Something on this Mac kept Morvane from opening your pouch. It tries again by itself; quitting "
                    "and opening Morvane again may help.",
                    "이 Mac의 문제로 모르베인이 파우치를 열지 못했습니다. 모르베인이 스스로 다시 시도하며, 모르베인을 "
                    "종료한 뒤 다시 열면 해결될 수 있습니다."};
        case AgentWord::rulesMissingTitle:
            return {"Morvane's naming rules didn't load", "모르베인의 이름 규칙을 불러오지 못했습니다"};
        case AgentWord::rulesMissingBody:
            return withHost("The card still tucks things in, and leaves their names to you. Download Morvane again "
                            "from",
                            "to bring the rules back.", "넣기 카드는 그대로 쓸 수 있지만 이름은 직접 붙여야 합니다.",
                            "사이트에서 모르베인을 다시 내려받으면 규칙이 돌아옵니다.");
        case AgentWord::tryAgain: return LocalizedText("Try Again");
        case AgentWord::menuOpen: return {"Open Morvane", "모르베인 열기"};
        case AgentWord::menuQuit: return {"Quit Morvane", "모르베인 종료"};
    }
    return {};
}

std::string AgentWords::t(AgentWord word, Language language) {
    auto text = both(word);
    return language == Language::ko ? std::move(text.ko) : std::move(text.en);
}

}  // namespace morvane
