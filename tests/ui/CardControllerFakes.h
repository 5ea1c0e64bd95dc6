#pragma once
// Twins for the card controller's tests: a window that records what it is
// told (frames, alpha, animations waiting to end, focus, the fields' text),
// and a pouch whose tuck-in, unlock, replacement and duplicate look-up wait
// until the test answers them.

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "PouchUI/Core/Card/CardWindow.h"
#include "model/Async/Task.h"
#include "model/PouchService.h"
#include "model/SystemEvent.h"

namespace morvane::testing {

class FakeCardWindow final : public CardWindow {
public:
    bool visible() const override { return shown; }
    void prepare() override { ++prepared; }
    int prepared = 0;
    bool isKey() const override { return key; }
    void makeKey() override {
        key = true;
        ++madeKey;
    }
    // What the window reports: where it was put, unless `readsBack` says
    // otherwise (a window the window manager has not placed yet).
    CardRect frame() const override { return readsBack.value_or(rect); }
    void setFrame(const CardRect& f) override {
        rect = f;
        frames.push_back(f);
    }
    double alpha() const override { return alphaValue; }
    void setAlpha(double a) override { alphaValue = a; }
    // Jumps to the animation's end at once; `done` waits for finish().
    void animate(const CardAnimation& a, std::function<void()> done) override {
        animations.push_back(a);
        if (a.frame) setFrame(*a.frame);
        if (a.alpha) alphaValue = *a.alpha;
        pending.push_back(std::move(done));
    }
    void orderFront() override {
        shown = true;
        key = true;
        ++fronted;
    }
    void orderOut() override {
        shown = false;
        key = false;
        ++orderedOut;
    }
    void setRadius(double r) override { radius = r; }
    void focus(std::optional<CardField> f) override { focused = f; }
    SecretBytes secretText(CardField f) const override {
        auto it = texts.find(f);
        return it == texts.end() ? SecretBytes() : SecretBytes(std::string_view(it->second));
    }
    void clearField(CardField f) override { texts[f].clear(); }
    void moveTyping(bool toPlain) override {
        const CardField from = toPlain ? CardField::value : CardField::plain;
        const CardField to = toPlain ? CardField::plain : CardField::value;
        texts[to] = texts[from];
        texts[from].clear();
    }
    void setName(const std::string& text, bool selectOnFocus) override {
        texts[CardField::name] = text;
        nameSelects = selectOnFocus;
    }
    bool sendPaste() override { return pasteHandled; }

    // Ends every animation that waits, in order (also ones they start).
    void finish() {
        while (!pending.empty()) {
            auto done = std::move(pending.front());
            pending.pop_front();
            if (done) done();
        }
    }

    bool shown = false;
    bool key = false;
    int madeKey = 0;
    int fronted = 0;
    int orderedOut = 0;
    CardRect rect;
    std::optional<CardRect> readsBack;
    std::vector<CardRect> frames;
    double alphaValue = 1;
    double radius = 0;
    std::vector<CardAnimation> animations;
    std::deque<std::function<void()>> pending;
    std::optional<CardField> focused;
    std::map<CardField, std::string> texts;
    bool nameSelects = false;
    bool pasteHandled = false;
};

// A pouch whose card calls wait for the test.
class GatedCardPouch final : public PouchService {
public:
    explicit GatedCardPouch(Executor& main) : main_(main) {}

    using PouchService::removeDevice;
    using PouchService::tuckIn;

    PouchState stateValue;
    std::vector<ItemHead> heads;
    std::vector<std::string> log;
    // What the pouch received (sharing the caller's buffers).
    std::vector<Draft> draftsSeen;
    std::vector<SecretBytes> valuesSeen;
    // The answers, given when the test opens the gate.
    std::deque<CompletionSource<void>> gates;
    std::optional<ItemHead> duplicateAnswer;
    HeadsAndUndo tuckInAnswer;
    ItemHead replaceAnswer;

    // Answers the oldest waiting call, with an error when given one.
    void answer(std::exception_ptr error = nullptr) {
        if (gates.empty()) throw std::logic_error("no pouch call waits for an answer");
        auto gate = std::move(gates.front());
        gates.pop_front();
        if (error)
            gate.setException(error);
        else
            gate.setValue();
    }
    template <class E>
    void fail(E error) {
        answer(std::make_exception_ptr(std::move(error)));
    }

    PouchState state() override { return stateValue; }
    std::vector<ItemHead> items() override { return heads; }
    std::vector<ItemHead> deleted() override { return {}; }
    PouchSettings settings() override { return {}; }
    std::shared_ptr<PouchObservation> observe(std::function<void(PouchChange)> handler) override {
        return observers_.add(std::move(handler));
    }
    Task<std::optional<ItemHead>> duplicate(SecretBytes v) override {
        valuesSeen.push_back(v);
        co_await wait("duplicate");
        co_return duplicateAnswer;
    }
    Task<HeadAndUndo> tuckIn(Draft) override { co_return HeadAndUndo{}; }
    Task<HeadsAndUndo> tuckIn(std::vector<Draft> drafts) override {
        for (const Draft& d : drafts) draftsSeen.push_back(d);
        co_await wait("tuckIn " + std::to_string(drafts.size()));
        co_return tuckInAnswer;
    }
    Task<CopyReceipt> copy(std::string, CopyVariant, std::string) override { co_return CopyReceipt{}; }
    Task<void> withValue(std::string, std::string, HistoryLine::What, std::function<void(const SecretBytes&)>) override {
        co_return;
    }
    Task<HeadAndUndo> update(std::string, ItemPatch) override { co_return HeadAndUndo{}; }
    Task<ItemHead> replaceValue(std::string id, SecretBytes v) override {
        valuesSeen.push_back(v);
        co_await wait("replaceValue " + id);
        co_return replaceAnswer;
    }
    Task<ItemHead> markCodeUsed(std::string) override { co_return ItemHead{}; }
    Task<UndoToken> delete_(std::string) override { co_return UndoToken{}; }
    Task<void> restore(std::string) override { co_return; }
    Task<void> purge(std::string) override { co_return; }
    Task<void> emptyRecentlyDeleted() override { co_return; }
    Task<void> undo(UndoToken) override { co_return; }
    void lock() override {}
    Task<void> unlock(std::string reason) override { co_await wait("unlock " + reason); }
    Task<void> setSettings(PouchSettings) override { co_return; }
    std::vector<HistoryLine> history(std::int64_t) override { return {}; }
    std::vector<DeviceInfo> devices() override { return {}; }
    Task<void> removeDevice(std::string) override { co_return; }
    Task<std::vector<TidySuggestion>> tidyUp() override { co_return std::vector<TidySuggestion>{}; }
    void noteUsed(const std::string& id) override { log.push_back("noteUsed " + id); }
    void handle(SystemEvent event) override {
        if (event == SystemEvent::sessionEnded) log.push_back("sessionEnded");
    }

private:
    Task<void> wait(std::string name) {
        log.push_back(std::move(name));
        gates.emplace_back(main_);
        const auto gate = gates.back();
        co_await gate;
    }

    Executor& main_;
    PouchObservers observers_;
};

}  // namespace morvane::testing
