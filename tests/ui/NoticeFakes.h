#pragma once
// A notice window that records what the notice logic asks of it, with
// screens, a pointer screen and reduced motion set by the test; it can
// finish its fade-outs by hand.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Notices/NoticeWindow.h"

namespace morvane::testing {

class FakeNoticeWindow final : public NoticeWindow {
public:
    // Set by the test.
    std::vector<PanelScreen> screenList{
        PanelScreen{PanelRect{0, 0, 1440, 900}, PanelRect{0, 0, 1440, 875}, true}};
    std::optional<std::size_t> pointerScreen;
    bool still = false;
    std::optional<NoticeSize> size = NoticeSize{300, 58};
    // The pointer rests where a content is built: the content says so at once.
    bool pointerRests = false;

    // Recorded.
    std::vector<std::string> log;
    std::optional<NoticeView> view;
    double radius = 0;
    std::function<void(bool)> hover;
    PanelRect from, to;
    bool shown = false;  // ordered in and not out
    std::vector<std::function<void()>> fades;

    std::optional<NoticeSize> setContent(const NoticeView& v, double r, std::function<void(bool)> h) override {
        log.push_back("setContent");
        view = v;
        radius = r;
        hover = std::move(h);
        if (pointerRests && hover) hover(true);
        return size;
    }
    std::vector<PanelScreen> screens() const override { return screenList; }
    std::optional<std::size_t> screenUnderPointer() const override { return pointerScreen; }
    bool reduceMotion() const override { return still; }
    void appear(const PanelRect& f, const PanelRect& t, double) override {
        log.push_back("appear");
        from = f;
        to = t;
        shown = true;
    }
    void moveTo(const PanelRect& t) override {
        log.push_back("moveTo");
        to = t;
    }
    void fadeOut(double, std::function<void()> done) override {
        log.push_back("fadeOut");
        fades.push_back(std::move(done));
    }
    void orderOut() override {
        log.push_back("orderOut");
        shown = false;
    }
    // Ends every fade-out begun so far.
    void finishFades() {
        auto pending = std::move(fades);
        fades.clear();
        for (auto& done : pending) done();
    }
    std::size_t count(const std::string& entry) const {
        std::size_t n = 0;
        for (const auto& e : log) n += e == entry;
        return n;
    }
};

}  // namespace morvane::testing
