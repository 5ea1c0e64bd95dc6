#include "PouchCore/Ports/PamPasswordCheck.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "PouchCore/Ports/SystemLibrary.h"

namespace morvane {

namespace {

struct Conversation {
    const SecretBytes* password;
    int passwordPrompts = 0;
    std::vector<std::string> messages;
};

// A stack that talks without end is not listened to past this many.
constexpr std::size_t kMaxMessages = 8;

// Answers hidden prompts with the password and keeps the error and
// information messages; refuses visible prompts (the user is set before the
// stack runs, so nothing else should be asked).
int converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
    auto* conv = static_cast<Conversation*>(data);
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    auto discard = [&] {
        for (int i = 0; i < count; ++i) {
            if (replies[i].resp) {
                explicit_bzero(replies[i].resp, std::strlen(replies[i].resp));
                std::free(replies[i].resp);
            }
        }
        std::free(replies);
    };
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF: {
                // A stack that keeps asking is not taking the password.
                if (++conv->passwordPrompts > 3) {
                    discard();
                    return PAM_CONV_ERR;
                }
                const std::size_t size = conv->password->count();
                char* copy = static_cast<char*>(std::calloc(size + 1, 1));
                if (!copy) {
                    discard();
                    return PAM_BUF_ERR;
                }
                conv->password->withBytes([&](auto bytes) { std::memcpy(copy, bytes.data(), bytes.size()); });
                replies[i].resp = copy;  // PAM owns (and clears) it from here
                break;
            }
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                if (messages[i]->msg && *messages[i]->msg && conv->messages.size() < kMaxMessages)
                    conv->messages.emplace_back(messages[i]->msg, strnlen(messages[i]->msg, PAM_MAX_MSG_SIZE));
                break;
            default: discard(); return PAM_CONV_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

using Verdict = PasswordCheck::Verdict;

Verdict verdictOfAuth(int result) {
    switch (result) {
        case PAM_SUCCESS: return Verdict::matched;
        case PAM_AUTH_ERR:
        case PAM_USER_UNKNOWN:
        case PAM_CRED_INSUFFICIENT:
        case PAM_PERM_DENIED: return Verdict::wrong;
        case PAM_MAXTRIES:
        case PAM_ACCT_EXPIRED: return Verdict::locked;
        case PAM_NEW_AUTHTOK_REQD:
        case PAM_AUTHTOK_EXPIRED: return Verdict::expired;
        default: return Verdict::unavailable;
    }
}

// After a matching password: whatever the account stack refuses makes the
// account unusable now, unless it is the password that must change.
Verdict verdictOfAccount(int result) {
    switch (result) {
        case PAM_SUCCESS: return Verdict::matched;
        case PAM_NEW_AUTHTOK_REQD:
        case PAM_AUTHTOK_EXPIRED: return Verdict::expired;
        case PAM_ACCT_EXPIRED:
        case PAM_PERM_DENIED:
        case PAM_AUTH_ERR:
        case PAM_USER_UNKNOWN:
        case PAM_MAXTRIES: return Verdict::locked;
        default: return Verdict::unavailable;
    }
}

// The system's PAM library, loaded at the first check and kept: an agent
// that never checks a password never maps it (nor the libraries it
// brings), which keeps them off every start. None when it is missing or
// lacks a function, which the system log hears of once. A start with a
// folder of service files of its own is for tests only; a library without
// it checks passwords all the same.
struct Pam {
    decltype(&::pam_start) start = nullptr;
    decltype(&::pam_start_confdir) startConfdir = nullptr;  // may be absent
    decltype(&::pam_authenticate) authenticate = nullptr;
    decltype(&::pam_acct_mgmt) accountManagement = nullptr;
    decltype(&::pam_end) end = nullptr;
};

constexpr SystemLibrary::Name kPamLibrary{"the PAM library", "libpam.so.0", "libpam0g"};

const Pam* loadedPam() {
    static std::once_flag once;
    static Pam pam;
    static bool loaded = false;
    std::call_once(once, [] {
        SystemLibrary library(kPamLibrary);
        library.require("pam_start", pam.start);
        library.optional("pam_start_confdir", pam.startConfdir);
        library.require("pam_authenticate", pam.authenticate);
        library.require("pam_acct_mgmt", pam.accountManagement);
        library.require("pam_end", pam.end);
        loaded = library.keep();
    });
    return loaded ? &pam : nullptr;
}

}  // namespace

PasswordCheck pamCheckPassword(const PamCheckSettings& settings, const std::string& user, const SecretBytes& password) {
    const Pam* pam = loadedPam();
    if (!pam) return PasswordCheck{Verdict::unavailable, {}};
    Conversation conv{&password, 0, {}};
    const struct pam_conv pamConv{converse, &conv};
    // A folder of service files the library can't start with is not swapped
    // for the system's own.
    if (settings.confDir && !pam->startConfdir) return PasswordCheck{Verdict::unavailable, {}};
    pam_handle_t* handle = nullptr;
    int result = settings.confDir ? pam->startConfdir(settings.service.c_str(), user.c_str(), &pamConv,
                                                      settings.confDir->c_str(), &handle)
                                  : pam->start(settings.service.c_str(), user.c_str(), &pamConv, &handle);
    if (result != PAM_SUCCESS || !handle) return PasswordCheck{Verdict::unavailable, {}};
    result = pam->authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    Verdict verdict = verdictOfAuth(result);
    if (verdict == Verdict::matched) {
        result = pam->accountManagement(handle, PAM_DISALLOW_NULL_AUTHTOK);
        verdict = verdictOfAccount(result);
    }
    pam->end(handle, result);
    return PasswordCheck{verdict, std::move(conv.messages)};
}

std::optional<std::string> currentUserName() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry{};
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return std::nullopt;
    return std::string(found->pw_name);
}

}  // namespace morvane
