/*
 * Words a problem and shows it as a notice with working buttons. show() packs the content and its
 * callbacks into a view and hands it to the notice panel, which does the placing, timing and
 * fading. windowApp() stands apart from that path: it only builds content, which a caller can pass
 * to show().
 */
#include "PouchUI/Core/Notices/ProblemNotice.h"

#include <string>

#include "PouchUI/Core/Words/Words.h"

namespace morvane {

ProblemNotice::ProblemNotice(std::shared_ptr<NoticeWindow> window, Executor& main) : notice_(std::move(window), main) {}

void ProblemNotice::show(const ProblemNoticeContent& content, Language language, std::function<void()> onAction) {
    content_ = content;
    NoticeView view;
    view.content = content;
    view.language = language;
    if (onAction) {
        // The dismissal comes first: if the action shows this notice again, the new one stays up,
        // whereas a dismissal afterwards would fade it out.
        view.onAction = [this, action = std::move(onAction)] {
            notice_.dismiss();
            action();
        };
    }
    // With no line to copy the callback stays unset. The line is captured by value, so a later
    // show can't change what this button copies.
    if (!content.copyLine.empty()) {
        view.onCopy = [this, line = content.copyLine] {
            // Plain text, without the secret markers: a line of a
            // configuration, not a secret.
            const auto pasteboard = pasteboard_ ? pasteboard_ : Pasteboard::general();
            PasteboardItem item;
            item.representations.emplace_back(Pasteboard::stringType, SecretBytes(std::string_view(line)));
            pasteboard->prepareForNewContents(false);
            pasteboard->writeItem(item);
            notice_.dismiss();
        };
    }
    notice_.appear(view, NoticeSizes::problemRadius, NoticeOrigin::topRight(), NoticeTimes::problem);
}

ProblemNoticeContent ProblemNotice::windowApp(const WindowLauncher::OpenProblem& problem, Language language) {
    const Words words(language);
    // Paths are shown as they are, cleaned of control and direction marks.
    const std::string where = Words::sanitize(problem.where.string());
    if (problem.missing())
        return {words.t(WordKey::noWindowApp),
                words.t(problem.developmentBuild ? WordKey::noWindowAppDevBody : WordKey::noWindowAppBody,
                        {{"folder", where}}),
                {}};
    // A program that was found but didn't start is reported with its error number as text.
    const std::string code = std::to_string(problem.error);
    return {words.t(WordKey::windowAppDidntOpen),
            words.t(WordKey::windowAppDidntOpenBody, {{"program", where}, {"code", code}}), {}};
}

}  // namespace morvane
