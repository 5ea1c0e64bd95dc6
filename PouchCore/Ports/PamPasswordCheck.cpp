#include "PouchCore/Ports/PamPasswordCheck.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "PouchCore/Ports/LocalAuthenticator.h"

namespace morvane {

namespace {

struct Conversation {
    const SecretBytes* password;
    int passwordPrompts = 0;
};

// Answers hidden prompts with the password; refuses visible ones (the user
// is set before the stack runs, so nothing else should be asked).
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
            case PAM_TEXT_INFO: break;
            default: discard(); return PAM_CONV_ERR;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

int codeForPamResult(int result) {
    switch (result) {
        case PAM_SUCCESS: return 0;
        case PAM_AUTH_ERR:
        case PAM_USER_UNKNOWN:
        case PAM_CRED_INSUFFICIENT:
        case PAM_PERM_DENIED: return LAErrorCode::authenticationFailed;
        case PAM_MAXTRIES: return LAErrorCode::lockout;
        default: return LAErrorCode::notAvailable;
    }
}

}  // namespace

int pamCheckPassword(const PamCheckSettings& settings, const std::string& user, const SecretBytes& password) {
    Conversation conv{&password};
    const struct pam_conv pamConv{converse, &conv};
    pam_handle_t* handle = nullptr;
    int result = settings.confDir
                     ? pam_start_confdir(settings.service.c_str(), user.c_str(), &pamConv, settings.confDir->c_str(), &handle)
                     : pam_start(settings.service.c_str(), user.c_str(), &pamConv, &handle);
    if (result != PAM_SUCCESS || !handle) return LAErrorCode::notAvailable;
    result = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(handle, result);
    return codeForPamResult(result);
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
