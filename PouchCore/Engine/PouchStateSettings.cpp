// The computed state, the item lists, the settings and their one write
// path, the observers, and the language of texts the engine makes itself.

#include <algorithm>
#include <cctype>

#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Ports/PreferredLanguages.h"
#include "model/Limits.h"

namespace morvane {

namespace {

// Any error as the one error the service lets out.
[[noreturn]] void rethrowAsPouchError() { throw pouchErrorFrom(std::current_exception()); }

bool hasShortcutModifier(const std::string& hotkey) {
    std::string lower = hotkey;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("cmd") != std::string::npos || lower.find("ctrl") != std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------- reads

PouchState Pouch::state() {
    try {
        PouchState st;
        st.exists = setup_ == PouchSetup::ready;
        const auto current = session(currentSurface());
        st.locked = current->reusableContext() ? isLockedForKeys() : true;
        st.lockMode = s_.settings.lockMode;
        st.passwordOn = trusted_ && trusted_->inner.mode == PouchKDF::Mode::pw;
        st.recoveryKeyMade = trusted_ && trusted_->inner.recoveryPublic.has_value();
        st.count = static_cast<std::int64_t>(liveHeads().size());
        st.limit = Limits::items;
        st.sync.status = accountBlocked_ ? SyncState::Status::otherAccount : syncStatus_;
        if (s_.lastSync) st.sync.lastSyncAt = dateFromSeconds(static_cast<double>(*s_.lastSync) / 1000.0);
        st.sync.pausedPurges = pausedPurgeSummary();
        st.thisMac = env_.macName();
        st.secureInputApp = secureInputApp_;
        st.setup = setup_;
        st.update.reset();
        return st;
    } catch (...) {
        rethrowAsPouchError();
    }
}

std::vector<ItemHead> Pouch::items() {
    try {
        return itemHeads(liveHeads());
    } catch (...) {
        rethrowAsPouchError();
    }
}

std::vector<ItemHead> Pouch::deleted() {
    try {
        return itemHeads(deletedHeads());
    } catch (...) {
        rethrowAsPouchError();
    }
}

PouchSettings Pouch::settings() { return s_.settings; }

std::vector<HeadDoc> Pouch::liveHeads() const {
    std::vector<HeadDoc> list;
    for (const auto& [id, head] : s_.heads)
        if (!head.deletedAt && !head.purgedAt) list.push_back(head);
    std::sort(list.begin(), list.end(), [](const HeadDoc& a, const HeadDoc& b) {
        if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
        return a.id < b.id;
    });
    return list;
}

std::vector<HeadDoc> Pouch::deletedHeads() const {
    std::vector<HeadDoc> list;
    for (const auto& [id, head] : s_.heads)
        if (head.deletedAt && !head.purgedAt) list.push_back(head);
    std::sort(list.begin(), list.end(), [](const HeadDoc& a, const HeadDoc& b) {
        if (*a.deletedAt != *b.deletedAt) return *a.deletedAt > *b.deletedAt;
        return a.id > b.id;
    });
    return list;
}

std::vector<ItemHead> Pouch::itemHeads(const std::vector<HeadDoc>& heads) const {
    std::vector<ItemHead> out;
    out.reserve(heads.size());
    for (const auto& head : heads) {
        std::optional<std::int64_t> lastUsed;
        auto it = s_.lastUsed.find(head.id);
        if (it != s_.lastUsed.end()) lastUsed = it->second;
        out.push_back(head.itemHead(lastUsed));
    }
    return out;
}

// ---------------------------------------------------------------- observers

std::shared_ptr<PouchObservation> Pouch::observe(std::function<void(PouchChange)> handler) {
    return observers_.add(std::move(handler));
}

void Pouch::notify(PouchChange change) { observers_.notify(change); }

// ---------------------------------------------------------------- settings

Task<void> Pouch::setSettings(PouchSettings next) {
    auto self = shared_from_this();
    try {
        if (next.lockMode == LockMode::onSleep) next.lockMode = LockMode::withMac;
        const auto& choices = PouchSettings::clipboardChoices;
        if (std::find(choices.begin(), choices.end(), next.clipboardSeconds) == choices.end())
            throw PouchError(PouchError::Code::invalid, LocalizedText("Choose 15, 30, 60 or 90 seconds.",
                                                                      "15초, 30초, 60초, 90초 중에서 고르십시오."));
        if (!hasShortcutModifier(next.hotkey))
            throw PouchError(PouchError::Code::invalid,
                             LocalizedText("A shortcut needs Ctrl or Super. Choose another one.",
                                           "단축키에는 Ctrl 또는 Super 키가 있어야 합니다. 다른 단축키를 고르십시오."));

        // The changes go on in the order they came: one sent later waits
        // for this one's keyring step, and this one for any sent before it.
        ChangeTurn turn = takeChangeTurn();
        co_await turn.reached();

        // The state file is sealed with this machine's key and names its
        // device id: a keychain that does not hold them yet (a first start
        // whose adds it refused) fails the change with its own error before
        // anything is changed. A save that fails for another reason (a full
        // disk) is logged and the state in memory kept, as for every save.
        // The keyring's step runs on a worker when it has anything to store;
        // the save then finds it done.
        if (env_.keychain->holdsWhatItAnswered()) {
            env_.keychain->requireStored();
        } else {
            auto keychain = env_.keychain;
            // Named before it is awaited, as GCC 12 needs (see createPouch).
            std::function<void()> store = [keychain] { keychain->requireStored(); };
            co_await onKeyringWorker(std::move(store));
        }

        // Loosening security needs a fresh confirmation, never a reused one:
        // judged against the settings as they are now, after the keyring's
        // step and every change sent before this one. The prompt waits for a
        // person: the changes behind this one do not wait for it.
        const PouchSettings& stored = s_.settings;
        const bool loosens = (stored.lockMode == LockMode::always && next.lockMode != LockMode::always) ||
                             next.clipboardSeconds > stored.clipboardSeconds;
        if (loosens) {
            turn.leave();
            auto context = co_await env_.authenticator->authenticate(
                pickLanguage("change Morvane's security settings", "모르베인 보안 설정 변경"));
            if (context) context->invalidate();
            if (!reusableAuthContext()) wipeKeys();
        }
        s_.settings = next;
        for (auto& [surface, session] : sessions_) session->mode = next.lockMode;
        if (next.lockMode == LockMode::always) endAuthSessions();
        saveState();
        notify(PouchChange{PouchChange::settings, PouchChange::state});
    } catch (...) {
        rethrowAsPouchError();
    }
}

// ---------------------------------------------------------------- language

Language Pouch::textLanguage() const {
    if (s_.settings.language) return *s_.settings.language;
    const auto languages = preferredLanguages_ ? preferredLanguages_() : preferredLanguages();
    if (!languages.empty() && languages.front().rfind("ko", 0) == 0) return Language::ko;
    return Language::en;
}

std::string Pouch::pickLanguage(const std::string& english, const std::string& korean) const {
    return textLanguage() == Language::ko ? korean : english;
}

}  // namespace morvane
