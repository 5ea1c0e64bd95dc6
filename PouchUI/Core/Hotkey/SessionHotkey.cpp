#include "PouchUI/Core/Hotkey/SessionHotkey.h"

#include <memory>
#include <string_view>


namespace morvane {

namespace {

std::string_view value(const Wire::Environment& environment, const char* name) {
    const auto found = environment.find(name);
    return found == environment.end() ? std::string_view() : std::string_view(found->second);
}

bool sameLetters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Whether a colon-separated list names `name`, in any case.
bool lists(std::string_view list, std::string_view name) {
    while (!list.empty()) {
        const auto colon = list.find(':');
        if (sameLetters(list.substr(0, colon), name)) return true;
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace

HotkeySession HotkeySession::of(const Wire::Environment& environment) {
    HotkeySession session;
    const auto type = value(environment, "XDG_SESSION_TYPE");
    session.wayland = sameLetters(type, "wayland") || (type.empty() && !value(environment, "WAYLAND_DISPLAY").empty());
    const auto desktop = value(environment, "XDG_CURRENT_DESKTOP");
    session.kde = lists(desktop, "KDE");
    session.gnome = lists(desktop, "GNOME");
    session.sway = lists(desktop, "sway") || !value(environment, "SWAYSOCK").empty();
    return session;
}

std::vector<HotkeyBackend> hotkeyBackends(const HotkeySession& session,
                                          const std::function<bool(HotkeyBackend)>& answers) {
    std::vector<HotkeyBackend> order;
    const auto ask = [&](HotkeyBackend backend) { return answers && answers(backend); };
    if (session.kde && ask(HotkeyBackend::kdeShortcuts)) order.push_back(HotkeyBackend::kdeShortcuts);
    // On X11 the grab reaches the agent from every window; the portal is
    // for sessions where it does not.
    if (session.wayland && order.empty() && ask(HotkeyBackend::portal)) order.push_back(HotkeyBackend::portal);
    order.push_back(HotkeyBackend::x11);
    return order;
}

bool frontProgramFromKWin(const HotkeySession& session, const std::function<bool()>& kwinAnswers) {
    return session.wayland && session.kde && kwinAnswers();
}

int kdeShortcutKey(const HotkeySpec& spec) {
    if (spec.key.size() != 1) return 0;
    char c = spec.key[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return 0;
    // Qt::ShiftModifier, Qt::ControlModifier, Qt::AltModifier, Qt::MetaModifier.
    int key = c;
    if (spec.shift) key |= 0x02000000;
    if (spec.command) key |= 0x04000000;
    if (spec.option) key |= 0x08000000;
    if (spec.control) key |= 0x10000000;
    return key;
}

std::string portalTrigger(const HotkeySpec& spec) {
    if (kdeShortcutKey(spec) == 0) return {};
    std::string trigger;
    if (spec.command) trigger += "CTRL+";
    if (spec.option) trigger += "ALT+";
    if (spec.shift) trigger += "SHIFT+";
    if (spec.control) trigger += "LOGO+";
    char c = spec.key[0];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return trigger + c;
}

// ---------------------------------------------------------------- SessionHotkey

SessionHotkey::SessionHotkey(HotkeySession session, std::vector<Way> order,
                             std::function<void(const HotkeySpec&)> tellPerson)
    : session_(session),
      order_(std::move(order)),
      tellPerson_(std::move(tellPerson)),
      mayReturn_(order_.size(), false) {}

SessionHotkey::~SessionHotkey() { unregister(); }

bool SessionHotkey::registerKey(const HotkeySpec& spec) {
    unregister();
    spec_ = spec;
    holdFrom(0);
    if (!awaiting_) settled();
    return held_.has_value();
}

void SessionHotkey::holdFrom(std::size_t first) {
    const std::uint64_t generation = generation_;
    for (std::size_t i = first; i < order_.size(); ++i) {
        // The ones after the holder that has the key are not asked.
        if (held_ && *held_ <= i) break;
        HotkeyHolder& holder = *order_[i].holder;
        const auto answer = holder.hold(*spec_, [this, i, generation](bool yes) { answered(i, generation, yes); });
        if (answer == HotkeyHolder::Answer::held) {
            if (held_) order_[*held_].holder->release();
            held_ = i;
            break;
        }
        if (answer == HotkeyHolder::Answer::refused) mayReturn_[i] = true;
        if (answer == HotkeyHolder::Answer::later) {
            // One answer is awaited at a time: the first in the order; the
            // others are asked again should it be a no.
            if (awaiting_) holder.release();
            else awaiting_ = i;
        }
    }
}

void SessionHotkey::answered(std::size_t index, std::uint64_t generation, bool yes) {
    // A holder asked again drops its earlier request itself: an answer for
    // a key replaced or dropped since is only old, and changes nothing.
    if (generation != generation_ || !spec_) return;
    std::optional<HotkeyLoss> lost;
    if (awaiting_ == index) {
        awaiting_.reset();
        if (yes) {
            if (held_) order_[*held_].holder->release();
            held_ = index;
        } else {
            holdFrom(index + 1);
        }
    } else if (held_ == index && !yes) {
        lost = order_[index].holder->lastLoss();
        held_.reset();
        mayReturn_[index] = true;
        holdFrom(index + 1);
    } else if (yes && mayReturn_[index] && held_ != index) {
        mayReturn_[index] = false;
        if (held_ && *held_ < index) {
            // One before it holds the key: it is not taken twice.
            order_[index].holder->release();
            return;
        }
        // Held now, also while an earlier holder's answer is awaited
        // (whose yes then moves the key over). An answer awaited from one
        // after it in the order is given up: its yes would take the key
        // from the earlier holder; a no of this one asks it again.
        if (held_) order_[*held_].holder->release();
        held_ = index;
        if (awaiting_ && *awaiting_ > index) {
            order_[*awaiting_].holder->release();
            awaiting_.reset();
        }
    } else {
        return;
    }
    if (!awaiting_) settled();
    if (auto tell = changed) tell({held_.has_value(), lost});
}

void SessionHotkey::unregister() {
    ++generation_;
    spec_.reset();
    // A holder that lost or refused the key may still be trying to get it.
    for (std::size_t i = 0; i < order_.size(); ++i)
        if (mayReturn_[i] && held_ != i && awaiting_ != i) order_[i].holder->release();
    mayReturn_.assign(order_.size(), false);
    if (awaiting_) {
        order_[*awaiting_].holder->release();
        awaiting_.reset();
    }
    if (held_) {
        order_[*held_].holder->release();
        held_.reset();
    }
}

std::optional<HotkeyBackend> SessionHotkey::held() const {
    if (!held_) return std::nullopt;
    return order_[*held_].backend;
}

void SessionHotkey::settled() {
    if (told_ || !spec_ || !session_.wayland || held() != HotkeyBackend::x11) return;
    told_ = true;
    if (tellPerson_) tellPerson_(*spec_);
}

}  // namespace morvane
