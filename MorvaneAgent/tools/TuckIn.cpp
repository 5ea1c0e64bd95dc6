// morvane-tuck-in: asks this user's running agent to do what the hot key
// does (open the capture card), for a desktop keyboard shortcut to run
// where the agent's own key does not reach it. It speaks only to the
// agent's name on this user's session bus and takes no arguments.
//
// The name may be held by any program of the user: the call goes to the
// connection that holds it only when that connection's process runs the
// agent's program (the MorvaneAgent beside this command, or for a process
// that hides its program, one started by that path), so the answer comes
// from the agent.
//
// Exits 0 once the agent has answered; 1, with one line on standard
// error saying what happened, when no agent runs, another program holds
// the agent's name, the agent turned the call away, or it did not answer.

#include <dbus/dbus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "PouchCore/Ports/PreferredLanguages.h"
#include "PouchUI/Core/Hotkey/HotkeyReach.h"
#include "PouchUI/Core/Words/Words.h"
#include "model/Language.h"

namespace {

using morvane::WordKey;

constexpr const char* kService = "dev.morvane.Agent";
constexpr const char* kPath = "/dev/morvane/Agent";
constexpr const char* kInterface = "dev.morvane.Agent";
constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
// The agent answers at once; one that does not within this is not running as it should.
constexpr int kTimeoutMs = 5000;
// The agent's program, beside this command.
constexpr const char* kAgentProgram = "MorvaneAgent";

// A message or error released when it goes out of scope.
struct Message {
    DBusMessage* message = nullptr;
    explicit Message(DBusMessage* m) : message(m) {}
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() {
        if (message) dbus_message_unref(message);
    }
};

struct Error {
    DBusError error;
    Error() { dbus_error_init(&error); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() { dbus_error_free(&error); }
    bool is(const char* name) const { return dbus_error_is_set(&error) && dbus_error_has_name(&error, name); }
};

// The reply of a call to the bus itself with one string argument; none on
// an error.
Message callBus(DBusConnection* bus, const char* method, const char* argument) {
    Message call(dbus_message_new_method_call(kBus, kBusPath, kBus, method));
    if (!call.message || !dbus_message_append_args(call.message, DBUS_TYPE_STRING, &argument, DBUS_TYPE_INVALID))
        return Message(nullptr);
    Error error;
    return Message(dbus_connection_send_with_reply_and_block(bus, call.message, kTimeoutMs, &error.error));
}

// The unique name of the connection that holds the agent's name; none
// when nobody holds it.
std::optional<std::string> nameOwner(DBusConnection* bus) {
    const Message reply = callBus(bus, "GetNameOwner", kService);
    const char* owner = nullptr;
    if (!reply.message || !dbus_message_get_args(reply.message, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID))
        return std::nullopt;
    return std::string(owner);
}

// The process of a connection, as the bus recorded it when it connected.
std::optional<std::uint32_t> processOf(DBusConnection* bus, const std::string& connection) {
    const Message reply = callBus(bus, "GetConnectionUnixProcessID", connection.c_str());
    dbus_uint32_t pid = 0;
    if (!reply.message || !dbus_message_get_args(reply.message, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID) ||
        pid == 0)
        return std::nullopt;
    return pid;
}

// Whether a process of this user hides itself from its user (it made
// itself not dumpable, as the agent does): its /proc folder is its user's
// but the files in it are root's.
bool hiddenFromItsUser(const std::string& proc) {
    struct stat folder {};
    struct stat file {};
    return ::stat(proc.c_str(), &folder) == 0 && ::stat((proc + "/stat").c_str(), &file) == 0 && folder.st_uid != 0 &&
           file.st_uid == 0;
}

// Whether process `pid` runs the agent's program beside this command. The
// agent hides its program from its user; such a process is known by the
// absolute path it was started with, as the updater knows the agent: a
// program of the same user that posed as the agent could as well start the
// agent with a library of its own loaded into it.
bool runsTheAgent(std::uint32_t pid) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return false;
    const std::string agent = (self.parent_path() / kAgentProgram).string();
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat theirs {};
    struct stat ours {};
    if (::stat(agent.c_str(), &ours) != 0) return false;
    if (::stat((proc + "/exe").c_str(), &theirs) == 0)
        return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
    if ((errno != EACCES && errno != EPERM) || !hiddenFromItsUser(proc)) return false;
    std::ifstream cmdline(proc + "/cmdline", std::ios::binary);
    std::string first;
    if (!std::getline(cmdline, first, '\0') || first.empty() || first[0] != '/') return false;
    const auto started = std::filesystem::canonical(first, error);
    if (error) return false;
    return ::stat(started.c_str(), &theirs) == 0 && theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

// What came of asking; the words that say so when it failed.
std::optional<WordKey> tuckIn() {
    Error error;
    // A connection of its own, closed before the end, so that nothing of
    // the library's outlives the call.
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error.error);
    if (!bus) return WordKey::tuckInNoAgent;
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    std::optional<WordKey> outcome = WordKey::tuckInNoAgent;
    if (const auto owner = nameOwner(bus)) {
        const auto pid = processOf(bus, *owner);
        if (!pid || !runsTheAgent(*pid)) {
            outcome = WordKey::tuckInNotAgent;
        } else {
            // Sent to the connection that was looked at, not to the name,
            // which another could take meanwhile.
            Message call(dbus_message_new_method_call(owner->c_str(), kPath, kInterface, "TuckIn"));
            Error callError;
            const Message reply(call.message ? dbus_connection_send_with_reply_and_block(bus, call.message, kTimeoutMs,
                                                                                         &callError.error)
                                             : nullptr);
            if (reply.message) {
                outcome = std::nullopt;
            } else if (callError.is(DBUS_ERROR_ACCESS_DENIED)) {
                outcome = WordKey::tuckInRefused;
            } else if (callError.is(DBUS_ERROR_SERVICE_UNKNOWN) || callError.is(DBUS_ERROR_NAME_HAS_NO_OWNER)) {
                // It went away meanwhile.
                outcome = WordKey::tuckInNoAgent;
            } else {
                outcome = WordKey::tuckInNoAnswer;
            }
        }
    }
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    return outcome;
}

}  // namespace

int main() {
    using namespace morvane;
    const auto failed = tuckIn();
    if (!failed) return 0;
    const Language language = systemLanguage(preferredLanguages());
    const std::string line = std::string(tuckInCommandName) + ": " + Words(language).t(*failed) + "\n";
    std::fputs(line.c_str(), stderr);
    return 1;
}
