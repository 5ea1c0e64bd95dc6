// Reading a clipboard whose owner is hostile or slow: a second X client
// owns CLIPBOARD and never answers, lists hundreds of targets, stalls or
// floods an incremental transfer, or keeps changing owner. The read runs
// off the main thread and ends within its time budget, stops at the byte
// limit, and meanwhile a client of a real socket server answered on the
// main thread keeps getting its `state` answers quickly. Honest incremental
// transfers still arrive whole.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "PouchCore/Ports/PasteRead.h"
#include "PouchUI/Core/Socket/SocketServer.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "PouchUI/Qt/Clipboard/X11Pasteboard.h"
#include "PouchUI/Qt/Clipboard/X11SelectionReader.h"
#include "bench/AgentProcess.h"
#include "tests/uiqt/QtTestSupport.h"

namespace morvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A second X client that owns CLIPBOARD and serves it as told, on a thread
// and a connection of its own.
class SelectionOwner {
public:
    enum class Mode {
        silent,       // never answers
        manyTargets,  // lists 600 targets, never gives data
        stalledIncr,  // starts an incremental transfer and sends nothing more
        floodIncr,    // an incremental transfer of 100 MB
        churn,        // takes the selection again and again, answering nothing
        honestIncr,   // an incremental transfer of `total` bytes, then its end
        honest,       // the text at once
    };

    // An incremental transfer names `named` as its size first (by default
    // `total`, what an honest owner names).
    SelectionOwner(Mode mode, std::size_t total = 0, std::optional<std::size_t> named = std::nullopt)
        : mode_(mode), total_(total), named_(named.value_or(total)) {
        thread_ = std::thread([this] { run(); });
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (!ready_ && Clock::now() < until) std::this_thread::sleep_for(milliseconds(2));
    }
    ~SelectionOwner() {
        stop_ = true;
        thread_.join();
    }
    bool ready() const { return ready_; }
    // The byte at `k` of what an honest owner sends.
    static std::uint8_t byteAt(std::size_t k) { return static_cast<std::uint8_t>('a' + k % 26); }

private:
    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return a;
    }
    void notify(const xcb_selection_request_event_t& r, xcb_atom_t property) {
        xcb_selection_notify_event_t ev{};
        ev.response_type = XCB_SELECTION_NOTIFY;
        ev.time = r.time;
        ev.requestor = r.requestor;
        ev.selection = r.selection;
        ev.target = r.target;
        ev.property = property;
        char buffer[32] = {};
        std::memcpy(buffer, &ev, sizeof ev);
        xcb_send_event(c_, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, buffer);
    }
    void sendPiece() {
        const std::size_t total = mode_ == Mode::floodIncr ? std::size_t(100) << 20 : total_;
        const std::size_t size = std::min<std::size_t>(65536, total - sent_);
        std::vector<std::uint8_t> piece(size);
        for (std::size_t k = 0; k < size; ++k) piece[k] = byteAt(sent_ + k);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor_, property_, utf8_, 8,
                            static_cast<std::uint32_t>(size), piece.data());
        sent_ += size;
        if (size == 0) requestor_ = XCB_NONE;  // the end was sent
    }

    void handle(const xcb_selection_request_event_t& r) {
        if (mode_ == Mode::silent || mode_ == Mode::churn) return;
        if (r.target == targets_) {
            std::vector<xcb_atom_t> list{targets_, utf8_};
            if (mode_ == Mode::manyTargets)
                for (int k = 0; k < 600; ++k) list.push_back(atom(("x-morvane-junk-" + std::to_string(k)).c_str()));
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, r.property, XCB_ATOM_ATOM, 32,
                                static_cast<std::uint32_t>(list.size()), list.data());
            notify(r, r.property);
            return;
        }
        if (r.target != utf8_ || mode_ == Mode::manyTargets) return;
        if (mode_ == Mode::honest) {
            std::vector<std::uint8_t> text(total_);
            for (std::size_t k = 0; k < total_; ++k) text[k] = byteAt(k);
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, r.property, utf8_, 8,
                                static_cast<std::uint32_t>(text.size()), text.data());
            notify(r, r.property);
            return;
        }
        // An incremental transfer: the requestor deletes the property for
        // every next piece.
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, r.requestor, XCB_CW_EVENT_MASK, &events);
        const std::uint32_t size = mode_ == Mode::floodIncr ? 100u << 20 : static_cast<std::uint32_t>(named_);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, r.requestor, r.property, incr_, 32, 1, &size);
        requestor_ = r.requestor;
        property_ = r.property;
        sent_ = 0;
        notify(r, r.property);
    }

    void run() {
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_)) {
            xcb_disconnect(c_);
            return;
        }
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        xcb_window_t windows[2];
        for (auto& w : windows) {
            w = xcb_generate_id(c_);
            xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                              screen->root_visual, 0, nullptr);
        }
        const xcb_atom_t clipboard = atom("CLIPBOARD");
        targets_ = atom("TARGETS");
        utf8_ = atom("UTF8_STRING");
        incr_ = atom("INCR");
        xcb_set_selection_owner(c_, windows[0], clipboard, XCB_CURRENT_TIME);
        xcb_flush(c_);
        ready_ = true;
        int turn = 0;
        while (!stop_ && !xcb_connection_has_error(c_)) {
            if (mode_ == Mode::churn) {
                xcb_set_selection_owner(c_, windows[++turn % 2], clipboard, XCB_CURRENT_TIME);
                xcb_flush(c_);
                while (auto* e = xcb_poll_for_event(c_)) std::free(e);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&fd, 1, 20);
            while (auto* e = xcb_poll_for_event(c_)) {
                const int type = e->response_type & 0x7F;
                if (type == XCB_SELECTION_REQUEST) {
                    handle(*reinterpret_cast<xcb_selection_request_event_t*>(e));
                } else if (type == XCB_PROPERTY_NOTIFY) {
                    const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
                    if (requestor_ != XCB_NONE && p->window == requestor_ && p->atom == property_ &&
                        p->state == XCB_PROPERTY_DELETE && mode_ != Mode::stalledIncr)
                        sendPiece();
                }
                std::free(e);
            }
            xcb_flush(c_);
        }
        xcb_disconnect(c_);
    }

    const Mode mode_;
    const std::size_t total_;
    const std::size_t named_;
    std::atomic<bool> ready_{false};
    std::atomic<bool> stop_{false};
    xcb_connection_t* c_ = nullptr;
    xcb_atom_t targets_ = XCB_NONE, utf8_ = XCB_NONE, incr_ = XCB_NONE;
    xcb_window_t requestor_ = XCB_NONE;
    xcb_atom_t property_ = XCB_NONE;
    std::size_t sent_ = 0;
    std::thread thread_;
};

// Answers `hello` and `state` at once, on the main executor.
class StateLines final : public WireLines {
public:
    void handle(PeerChannel, std::string line, std::function<void(std::string)> answer,
                std::shared_ptr<Cancellation>) override {
        const auto at = line.find("\"id\":");
        const long id = at == std::string::npos ? 0 : std::strtol(line.c_str() + at + 5, nullptr, 10);
        answer("{\"id\":" + std::to_string(id) + ",\"ok\":true,\"result\":{},\"v\":1}");
    }
};

// A client that asks `state` every 10 ms and keeps the slowest answer.
class StateProbe {
public:
    explicit StateProbe(const std::string& path) {
        thread_ = std::thread([this, path] { run(path); });
    }
    ~StateProbe() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Stops, running the main loop meanwhile (the last answer comes from
    // it); the slowest `state` answer in milliseconds (-1 when a request
    // failed).
    long finish() {
        stop_ = true;
        testing::spinUntil([this] { return done_.load(); }, std::chrono::seconds(10));
        if (thread_.joinable()) thread_.join();
        return failed_ ? -1 : slowest_.load();
    }
    int answered() const { return answered_; }
    // The first answer came (the server's check of this client can take a
    // while the first time).
    bool ready() const { return answered_ > 0 || failed_; }
    // Whether it has stopped asking (a request failed).
    bool stopped() const { return done_; }

private:
    bool ask(int fd, long id, int timeoutMs) {
        const std::string line = "{\"args\":{},\"id\":" + std::to_string(id) + ",\"op\":\"" +
                                 (id == 1 ? "hello" : "state") + "\",\"v\":1}\n";
        if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
        std::string got;
        char c = 0;
        while (got.find('\n') == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0 || ::recv(fd, &c, 1, 0) != 1) return false;
            got.push_back(c);  // the stand-in server sends no events: every line is an answer
        }
        return true;
    }
    void run(const std::string& path) {
        struct Done {
            std::atomic<bool>& flag;
            ~Done() { flag = true; }
        } done{done_};
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !ask(fd, 1, 60'000)) {
            failed_ = true;
            ::close(fd);
            return;
        }
        for (long id = 2; !stop_; ++id) {
            const auto start = Clock::now();
            if (!ask(fd, id, 5000)) {
                failed_ = true;
                break;
            }
            const long ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
            slowest_ = std::max(slowest_.load(), ms);
            ++answered_;
            std::this_thread::sleep_for(milliseconds(10));
        }
        ::close(fd);
    }
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> failed_{false};
    std::atomic<long> slowest_{0};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

long residentKiB() { return bench::residentKiB(::getpid()); }

TEST(ClipboardOwnerStall, AHostileOwnerNeverHoldsTheMainThread) {
    using Mode = SelectionOwner::Mode;
    struct Case {
        const char* name;
        Mode mode;
        std::optional<PasteFacts::Refused> refused;
        std::size_t total = 0;  // the size an incremental transfer names first
    };
    const std::vector<Case> cases = {
        {"never answers", Mode::silent, PasteFacts::Refused::noText},
        {"600 targets", Mode::manyTargets, PasteFacts::Refused::noText},
        {"stalled transfer", Mode::stalledIncr, PasteFacts::Refused::noText},
        {"100 MB transfer", Mode::floodIncr, PasteFacts::Refused::tooLarge},
        // Too large by the size it names, however slowly the rest would come.
        {"100 MB named, then stalled", Mode::stalledIncr, PasteFacts::Refused::tooLarge, std::size_t(100) << 20},
        {"changes owner without end", Mode::churn, PasteFacts::Refused::noText},
    };
    // The reads are given 4 s rather than the agent's 1 s: a read made on
    // the main thread would hold it that long (or for the toolkit's own
    // seconds), twice the bound below, while a busy machine's scheduling
    // delays stay below half of it (up to 854 ms were seen at load 33).
    // At the agent's budget the two would be 8 % apart.
    const milliseconds budget{4000};
    const long bound = budget.count() / 2;
    QtMainExecutor main;
    X11Pasteboard pasteboard(budget);
    char folder[] = "/tmp/mvclip-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/s";
    WireServer server(path, PeerPolicy(true), PeerRequirements::standard(), CodeIdentity(),
                      std::make_shared<StateLines>(), main);
    server.start();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto seen = pasteboard.changeCount();
        SelectionOwner owner(c.mode, c.total);
        ASSERT_TRUE(owner.ready()) << "no X display";
        ASSERT_TRUE(testing::spinUntil([&] { return pasteboard.changeCount() != seen; }));

        const long before = residentKiB();
        StateProbe probe(path);
        ASSERT_TRUE(testing::spinUntil([&] { return probe.ready(); }, std::chrono::seconds(60)));
        // A few answers before the read, and a few after it, so the probe's
        // asking spans the whole read.
        testing::spinUntil([&] { return probe.answered() >= 3 || probe.stopped(); }, std::chrono::seconds(30));
        std::optional<PasteCapture> capture;
        const auto start = Clock::now();
        PasteRead::readSoon(pasteboard, main, [&](PasteCapture got) { capture = std::move(got); });
        EXPECT_TRUE(testing::spinUntil([&] { return capture.has_value(); }, 3 * budget));
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        const int atCapture = probe.answered();
        testing::spinUntil([&] { return probe.answered() >= atCapture + 3 || probe.stopped(); },
                           std::chrono::seconds(30));
        const long slowest = probe.finish();
        std::printf("%s: read in %lld ms, slowest answer %ld ms of %d\n", c.name, static_cast<long long>(took), slowest,
                    probe.answered());

        EXPECT_GE(slowest, 0) << "a state request failed";
        // A read made on the main thread would hold it for the reader's whole
        // budget: a probe asking every 10 ms would wait nearly all of it.
        EXPECT_LT(slowest, bound) << "the main thread was held " << slowest << " ms";
        EXPECT_GT(probe.answered(), 5);
        // A read that gave each of its steps the whole budget would take
        // twice it or more; a busy machine adds far less than a budget to
        // one (2 s were seen with four copies beside busy loops).
        EXPECT_LT(took, 2 * budget.count()) << "the read took " << took << " ms";
        ASSERT_TRUE(capture);
        EXPECT_FALSE(capture->value);
        EXPECT_EQ(capture->facts.refused, c.refused);
        EXPECT_LT(residentKiB() - before, 32 * 1024) << "the read kept too much";
    }
    server.stop();
    std::filesystem::remove_all(folder);
}

// Reading through the reader itself: an honest owner's text at once and in
// pieces arrives whole; past the limit only the length is told.
TEST(ClipboardOwnerStall, HonestTransfersArriveWholeUpToTheLimit) {
    using Mode = SelectionOwner::Mode;
    struct Case {
        const char* name;
        Mode mode;
        std::size_t total;
        std::size_t limit;
        bool whole;
        std::optional<std::size_t> named = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"at once", Mode::honest, 5000, 1 << 20, true},
        {"in pieces", Mode::honestIncr, 300'000, 1 << 20, true},
        {"in pieces, exactly the limit", Mode::honestIncr, 1 << 20, 1 << 20, true},
        {"in pieces, past the limit", Mode::honestIncr, 3 << 20, 1 << 20, false},
        // Named smaller than it is: given up once the pieces pass the limit.
        {"in pieces, past the limit, named small", Mode::honestIncr, 3 << 20, 1 << 20, false, 1000},
        {"at once, past the limit", Mode::honest, 5000, 4000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SelectionOwner owner(c.mode, c.total, c.named);
        ASSERT_TRUE(owner.ready()) << "no X display";
        X11SelectionReader reader(7, std::chrono::seconds(5));
        const auto types = reader.types();
        EXPECT_TRUE(std::find(types.begin(), types.end(), "text/plain") != types.end());
        const PasteboardData data = reader.read("text/plain", c.limit);
        ASSERT_TRUE(data.present);
        EXPECT_EQ(reader.changeCount(), 7);
        if (!c.whole) {
            EXPECT_FALSE(data.bytes);
            EXPECT_GT(data.length, c.limit);
            continue;
        }
        ASSERT_TRUE(data.bytes);
        EXPECT_EQ(data.length, c.total);
        const bool same = data.bytes->withBytes([&](std::span<const std::uint8_t> b) {
            if (b.size() != c.total) return false;
            for (std::size_t k = 0; k < b.size(); ++k)
                if (b[k] != SelectionOwner::byteAt(k)) return false;
            return true;
        });
        EXPECT_TRUE(same);
    }
}

}  // namespace
}  // namespace morvane
