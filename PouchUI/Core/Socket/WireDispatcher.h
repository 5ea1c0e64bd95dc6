#pragma once
// Answers the window app: turns one request line into its answer line by
// running one of the window protocol's 35 operations on the pouch service,
// the agent's surfaces (NativeHost) or update coordination (UpdateHost),
// and turns the pouch's change notices into `changed` events.
//
// Every failure becomes an error answer: "invalid" for a line or argument
// that does not fit, "unsupported" for another protocol version or a part of
// the agent that is not there, the service's own errors unchanged, and
// "internal" with the generic two-language text for anything else.
//
// Everything runs on the main executor; each line is its own task, so
// answers may leave in another order than their requests (the window app
// matches them by id). The dispatcher keeps no per-request state. While a
// task runs it keeps the dispatcher alive when the dispatcher is owned by a
// shared_ptr; otherwise the owner must outlive the tasks.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "PouchUI/Core/Socket/NativeHost.h"
#include "PouchUI/Core/Shell/UpdateHost.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"
#include "model/JSONValue.h"
#include "model/Language.h"
#include "model/PouchError.h"
#include "model/PouchService.h"
#include "model/Wire.h"

namespace morvane {

class WireDispatcher : public std::enable_shared_from_this<WireDispatcher> {
public:
    using LanguageSource = std::function<Language()>;
    using CopiedHook = std::function<void(const CopyReceipt&, const ItemHead&)>;
    using SettingsHook = std::function<void(const PouchSettings&)>;
    using HelloHook = std::function<void()>;
    using ChangedHook = std::function<void(PouchChange)>;
    using UninstallBody = std::function<Task<void>()>;

    // The longest authentication reason the dispatcher composes, in
    // user-perceived characters.
    static constexpr std::size_t reasonLimit = 60;

    // `host` is empty in the closed mode. `language` is asked once at the
    // start of every operation (English when empty).
    WireDispatcher(std::shared_ptr<PouchService> service, std::weak_ptr<NativeHost> host, LanguageSource language);

    const std::shared_ptr<PouchService>& service() const { return service_; }

    // The agent's surfaces; none in the closed mode. Never kept alive.
    std::weak_ptr<NativeHost> host;
    // Update coordination, assigned once it is set up. Never kept alive.
    std::weak_ptr<UpdateHost> updates;
    // Reported by `hello`.
    std::string agentVersion;
    // Told after every successful copy, with the head found before it.
    CopiedHook onCopied;
    // Told after every successful setSettings with the settings as the
    // service now reports them.
    SettingsHook onSettings;
    // Told at the start of every `hello`.
    HelloHook onHello;
    // Told with the state part after a password or recovery key was entered
    // through the agent's sheet.
    ChangedHook onChanged;
    // The closed mode's reason: every operation but `hello` (and `uninstall`
    // while `uninstall` is set) is answered with it.
    std::optional<PouchError> refusal;
    // The body of the `uninstall` operation.
    UninstallBody uninstall;

    // One line (without its line feed) in, its answer line (without line
    // feed) out. Never fails.
    Task<std::string> handle(std::string line);
    // An already decoded request; never fails.
    Task<WireResponse> handle(WireRequest request);
    // Starts handling one line as its own task on the main executor; `answer`
    // is called there with the answer line. Safe to call from any thread:
    // nothing of the line is looked at before the task runs. The work
    // carries `gone` (see WireLines): a password asked for a requester that
    // has gone counts for nothing.
    void submit(Executor& main, std::string line, std::function<void(std::string)> answer,
                std::shared_ptr<Cancellation> gone = {});

    // The answer's line; the fixed "internal" line with id 0 when it cannot
    // be written.
    static std::string encode(const WireResponse& response) noexcept;
    // The event's line, or none when it cannot be written.
    static std::optional<std::string> encode(const WireEvent& event) noexcept;
    // The `changed` event for a change: "items", "state", "settings" and
    // "history" set to true for the parts it holds (locked is not told).
    static WireEvent event(PouchChange change);

private:
    Task<JSONValue> perform(WireOp op, JSONValue args, Language language);
    Task<JSONValue> copyItem(JSONValue args, Language language);
    Task<JSONValue> removeDevice(JSONValue args);
    JSONValue stateWithUpdate();
    std::shared_ptr<NativeHost> requireHost() const;
    std::shared_ptr<UpdateHost> requireUpdates() const;

    std::shared_ptr<PouchService> service_;
    LanguageSource language_;
};

}  // namespace morvane
