#pragma once
// Every platform service the engine uses, in one value, and the two ways to
// fill it: live() with the real ports of this machine, preview() with the
// in-memory ones.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "PouchCore/Crypto/Argon2.h"
#include "PouchCore/Ports/Authenticator.h"
#include "PouchCore/Ports/DeviceKeys.h"
#include "PouchCore/Ports/KeychainStore.h"
#include "PouchCore/Ports/PamPasswordCheck.h"
#include "PouchCore/Ports/Pasteboard.h"
#include "PouchCore/Ports/PouchLog.h"
#include "PouchCore/Ports/PouchScheduler.h"
#include "model/Async/Executor.h"

namespace morvane {

// The cloud port (PouchCore/Ports/CloudTransport.h).
class CloudTransport;
// The start's early keychain reads (PouchCore/Ports/SystemKeychain.h).
class EarlyKeychainReads;

struct PouchEnvironment {
    std::filesystem::path directory;
    std::shared_ptr<KeychainStore> keychain;
    std::shared_ptr<DeviceKeyStore> deviceKeys;
    std::shared_ptr<Authenticator> authenticator;
    std::shared_ptr<CloudTransport> cloud;  // none: the pouch works on this machine alone
    // No transport because no cloud is set up (no account): the sync status
    // reads noAccount rather than up to date.
    bool noCloudAccount = false;
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<PouchScheduler> scheduler;
    PouchClock clock;
    std::function<std::string()> macName;
    std::function<std::optional<std::string>()> macModel;
    Argon2Params passwordParams;         // for new passwords
    Argon2Params minimumPasswordParams;  // the weakest accepted
    PouchLogSink log;

    // Why the pouch could not be opened, for the agent's closed mode.
    enum class OpenFailure { keychain, locked, folder, other };
    // From any error: CoreError by its code ("not-entitled", "unavailable",
    // "keychain-error" → keychain; "locked", "not-interactive" → locked;
    // "disk", "bad-record" → folder); a file-system error → folder;
    // anything else → other.
    static OpenFailure openFailure(std::exception_ptr error);
    static const char* code(OpenFailure failure);

    // The real ports. `main` is the main executor (the scheduler and the
    // presence confirmation resume there). The presence check has no
    // dialog until the agent plugs one into the LocalAuthenticator.
    // `cloud`: whether to sync, through the cloud database in the folder the
    // user's cloud setting names. With no setting line there is no
    // transport at all (noCloudAccount): the pouch works on this machine
    // alone and nothing tries to sync until a line is set and the agent
    // starts again. The keychain's first reads take `early`'s answers.
    static PouchEnvironment live(const std::filesystem::path& directory, bool cloud, Executor& main,
                                 PamCheckSettings pam = {}, std::shared_ptr<EarlyKeychainReads> early = {});
    // The in-memory ports, a private pasteboard and the cheapest hashing.
    // Without a folder: a new "morvane-preview-<uuid>" path in the
    // temporary folder (the folder itself is not made).
    static PouchEnvironment preview(std::optional<std::filesystem::path> directory, Executor& main);

    // The pouch folder: $XDG_DATA_HOME (when absolute), else
    // ~/.local/share, + "Morvane/Pouch". Not created; never fails.
    // `getenv` is injectable for tests.
    static std::filesystem::path defaultDirectory(
        const std::function<std::optional<std::string>(const char*)>& getenv = {});

    // The machine's model name from the firmware tables; none when it
    // cannot be read or is empty. Invalid UTF-8 is replaced, the text ends
    // at the first zero byte and trailing line breaks are dropped.
    static std::optional<std::string> hardwareModel(
        const std::filesystem::path& productName = "/sys/class/dmi/id/product_name");
    // The machine's pretty name (PRETTY_HOSTNAME of machine-info), else its
    // host name, else "Computer".
    static std::string machineName(const std::filesystem::path& machineInfo = "/etc/machine-info");

    static Date previewClock();
    static std::string previewMacName();
    static std::optional<std::string> previewMacModel() { return std::nullopt; }
    static void previewLog(const PouchLogLine&) {}
};

// Replaces each invalid UTF-8 sequence with U+FFFD.
std::string repairedUTF8(std::string_view bytes);

}  // namespace morvane
