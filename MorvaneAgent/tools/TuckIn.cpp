// morvane-tuck-in: asks this user's running agent to do what the hot key
// does (open the capture card), for a desktop keyboard shortcut to run
// where the agent's own key does not reach it. It speaks only to the
// agent's name on this user's session bus and takes no arguments.
//
// Exits 0 once the agent has answered; 1, with one line on standard
// error, when no agent answers.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "PouchCore/Ports/PreferredLanguages.h"
#include "PouchUI/Core/Shell/HotkeyReach.h"
#include "PouchUI/Core/Words/Words.h"
#include "model/Language.h"

namespace {

// The agent answers at once; one that does not within this is not running as it should.
constexpr int kTimeoutMs = 5000;

}  // namespace

int main(int argc, char** argv) {
    using namespace morvane;
    QCoreApplication app(argc, argv);
    bool answered = false;
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        const QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("dev.morvane.Agent"), QStringLiteral("/dev/morvane/Agent"), QStringLiteral("dev.morvane.Agent"),
            QStringLiteral("TuckIn"));
        answered = bus.call(call, QDBus::Block, kTimeoutMs).type() == QDBusMessage::ReplyMessage;
    }
    if (!answered) {
        const Language language = systemLanguage(preferredLanguages());
        const std::string line =
            std::string(tuckInCommandName) + ": " + Words(language).t(WordKey::tuckInNoAgent) + "\n";
        std::fputs(line.c_str(), stderr);
    }
    // Ends without the process's exit handlers: among them Qt's D-Bus thread
    // may still be reading a bus message when the toolkit's type registry is
    // already gone, and prints complaints after our line. Nothing is left to
    // save or close.
    std::fflush(nullptr);
    std::_Exit(answered ? 0 : 1);
}
