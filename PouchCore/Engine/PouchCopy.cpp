// Copy and reveal: the two ways a stored value leaves the engine. Both
// confirm presence through the calling surface's session, look the item up
// again after the prompt (it may have changed meanwhile), open the value
// from its records and wipe it as soon as the clipboard write or the body
// is done.

#include <algorithm>

#include "PouchCore/Crypto/KEnvelopeOpen.h"
#include "PouchCore/Crypto/KHpke.h"
#include "PouchCore/Crypto/PouchKDF.h"
#include "PouchCore/Engine/EngineErrors.h"
#include "PouchCore/Engine/ItemSupport.h"
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Engine/TextNormalisation.h"

namespace morvane {

namespace {

using namespace itemMessages;

// Thrown by openValue when a record name is unusable or a record can't be read, so the caller is
// told to retry and not that the item is gone.
PouchError stillOnItsWay() {
    return PouchError(PouchError::Code::syncFailed, LocalizedText("It's still on its way from the cloud. Try again in a moment.",
                                                                  "아직 클라우드에서 가져오는 중입니다. 잠시 뒤 다시 "
                                                                  "시도하십시오."));
}

}  // namespace

// Returns a copy, so a caller can hold the head across a suspension even if the map changes. An
// unknown id, a deleted item and a purged one all throw the same notInPouch.
HeadDoc Pouch::liveHead(const std::string& id) const {
    auto it = s_.heads.find(id);
    if (it == s_.heads.end() || it->second.deletedAt || it->second.purgedAt) throw notInPouch();
    return it->second;
}

// Finds the lowest zero-based index not listed in codesUsed: with codesTotal 5 and codesUsed {0,
// 1, 3} it returns 2. The result is empty when codesTotal is missing, when it is zero, or when
// every index is taken. It marks nothing as used.
std::optional<std::int64_t> Pouch::nextCodeIndex(const HeadDoc& head) {
    if (!head.codesTotal) return std::nullopt;
    const std::vector<std::int64_t> none;
    const auto& used = head.codesUsed ? *head.codesUsed : none;
    for (std::int64_t i = 0; i < *head.codesTotal; ++i)
        if (std::find(used.begin(), used.end(), i) == used.end()) return i;
    return std::nullopt;
}

// Rebuilds the plaintext in two layers: the chunked envelope is opened first, then the HPKE
// ciphertext framed inside it. Both callers await generationKeyReady beforehand and pass a head
// fetched after the prompt, because valueGen selects the key. The caller owns the returned value
// and has to wipe it.
SecretBytes Pouch::openValue(const HeadDoc& head, AuthContext* context) {
    if (!head.body || !s_.pouchId) throw notInPouch();
    const SecretBytes& pouchKey = generationKey(head.valueGen, context);
    SecretBytes scalar = PouchKDF::valuesScalar(pouchKey);
    // Declared right after the secret it guards, so it runs on each way out of the function,
    // including the throws below.
    WipeOnExit scalarWipe{scalar};
    watch(scalar);

    // A part count of zero or less is treated as one, so the record named by body is read in any
    // case.
    const std::int64_t count = std::max<std::int64_t>(1, head.parts);
    std::vector<std::vector<std::uint8_t>> parts;
    for (std::int64_t k = 0; k < count; ++k) {
        // The first record has the plain body name and later ones get a numbered suffix: with body
        // "r" and parts 3 the names are r, r-c1 and r-c2. The order matters, since the parts are
        // handed on as a sequence.
        const std::string name = k == 0 ? *head.body : *head.body + "-c" + std::to_string(k);
        // The name is checked before it reaches the store, and a rejected name gives the same
        // error as an absent record.
        if (!isSafeRecordName(name)) throw stillOnItsWay();
        auto bytes = store_->read(name);
        if (!bytes) throw stillOnItsWay();
        parts.push_back(std::move(*bytes));
    }
    // The signing key is found in two steps, from body record name to author and from author to
    // key. Without both there is nothing to check the envelope against, so the value is not
    // opened.
    auto author = s_.authors.find(*head.body);
    if (author == s_.authors.end()) throw couldNotDoThat();
    auto signKey = s_.signKeys.find(author->second);
    if (signKey == s_.signKeys.end()) throw couldNotDoThat();

    try {
        KOpenKeys keys;
        // Looks up an envelope key by generation, stored under its decimal text, so generation 3
        // is found under "3". A missing generation yields nullopt, and a hit hands out a separate
        // copy so that the stored key stays in place.
        keys.vault = [this](std::int64_t gen) -> std::optional<SecretBytes> {
            auto names = s_.names.find(std::to_string(gen));
            if (names == s_.names.end()) return std::nullopt;
            return names->second.copy();
        };
        auto opened = openChunkedValue(*head.body, parts, signKey->second, keys);
        SecretBytes body = std::move(opened.second);
        WipeOnExit bodyWipe{body};
        watch(body);
        const BodyParts framed = body.withBytes([](std::span<const std::uint8_t> b) { return decodeBody(b); });
        // This text is authenticated along with the ciphertext, so it must match byte for byte
        // what was used at sealing. Changing a field, the order or the separator makes hpkeOpen
        // fail, and a ciphertext moved to another item, record or generation won't open either.
        const std::string aadText = std::string(valueLabel().begin(), valueLabel().end()) + "|" + *s_.pouchId +
                                    "|" + head.id + "|" + *head.body + "|" + std::to_string(head.valueGen);
        const std::vector<std::uint8_t> aad(aadText.begin(), aadText.end());
        SecretBytes plaintext = hpkeOpen(framed.encapsulatedKey, framed.ciphertext, scalar, valueLabel(), aad);
        WipeOnExit plaintextWipe{plaintext};
        watch(plaintext);
        SecretBytes value = decodeValue(plaintext);
        watch(value);
        return value;
    } catch (...) {
        // Only the error code is logged, and every failure inside the try reaches the caller as
        // the same couldNotDoThat.
        log({"a value did not open: ", codeOf(std::current_exception())});
        throw couldNotDoThat();
    }
}

// Checks what it can before prompting, then authenticates, fetches the head again and opens the
// value. The parameters are taken by value because the coroutine still needs them after it
// suspends.
Task<CopyReceipt> Pouch::copy(std::string id, CopyVariant variant, std::string reason) {
    // Keeps this object alive while the coroutine is suspended at the prompt or the key read.
    auto self = shared_from_this();
    try {
        HeadDoc head = liveHead(id);
        const int seconds = s_.settings.clipboardSeconds;

        // Requests that can't succeed are refused here, before the user is asked to authenticate.
        switch (variant) {
        // The account name is read straight from the head, so this branch finishes without a
        // prompt, without openValue and without a history line.
        case CopyVariant::account: {
            if (!head.account)
                throw PouchError(PouchError::Code::invalid,
                                 LocalizedText("This password has no account yet. Add one in Morvane.",
                                               "이 암호에는 아직 계정이 없습니다. 모르베인에서 계정을 추가하십시오."));
            SecretBytes text{std::string_view(*head.account)};
            WipeOnExit textWipe{text};
            watch(text);
            clipboard_->write(text, seconds);
            s_.lastUsed.insert_or_assign(id, nowMs());
            saveState();
            notify(PouchChange{PouchChange::items, PouchChange::state});
            co_return CopyReceipt(id, variant, seconds);
        }
        case CopyVariant::env:
            if (!head.envName) throw noEnvironmentName();
            break;
        case CopyVariant::nextCode:
            if (head.kind != ItemKind::codes) throw onlyCodesHaveNext();
            if (!nextCodeIndex(head)) throw everyCodeUsed();
            break;
        case CopyVariant::value:
            if (head.kind == ItemKind::file)
                throw PouchError(PouchError::Code::unsupported,
                                 LocalizedText("A file can't go on the clipboard. Use Save a Copy… instead.",
                                               "파일은 클립보드에 복사할 수 없습니다. 대신 사본 저장…을 "
                                               "사용하십시오."));
            break;
        }

        auto surfaceSession = session(currentSurface());
        auto context = co_await surfaceSession->authenticate(reason);
        co_await generationKeyReady(context.get());

        // The item may have changed or gone while the prompt was shown (or
        // the keyring was read).
        head = liveHead(id);
        SecretBytes value = openValue(head, context.get());
        WipeOnExit valueWipe{value};

        // Stays empty for a plain value copy; the other variants fill it to tell the history what
        // form was copied.
        std::optional<LocalizedText> detail;
        std::optional<std::int64_t> codeNumber;
        switch (variant) {
        case CopyVariant::value: clipboard_->write(value, seconds); break;
        case CopyVariant::env: {
            // An item that lost its name meanwhile has no line to copy.
            if (!head.envName) throw noEnvironmentName();
            SecretBytes line = envLine(*head.envName, value);
            WipeOnExit lineWipe{line};
            watch(line);
            clipboard_->write(line, seconds);
            detail = LocalizedText("as an .env line", ".env 줄로");
            break;
        }
        case CopyVariant::nextCode: {
            // The lines are byte ranges into value, so value must stay intact until the code has
            // been cut out.
            const auto lines = value.withBytes([](std::span<const std::uint8_t> b) { return trimmedLines(b); });
            const auto index = nextCodeIndex(head);
            // codesTotal comes from the head while the lines come from the opened value, so the
            // two can disagree. With index 4 and only 4 lines, this stops an access past the end.
            if (!index || *index >= static_cast<std::int64_t>(lines.size())) throw everyCodeUsed();
            const ByteRange range = lines[static_cast<std::size_t>(*index)];
            SecretBytes code = value.withBytes([&](std::span<const std::uint8_t> b) {
                // The range end is exclusive: start 12 and end 20 give 8 bytes.
                return SecretBytes(b.subspan(range.start, range.end - range.start));
            });
            WipeOnExit codeWipe{code};
            watch(code);
            clipboard_->write(code, seconds);
            // Indexes count from zero but people see them from one, so index 2 of 10 lines is
            // reported as code 3 of 10, and the receipt carries 3.
            detail = codeText(*index + 1, static_cast<std::int64_t>(lines.size()));
            codeNumber = *index + 1;
            break;
        }
        // Already returned from the first switch; listed so that the switch covers the variant.
        case CopyVariant::account: break;
        }

        s_.lastUsed.insert_or_assign(id, nowMs());
        appendHistory(HistoryLine::What::copied, id, head.title, detail);
        saveState();
        // Comes after the clipboard write, when the keys are no longer needed for this copy.
        if (s_.settings.lockMode == LockMode::always) {
            surfaceSession->end(false);
            wipeKeys();
        }
        notify(PouchChange{PouchChange::items, PouchChange::state, PouchChange::history});
        co_return CopyReceipt(id, variant, seconds, codeNumber);
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
}

// Lends the opened value to body for the length of one synchronous call. The reference must not be
// kept, because the value is wiped as soon as body returns or throws.
Task<void> Pouch::withValue(std::string id, std::string reason, HistoryLine::What purpose,
                            std::function<void(const SecretBytes&)> body) {
    auto self = shared_from_this();
    // Holds an exception from body until the outer try has ended; thrown inside it, the exception
    // would be converted by pouchErrorFrom.
    std::exception_ptr bodyError;
    try {
        // The result is dropped on purpose: the call is made for its throw, so a missing item
        // fails before the prompt.
        liveHead(id);
        auto surfaceSession = session(currentSurface());
        auto context = co_await surfaceSession->authenticate(reason);
        co_await generationKeyReady(context.get());
        const HeadDoc head = liveHead(id);
        SecretBytes value = openValue(head, context.get());
        {
            // The inner scope ends the value's life before the history and state are written.
            WipeOnExit valueWipe{value};
            try {
                body(value);
            } catch (...) {
                bodyError = std::current_exception();
            }
        }
        // A use is recorded only if body completed, so a failed one leaves lastUsed and the
        // history as they were.
        if (!bodyError) {
            s_.lastUsed.insert_or_assign(id, nowMs());
            appendHistory(purpose, id, head.title);
            saveState();
            if (s_.settings.lockMode == LockMode::always) {
                surfaceSession->end(false);
                wipeKeys();
            }
            notify(PouchChange{PouchChange::items, PouchChange::history});
        }
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
    // The body's own error reaches the caller unchanged.
    if (bodyError) std::rethrow_exception(bodyError);
}

}  // namespace morvane
