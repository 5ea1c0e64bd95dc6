/*
 * Builds the PouchError values with which key and membership operations turn a request down. Each
 * function pairs an error code, for the calling code to branch on, with one message in English and
 * Korean, for the person to read. The functions only return the error: they check nothing, change
 * nothing and leave throwing to the caller. LocalizedText takes its two texts by position, English
 * first, so a new message has to keep that order.
 */
#pragma once
// The refusals of the key and membership operations, each in both languages.

#include "model/LocalizedText.h"
#include "model/PouchError.h"

namespace morvane::keyMessages {

// The default code is locked, but a caller can pass another one when its own callers must branch
// differently; the wording stays the same either way.
inline PouchError onItsWay(PouchError::Code code = PouchError::Code::locked) {
    return PouchError(code, LocalizedText("Your pouch is on its way from the cloud. Try again in a moment.",
                                          "파우치를 클라우드에서 가져오는 중입니다. 잠시 뒤 다시 시도하십시오."));
}
// The item operations import this function by a using declaration, so a change of wording or
// default code reaches them too.
inline PouchError noPouchYet(PouchError::Code code = PouchError::Code::locked) {
    return PouchError(code, LocalizedText("There's no pouch on this computer yet. Open Morvane to make one.",
                                          "이 컴퓨터에는 아직 파우치가 없습니다. 모르베인을 열어 파우치를 만드십시오."));
}
// Also shared with the item operations. The text promises that nothing changed, so return it only
// where no write has happened yet.
inline PouchError cannotUseThat() {
    return PouchError(PouchError::Code::invalid, LocalizedText("Morvane can't use that here. Nothing changed.",
                                                               "여기에서는 그 값을 쓸 수 없습니다. 바뀐 것은 없습니다."));
}
// Has a code of its own, so that callers can tell a computer that was taken out from a pouch that
// is merely locked.
inline PouchError removedHere() {
    return PouchError(PouchError::Code::removed,
                      LocalizedText("Another of your computers took this one out of your pouch, so it can't open the "
                                    "pouch here. Your other computers still have everything.",
                                    "다른 컴퓨터에서 이 컴퓨터를 파우치에서 뺐기 때문에 이 컴퓨터에서는 파우치를 열 수 없습니다. "
                                    "다른 컴퓨터에는 모두 그대로 있습니다."));
}
// Uses unsupported rather than locked, because the text describes a lack in the computer itself
// and offers no retry.
inline PouchError noSecureEnclave() {
    return PouchError(PouchError::Code::unsupported,
                      LocalizedText("This computer has no secure key store, which Morvane needs to keep its keys.",
                                    "이 컴퓨터에는 모르베인이 키를 보관하는 데 필요한 보안 키 저장소가 없습니다."));
}
inline PouchError otherPouch() {
    return PouchError(PouchError::Code::invalid,
                      LocalizedText("This cloud account already has a pouch. Morvane opens it instead of making a new "
                                    "one.",
                                    "이 클라우드 계정에는 이미 파우치가 있습니다. 새로 만들지 않고 기존 파우치를 엽니다."));
}
// An authFailed refusal: a password was given and did not match. When none has been given yet,
// passwordNeeded is the matching refusal.
inline PouchError wrongPassword() {
    return PouchError(PouchError::Code::authFailed,
                      LocalizedText("That isn't your pouch password. Try again, or use your recovery key.",
                                    "파우치 암호가 맞지 않습니다. 다시 시도하거나 복구 키를 사용하십시오."));
}
// For words that are wrong in themselves, hence invalid. Words that are well formed but belong to
// another pouch get wordsDontOpen, with authFailed.
inline PouchError wordsDontAddUp() {
    return PouchError(PouchError::Code::invalid,
                      LocalizedText("The words don't add up; one may be mistyped. Check each word and try again.",
                                    "단어가 맞지 않습니다. 잘못 입력한 단어가 있을 수 있으니 하나씩 확인한 뒤 다시 "
                                    "시도하십시오."));
}
inline PouchError wordsDontOpen() {
    return PouchError(PouchError::Code::authFailed,
                      LocalizedText("Those words don't open this pouch. Check that it's the recovery key for this pouch.",
                                    "이 단어로는 이 파우치를 열 수 없습니다. 이 파우치의 복구 키인지 확인하십시오."));
}
// confirmNeeded marks a step that may go ahead once the person agrees, unlike the invalid refusals
// here. The text says the key was not replaced, so return this before the keyring is written.
inline PouchError differentRootKey() {
    return PouchError(PouchError::Code::confirmNeeded,
                      LocalizedText("This computer's keyring already holds a different pouch key, so Morvane didn't "
                                    "replace it. Replacing it changes the key for every computer that shares this "
                                    "keyring; confirm it in Morvane first.",
                                    "이 컴퓨터의 키링에 이미 다른 파우치 키가 있어 모르베인이 바꾸지 않았습니다. "
                                    "바꾸면 이 키링을 쓰는 모든 컴퓨터에서 키가 바뀌므로, 먼저 모르베인에서 "
                                    "확인하십시오."));
}
// The text names a minimum of 12 characters, so it has to change together with the rule that
// refuses the password.
inline PouchError passwordTooEasy() {
    return PouchError(PouchError::Code::invalid,
                      LocalizedText("That password is too easy to guess. Use at least 12 characters of several kinds, "
                                    "or the passphrase Morvane suggests.",
                                    "이 암호는 추측하기 쉽습니다. 여러 종류의 문자로 12자 이상을 쓰거나, 모르베인이 "
                                    "제안하는 문구를 사용하십시오."));
}
// The text counts an item in Recently Deleted as still kept, so the condition that leads here has
// to count it as well.
inline PouchError keepsAppleRecoveryKey() {
    return PouchError(PouchError::Code::invalid,
                      LocalizedText("Your pouch keeps an Apple Account recovery key, which needs the pouch password. "
                                    "Delete it for good (Recently Deleted too), then turn the password off.",
                                    "파우치에 Apple 계정 복구 키가 있어 파우치 암호가 필요합니다. 이 키를 완전히 삭제한 "
                                    "뒤(최근 삭제된 항목 포함) 암호를 끄십시오."));
}
inline PouchError passwordNeeded() {
    return PouchError(PouchError::Code::passwordNeeded,
                      LocalizedText("Type your pouch password to open your pouch on this computer.",
                                    "이 컴퓨터에서 파우치를 열려면 파우치 암호를 입력하십시오."));
}
inline PouchError notThisMac() {
    return PouchError(PouchError::Code::invalid,
                      LocalizedText("To take this computer out of the pouch, use another of your computers.",
                                    "이 컴퓨터를 파우치에서 빼려면 다른 컴퓨터에서 하십시오."));
}
// Carries the same code and wording as notInPouch in ItemSupport.h, but is a separate definition:
// edit both to keep them alike.
inline PouchError notAMember() {
    return PouchError(PouchError::Code::notFound, LocalizedText("That thing isn't in your pouch any more.",
                                                                "해당 항목은 이제 파우치에 없습니다."));
}
// A keyring that asks for a password cost above the engine's maximum.
inline PouchError passwordCostTooHigh() {
    // The text says the password wasn't tried, so the cost has to be checked before any key is
    // derived from the password.
    return PouchError(PouchError::Code::invalid,
                      LocalizedText("This pouch's password settings go beyond what Morvane allows, so it wasn't "
                                    "tried. Nothing changed.",
                                    "이 파우치의 암호 설정이 모르베인의 허용 범위를 벗어나 암호 확인을 시도하지 않았습니다. "
                                    "바뀐 것은 없습니다."));
}

}  // namespace morvane::keyMessages
