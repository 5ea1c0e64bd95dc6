#include "PouchUI/Qt/Clipboard/Wayland/WaylandPasteboard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <span>
#include <utility>

#include <wayland-client.h>

#include "PouchUI/Core/Capture/TextTargets.h"
#include "model/ThreadName.h"

// Made by wayland-scanner from the protocol files beside this one.
#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace morvane {

namespace {

using Clock = std::chrono::steady_clock;

// The two data-control protocols have the same requests and events in the
// same order; only the interface names differ.
struct Protocol {
    const wl_interface* manager;
    const wl_interface* device;
    const wl_interface* source;
    const wl_interface* offer;
    std::uint32_t version;  // the version bound: without the primary selection where that is optional
};
const Protocol protocols[] = {
    {&ext_data_control_manager_v1_interface, &ext_data_control_device_v1_interface,
     &ext_data_control_source_v1_interface, &ext_data_control_offer_v1_interface, 1},
    {&zwlr_data_control_manager_v1_interface, &zwlr_data_control_device_v1_interface,
     &zwlr_data_control_source_v1_interface, &zwlr_data_control_offer_v1_interface, 1},
};

// Request numbers, as the generated headers give them.
constexpr std::uint32_t managerCreateSource = EXT_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE,
                        managerGetDevice = EXT_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE,
                        managerDestroy = EXT_DATA_CONTROL_MANAGER_V1_DESTROY;
constexpr std::uint32_t deviceSetSelection = EXT_DATA_CONTROL_DEVICE_V1_SET_SELECTION,
                        deviceDestroy = EXT_DATA_CONTROL_DEVICE_V1_DESTROY;
constexpr std::uint32_t sourceOffer = EXT_DATA_CONTROL_SOURCE_V1_OFFER, sourceDestroy = EXT_DATA_CONTROL_SOURCE_V1_DESTROY;
constexpr std::uint32_t offerReceive = EXT_DATA_CONTROL_OFFER_V1_RECEIVE, offerDestroy = EXT_DATA_CONTROL_OFFER_V1_DESTROY;
// One set of numbers serves both protocols.
static_assert(managerCreateSource == ZWLR_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE &&
              managerGetDevice == ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE &&
              managerDestroy == ZWLR_DATA_CONTROL_MANAGER_V1_DESTROY &&
              deviceSetSelection == ZWLR_DATA_CONTROL_DEVICE_V1_SET_SELECTION &&
              deviceDestroy == ZWLR_DATA_CONTROL_DEVICE_V1_DESTROY &&
              sourceOffer == ZWLR_DATA_CONTROL_SOURCE_V1_OFFER && sourceDestroy == ZWLR_DATA_CONTROL_SOURCE_V1_DESTROY &&
              offerReceive == ZWLR_DATA_CONTROL_OFFER_V1_RECEIVE && offerDestroy == ZWLR_DATA_CONTROL_OFFER_V1_DESTROY);

void destroyProxy(wl_proxy* proxy, std::uint32_t opcode) {
    if (proxy) wl_proxy_marshal_flags(proxy, opcode, nullptr, wl_proxy_get_version(proxy), WL_MARSHAL_FLAG_DESTROY);
}

// One handler serves the objects of either protocol, so the listener
// tables take plain proxies; they are laid out as the generated ones are.
struct DeviceListener {
    void (*dataOffer)(void*, wl_proxy*, wl_proxy*);
    void (*selection)(void*, wl_proxy*, wl_proxy*);
    void (*finished)(void*, wl_proxy*);
    void (*primarySelection)(void*, wl_proxy*, wl_proxy*);
};
struct SourceListener {
    void (*send)(void*, wl_proxy*, const char*, std::int32_t);
    void (*cancelled)(void*, wl_proxy*);
};
struct OfferListener {
    void (*offer)(void*, wl_proxy*, const char*);
};
template <class Ours, class Generated>
constexpr bool sameLayout = sizeof(Ours) == sizeof(Generated) && alignof(Ours) == alignof(Generated);
static_assert(sameLayout<DeviceListener, ext_data_control_device_v1_listener> &&
              sameLayout<DeviceListener, zwlr_data_control_device_v1_listener> &&
              offsetof(DeviceListener, primarySelection) ==
                  offsetof(ext_data_control_device_v1_listener, primary_selection) &&
              offsetof(DeviceListener, primarySelection) ==
                  offsetof(zwlr_data_control_device_v1_listener, primary_selection));
static_assert(sameLayout<SourceListener, ext_data_control_source_v1_listener> &&
              sameLayout<SourceListener, zwlr_data_control_source_v1_listener> &&
              offsetof(SourceListener, cancelled) == offsetof(ext_data_control_source_v1_listener, cancelled) &&
              offsetof(SourceListener, cancelled) == offsetof(zwlr_data_control_source_v1_listener, cancelled));
static_assert(sameLayout<OfferListener, ext_data_control_offer_v1_listener> &&
              sameLayout<OfferListener, zwlr_data_control_offer_v1_listener>);

template <class Listener>
void listen(wl_proxy* proxy, const Listener* listener, void* data) {
    wl_proxy_add_listener(proxy, reinterpret_cast<void (**)(void)>(const_cast<Listener*>(listener)), data);
}

// The usual text types are read as "text/plain" (TextTargets).
constexpr std::string_view plainText = TextTargets::plainText;
bool isTextType(const std::string& type) { return TextTargets::rank(type).has_value(); }

// The types a representation is offered as: the typed text also as the
// plain forms programs ask for.
std::vector<std::string> offeredAs(const std::string& type) {
    if (type == Pasteboard::stringType) return {type, std::string(plainText), "UTF8_STRING"};
    return {type};
}

struct FdCloser {
    int fd = -1;
    FdCloser() = default;
    explicit FdCloser(int f) : fd(f) {}
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// The Wayland connection and the clipboard's state. After connect() only
// the worker thread touches the connection and its objects; other threads
// hand it work (post) and read the state kept under the mutex.
class WaylandClipboardConnection : public std::enable_shared_from_this<WaylandClipboardConnection> {
public:
    using Representations = std::vector<std::pair<std::string, SecretBytes>>;

    static std::shared_ptr<WaylandClipboardConnection> open(const char* name);
    ~WaylandClipboardConnection();

    std::string protocolName;
    std::atomic<std::int64_t> changeCount{0};

    // Runs `work` on the worker and waits for it and for the compositor to
    // have handled what it sent, until `deadline`. False when either did not
    // happen in time or the connection is broken.
    bool runAndSync(std::function<void()> work, Clock::time_point deadline);
    // Runs `work` on the worker without waiting.
    void post(std::function<void()> work);

    // Sets our own source with these representations (none: the selection
    // is emptied). Worker only.
    void setSelection(const Representations* item);
    // Asks the current offer, if it is still generation `generation`, to
    // write `type` into `fd` (a copy of it goes with the request). Worker only.
    void receive(std::uint64_t generation, const std::string& type, int fd);

    // State kept under the mutex.
    bool ownsSelection() const;
    std::optional<std::vector<std::string>> ownTypes() const;
    PasteboardData ownData(const std::string& type, std::size_t maxBytes) const;
    std::pair<std::uint64_t, std::vector<std::string>> offered() const;

private:
    WaylandClipboardConnection() = default;
    bool bind(const char* name);
    void start();
    void run();
    void wake();
    void fail();
    // Paste requests for our value: each gets the bytes through its
    // non-blocking pipe as the reader takes them, from the worker's poll
    // loop, until it has them all or takes none for `pasteStallLimit`: a
    // reader that keeps taking them gets the whole value, however slowly.
    // Worker only.
    struct Outgoing {
        int fd;
        std::string type;      // the representation asked for
        std::uint64_t item;    // the value of ours it was asked of
        std::size_t at = 0;    // the bytes written so far
        Clock::time_point deadline;  // the stall limit after the last bytes the reader took
    };
    // Writes what the pipe takes now; false once the request is done with.
    bool pump(Outgoing& outgoing);
    void dropOutgoing();

    // Wayland events.
    static void global(void*, wl_registry*, std::uint32_t, const char*, std::uint32_t);
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}
    static void dataOffer(void*, wl_proxy*, wl_proxy*);
    static void selection(void*, wl_proxy*, wl_proxy*);
    static void finished(void*, wl_proxy*);
    static void primarySelection(void*, wl_proxy*, wl_proxy*);
    static void send(void*, wl_proxy*, const char*, std::int32_t);
    static void cancelled(void*, wl_proxy*);
    static void offerType(void*, wl_proxy*, const char*);

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    const Protocol* protocol_ = nullptr;
    std::uint32_t managerName_ = 0;
    std::uint32_t seatName_ = 0;
    wl_proxy* manager_ = nullptr;
    wl_proxy* seat_ = nullptr;
    wl_proxy* device_ = nullptr;
    int wakeFd_ = -1;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> broken_{false};

    // Worker only.
    std::map<wl_proxy*, std::vector<std::string>> pendingOffers_;
    wl_proxy* currentOffer_ = nullptr;
    wl_proxy* ownSource_ = nullptr;
    std::vector<wl_proxy*> sources_;  // ours, until the compositor cancels them
    std::vector<Outgoing> outgoing_;
    // Our selection changes on their way, in order: their echoes are not
    // outside changes. Each is dropped when its sync answers, echo or not
    // (setting an empty selection when it is empty sends none).
    struct OwnChange {
        std::uint64_t number;
        bool empty;
    };
    std::deque<OwnChange> ownChanges_;
    std::uint64_t ownChangeNumber_ = 0;

    mutable std::mutex mutex_;
    std::deque<std::function<void()>> work_;
    std::optional<Representations> ownItem_;  // while our source is the selection: the one copy of the value
    std::uint64_t ownItemNumber_ = 0;          // grows whenever ownItem_ changes
    std::uint64_t generation_ = 0;             // grows with every selection
    std::vector<std::string> offeredTypes_;    // of the current offer
};

std::shared_ptr<WaylandClipboardConnection> WaylandClipboardConnection::open(const char* name) {
    std::shared_ptr<WaylandClipboardConnection> connection(new WaylandClipboardConnection());
    if (!connection->bind(name)) return nullptr;
    connection->start();
    return connection;
}

void WaylandClipboardConnection::global(void* data, wl_registry*, std::uint32_t name, const char* interface,
                                        std::uint32_t) {
    auto* self = static_cast<WaylandClipboardConnection*>(data);
    if (std::strcmp(interface, "wl_seat") == 0 && !self->seatName_) self->seatName_ = name;
    for (const Protocol& protocol : protocols) {
        if (std::strcmp(interface, protocol.manager->name) != 0) continue;
        // The first protocol of the list wins over the ones after it.
        if (!self->protocol_ || &protocol < self->protocol_) {
            self->protocol_ = &protocol;
            self->managerName_ = name;
        }
    }
}

bool WaylandClipboardConnection::bind(const char* name) {
    display_ = wl_display_connect(name);
    if (!display_) return false;
    static const wl_registry_listener listener{&WaylandClipboardConnection::global,
                                               &WaylandClipboardConnection::globalRemove};
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &listener, this);
    if (wl_display_roundtrip(display_) < 0 || !protocol_ || !seatName_) return false;
    manager_ = static_cast<wl_proxy*>(wl_registry_bind(registry_, managerName_, protocol_->manager, protocol_->version));
    seat_ = static_cast<wl_proxy*>(wl_registry_bind(registry_, seatName_, &wl_seat_interface, 1));
    device_ = wl_proxy_marshal_flags(manager_, managerGetDevice, protocol_->device, wl_proxy_get_version(manager_), 0,
                                     nullptr, seat_);
    static const DeviceListener deviceListener{&dataOffer, &selection, &finished, &primarySelection};
    listen(device_, &deviceListener, this);
    // The current selection arrives now.
    if (wl_display_roundtrip(display_) < 0) return false;
    protocolName = protocol_->manager->name;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wakeFd_ >= 0;
}

void WaylandClipboardConnection::start() {
    worker_ = std::thread([this] {
        nameThisThread("mv-wl-clipboard");
        run();
    });
}

WaylandClipboardConnection::~WaylandClipboardConnection() {
    if (worker_.joinable()) {
        stop_ = true;
        wake();
        worker_.join();
    }
    dropOutgoing();
    if (display_) {
        for (auto& [offer, types] : pendingOffers_) destroyProxy(offer, offerDestroy);
        destroyProxy(currentOffer_, offerDestroy);
        for (wl_proxy* source : sources_) destroyProxy(source, sourceDestroy);
        destroyProxy(device_, deviceDestroy);
        destroyProxy(manager_, managerDestroy);
        if (seat_) wl_proxy_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        wl_display_flush(display_);
        wl_display_disconnect(display_);
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    std::lock_guard lock(mutex_);
    if (ownItem_)
        for (auto& [type, bytes] : *ownItem_) bytes.wipe();
}

void WaylandClipboardConnection::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void WaylandClipboardConnection::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    wake();
}

void WaylandClipboardConnection::fail() {
    broken_ = true;
    dropOutgoing();
    std::lock_guard lock(mutex_);
    if (ownItem_)
        for (auto& [type, bytes] : *ownItem_) bytes.wipe();
    ownItem_.reset();
    ++ownItemNumber_;
    offeredTypes_.clear();
    ++generation_;
}

void WaylandClipboardConnection::run() {
    const int displayFd = wl_display_get_fd(display_);
    std::vector<pollfd> fds;
    while (!stop_) {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(mutex_);
            work.swap(work_);
        }
        for (auto& item : work) item();
        work.clear();
        while (wl_display_prepare_read(display_) != 0) wl_display_dispatch_pending(display_);
        const bool flushing = wl_display_flush(display_) < 0 && errno == EAGAIN;
        fds.assign({{displayFd, static_cast<short>(POLLIN | (flushing ? POLLOUT : 0)), 0}, {wakeFd_, POLLIN, 0}});
        int timeout = -1;
        if (!outgoing_.empty()) {
            const auto first = std::min_element(outgoing_.begin(), outgoing_.end(), [](const auto& a, const auto& b) {
                                   return a.deadline < b.deadline;
                               })->deadline;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
        }
        for (const Outgoing& outgoing : outgoing_) fds.push_back({outgoing.fd, POLLOUT, 0});
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            if (wl_display_read_events(display_) < 0) {
                fail();
                return;
            }
        } else {
            wl_display_cancel_read(display_);
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
        }
        // The readers that took bytes get more; the ones out of time go.
        const auto now = Clock::now();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < outgoing_.size(); ++i) {
            Outgoing& outgoing = outgoing_[i];
            const short events = fds[2 + i].revents;
            // A reader that went away is not written to.
            const bool gone = events & (POLLERR | POLLHUP | POLLNVAL);
            const bool live = !gone && (events == 0 || pump(outgoing)) && now < outgoing.deadline;
            if (!live) {
                ::close(outgoing.fd);
                continue;
            }
            if (kept != i) outgoing_[kept] = std::move(outgoing);
            ++kept;
        }
        outgoing_.resize(kept);
        if (wl_display_dispatch_pending(display_) < 0 || (fds[0].revents & (POLLHUP | POLLERR))) {
            fail();
            return;
        }
    }
}

bool WaylandClipboardConnection::pump(Outgoing& outgoing) {
    std::lock_guard lock(mutex_);
    // A value of ours replaced or dropped since is not written on.
    if (!ownItem_ || outgoing.item != ownItemNumber_) return false;
    const auto found = std::find_if(ownItem_->begin(), ownItem_->end(),
                                    [&](const auto& representation) { return representation.first == outgoing.type; });
    if (found == ownItem_->end()) return false;
    return found->second.withBytes([&](std::span<const std::uint8_t> data) {
        while (outgoing.at < data.size()) {
            const ssize_t n = ::write(outgoing.fd, data.data() + outgoing.at, data.size() - outgoing.at);
            if (n > 0) {
                outgoing.at += static_cast<std::size_t>(n);
                outgoing.deadline = Clock::now() + WaylandPasteboard::pasteStallLimit;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return n < 0 && errno == EAGAIN;  // the reader takes more later; anything else ends it
        }
        return false;  // all written: the close is the end of the data
    });
}

void WaylandClipboardConnection::dropOutgoing() {
    for (const Outgoing& outgoing : outgoing_) ::close(outgoing.fd);
    outgoing_.clear();
}

bool WaylandClipboardConnection::runAndSync(std::function<void()> work, Clock::time_point deadline) {
    if (broken_) return false;
    struct Done {
        std::mutex mutex;
        std::condition_variable signal;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    post([this, work = std::move(work), done] {
        work();
        static const wl_callback_listener listener{[](void* data, wl_callback* callback, std::uint32_t) {
            auto* finished = static_cast<std::shared_ptr<Done>*>(data);
            {
                std::lock_guard lock((*finished)->mutex);
                (*finished)->done = true;
            }
            (*finished)->signal.notify_all();
            delete finished;
            wl_callback_destroy(callback);
        }};
        wl_callback_add_listener(wl_display_sync(display_), &listener, new std::shared_ptr<Done>(done));
    });
    std::unique_lock lock(done->mutex);
    return done->signal.wait_until(lock, deadline, [&] { return done->done; });
}

void WaylandClipboardConnection::setSelection(const Representations* item) {
    wl_proxy* source = nullptr;
    if (item) {
        source = wl_proxy_marshal_flags(manager_, managerCreateSource, protocol_->source, wl_proxy_get_version(manager_),
                                        0, nullptr);
        static const SourceListener listener{&send, &cancelled};
        listen(source, &listener, this);
        std::vector<std::string> offered;
        for (const auto& [type, bytes] : *item)
            for (const std::string& name : offeredAs(type))
                if (std::find(offered.begin(), offered.end(), name) == offered.end()) offered.push_back(name);
        for (const std::string& name : offered)
            wl_proxy_marshal_flags(source, sourceOffer, nullptr, wl_proxy_get_version(source), 0, name.c_str());
    }
    // The compositor cancels the source it replaces; it is destroyed then.
    if (source) sources_.push_back(source);
    ownSource_ = source;
    {
        std::lock_guard lock(mutex_);
        if (ownItem_)
            for (auto& [type, bytes] : *ownItem_) bytes.wipe();
        ownItem_.reset();
        if (item) {
            Representations copy;
            for (const auto& [type, bytes] : *item) copy.emplace_back(type, bytes.copy());
            ownItem_ = std::move(copy);
        }
        ++ownItemNumber_;
    }
    const std::uint64_t number = ++ownChangeNumber_;
    ownChanges_.push_back({number, item == nullptr});
    wl_proxy_marshal_flags(device_, deviceSetSelection, nullptr, wl_proxy_get_version(device_), 0, source);
    // Whatever echo there is comes before the sync's answer.
    struct Synced {
        WaylandClipboardConnection* self;
        std::uint64_t number;
    };
    static const wl_callback_listener listener{[](void* data, wl_callback* callback, std::uint32_t) {
        std::unique_ptr<Synced> synced(static_cast<Synced*>(data));
        auto& changes = synced->self->ownChanges_;
        while (!changes.empty() && changes.front().number <= synced->number) changes.pop_front();
        wl_callback_destroy(callback);
    }};
    wl_callback_add_listener(wl_display_sync(display_), &listener, new Synced{this, number});
}

void WaylandClipboardConnection::receive(std::uint64_t generation, const std::string& type, int fd) {
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
    }
    if (!currentOffer_) return;
    wl_proxy_marshal_flags(currentOffer_, offerReceive, nullptr, wl_proxy_get_version(currentOffer_), 0, type.c_str(),
                           fd);
    wl_display_flush(display_);
}

void WaylandClipboardConnection::dataOffer(void* data, wl_proxy*, wl_proxy* offer) {
    auto* self = static_cast<WaylandClipboardConnection*>(data);
    static const OfferListener listener{&offerType};
    listen(offer, &listener, self);
    self->pendingOffers_[offer];
}

void WaylandClipboardConnection::offerType(void* data, wl_proxy* offer, const char* type) {
    auto* self = static_cast<WaylandClipboardConnection*>(data);
    auto found = self->pendingOffers_.find(offer);
    // A hostile owner's list is kept to a sane length.
    if (found != self->pendingOffers_.end() && found->second.size() < 1024) found->second.emplace_back(type);
}

void WaylandClipboardConnection::selection(void* data, wl_proxy*, wl_proxy* offer) {
    auto* self = static_cast<WaylandClipboardConnection*>(data);
    destroyProxy(self->currentOffer_, offerDestroy);
    self->currentOffer_ = offer;
    std::vector<std::string> types;
    if (offer) {
        auto found = self->pendingOffers_.find(offer);
        if (found != self->pendingOffers_.end()) {
            types = std::move(found->second);
            self->pendingOffers_.erase(found);
        }
    }
    auto& changes = self->ownChanges_;
    const bool ownEcho = !changes.empty() && changes.front().empty == (offer == nullptr);
    if (ownEcho) changes.pop_front();
    {
        std::lock_guard lock(self->mutex_);
        self->offeredTypes_ = std::move(types);
        ++self->generation_;
    }
    if (!ownEcho) ++self->changeCount;
}

void WaylandClipboardConnection::primarySelection(void* data, wl_proxy*, wl_proxy* offer) {
    // Only the clipboard is used: the primary selection's offer goes at once.
    auto* self = static_cast<WaylandClipboardConnection*>(data);
    if (!offer) return;
    self->pendingOffers_.erase(offer);
    destroyProxy(offer, offerDestroy);
}

void WaylandClipboardConnection::finished(void* data, wl_proxy*) {
    auto* self = static_cast<WaylandClipboardConnection*>(data);
    destroyProxy(self->device_, deviceDestroy);
    self->device_ = nullptr;
    self->broken_ = true;
}

void WaylandClipboardConnection::send(void* data, wl_proxy* source, const char* type, std::int32_t fd) {
    auto* self = static_cast<WaylandClipboardConnection*>(data);
    FdCloser closer(fd);
    if (source != self->ownSource_) return;
    Outgoing outgoing{fd, isTextType(type) ? std::string(Pasteboard::stringType) : std::string(type), 0, 0,
                      Clock::now() + WaylandPasteboard::pasteStallLimit};
    {
        std::lock_guard lock(self->mutex_);
        if (!self->ownItem_) return;
        const bool offered = std::any_of(self->ownItem_->begin(), self->ownItem_->end(),
                                         [&](const auto& representation) { return representation.first == outgoing.type; });
        if (!offered) return;
        outgoing.item = self->ownItemNumber_;
    }
    // The bytes go from the value itself, as the reader takes them: a
    // reader that is slow to take them holds up neither this connection nor
    // the other readers, and gets no copy of its own.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return;
    if (!self->pump(outgoing)) return;
    closer.fd = -1;
    self->outgoing_.push_back(std::move(outgoing));
}

void WaylandClipboardConnection::cancelled(void* data, wl_proxy* source) {
    auto* self = static_cast<WaylandClipboardConnection*>(data);
    if (source == self->ownSource_) {
        self->ownSource_ = nullptr;
        std::lock_guard lock(self->mutex_);
        if (self->ownItem_)
            for (auto& [type, bytes] : *self->ownItem_) bytes.wipe();
        self->ownItem_.reset();
        ++self->ownItemNumber_;
    }
    self->sources_.erase(std::remove(self->sources_.begin(), self->sources_.end(), source), self->sources_.end());
    destroyProxy(source, sourceDestroy);
}

bool WaylandClipboardConnection::ownsSelection() const {
    std::lock_guard lock(mutex_);
    return ownItem_.has_value();
}

std::optional<std::vector<std::string>> WaylandClipboardConnection::ownTypes() const {
    std::lock_guard lock(mutex_);
    if (!ownItem_) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& [type, bytes] : *ownItem_) {
        for (const std::string& name : {type, type == Pasteboard::stringType ? std::string(plainText) : type})
            if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
    return out;
}

PasteboardData WaylandClipboardConnection::ownData(const std::string& type, std::size_t maxBytes) const {
    std::lock_guard lock(mutex_);
    if (!ownItem_) return {};
    const std::string wanted = type == plainText ? std::string(Pasteboard::stringType) : type;
    for (const auto& [name, bytes] : *ownItem_) {
        if (name != wanted) continue;
        PasteboardData out{true, bytes.count(), std::nullopt};
        if (out.length <= maxBytes) out.bytes = bytes.copy();
        return out;
    }
    return {};
}

std::pair<std::uint64_t, std::vector<std::string>> WaylandClipboardConnection::offered() const {
    std::lock_guard lock(mutex_);
    return {generation_, offeredTypes_};
}

namespace {

// Another program's selection as it was when the reader was made: its types,
// and its data read through a pipe within one budget and up to the limit.
class WaylandOfferReader final : public Pasteboard {
public:
    WaylandOfferReader(std::shared_ptr<WaylandClipboardConnection> connection, std::int64_t changeCount)
        : connection_(std::move(connection)), changeCount_(changeCount) {
        std::tie(generation_, offered_) = connection_->offered();
    }

    std::int64_t changeCount() const override { return changeCount_; }
    std::int64_t prepareForNewContents(bool) override { return changeCount_; }
    bool writeItem(const PasteboardItem&) override { return false; }
    std::int64_t clearContents() override { return changeCount_; }

    std::vector<std::string> types() const override {
        std::vector<std::string> out;
        for (const std::string& offered : offered_) {
            std::string type = isTextType(offered) ? std::string(plainText) : offered;
            if (std::find(out.begin(), out.end(), type) == out.end()) out.push_back(std::move(type));
        }
        return out;
    }

    PasteboardData read(const std::string& type, std::size_t maxBytes) const override {
        if (type != plainText) return has(type) ? receive(type, maxBytes) : PasteboardData{};
        // The text types offered, best first; Latin-1 is made UTF-8.
        const std::vector<std::string> texts = TextTargets::inReadingOrder(offered_);
        if (texts.empty()) return {};
        const std::string& text = texts.front();
        PasteboardData data = receive(text, maxBytes);
        TextTargets::makeUTF8(text, data, maxBytes);
        return data;
    }

private:
    bool has(const std::string& type) const {
        return std::find(offered_.begin(), offered_.end(), type) != offered_.end();
    }

    PasteboardData receive(const std::string& type, std::size_t maxBytes) const {
        if (!deadline_) deadline_ = Clock::now() + WaylandPasteboard::defaultBudget;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return {};
        FdCloser readEnd(ends[0]);
        // The write end goes to the compositor with the request and is closed
        // here once it went (or the connection ended first), so the owner's
        // close is the end of the data.
        auto writeEnd = std::make_shared<FdCloser>();
        writeEnd->fd = ends[1];
        connection_->post([c = connection_.get(), generation = generation_, type, writeEnd] {
            c->receive(generation, type, writeEnd->fd);
        });
        writeEnd.reset();
        constexpr std::size_t pieceSize = 16 * 1024;
        std::vector<SecretBytes> pieces;
        std::size_t have = 0;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{readEnd.fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            SecretBytes piece = SecretBytes::zeros(pieceSize);
            const ssize_t n = piece.withMutableBytes(
                [&](std::span<std::uint8_t> into) { return ::read(readEnd.fd, into.data(), into.size()); });
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n < 0) break;
            if (n == 0) return joined(pieces, have);
            have += static_cast<std::size_t>(n);
            pieces.push_back(piece.withBytes([&](std::span<const std::uint8_t> b) {
                return SecretBytes::copying(b.data(), static_cast<std::size_t>(n));
            }));
            piece.wipe();
            if (have > maxBytes) {
                // Given up here: the length is what was seen so far.
                for (auto& p : pieces) p.wipe();
                return PasteboardData{true, have, std::nullopt};
            }
        }
        for (auto& p : pieces) p.wipe();
        return {};  // out of time before the end
    }

    static PasteboardData joined(std::vector<SecretBytes>& pieces, std::size_t total) {
        PasteboardData out{true, total, std::nullopt};
        out.bytes = SecretBytes::filled(total, [&](std::span<std::uint8_t> into) {
            std::size_t at = 0;
            for (const auto& piece : pieces)
                piece.withBytes([&](std::span<const std::uint8_t> b) {
                    std::copy(b.begin(), b.end(), into.begin() + static_cast<std::ptrdiff_t>(at));
                    at += b.size();
                });
        });
        for (auto& p : pieces) p.wipe();
        return out;
    }

    std::shared_ptr<WaylandClipboardConnection> connection_;
    const std::int64_t changeCount_;
    std::uint64_t generation_ = 0;
    std::vector<std::string> offered_;
    mutable std::optional<Clock::time_point> deadline_;
};

}  // namespace

std::shared_ptr<WaylandPasteboard> WaylandPasteboard::connect() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name) return nullptr;
    auto connection = WaylandClipboardConnection::open(name);
    if (!connection) return nullptr;
    return std::make_shared<WaylandPasteboard>(std::move(connection));
}

WaylandPasteboard::WaylandPasteboard(std::shared_ptr<WaylandClipboardConnection> connection)
    : connection_(std::move(connection)) {}

WaylandPasteboard::~WaylandPasteboard() = default;

const std::string& WaylandPasteboard::protocol() const { return connection_->protocolName; }

std::int64_t WaylandPasteboard::changeCount() const { return connection_->changeCount.load(); }

std::int64_t WaylandPasteboard::prepareForNewContents(bool) {
    if (connection_->ownsSelection())
        connection_->runAndSync([c = connection_.get()] { c->setSelection(nullptr); }, Clock::now() + defaultBudget);
    return ++connection_->changeCount;
}

bool WaylandPasteboard::writeItem(const PasteboardItem& item) {
    auto representations = std::make_shared<WaylandClipboardConnection::Representations>();
    for (const auto& representation : item.representations) {
        const std::string& type = representation.first;
        // The first representation of a type wins, as a reader would see it.
        const bool seen = std::any_of(representations->begin(), representations->end(),
                                      [&](const auto& r) { return r.first == type; });
        if (!seen) representations->emplace_back(type, representation.second.copy());
    }
    const bool answered = connection_->runAndSync(
        [c = connection_.get(), representations] {
            c->setSelection(representations.get());
            for (auto& [type, bytes] : *representations) bytes.wipe();
        },
        Clock::now() + defaultBudget);
    if (answered && connection_->ownsSelection()) return true;
    // Not taken in time: the value must not stay with the connection.
    connection_->post([c = connection_.get()] {
        if (c->ownsSelection()) c->setSelection(nullptr);
    });
    return false;
}

std::int64_t WaylandPasteboard::clearContents() {
    const bool ours = connection_->ownsSelection();
    connection_->runAndSync(
        [c = connection_.get(), ours] {
            if (!ours) {
                WaylandClipboardConnection::Representations markers;
                markers.emplace_back(Pasteboard::concealedType, SecretBytes());
                markers.emplace_back(Pasteboard::transientType, SecretBytes());
                markers.emplace_back(Pasteboard::passwordManagerHintType, SecretBytes(std::string_view("secret")));
                c->setSelection(&markers);
            }
            c->setSelection(nullptr);
        },
        Clock::now() + defaultBudget);
    return ++connection_->changeCount;
}

std::vector<std::string> WaylandPasteboard::types() const {
    if (auto own = connection_->ownTypes()) return *own;
    return offThreadReader()->types();
}

PasteboardData WaylandPasteboard::read(const std::string& type, std::size_t maxBytes) const {
    if (connection_->ownsSelection()) return connection_->ownData(type, maxBytes);
    return offThreadReader()->read(type, maxBytes);
}

std::shared_ptr<Pasteboard> WaylandPasteboard::offThreadReader() const {
    if (connection_->ownsSelection()) return nullptr;
    return std::make_shared<WaylandOfferReader>(connection_, connection_->changeCount.load());
}

bool WaylandPasteboard::releaseOnQuit() {
    if (!connection_->ownsSelection()) return false;
    clearContents();
    return true;
}

}  // namespace morvane
