#pragma once
// The keys of the words table: one case per text a person reads on the
// agent's surfaces, in table order. The raw value of a key is its case name
// ("tuckIn"); equality, hashing and the text form go by it.

#include <cstddef>
#include <optional>
#include <string_view>

#include "model/EnumText.h"

// X(name) for every key, in declaration order.
#define MORVANE_WORD_KEYS(X) \
    /* Capture card: prompts, labels, buttons, bands, key hints and kinds. */ \
    X(cardPlaceholder) X(cardDropHere) X(cardNamePlaceholder) X(cardUnknown) X(cardEnvName) X(cardKeyIdFromName) \
    X(cardP12Password) X(cardEnvBlock) X(cardOneNote) X(cardInTheFile) X(cardColName) X(cardColCategory) \
    X(cardColChars) X(cardNotSecret) X(cardEnvNoteLine) X(cardCopiedFrom) X(cardDroppedFrom) X(cardTyped) \
    X(cardShowTyping) X(cardChosenFile) X(cardNetwork) X(cardAccount) X(cardPublic) X(cardP12Title) X(tuckIn) \
    X(tuckInN) X(tuckInAnyway) X(showIt) X(tuckInAsNew) X(replaceValue) X(tidyUp) X(tryAgain) X(openMorvane) \
    X(close) X(addPouchPassword) X(bandRoomy) X(panelFooterFull) X(panelFooterOver) X(tuckInTouchID) \
    X(bandNewKey) X(bandNewKeyFailed) X(bandNewKeyFailedClip) X(hintNext) X(hintCategory) X(hintClose) \
    X(hintTick) X(hintPeek) X(hintBack) X(bandDuplicate) X(bandRotation) X(bandLocked) X(bandGettingFull) \
    X(bandFull) X(bandDidntSave) X(bandTooBig) X(bandFolder) X(bandTooMuchText) X(bandBinary) X(bandEmpty) \
    X(bandRecoveryKey) X(bandLink) X(kindKey) X(kindPassword) X(kindCodes) X(kindNote) X(kindFile) \
    /* List panel: search, sections, footer, empty states, facts and actions. */ \
    X(panelSearch) X(panelSearchIn) X(panelMatches) X(panelMatch) X(panelNoneHere) X(panelPinned) X(panelRecent) \
    X(panelEverythingElse) X(panelCopy) X(panelCopyTouchID) X(panelFooter) X(panelOffline) X(panelLocked) \
    X(panelSecureInput) X(panelSyncing) X(panelNoMatchIn) X(panelNoMatch) X(panelSearchReads) X(panelShowInAll) \
    X(panelShow) X(panelShowCategory) X(panelNothingIn) X(panelEmpty) X(panelEmptyBody) X(panelTuckSomething) \
    X(panelAll) X(panelTabTip) X(panelTabNoMatch) X(panelCleared) X(panelMore) X(panelTuckInTip) \
    X(panelShowInMorvaneTip) X(factExpired) X(factDaysLeft) X(factDayLeft) X(factExpiresToday) X(factCodesLeft) \
    X(factSSHKey) X(factPassword) X(actCopy) X(actCopyAs) X(actCopyAsName) X(actReveal) X(actCopyAccount) \
    X(actCopyNextCode) X(actPin) X(actUnpin) X(actShowInMorvane) X(actSaveCopy) X(actQuickLook) X(actDelete) \
    /* Status menu, updates, Edit menu, accessibility labels, HUD, toasts and the reveal sheet. */ \
    X(menuTuckIn) X(menuOpen) X(menuLock) X(menuSettings) X(menuQuit) X(panelUpdateReady) X(menuRestartUpdate) \
    X(menuWhatsNew) X(hudUpdating) X(toastUpdated) X(toastUpdatedBody) X(toastWhatsNew) X(menuEdit) X(menuUndo) \
    X(menuRedo) X(menuCut) X(menuCopy) X(menuPaste) X(menuSelectAll) X(a11yCard) X(a11yHidden) \
    X(a11yHiddenChars) X(a11yTicked) X(a11yNotTicked) X(a11yCategories) X(a11yTab) X(a11yGlyph) \
    X(a11yGlyphLocked) X(a11yGlyphAttention) X(a11yGlyphEmpty) X(hudCopied) X(hudCopiedAccount) X(hudCopiedEnv) \
    X(hudCopiedCode) X(hudClears) X(hudMarkUsed) X(toastTucked) X(toastTuckedN) X(toastClipClear) \
    X(toastStillIn) X(toastEdit) X(toastUndo) X(toastDeleted) X(revealHidesIn) X(revealNote) X(revealHide) \
    X(revealShownToVoiceOver) \
    /* Sheets, strength meter, set-up stages, reasons, errors, units, closed mode and sync rows. */ \
    X(pwAddTitle) X(pwAddBody) X(pwChangeTitle) X(pwChangeBody) X(pwRemoveTitle) X(pwRemoveBody) X(pwCurrent) \
    X(pwNew) X(pwAgain) X(pwMismatch) X(pwTooShort) X(pwAdd) X(pwChange) X(pwTurnOff) X(pwCancel) X(pwWrong) \
    X(pwConfirmTitle) X(pwConfirmBody) X(pwContinue) X(pwEnterTitle) X(pwEnterBody) X(pwOpen) X(rkEnterTitle) \
    X(rkEnterBody) X(rkField) X(rkWrong) X(pwSuggested) X(pwSuggestedNote) X(pwAnother) X(pwUseOwn) \
    X(pwUseSuggested) X(pwMeterEmpty) X(pwMeterShort) X(pwMeterEasy) X(pwMeterEnough) X(pwMeterStrong) \
    X(a11yMeter) X(pwRefusedWeak) X(rkReplaceTitle) X(rkReplaceBody) X(rkReplace) X(setupNoPouch) \
    X(setupWaiting) X(setupNeedsPassword) X(setupNeedsRecoveryKey) X(setupJoining) X(setupRemoved) \
    X(editValueTitle) X(editNoteTitle) X(editNewValue) X(editOldStays) X(editSave) X(rkTitle) X(rkBody) \
    X(rkDone) X(reasonCopy) X(reasonCopyEnv) X(reasonCopyAccount) X(reasonReveal) X(reasonNextCode) \
    X(reasonSave) X(reasonUnlockCopy) X(reasonReplace) X(reasonEdit) X(reasonPreview) X(reasonUnlock) \
    X(reasonPassword) X(reasonRecoveryKey) X(reasonUnlockTuckIn) X(errCancelled) X(errGeneric) X(unitBytes) \
    X(unitKB) X(unitMB) X(reasonPasswordAdd) X(reasonPasswordOff) X(closedTitle) X(closedKeychain) \
    X(closedUnlock) X(closedFolder) X(closedOther) X(rulesMissingTitle) X(rulesMissingBody) X(panelPurgeFrom) \
    X(panelPurgeFromOne) X(panelPurgeAnother) X(panelPurgeAnotherOne) X(panelPurgeBody) X(panelPurgeKeep) \
    X(panelPurgeDelete) X(panelOtherAccount) X(panelICloudFull) \
    X(a11yHudCopied) X(previewTitle) X(previewNoPreview) \
    /* The login-password prompt that confirms presence. */ \
    X(presenceTitle) X(presenceReason) X(presenceUser) X(presenceField) X(presenceConfirm) X(presenceWrong) \
    X(presenceRefused) X(presenceLocked) X(presenceExpired) \
    X(panelSearchOne) X(toastUndoFailed) X(saveCopyTitle) X(a11yGlyphCopied) \
    /* The window app missing or not starting. */ \
    X(noWindowApp) X(noWindowAppBody) X(windowAppDidntOpen) X(windowAppDidntOpenBody) \
    /* No tray on the desktop for the icon. */ \
    X(noTray) X(noTrayBody) \
    /* What the agent writes when it cannot start. */ \
    X(agentNeedsX11) \
    /* The hot key on a Wayland desktop that gives it only to X11 windows. */ \
    X(hotkeyOnlyX11) X(hotkeyOnlyX11Body) \
    /* The tray with no pouch yet; the window app missed by a development build. */ \
    X(menuNoPouch) X(a11yGlyphNoPouch) X(noWindowAppDevBody) \
    /* Where the hot key opens the card on this session, and how to open it from every window. */ \
    X(hotkeyFromAnyWindow) X(hotkeyFromX11Windows) X(hotkeyFromNoWindow) X(hotkeyTrayMenu) X(hotkeyAddShortcut) \
    X(hotkeyAddShortcutBody) X(hotkeySwayLine) X(hotkeyCopyLine) X(hotkeyBindCommand) X(hotkeyShortcutName) \
    X(hotkeyShortcutFailed) X(hotkeyGnomeShortcutKey) X(hotkeyGnomeShortcutOff) X(hotkeyKdeShortcutOff) \
    X(panelEmptyBodyX11) X(panelEmptyBodyNoKey) X(tuckInNoAgent) \
    /* The key held by another of KDE's shortcuts. */ \
    X(hotkeyKdeTaken) X(hotkeyFromKdeTaken) X(hotkeyKdeTakenHow) X(hotkeyTrayMenuMeanwhile) \
    /* What the tuck-in command says when the agent's name answers otherwise. */ \
    X(tuckInNotAgent) X(tuckInRefused) X(tuckInNoAnswer) \
    /* A reveal whose sheet could not come up. */ \
    X(revealNotShown) \
    /* The closed mode's keyring failures other than one that does not answer. */ \
    X(closedKeychainRefused) X(closedKeychainError) \
    /* An operation of the open pouch that the keyring failed: not done, not tried again. */ \
    X(opKeychainNoAnswer) X(opKeychainError) \
    /* The save and open dialogs' own words, and the question before a save replaces a file. */ \
    X(fileLookIn) X(fileName) X(fileType) X(fileSave) X(fileOpen) X(fileCancel) X(fileAllFiles) X(fileAddTitle) \
    X(fileReplaceTitle) X(fileReplaceBody) X(fileReplace)

namespace morvane {

enum class WordKey {
#define MORVANE_WORD_KEY_CASE(name) name,
    MORVANE_WORD_KEYS(MORVANE_WORD_KEY_CASE)
#undef MORVANE_WORD_KEY_CASE
};

namespace word_key_detail {
#define MORVANE_WORD_KEY_ONE(name) +1
inline constexpr std::size_t kCount = 0 MORVANE_WORD_KEYS(MORVANE_WORD_KEY_ONE);
#undef MORVANE_WORD_KEY_ONE
}  // namespace word_key_detail

template <>
struct EnumText<WordKey> {
    static constexpr EnumNames<WordKey, word_key_detail::kCount> names{{{
#define MORVANE_WORD_KEY_NAME(name) {WordKey::name, #name},
        MORVANE_WORD_KEYS(MORVANE_WORD_KEY_NAME)
#undef MORVANE_WORD_KEY_NAME
    }}};
};

inline constexpr std::size_t kWordKeyCount = word_key_detail::kCount;

// The case name.
constexpr std::string_view rawValue(WordKey key) {
    return EnumText<WordKey>::names.entries[static_cast<std::size_t>(key)].second;
}

// Exactly a case name (case-sensitive); none for any other text.
constexpr std::optional<WordKey> wordKeyFromRaw(std::string_view text) { return fromString<WordKey>(text); }

}  // namespace morvane
