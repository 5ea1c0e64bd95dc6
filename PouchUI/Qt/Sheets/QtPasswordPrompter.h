#pragma once
// The live password prompter: the login-password prompt drawn as one of our
// sheets (PresencePrompt keeps its states, tries and texts). Each password
// typed is taken from the field into SecretBytes, the field's buffer wiped,
// and handed to the request's check while the prompt waits; a wrong one
// leaves the prompt open with the reason and the field empty and focused,
// and the third failure ends it as cancelled. Enter confirms, Escape
// cancels. At most one prompt is shown at a time: a request for the same
// user and check made while one is open shares its answer, up to
// `maxSharing` requests per prompt; others wait for the next prompt. A
// request whose task carries a cancellation that fires (its requester went
// away) is answered "cancelled" at once and leaves the prompt, which closes
// when nobody else waits for it; a password that passes after its
// requesters have gone confirms none of them. Main thread only; needs a
// QApplication.

#include <QPointer>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PouchCore/Ports/PasswordPrompter.h"
#include "PouchUI/Qt/FloatingPanels/GlassHost.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"
#include "model/Language.h"

class QDialog;

namespace morvane {

class QtPasswordPrompter final : public PasswordPrompter {
public:
    // Names of the prompt's parts, for tests and accessibility.
    static constexpr const char* dialogName = "morvanePasswordDialog";
    static constexpr const char* fieldName = "morvanePasswordField";
    // Requests one prompt answers: the one that opened it and as many more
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
    Task<PasswordAnswer> askPassword(PasswordRequest request) override;
    // The dialog on screen closes as its Cancel closes it, and the requests
    // waiting for their turn are answered "cancelled" too.
    void cancelAll() override;

    // Whether a dialog can be shown now.
    static bool interactive();

    // The language of the prompts opened from now on (English without one),
    // and the desktop's display options their glass follows.
    std::function<Language()> language;
    GlassHost::Environment display;

private:
    struct Shown;
    void open(const std::shared_ptr<Shown>& shown, const std::string& reason);
    static void confirm(const std::weak_ptr<Shown>& weak);
    // Each request waiting for its turn looks again: at the dialog's end,
    // or at a cancel of everything.
    void wakeWaiting();

    Executor& main_;
    std::vector<QPointer<QDialog>> open_;
    // The dialog on screen and who waits for it; requests waiting for the
    // next one.
    std::shared_ptr<Shown> shown_;
    std::deque<CompletionSource<void>> waiting_;
    // How many times everything was cancelled: a request waiting for its
    // turn that sees it move is answered "cancelled".
    std::uint64_t cancels_ = 0;
};

}  // namespace morvane
