/*
 * Builds the bundle of services the engine runs on, either from the machine's real ports or from
 * in-memory ones, and supplies the values those bundles need. The data folder, model and machine
 * name come from environment variables and small system files, read by helpers that report failure
 * as an empty optional so that the caller can move on to its next source. Text read for the model
 * and machine name passes through the UTF-8 repair before it is returned. Errors met while opening
 * the pouch are sorted separately into a few reasons, each with a short text code.
 */
#include "PouchCore/Ports/PouchEnvironment.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "PouchCore/Crypto/KRandom.h"
#include "PouchCore/Ports/CloudKitTransport.h"
#include "PouchCore/Ports/LocalAuthenticator.h"
#include "PouchCore/Ports/MainQueueScheduler.h"
#include "PouchCore/Ports/MemoryAuthenticator.h"
#include "PouchCore/Ports/MemoryDeviceKeys.h"
#include "PouchCore/Ports/MemoryKeychain.h"
#include "PouchCore/Ports/MemoryPasteboard.h"
#include "PouchCore/Ports/SecureEnclaveKeys.h"
#include "PouchCore/Ports/LiveCloudDatabase.h"
#include "PouchCore/Ports/SystemKeychain.h"
#include "model/CoreError.h"
#include "model/Hex.h"
#include "model/Utf8.h"

namespace morvane {

namespace {

// A random (version 4) UUID in its standard lower-case text form.
std::string randomUUID() {
    KSystemRandom random;
    std::vector<std::uint8_t> b = random.bytes(16);
    // The high half of byte 6 becomes 4 and the low half stays random: 0xAB turns into 0x4B.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become 10, the variant of standard UUIDs: 0xFF turns into 0xBF,
    // 0x05 into 0x85.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return uuidText(std::span<const std::uint8_t, 16>(b.data(), 16), HexCase::lower);
}

// An empty file gives an empty string, while one that can't be opened gives none, so callers that
// need content must check for both.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses around the first argument are needed: without them this line would
    // declare a function.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The value of KEY=VALUE in an environment-style file, quotes removed.
std::optional<std::string> envFileValue(const std::string& text, std::string_view key) {
    std::size_t pos = 0;
    std::optional<std::string> found;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        // After a last line with no line break this is one past the size, which ends the loop.
        pos = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        // The key must be followed directly by '=', so a longer key that merely starts with this
        // one is skipped, and so is a line with a space before the '='.
        if (line.empty() || line.front() == '#' || !line.starts_with(key) || line.size() <= key.size() ||
            line[key.size()] != '=')
            continue;
        std::string_view raw = line.substr(key.size() + 1);
        while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
        std::string value;
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
            raw = raw.substr(1, raw.size() - 2);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                // A backslash is dropped and the character after it taken literally, so \" gives a
                // plain quote. A backslash at the very end has nothing to escape and is kept.
                if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
        } else if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
            // Within single quotes a backslash is an ordinary character, so nothing is unescaped.
            value = std::string(raw.substr(1, raw.size() - 2));
        } else {
            // Text without a matching pair of quotes is kept as it stands, a stray quote included.
            value = std::string(raw);
        }
        found = value;  // the last assignment wins
    }
    return found;
}

// An injected getenv replaces the process environment completely: when it returns none, the real
// variable is not consulted. A real value is copied at once, since a later change to the
// environment may invalidate the pointer.
std::optional<std::string> environment(const std::function<std::optional<std::string>(const char*)>& getenv,
                                       const char* name) {
    if (getenv) return getenv(name);
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> passwdHome() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system states no limit, so a fixed size stands in.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry{};
    struct passwd* found = nullptr;
    // A user without an entry gives a return value of 0 with found left null, so both must be
    // checked.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    // pw_dir points into buffer, so the text has to be copied before this function returns.
    return std::string(found->pw_dir);
}

}  // namespace

std::string repairedUTF8(std::string_view s) {
    std::string out;
    // Only a starting size: the result can be longer, as one bad byte becomes three.
    out.reserve(s.size());
    const auto* b = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // A length of 0 means that no valid sequence starts at i.
        const std::size_t len = utf8SequenceLength(std::span<const std::uint8_t>(b, n), i);
        const bool ok = len > 0;
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a valid character right after a bad byte survives. The
            // two bytes FF FE give two replacement characters.
            ++i;
        }
    }
    return out;
}

// The error is rethrown only to choose a branch by its type; nothing leaves this function. A null
// pointer throws nothing and ends at other. filesystem_error derives from system_error, so its
// handler has to come first.
PouchEnvironment::OpenFailure PouchEnvironment::openFailure(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CoreError& e) {
        const std::string& c = e.code();
        // "auth-failed": the Secret Service refused this program access.
        if (c == "not-entitled" || c == "auth-failed" || c == "unavailable" || c == "keychain-error")
            return OpenFailure::keychain;
        if (c == "locked" || c == "not-interactive") return OpenFailure::locked;
        if (c == "disk" || c == "bad-record") return OpenFailure::folder;
        return OpenFailure::other;
    } catch (const std::filesystem::filesystem_error&) {
        return OpenFailure::folder;
    } catch (const std::system_error& e) {
        const auto& category = e.code().category();
        // Only operating system error numbers point to the folder; a system_error from another
        // category, such as that of a library, says nothing about it.
        if (category == std::generic_category() || category == std::system_category()) return OpenFailure::folder;
        return OpenFailure::other;
    } catch (...) {
    }
    return OpenFailure::other;
}

const char* PouchEnvironment::code(OpenFailure failure) {
    switch (failure) {
        case OpenFailure::keychain: return "keychain";
        case OpenFailure::locked: return "locked";
        case OpenFailure::folder: return "folder";
        case OpenFailure::other: return "other";
    }
    // Reached only by a value outside the enum.
    return "other";
}

std::filesystem::path PouchEnvironment::defaultDirectory(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
    std::filesystem::path base;
    // A relative XDG_DATA_HOME is invalid and ignored.
    if (auto xdg = environment(getenv, "XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        base = *xdg;
    } else {
        std::optional<std::string> home = environment(getenv, "HOME");
        // A missing, empty or relative HOME falls back to the user database, but not when getenv
        // is injected, so that the result then depends on the injected function alone.
        if (!home || home->empty() || home->front() != '/') home = getenv ? std::nullopt : passwdHome();
        // Without a usable home the base is /.local/share, which keeps the path absolute.
        base = std::filesystem::path(home.value_or("/")) / ".local" / "share";
    }
    return base / "Morvane" / "Pouch";
}

std::optional<std::string> PouchEnvironment::hardwareModel(const std::filesystem::path& productName) {
    auto bytes = readFile(productName);
    if (!bytes || bytes->empty()) return std::nullopt;
    // When there is no zero byte, find returns npos and substr takes the whole text.
    std::string text = bytes->substr(0, bytes->find('\0'));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return repairedUTF8(text);
}

std::string PouchEnvironment::machineName(const std::filesystem::path& machineInfo) {
    if (auto text = readFile(machineInfo)) {
        if (auto pretty = envFileValue(*text, "PRETTY_HOSTNAME"); pretty && !pretty->empty())
            return repairedUTF8(*pretty);
    }
    // The zeroed array and the length of one less than its size keep the name terminated even if
    // gethostname cuts it.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return repairedUTF8(host);
    return "Computer";
}

Date PouchEnvironment::previewClock() { return systemNow(); }

// The preview shows this machine's real name; of the machine details only the model is left out.
std::string PouchEnvironment::previewMacName() { return machineName(); }

PouchEnvironment PouchEnvironment::live(const std::filesystem::path& directory, bool cloud, Executor& main,
                                        PamCheckSettings pam, std::shared_ptr<EarlyKeychainReads> early) {
    auto keychain = std::make_shared<SystemKeychain>(
        PouchKeychain::group, [] { return SystemKeychain::systemLanguage(); }, directory, &PouchLog::system,
        std::move(early));
    PouchEnvironment env;
    env.directory = directory;
    env.keychain = keychain;
    // The device keys are stored through the same keychain object as everything else, so both see
    // the same items.
    env.deviceKeys = std::make_shared<SecureEnclaveKeys>(keychain, PouchKeychain::group, false);
    env.authenticator = std::make_shared<LocalAuthenticator>(main, nullptr, std::move(pam));
    // The cloud database the user's cloud setting names (a folder or a
    // server); with nothing set the account reads as "no account" and the
    // pouch has no transport, so its first fetch counts as done and empty.
    if (cloud) {
        // With cloud false this block is skipped and noCloudAccount stays false: there is no
        // transport, but no missing account is reported either.
        auto database = LiveCloudDatabase::live();
        if (database->isSetUp())
            env.cloud = CloudKitTransport::make(main, std::move(database));
        else
            env.noCloudAccount = true;
    }
    env.pasteboard = Pasteboard::general();
    env.scheduler = std::make_shared<MainQueueScheduler>(main);
    env.clock = [] { return systemNow(); };
    // A lambda is needed because a pointer to machineName would lose its default argument. The
    // name is looked up again at each call, so a rename can show without a restart.
    env.macName = [] { return machineName(); };
    env.macModel = [] { return hardwareModel(); };
    env.passwordParams = Argon2Params::pouch;
    env.minimumPasswordParams = Argon2Params::floor;
    env.log = &PouchLog::system;
    return env;
}

PouchEnvironment PouchEnvironment::preview(std::optional<std::filesystem::path> directory, Executor& main) {
    PouchEnvironment env;
    // The random suffix gives each preview its own path, so two previews don't meet in one folder
    // unless the caller names it.
    env.directory = directory ? *directory
                              : std::filesystem::temp_directory_path() / ("morvane-preview-" + randomUUID());
    // Each call makes a new synced keychain, so nothing is handed over from one preview
    // environment to another.
    env.keychain = std::make_shared<MemoryKeychain>(std::make_shared<MemorySyncedKeychain>());
    env.deviceKeys = std::make_shared<MemoryDeviceKeys>();
    env.authenticator = std::make_shared<MemoryAuthenticator>();
    env.cloud = nullptr;
    env.pasteboard = std::make_shared<MemoryPasteboard>("dev.morvane.pouch.preview." + randomUUID());
    env.scheduler = std::make_shared<MainQueueScheduler>(main);
    env.clock = &previewClock;
    env.macName = &previewMacName;
    env.macModel = &previewMacModel;
    env.passwordParams = Argon2Params::testing;
    // The minimum is lowered together with the value for new passwords, so that a password made
    // with the cheap parameters still meets it.
    env.minimumPasswordParams = Argon2Params::testing;
    env.log = &previewLog;
    return env;
}

}  // namespace morvane
