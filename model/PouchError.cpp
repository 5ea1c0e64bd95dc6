/*
 * Turns errors of several kinds into the one error callers see, and carries that error to and from
 * JSON. pouchErrorFrom rethrows what it is given and sorts it by type; a CoreError goes on to
 * fromCoreError, which compares its code text with a fixed list and picks the public code and the
 * bilingual message. The shared state is the keyring words installed by setKeyringWords, and both
 * the setter and the mapping hold one mutex while they use them.
 */
#include "model/PouchError.h"

#include <mutex>
#include <string_view>

#include "model/CoreError.h"
#include "model/JSONCodec.h"
#include "model/KeyringWords.h"

namespace morvane {

const char* PouchError::what() const noexcept {
    // The names are string literals, so the view is NUL-terminated.
    const std::string_view name = toString(code);
    // An empty name becomes "unknown", so the result is neither null nor an empty text.
    return name.empty() ? "unknown" : name.data();
}

// Neither the constructor nor pouchErrorFrom fills this text in; a caller that wants it passes it
// as the message.
std::optional<LocalizedText> PouchError::defaultMessage(Code c) {
    if (c == Code::updateRefused)
        return LocalizedText("This update didn't check out, so Morvane didn't install it. Nothing changed.",
                             "이 업데이트가 확인되지 않아 모르베인이 설치하지 않았습니다. 바뀐 것은 없습니다.");
    return std::nullopt;
}

std::size_t PouchError::hash() const noexcept {
    return HashBuilder().add(toString(code)).add(message).add(itemId).value();
}

JSONValue PouchError::toJSON() const {
    JSONObjectWriter w;
    w.set("code", enumToJSON(code));
    if (message) w.set("message", message->toJSON());
    w.setOptional("itemId", itemId);
    return std::move(w).build();
}

PouchError PouchError::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "PouchError");
    const Code code = readEnum<Code>(r, "code");
    std::optional<LocalizedText> message;
    if (const JSONValue* m = r.optional("message")) message = LocalizedText::fromJSON(*m);
    return PouchError(code, std::move(message), r.optString("itemId"));
}

namespace {

using Code = PouchError::Code;

LocalizedText genericMessage() {
    return LocalizedText("Morvane couldn't do that. Nothing changed. Try again, or open Morvane to see why.",
                         "모르베인이 그 작업을 하지 못했습니다. 바뀐 것은 없습니다. 다시 시도하거나 모르베인을 열어 "
                         "이유를 확인하십시오.");
}

std::mutex keyringWordsMutex;
KeyringWords& keyringWords() {
    static auto* words = new KeyringWords;  // never destroyed: read at exit
    return *words;
}

// The order of the tests matters, because "unavailable" is tested twice. When the keyring words
// give no text, "unavailable" falls through to `unsupported`, while "keychain-error" matches
// nothing further down and ends as `internal` with the generic message.
PouchError fromCoreError(const CoreError& e) {
    const std::string_view code = e.code();
    if (code == "unavailable" || code == "keychain-error") {
        // Held while the installed words run, so they must not call setKeyringWords or map such a
        // CoreError themselves: that would lock the same non-recursive mutex twice.
        std::lock_guard lock(keyringWordsMutex);
        if (keyringWords())
            if (auto words = keyringWords()(code)) return PouchError(Code::internal, std::move(*words));
    }
    if (code == "locked" || code == "not-interactive") return PouchError(Code::locked, keysLockedMessage());
    if (code == "cancelled") return PouchError(Code::cancelled);
    if (code == "auth-failed")
        return PouchError(Code::authFailed, LocalizedText("Your password didn't match. Try again.",
                                                          "암호가 맞지 않습니다. 다시 시도하십시오."));
    if (code == "not-found")
        return PouchError(Code::notFound, LocalizedText("That thing isn't in your pouch any more.",
                                                        "해당 항목은 이제 파우치에 없습니다."));
    if (code == "too-large")
        return PouchError(Code::tooBig,
                          LocalizedText("The pouch takes files up to 10 MB. Make it smaller, then try again.",
                                        "파우치에는 10MB까지의 파일을 넣을 수 있습니다. 크기를 줄인 뒤 다시 시도하십시오."));
    if (code == "not-entitled")
        return PouchError(Code::noICloud,
                          LocalizedText("Set up cloud storage to sync. Your pouch works on this computer meanwhile.",
                                        "동기화하려면 클라우드 저장소를 설정하십시오. 그동안에도 이 컴퓨터에서는 파우치를 쓸 수 "
                                        "있습니다."));
    if (code == "unavailable" || code == "unsupported") return PouchError(Code::unsupported);
    return PouchError(Code::internal, genericMessage());
}

}  // namespace

void setKeyringWords(KeyringWords words) {
    std::lock_guard lock(keyringWordsMutex);
    keyringWords() = std::move(words);
}

LocalizedText keysLockedMessage() {
    return LocalizedText("Morvane is locked. Your password opens it when you copy something.",
                         "모르베인이 잠겨 있습니다. 무언가를 복사할 때 암호로 엽니다.");
}

PouchError pouchErrorFrom(std::exception_ptr error) noexcept {
    // Two levels are needed because an exception thrown inside a handler is not caught by its
    // sibling handlers. The outer one catches it; otherwise it would leave a noexcept function and
    // end the process.
    try {
        try {
            // Rethrowing a null exception_ptr is undefined, so no error skips this and reaches the
            // generic answer below.
            if (error) std::rethrow_exception(error);
        } catch (const PouchError& e) {
            return e;
        } catch (const CoreError& e) {
            return fromCoreError(e);
        } catch (...) {
        }
        return PouchError(Code::internal, genericMessage());
    } catch (...) {
        // Building the answer itself failed (out of memory): the code alone.
        return PouchError(Code::internal);
    }
}

}  // namespace morvane
