#include "PouchUI/Qt/UIProblem.h"

#include <QCoreApplication>
#include <QThread>

#include <sys/syscall.h>
#include <unistd.h>

namespace morvane::UI {

std::optional<std::string> problem() {
    // The main thread is the one whose thread id is the process id.
    if (static_cast<pid_t>(::syscall(SYS_gettid)) != ::getpid()) return "not-main-thread";
    auto* app = QCoreApplication::instance();
    if (!app || QCoreApplication::closingDown() || app->thread() != QThread::currentThread()) return "no-app";
    return std::nullopt;
}

}  // namespace morvane::UI
