#include "PouchUI/Qt/Clipboard/X11SelectionReader.h"

#include "PouchUI/Core/Capture/TextTargets.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <xcb/xcb.h>

namespace morvane {

namespace {

struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

// A property reply's bytes are zeroed before the reply is freed: they may
// hold the value.
struct PropertyReply {
    Reply<xcb_get_property_reply_t> reply;
    ~PropertyReply() {
        if (reply) secureZero(xcb_get_property_value(reply.get()), static_cast<std::size_t>(valueBytes()));
    }
    int valueBytes() const { return reply ? xcb_get_property_value_length(reply.get()) : 0; }
    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get())); }
};

// Offered as text, though never read: what owners offer it beside holds
// the same text.
bool isTextTarget(const std::string& name) { return TextTargets::rank(name) || name == "COMPOUND_TEXT"; }

// Targets that are about the selection rather than a form of its value.
bool isMetaTarget(const std::string& name) {
    return name == "TARGETS" || name == "MULTIPLE" || name == "TIMESTAMP" || name == "SAVE_TARGETS" ||
           name == "DELETE" || name == "INSERT_SELECTION" || name == "INSERT_PROPERTY";
}

// Pieces of a value joined into one buffer.
SecretBytes joined(const std::vector<SecretBytes>& pieces, std::size_t total) {
    return SecretBytes::filled(total, [&](std::span<std::uint8_t> out) {
        std::size_t at = 0;
        for (const auto& piece : pieces)
            piece.withBytes([&](std::span<const std::uint8_t> b) {
                std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
                at += b.size();
            });
    });
}

}  // namespace

X11SelectionReader::X11SelectionReader(std::int64_t changeCount, std::chrono::milliseconds budget)
    : changeCount_(changeCount), budget_(budget) {}

X11SelectionReader::~X11SelectionReader() {
    if (connection_) xcb_disconnect(connection_);  // the window goes with the connection
}

int X11SelectionReader::msLeft() const {
    if (!deadline_) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

bool X11SelectionReader::open() {
    if (connection_) return !xcb_connection_has_error(connection_);
    if (failed_) return false;
    deadline_ = std::chrono::steady_clock::now() + budget_;
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) {
        failed_ = true;
        return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    if (!screen) {
        failed_ = true;
        return false;
    }
    window_ = xcb_generate_id(connection_);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_EVENT_MASK, &events);
    const auto clipboard = atom("CLIPBOARD");
    const auto property = atom("MORVANE_PASTE");
    const auto incr = atom("INCR");
    if (!clipboard || !property || !incr) {
        failed_ = true;
        return false;
    }
    clipboard_ = *clipboard;
    property_ = *property;
    incr_ = *incr;
    return true;
}

std::optional<std::uint32_t> X11SelectionReader::atom(const std::string& name) {
    if (!connection_ || xcb_connection_has_error(connection_)) return std::nullopt;
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 0xFFFF)),
                                     name.data()),
        nullptr));
    if (!reply) return std::nullopt;
    return reply->atom;
}

// The events of the connection, each waited for at most until the deadline.
struct X11SelectionReader::Transfer {
    X11SelectionReader& reader;
    // The next event; null when out of time or the connection broke.
    Reply<xcb_generic_event_t> next() {
        xcb_connection_t* c = reader.connection_;
        while (true) {
            if (xcb_generic_event_t* e = xcb_poll_for_event(c)) return Reply<xcb_generic_event_t>(e);
            if (xcb_connection_has_error(c)) return nullptr;
            const int ms = reader.msLeft();
            if (ms <= 0) return nullptr;
            pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
            (void)::poll(&fd, 1, ms);
        }
    }
    // The property as it stands: up to `words` 32-bit units, deleted once
    // read whole when `remove`.
    PropertyReply property(std::uint32_t words, bool remove) {
        return PropertyReply{Reply<xcb_get_property_reply_t>(xcb_get_property_reply(
            reader.connection_,
            xcb_get_property(reader.connection_, remove ? 1 : 0, reader.window_, reader.property_,
                             XCB_GET_PROPERTY_TYPE_ANY, 0, words),
            nullptr))};
    }
};

bool X11SelectionReader::request(std::uint32_t target) {
    if (msLeft() <= 0) return false;
    xcb_delete_property(connection_, window_, property_);
    xcb_convert_selection(connection_, window_, clipboard_, target, property_, XCB_CURRENT_TIME);
    xcb_flush(connection_);
    Transfer transfer{*this};
    while (auto event = transfer.next()) {
        if ((event->response_type & 0x7F) != XCB_SELECTION_NOTIFY) continue;
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
        if (notify->requestor != window_ || notify->selection != clipboard_ || notify->target != target) continue;
        return notify->property != XCB_NONE;
    }
    return false;
}

std::optional<std::vector<std::string>> X11SelectionReader::targets() {
    if (!offered_) offered_ = askTargets();
    return *offered_;
}

std::optional<std::vector<std::string>> X11SelectionReader::askTargets() {
    if (!open()) return std::nullopt;
    const auto targetsAtom = atom("TARGETS");
    if (!targetsAtom || !request(*targetsAtom)) return std::nullopt;
    Transfer transfer{*this};
    const PropertyReply list = transfer.property(static_cast<std::uint32_t>(maxTargets), true);
    if (!list.reply || list.reply->format != 32 || list.reply->type == incr_) return std::nullopt;
    const auto* atoms = reinterpret_cast<const xcb_atom_t*>(list.data());
    const std::size_t count = static_cast<std::size_t>(list.valueBytes()) / 4;
    // All the names asked at once, then collected.
    std::vector<xcb_get_atom_name_cookie_t> cookies;
    cookies.reserve(count);
    for (std::size_t k = 0; k < count; ++k) cookies.push_back(xcb_get_atom_name(connection_, atoms[k]));
    std::vector<std::string> names;
    for (auto cookie : cookies) {
        Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(connection_, cookie, nullptr));
        if (!name) continue;
        names.emplace_back(xcb_get_atom_name_name(name.get()),
                           static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
    }
    return names;
}

PasteboardData X11SelectionReader::convert(const std::string& target, std::size_t maxBytes) {
    PasteboardData out;
    if (!open()) return out;
    const auto targetAtom = atom(target);
    if (!targetAtom || !request(*targetAtom)) return out;
    Transfer transfer{*this};
    // First only the type and size.
    const PropertyReply head = transfer.property(0, false);
    if (!head.reply) return out;
    if (head.reply->type != incr_) {
        const std::size_t total = head.reply->bytes_after;
        out.present = true;
        out.length = total;
        if (total > maxBytes) {
            xcb_delete_property(connection_, window_, property_);
            xcb_flush(connection_);
            return out;
        }
        const PropertyReply whole = transfer.property(static_cast<std::uint32_t>((total + 3) / 4), true);
        if (!whole.reply || whole.reply->bytes_after != 0) return PasteboardData{};
        out.length = static_cast<std::size_t>(whole.valueBytes());
        out.bytes = SecretBytes::copying(whole.data(), out.length);
        return out;
    }

    // An incremental transfer. The owner names a lower bound of its size
    // first: past the limit, it is too large whatever follows, and none of
    // it is pulled (on a busy machine that would run out of time first and
    // read as no text at all).
    {
        const PropertyReply bound = transfer.property(1, false);
        if (bound.reply && bound.reply->format == 32 && bound.valueBytes() >= 4) {
            std::uint32_t atLeast = 0;
            std::memcpy(&atLeast, bound.data(), sizeof atLeast);
            if (atLeast > maxBytes) {
                out.present = true;
                out.length = atLeast;
                return out;
            }
        }
    }
    // Deleting the property asks for each piece; an empty piece ends it.
    xcb_delete_property(connection_, window_, property_);
    xcb_flush(connection_);
    std::vector<SecretBytes> pieces;
    std::size_t have = 0;
    while (auto event = transfer.next()) {
        if ((event->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) continue;
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
        if (notify->window != window_ || notify->atom != property_ || notify->state != XCB_PROPERTY_NEW_VALUE) continue;
        // At most what still fits, plus one unit to see that it does not.
        const std::size_t wanted = maxBytes - std::min(maxBytes, have) + 4;
        const PropertyReply piece = transfer.property(static_cast<std::uint32_t>((wanted + 3) / 4), true);
        if (!piece.reply) break;
        const std::size_t size = static_cast<std::size_t>(piece.valueBytes());
        const std::size_t more = piece.reply->bytes_after;
        if (size == 0 && more == 0) {
            out.present = true;
            out.length = have;
            out.bytes = joined(pieces, have);
            return out;
        }
        have += size + more;
        if (have > maxBytes) {
            // Given up here; the owner's transfer times out on its side.
            out.present = true;
            out.length = have;
            return out;
        }
        pieces.push_back(SecretBytes::copying(piece.data(), size));
    }
    return PasteboardData{};  // out of time before the end
}

std::vector<std::string> X11SelectionReader::types() const {
    if (types_) return *types_;
    auto* self = const_cast<X11SelectionReader*>(this);
    std::vector<std::string> out;
    if (auto names = self->targets()) {
        for (const auto& name : *names) {
            if (isMetaTarget(name)) continue;
            std::string type = isTextTarget(name) ? std::string(TextTargets::plainText) : name;
            if (std::find(out.begin(), out.end(), type) == out.end()) out.push_back(std::move(type));
        }
    }
    types_ = out;
    return out;
}

PasteboardData X11SelectionReader::read(const std::string& type, std::size_t maxBytes) const {
    auto* self = const_cast<X11SelectionReader*>(this);
    if (type != TextTargets::plainText) return self->convert(type, maxBytes);
    // The text targets the owner offers, best first.
    std::optional<std::vector<std::string>> offered = self->targets();
    if (!offered) return {};
    for (const std::string& target : TextTargets::inReadingOrder(*offered)) {
        PasteboardData data = self->convert(target, maxBytes);
        if (!data.present) continue;
        TextTargets::makeUTF8(target, data, maxBytes);
        return data;
    }
    return {};
}

}  // namespace morvane
