#pragma once
// The live password prompter: a small dialog that shows why the password
// is asked for and takes the user's login password. The typed text goes
// straight into SecretBytes; the field is emptied and its buffer wiped when
// the dialog closes. At most one dialog is shown at a time: a request made
// while one is open shares its answer (each with its own copy of the
// password), up to `maxSharing` requests per dialog; later ones wait for the
// next dialog. A request whose task carries a cancellation that fires (its
// requester went away) is answered "cancelled" at once and leaves the
// dialog, which closes when nobody else waits for it; a password typed for
// requesters that have gone is given to none of them. Main thread only;
// needs a QApplication.

#include <QPointer>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "PouchCore/Ports/PasswordPrompter.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"

class QDialog;

namespace morvane {

class QtPasswordPrompter final : public PasswordPrompter {
public:
    // Names of the dialog's parts, for tests and accessibility.
    static constexpr const char* dialogName = "morvanePasswordDialog";
    static constexpr const char* fieldName = "morvanePasswordField";
    // Requests one dialog answers: the one that opened it and as many more
    // as the smallest reuse cap of a confirmation allows.
    static constexpr std::size_t maxSharing = 4;

    // Answers resume on `main`, which must outlive the prompter's dialogs.
    explicit QtPasswordPrompter(Executor& main);
    // Open dialogs are cancelled.
    ~QtPasswordPrompter() override;
    QtPasswordPrompter(const QtPasswordPrompter&) = delete;
    QtPasswordPrompter& operator=(const QtPasswordPrompter&) = delete;

    // Not interactive without a widget application or on a display nobody
    // looks at (the offscreen and minimal platforms).
    Task<PasswordAnswer> askPassword(std::string reason) override;

    // Whether a dialog can be shown now.
    static bool interactive();

private:
    struct Shown;
    Executor& main_;
    std::vector<QPointer<QDialog>> open_;
    // The dialog on screen and who waits for it; requests waiting for the
    // next one.
    std::shared_ptr<Shown> shown_;
    std::deque<CompletionSource<void>> waiting_;
};

}  // namespace morvane
