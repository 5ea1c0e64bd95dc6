#pragma once
// The notice that what a person clicked can't be done, 16 points in from
// the top right corner of the screen under the pointer for 8 s (held while
// the pointer rests on it): so a click never ends in silence. The window
// app missing or not starting is its first use.

#include <memory>
#include <optional>

#include "PouchUI/Core/Notices/NoticePanel.h"
#include "PouchUI/Core/Shell/WindowLauncher.h"
#include "PouchCore/Ports/Pasteboard.h"

namespace morvane {

class ProblemNotice {
public:
    ProblemNotice(std::shared_ptr<NoticeWindow> window, Executor& main);
    ProblemNotice(const ProblemNotice&) = delete;
    ProblemNotice& operator=(const ProblemNotice&) = delete;

    // The notice's button (when the content has one) runs `onAction`, and
    // the notice goes. Copy Line (when the content has a line to copy) puts
    // the line on the pasteboard, and the notice goes.
    void show(const ProblemNoticeContent& content, Language language, std::function<void()> onAction = {});

    NoticePanel& notice() { return notice_; }
    // Where Copy Line writes; none: the general pasteboard at the time.
    void setPasteboard(std::shared_ptr<Pasteboard> pasteboard) { pasteboard_ = std::move(pasteboard); }
    // What the notice shown last says, or none.
    const std::optional<ProblemNoticeContent>& content() const { return content_; }

    // The window app was not found in the place looked at, or its program
    // did not start.
    static ProblemNoticeContent windowApp(const WindowLauncher::OpenProblem& problem, Language language);


private:
    NoticePanel notice_;
    std::optional<ProblemNoticeContent> content_;
    std::shared_ptr<Pasteboard> pasteboard_;
};

}  // namespace morvane
