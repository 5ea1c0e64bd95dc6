#pragma once
// Reads another program's CLIPBOARD selection the way any X client pastes,
// on an X connection of its own, so that it may run on a worker thread and
// never waits on the agent's main loop. Everything it does ends by one
// deadline (a second from the first request by default): an owner that
// never answers, stalls a transfer or keeps changing gives an empty answer
// then. A value is read only up to the caller's limit: an incremental
// transfer is not begun when the size its owner names first (a lower bound)
// passes it, and is abandoned as soon as it passes it; the length reported
// is then that size, or the bytes seen so far (at least the limit plus one).
//
// As a Pasteboard it answers the reading half only (types and read, with
// the change count it was made with); it writes nothing. One reader serves
// one capture and is used from one thread at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PouchCore/Ports/Pasteboard.h"

struct xcb_connection_t;

namespace morvane {

class X11SelectionReader final : public Pasteboard {
public:
    static constexpr std::chrono::milliseconds defaultBudget{1000};
    // The most targets taken from an owner's list.
    static constexpr std::size_t maxTargets = 1024;

    // Connects to the display named by DISPLAY when first used.
    explicit X11SelectionReader(std::int64_t changeCount, std::chrono::milliseconds budget = defaultBudget);
    ~X11SelectionReader() override;
    X11SelectionReader(const X11SelectionReader&) = delete;
    X11SelectionReader& operator=(const X11SelectionReader&) = delete;

    // The owner's targets as atom names; none when there is no owner, it did
    // not answer in time or the display cannot be reached.
    std::optional<std::vector<std::string>> targets();
    // The bytes of `target`, whole when at most `maxBytes`.
    PasteboardData convert(const std::string& target, std::size_t maxBytes);

    // Pasteboard, reading half. The types are the targets under the names
    // the rest of the agent uses: the usual X11 text targets (UTF8_STRING,
    // STRING, TEXT) are "text/plain", read as UTF-8.
    std::int64_t changeCount() const override { return changeCount_; }
    std::vector<std::string> types() const override;
    PasteboardData read(const std::string& type, std::size_t maxBytes) const override;
    std::int64_t prepareForNewContents(bool) override { return changeCount_; }
    bool writeItem(const PasteboardItem&) override { return false; }
    std::int64_t clearContents() override { return changeCount_; }

private:
    struct Transfer;
    bool open();
    std::optional<std::uint32_t> atom(const std::string& name);
    // Asks the owner to put `target` into our property; false when it
    // refused or did not answer in time.
    bool request(std::uint32_t target);
    int msLeft() const;
    std::optional<std::vector<std::string>> askTargets();

    const std::int64_t changeCount_;
    const std::chrono::milliseconds budget_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    xcb_connection_t* connection_ = nullptr;
    bool failed_ = false;
    std::uint32_t window_ = 0;
    std::uint32_t clipboard_ = 0;
    std::uint32_t property_ = 0;
    std::uint32_t incr_ = 0;
    std::optional<std::optional<std::vector<std::string>>> offered_;
    mutable std::optional<std::vector<std::string>> types_;
};

}  // namespace morvane
