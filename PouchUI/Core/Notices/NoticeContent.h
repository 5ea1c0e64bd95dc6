#pragma once
// What a notice says, as plain values: the copied-value HUD, a toast and an
// update notice. Views draw these and decide nothing; the controllers make
// them. `HUDModel` is the HUD's live countdown, which the HUD's view
// follows while it shows; a picture needs only the plain `HUDContent`.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "PouchUI/Core/Sheets/SheetObservers.h"
#include "PouchUI/Core/Shell/SystemFacts.h"
#include "PouchUI/Core/Words/CutText.h"
#include "PouchUI/Core/Words/Words.h"
#include "model/ItemHead.h"
#include "model/Language.h"

namespace morvane {

// The sizes and times the notices share (points and seconds).
namespace NoticeTimes {
inline constexpr double fadeIn = 0.16;
inline constexpr double fadeOut = 0.12;
inline constexpr double slide = 4;           // the appear slide, points
inline constexpr double afterLeave = 1.5;    // a time-out once the pointer leaves
inline constexpr double hud = 2.5;
inline constexpr double hudMarkUsed = 6;
inline constexpr double toast = 4;
inline constexpr double updated = 6;
inline constexpr double updating = 30;
inline constexpr double countdownTick = 1;
inline constexpr double toastAfterTuck = 0.312;
inline constexpr double problem = 8;
}  // namespace NoticeTimes

namespace NoticeSizes {
inline constexpr double fallbackWidth = 340;
inline constexpr double fallbackHeight = 60;
inline constexpr double hudRadius = 12;
inline constexpr double toastRadius = 14;
inline constexpr double updatedRadius = 14;
inline constexpr double updatingRadius = 12;
inline constexpr double hudWidth = 270;
inline constexpr double hudWidthMarkUsed = 330;
// The HUD's title shows its names whole on as many lines as that takes,
// up to two, or three for a title that names two things (an item and its
// env name). Only a title that cannot show them whole there cuts them, as
// far as those lines need (hudTitleShown).
inline constexpr int hudTitleLines = 2;
inline constexpr int hudTitleLinesTwoNames = 3;
inline constexpr double toastWidth = 340;
inline constexpr double updateWidth = 260;
inline constexpr double updateWidthAction = 340;
inline constexpr double problemWidth = 340;
inline constexpr double problemRadius = 14;
}  // namespace NoticeSizes

// The HUD after a copy: the title (its names give way to fit the line),
// the seconds left until the clipboard clears, the clipboard time at the
// copy, and whether "Mark Used" shows.
struct HUDContent {
    CutText title;
    int seconds = 0;
    int total = 0;
    bool markUsed = false;

    // The part of the clipboard time left: 0 when `total` is below 1.
    double remaining() const { return total < 1 ? 0.0 : static_cast<double>(seconds) / total; }
    double width() const { return markUsed ? NoticeSizes::hudWidthMarkUsed : NoticeSizes::hudWidth; }
    friend bool operator==(const HUDContent&, const HUDContent&) = default;
};

// Whether a text fits the HUD title's width in at most `lines` lines,
// breaking only where its words do.
using HUDLinesFit = std::function<bool(std::string_view text, int lines)>;

// The most lines the HUD's title may take: three when it names two things
// that may give way, else two.
int hudTitleMostLines(const CutText& title);

// The HUD's title as it is drawn at a width (`measure` gives one line's
// width, `fitsLines` whether a text fits some lines): the whole text when
// it fits one line, or its most lines; else cut to fit its most lines,
// names evenly, then room left given back to them in order (the item's
// name before the env name). A name is never cut to one line while a line
// the title may take stays empty.
std::string hudTitleShown(const CutText& title, double width, const LineMeasure& measure,
                          const HUDLinesFit& fitsLines);

// The HUD's live model: the view redraws when `seconds` changes.
class HUDModel {
public:
    explicit HUDModel(HUDContent content) : content_(std::move(content)) {}
    const HUDContent& content() const { return content_; }
    int seconds() const { return content_.seconds; }
    // Written only when it changes; observers are told then.
    void setSeconds(int seconds) { sheetSet(content_.seconds, seconds, observers_); }
    SheetObservers& observers() { return observers_; }

private:
    HUDContent content_;
    SheetObservers observers_;
};

// What a toast says and offers.
struct ToastContent {
    std::string title;
    std::string body;  // not shown when empty
    bool undo = false;
    bool edit = false;
    friend bool operator==(const ToastContent&, const ToastContent&) = default;

    // The toast after a tuck-in of `items`: its title names the one item or
    // counts them; when the source clipboard was cleared the body says so
    // and, for an app that keeps its own copy of copied text, that the text
    // is still there. Undo always; Edit for a single item. The card and the
    // coordinator both build the tuck-in toast with this.
    static ToastContent tucked(const std::vector<ItemHead>& items, bool cleared,
                               const std::optional<RunningApp>& sourceApp, const Words& words);
};

// An update notice: the title, a detail line (empty: none) and a button
// (none: no button).
struct UpdateNoticeContent {
    std::string title;
    std::string detail;
    std::optional<std::string> action;
    double width() const { return action ? NoticeSizes::updateWidthAction : NoticeSizes::updateWidth; }
    friend bool operator==(const UpdateNoticeContent&, const UpdateNoticeContent&) = default;
};

// A notice that what a person asked for can't be done: the title says
// what, the detail why (empty: none) and a button offers the way out
// (none: no button). Drawn in the notice look with the `needs` tone.
// `copyLine`, when the detail names a line for the person to take (a line
// of a configuration), is that line: a Copy Line button puts it on the
// clipboard as plain text.
struct ProblemNoticeContent {
    std::string title;
    std::string detail;
    std::optional<std::string> action;
    std::string copyLine = {};  // a default of its own: {title, detail, action} needs no fourth part
    friend bool operator==(const ProblemNoticeContent&, const ProblemNoticeContent&) = default;
};

using NoticeContent = std::variant<HUDContent, ToastContent, UpdateNoticeContent, ProblemNoticeContent>;

// One notice as a window shows it: the content, its language, the HUD's
// live model (HUD only; none: draw the content as it is) and the actions
// of its buttons (Mark Used and What's New are `onAction`).
struct NoticeView {
    NoticeContent content;
    Language language = Language::en;
    std::shared_ptr<HUDModel> hud;
    std::function<void()> onAction;
    std::function<void()> onEdit;
    std::function<void()> onUndo;
    std::function<void()> onCopy;  // a problem notice's Copy Line
};

}  // namespace morvane
