// morvane-cloud-password: keeps the password of the cloud database server
// in the user's Secret Service, once, so that the cloud setting needs none.
//
//   morvane-cloud-password [--forget]
//
// The server is the postgresql:// URL of the cloud setting
// ($XDG_CONFIG_HOME/Morvane/cloud). The password is read from standard
// input (without echo on a terminal), never from the arguments or the
// environment, and is never printed.

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PouchCore/Ports/CloudPasswords.h"
#include "PouchCore/Ports/LiveCloudDatabase.h"
#include "PouchCore/Ports/SqliteCloudDatabase.h"

namespace {

void say(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

// One line of standard input, without its line break, in SecretBytes only.
std::optional<morvane::SecretBytes> readPassword() {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        say("Password: ");
    }
    auto buffer = morvane::SecretBytes::zeros(1024);
    std::size_t length = 0;
    bool ended = false;
    buffer.withMutableBytes([&](std::span<std::uint8_t> out) {
        while (length < out.size()) {
            char c = 0;
            const ssize_t n = ::read(STDIN_FILENO, &c, 1);
            if (n <= 0 || c == '\n') {
                ended = true;
                break;
            }
            out[length++] = static_cast<std::uint8_t>(c);
        }
        if (length > 0 && out[length - 1] == '\r') out[--length] = 0;
    });
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        say("\n");
    }
    if (!ended || length == 0) return std::nullopt;
    return buffer.withBytes([&](std::span<const std::uint8_t> b) { return morvane::SecretBytes(b.first(length)); });
}

}  // namespace

int main(int argc, char** argv) {
    using namespace morvane;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool forget = args.size() == 1 && args[0] == "--forget";
    if (!args.empty() && !forget) {
        say("usage: morvane-cloud-password [--forget]\n"
            "Stores the password of the cloud setting's server (read from standard input) in the Secret Service;\n"
            "--forget removes it.\n");
        return 2;
    }
    const auto line = SqliteCloudDatabase::readSetting(SqliteCloudDatabase::settingFile());
    if (!line || !LiveCloudDatabase::isServerLine(line->string())) {
        say("morvane-cloud-password: the cloud setting names no postgresql:// server\n");
        return 1;
    }
    std::optional<PostgresTarget> target;
    try {
        target = PostgresTarget::parse(line->string());
    } catch (const CloudDatabaseError& e) {
        // The server's URL is read by libpq, which is not installed.
        say(("morvane-cloud-password: " + std::string(e.what()) + "\n").c_str());
        return 1;
    }
    if (!target) {
        say("morvane-cloud-password: the cloud setting is not a server address without a password\n");
        return 1;
    }
    if (forget) {
        if (!CloudPasswords::remove(*target)) {
            say("morvane-cloud-password: no password was stored for this server\n");
            return 1;
        }
        say("The server's password was removed from the Secret Service.\n");
        return 0;
    }
    auto password = readPassword();
    if (!password) {
        say("morvane-cloud-password: no password was given (at most 1023 bytes, ended by a line break)\n");
        return 1;
    }
    const bool stored = CloudPasswords::store(*target, *password);
    password->wipe();
    if (!stored) {
        say("morvane-cloud-password: the Secret Service could not store the password (is it running and unlocked?)\n");
        return 1;
    }
    say("The server's password is in the Secret Service.\n");
    return 0;
}
