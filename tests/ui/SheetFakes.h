/*
 * The tests set public members before a step and read them back after it. The window fake makes
 * the fields, keeps them alive and holds the content passed to show() until close(). The pouch
 * fake sends its gated calls through wait(), which logs the name, copies the argument and queues a
 * gate; open() then completes the gates oldest first, and the caller gets its result or error
 * after that. Calls that bypass wait() finish without the test's help, many with default values.
 */
#pragma once
// Stand-ins for the sheets' tests: a window that records what it shows and
// whether it has the focus, fields that hold typed bytes and count their
// clears, and a pouch service whose sheet calls wait at a gate until the
// test opens it (with success or an error).

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Sheets/SheetWindow.h"
#include "model/Async/Task.h"
#include "model/PouchService.h"

namespace morvane::testing {

class FakeField final : public SheetField {
public:
    FakeField(SheetFieldKind kind, std::string placeholder) : kind(kind), placeholder(std::move(placeholder)) {}
    // Hands out a separate copy, so a caller that wipes what it got leaves the typed bytes in
    // place.
    SecretBytes text() const override { return typed.copy(); }
    bool isEmpty() const override { return typed.count() == 0; }
    void setText(const SecretBytes& text) override { typed = text.copy(); }
    // Wiping zeroes the bytes, and the empty value assigned after it is what makes isEmpty() true
    // again. The count goes up even if the field was already empty, so it tells how often clear()
    // ran, not how often something was lost.
    void clear() override {
        typed.wipe();
        typed = SecretBytes();
        ++clears;
    }
    // Plays the user's typing: unlike setText(), it runs onChanged, and only after the new bytes
    // are in place, so the handler reads the new text.
    void type(std::string_view text) {
        typed = SecretBytes(text);
        if (onChanged) onChanged();
    }
    SheetFieldKind kind;
    std::string placeholder;
    SecretBytes typed;
    int clears = 0;
};

class FakeSheetWindow final : public SheetWindow {
public:
    bool visible() const override { return shown; }
    // Content, language, focus and the count are updated even when refusesShow is set; only
    // visible() then stays false. onShow runs last, so it sees the finished state and may itself
    // call close().
    void show(Language lang, SheetContent c) override {
        content = std::move(c);
        language = lang;
        shown = !refusesShow;
        key = true;
        ++shows;
        if (onShow) onShow();
    }
    void close() override {
        // Makes a repeated close harmless: closes and onClose count real closings only. After a
        // refused show() this also returns early, so the content stays until the next show().
        if (!shown) return;
        shown = false;
        content.reset();
        ++closes;
        // Comes after the state is reset, so a handler that calls close() again returns at the
        // guard, and one that calls show() is not undone.
        if (onClose) onClose();
    }
    void resize() override { ++resizes; }
    bool isKey() const override { return key; }
    void makeKey() override { key = true; }
    // Keeps a bare pointer that close() does not reset. For fields from makeField() it stays valid
    // because made shares their ownership.
    void focus(SheetField& field) override { focused = &field; }
    std::shared_ptr<SheetField> makeField(SheetFieldKind kind, const std::string& placeholder) override {
        auto field = std::make_shared<FakeField>(kind, placeholder);
        made.push_back(field);
        return field;
    }
    // Another window takes the focus: the sheet closes unless held.
    void blur() {
        key = false;
        // Any one of the three holds is enough to keep the sheet open, for example held == 1. The
        // focus is lost either way, so a held sheet ends up visible with isKey() false.
        if (!holdOnBlur && !staysOnBlur && held < 1) close();
    }
    template <class T>
    T* as() {
        // Null means either that no content is held or that it is of another type. The pointer
        // leads into content, so it must not be used after close() or another show().
        return content ? std::get_if<T>(&*content) : nullptr;
    }

    bool shown = false;
    // The window cannot come up (shows nothing).
    bool refusesShow = false;
    // Runs inside show(), as the window's own build and map would.
    std::function<void()> onShow;
    bool key = false;
    int shows = 0, closes = 0, resizes = 0;
    std::optional<Language> language;
    std::optional<SheetContent> content;
    SheetField* focused = nullptr;
    std::vector<std::shared_ptr<FakeField>> made;
};

// A pouch whose sheet calls wait until the test opens their gate.
class GatedPouch final : public PouchService {
public:
    // A call that has arrived but not been let through. Its argument shares bytes with the
    // caller's value, so a wipe there shows here too; received holds the separate copy.
    struct Call {
        std::string name;
        std::optional<SecretBytes> argument;
        CompletionSource<void> gate;
    };

    explicit GatedPouch(Executor& main) : main_(main) {}

    using PouchService::openWithRecoveryKey;
    using PouchService::removeDevice;
    using PouchService::tuckIn;

    // Opens the oldest waiting call, with an error when given one.
    void open(std::optional<PouchError> error = std::nullopt) {
        // There must be a waiting call, since front() on an empty deque is undefined. The call
        // leaves the queue before its gate completes, so a new call made by the resumed code
        // simply joins the end.
        auto call = std::move(calls.front());
        calls.pop_front();
        if (error)
            call.gate.setException(std::make_exception_ptr(*error));
        else
            call.gate.setValue();
    }

    std::vector<ItemHead> heads;
    SecretBytes value{std::string_view("ABCD1234")};
    SecretBytes recoveryKey{std::string_view("alpha-beta gamma")};
    bool keyNeedsPassword = false;
    std::deque<Call> calls;
    std::vector<std::string> log;
    // Gains one entry per gated call, nullopt when there is no argument. suggestedPassword() adds
    // to log alone, so after it the same index no longer matches in both lists.
    std::vector<std::optional<SecretBytes>> received;
    std::vector<SecretBytes> suggestions;
    std::optional<PasswordStrength> strength;  // none: the real estimate

    PouchState state() override { return {}; }
    std::vector<ItemHead> items() override { return heads; }
    std::vector<ItemHead> deleted() override { return {}; }
    PouchSettings settings() override { return {}; }
    std::shared_ptr<PouchObservation> observe(std::function<void(PouchChange)> handler) override {
        return observers_.add(std::move(handler));
    }
    Task<std::optional<ItemHead>> duplicate(SecretBytes) override { co_return std::nullopt; }
    Task<HeadAndUndo> tuckIn(Draft) override { co_return HeadAndUndo{}; }
    Task<HeadsAndUndo> tuckIn(std::vector<Draft>) override { co_return HeadsAndUndo{}; }
    // Copies wait for the test only when asked to.
    bool gateCopies = false;
    Task<CopyReceipt> copy(std::string id, CopyVariant variant, std::string) override {
        // Ungated copies finish at once and leave no trace in log, received or calls.
        if (!gateCopies) co_return CopyReceipt{};
        co_await wait("copy " + id);
        co_return CopyReceipt(id, variant, 30);
    }
    Task<void> withValue(std::string id, std::string reason, HistoryLine::What,
                         std::function<void(const SecretBytes&)> body) override {
        // The body gets the value only after the gate opens with success; an error leaves this
        // coroutine here and the body never runs.
        co_await wait("withValue " + id + " " + reason);
        body(value);
    }
    Task<HeadAndUndo> update(std::string, ItemPatch) override { co_return HeadAndUndo{}; }
    Task<ItemHead> replaceValue(std::string id, SecretBytes v) override {
        // Records the new bytes in received but leaves the value member as it is, so a later
        // withValue() still yields the old one.
        co_await wait("replaceValue " + id, v);
        co_return ItemHead{};
    }
    Task<ItemHead> markCodeUsed(std::string) override { co_return ItemHead{}; }
    Task<UndoToken> delete_(std::string) override { co_return UndoToken{}; }
    Task<void> restore(std::string) override { co_return; }
    Task<void> purge(std::string) override { co_return; }
    Task<void> emptyRecentlyDeleted() override { co_return; }
    Task<void> undo(UndoToken) override { co_return; }
    void lock() override {}
    Task<void> unlock(std::string) override { co_return; }
    Task<void> setSettings(PouchSettings) override { co_return; }
    std::vector<HistoryLine> history(std::int64_t) override { return {}; }
    std::vector<DeviceInfo> devices() override { return {}; }
    Task<void> removeDevice(std::string) override { co_return; }
    Task<std::vector<TidySuggestion>> tidyUp() override { co_return std::vector<TidySuggestion>{}; }
    void noteUsed(const std::string&) override {}

    Task<void> openWithPassword(SecretBytes p) override { co_await wait("openWithPassword", p); }
    Task<void> openWithRecoveryKey(SecretBytes k) override { co_await wait("openWithRecoveryKey", k); }
    Task<void> openWithRecoveryKey(SecretBytes k, bool replacingRoot) override {
        // The longer name lets a test tell a replacing call from a plain one; with false the name
        // matches the overload without the flag.
        co_await wait(replacingRoot ? "openWithRecoveryKey replacing" : "openWithRecoveryKey", k);
    }
    Task<void> setPassword(SecretBytes p) override { co_await wait("setPassword", p); }
    Task<void> removePassword(SecretBytes p) override { co_await wait("removePassword", p); }
    PasswordStrength passwordStrength(const SecretBytes& p) override {
        return strength ? *strength : PasswordStrength::estimate(p);
    }
    std::optional<SecretBytes> suggestedPassword() override {
        // Logged even when the list is empty, so a test can count the requests. Suggestions are
        // used up from the front, each given once.
        log.push_back("suggestedPassword");
        if (suggestions.empty()) return std::nullopt;
        auto s = suggestions.front();
        suggestions.erase(suggestions.begin());
        return s;
    }
    Task<SecretBytes> makeRecoveryKey(std::optional<SecretBytes> password) override {
        co_await wait(password ? "makeRecoveryKey with password" : "makeRecoveryKey", password);
        // Checked after the gate, so the test must open it with success before passwordNeeded is
        // thrown. The retry with a password is a new call with a gate of its own.
        if (keyNeedsPassword && !password) throw PouchError(PouchError::Code::passwordNeeded);
        co_return recoveryKey.copy();
    }

private:
    Task<void> wait(std::string name, std::optional<SecretBytes> argument = std::nullopt) {
        // Must come before the Call is built, because the name is moved into it there.
        log.push_back(name);
        // The copy shows what arrived even after the caller wipes its own.
        received.push_back(argument ? std::optional(argument->copy()) : std::nullopt);
        calls.push_back(Call{std::move(name), argument, CompletionSource<void>(main_)});
        // open() removes the Call from the deque while this coroutine is suspended, so a reference
        // into calls would dangle. The local copy stays tied to the same completion.
        const auto gate = calls.back().gate;
        co_await gate;
    }

    // Held by reference and given to each new gate, so the executor must outlive this pouch.
    Executor& main_;
    PouchObservers observers_;
};

}  // namespace morvane::testing
