// The tuck-in toast's words, the HUD title's lines and the notices' radii.

#include "PouchUI/Core/Notices/NoticeContent.h"

#include <algorithm>

#include "PouchCore/Ports/PasteRead.h"

namespace morvane {

int hudTitleMostLines(const CutText& title) {
    const auto& pieces = title.pieces();
    const auto names = std::count_if(pieces.begin(), pieces.end(), [](const CutText::Piece& p) { return p.gives; });
    return names >= 2 ? NoticeSizes::hudTitleLinesTwoNames : NoticeSizes::hudTitleLines;
}

std::string hudTitleShown(const CutText& title, double width, const LineMeasure& measure,
                          const HUDLinesFit& fitsLines) {
    std::string whole = title.whole();
    if (!measure || measure(whole) <= width) return whole;
    if (!fitsLines) return title.fitted(width, measure);
    const int most = hudTitleMostLines(title);
    // The title takes its lines before any name gives way: whole on them
    // when it fits, else its names cut only as far as those lines need.
    return title.fittedOver([&](std::string_view text) { return fitsLines(text, most); });
}

ToastContent ToastContent::tucked(const std::vector<ItemHead>& items, bool cleared,
                                  const std::optional<RunningApp>& sourceApp, const Words& words) {
    ToastContent out;
    const auto n = static_cast<std::int64_t>(items.size());
    if (n == 1) {
        out.title = words.t(WordKey::toastTucked, {{"name", items.front().title}});
    } else {
        const std::string things = words.things(n);
        out.title = words.t(WordKey::toastTuckedN, {{"things", things}});
    }
    if (cleared) {
        out.body = words.t(WordKey::toastClipClear);
        if (sourceApp && sourceApp->bundleId && sourceApp->name && ClipboardClearer::keepers().contains(*sourceApp->bundleId)) {
            out.body += " ";
            out.body += words.t(WordKey::toastStillIn, {{"app", *sourceApp->name}});
        }
    }
    out.undo = true;
    out.edit = n == 1;
    return out;
}

}  // namespace morvane
