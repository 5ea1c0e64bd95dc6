#include "PouchUI/Core/Hotkey/HotkeyReach.h"

#include <utility>

#include "PouchUI/Core/Words/Words.h"

namespace morvane {

namespace {

// The key's character, lower-cased; none outside a–z and 0–9.
std::optional<char> keyChar(const HotkeySpec& spec) {
    if (spec.key.size() != 1) return std::nullopt;
    char c = spec.key[0];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return c;
    return std::nullopt;
}

}  // namespace

HotkeyReach HotkeyReach::of(const HotkeyFacts& facts, const HotkeySpec& spec) {
    HotkeyReach reach;
    // Another of KDE's actions holds the key: on Wayland KWin takes it
    // from every window while that action is active, and on X11 the grab
    // was refused (one granted there does reach the agent).
    const bool grabHears = facts.held == HotkeyBackend::x11 && (!facts.session.wayland || !facts.kdeTakerActive);
    if (facts.kdeKeyTaken && facts.held != HotkeyBackend::kdeShortcuts && !grabHears) {
        reach.where = Where::nowhere;
        reach.shortcut = Shortcut::kdeTaken;
        return reach;
    }
    // KDE's action holds the person's key, or none: theirs, and nothing is
    // offered in its place.
    if (facts.held == HotkeyBackend::kdeShortcuts && facts.kdeKey) {
        if (facts.kdeKey->empty()) {
            reach.where = Where::nowhere;
            reach.shortcut = Shortcut::off;
        }
        return reach;
    }
    if (facts.desktopShortcut) {
        const std::string key = gnomeAcceleratorDisplay(facts.desktopShortcut->binding);
        if (key.empty()) reach.shortcut = Shortcut::off;
        else if (key == spec.display()) reach.shortcut = Shortcut::onTheKey;
        else reach.shortcut = Shortcut::otherKey;
        if (reach.shortcut == Shortcut::onTheKey) return reach;
    }
    if (!facts.held) {
        reach.where = Where::nowhere;
    } else if (*facts.held == HotkeyBackend::x11 && facts.session.wayland) {
        reach.where = Where::x11Windows;
    }
    // The desktop's own shortcuts are offered on a Wayland session whose
    // shortcut service does not hold the key; on X11 a key that another
    // program took is that program's; GNOME's shortcut, once there, is the
    // person's, with the key they left it on.
    // A key stored for another of KDE's actions is offered for no binding
    // either: it would meet that action.
    if (reach.where == Where::everywhere || !facts.session.wayland || facts.command.empty() ||
        facts.desktopShortcut || facts.kdeKeyTaken)
        return reach;
    if (facts.session.gnome && facts.gnomeShortcuts) reach.offer = Offer::gnomeShortcut;
    else if (facts.session.sway) reach.offer = Offer::swayLine;
    else reach.offer = Offer::bindCommand;
    return reach;
}

std::string gnomeAcceleratorDisplay(std::string_view accelerator) {
    const auto lower = [](std::string_view text) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    bool ctrl = false, alt = false, shift = false, super = false;
    std::string others;  // modifiers the agent's keys do not use (Meta, Hyper, …)
    while (!accelerator.empty() && accelerator.front() == '<') {
        const auto close = accelerator.find('>');
        if (close == std::string_view::npos) return {};
        const std::string name = lower(accelerator.substr(1, close - 1));
        if (name == "control" || name == "ctrl" || name == "ctl" || name == "primary") ctrl = true;
        else if (name == "alt" || name == "mod1") alt = true;
        else if (name == "shift" || name == "shft") shift = true;
        else if (name == "super" || name == "mod4") super = true;
        else if (name.empty()) return {};
        else {
            std::string shown = name;
            if (shown[0] >= 'a' && shown[0] <= 'z') shown[0] = static_cast<char>(shown[0] - 'a' + 'A');
            others += shown + "+";
        }
        accelerator.remove_prefix(close + 1);
    }
    // The key's name: one character or a key symbol's name ("F5").
    if (accelerator.empty() || lower(accelerator) == "disabled") return {};
    for (const char c : accelerator) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '<' || c == '>' || c == ' ') return {};
    }
    std::string key(accelerator);
    if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z') key[0] = static_cast<char>(key[0] - 'a' + 'A');
    std::string out;
    if (ctrl) out += "Ctrl+";
    if (alt) out += "Alt+";
    if (shift) out += "Shift+";
    if (super) out += "Super+";
    return out + others + key;
}

std::string gnomeAccelerator(const HotkeySpec& spec) {
    const auto c = keyChar(spec);
    if (!c) return {};
    std::string out;
    if (spec.command) out += "<Control>";
    if (spec.option) out += "<Alt>";
    if (spec.shift) out += "<Shift>";
    if (spec.control) out += "<Super>";
    return out + *c;
}

std::string swayKey(const HotkeySpec& spec) {
    const auto c = keyChar(spec);
    if (!c) return {};
    std::string out;
    if (spec.command) out += "Ctrl+";
    if (spec.option) out += "Alt+";
    if (spec.shift) out += "Shift+";
    if (spec.control) out += "Mod4+";
    return out + *c;
}

std::optional<std::string> shellWord(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.empty()) return std::nullopt;
    bool plain = true;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return std::nullopt;
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("/._-+,:@%").find(c) != std::string_view::npos;
        if (!safe) plain = false;
    }
    if (plain) return text;
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

std::string HotkeyTexts::key() const {
    if (facts.held == HotkeyBackend::kdeShortcuts && facts.kdeKey && !facts.kdeKey->empty())
        return Words::sanitize(*facts.kdeKey);
    return spec.display();
}

std::optional<std::string> HotkeyTexts::menuKey() const {
    if (reach().where == HotkeyReach::Where::nowhere) return std::string();
    if (facts.held == HotkeyBackend::kdeShortcuts && facts.kdeKey) return Words::sanitize(*facts.kdeKey);
    return std::nullopt;
}

std::string HotkeyTexts::reachSentence() const {
    const Words words(language);
    const std::string key = this->key();
    if (reach().shortcut == HotkeyReach::Shortcut::kdeTaken)
        return words.t(WordKey::hotkeyFromKdeTaken, {{"key", key}});
    switch (reach().where) {
        case HotkeyReach::Where::everywhere: return words.t(WordKey::hotkeyFromAnyWindow, {{"key", key}});
        case HotkeyReach::Where::x11Windows: return words.t(WordKey::hotkeyFromX11Windows, {{"key", key}});
        case HotkeyReach::Where::nowhere: return words.t(WordKey::hotkeyFromNoWindow, {{"key", key}});
    }
    return {};
}

std::string HotkeyTexts::swayLine() const {
    const auto command = shellWord(facts.command);
    const std::string key = swayKey(spec);
    if (!command || key.empty()) return {};
    return "bindsym " + key + " exec " + *command;
}

std::string HotkeyTexts::offerSentence() const {
    const Words words(language);
    const std::string key = spec.display();
    switch (reach().offer) {
        case HotkeyReach::Offer::none: return {};
        case HotkeyReach::Offer::gnomeShortcut:
            return words.t(WordKey::hotkeyAddShortcutBody,
                           {{"key", key}, {"button", words.t(WordKey::hotkeyAddShortcut)}});
        case HotkeyReach::Offer::swayLine: {
            const std::string line = swayLine();
            if (line.empty()) return {};
            return words.t(WordKey::hotkeySwayLine, {{"line", Words::sanitize(line)}});
        }
        case HotkeyReach::Offer::bindCommand: {
            const auto command = shellWord(facts.command);
            if (!command) return {};
            return words.t(WordKey::hotkeyBindCommand, {{"key", key}, {"command", Words::sanitize(*command)}});
        }
    }
    return {};
}

namespace {

void addSentence(std::string& text, const std::string& sentence) {
    if (sentence.empty()) return;
    if (!text.empty() && text.back() != '\n') text += ' ';
    text += sentence;
}

// A notice's detail, sentence by sentence: a line to copy (sway's line,
// the command to bind) ends the offer on a line of its own, broken only
// after a slash, and what follows it begins on the next line.
class Detail {
public:
    explicit Detail(std::string first) : text_(std::move(first)) {}
    void add(const std::string& sentence) {
        if (sentence.empty()) return;
        if (std::exchange(lineEnds_, false)) text_ += '\n';
        addSentence(text_, sentence);
    }
    // The offer, its line to copy (`copied`) on a line of its own where
    // the offer ends with it.
    void addOffer(std::string offer, const std::string& copied) {
        const bool ownLine = !copied.empty() && offer.size() > copied.size() && offer.ends_with(copied);
        if (!ownLine) return add(offer);
        offer.resize(offer.size() - copied.size());
        while (!offer.empty() && offer.back() == ' ') offer.pop_back();
        add(offer);
        text_ += '\n' + lineToCopyShown(copied);
        lineEnds_ = true;
    }
    std::string text() && { return std::move(text_); }

private:
    std::string text_;
    bool lineEnds_ = false;
};

}  // namespace

std::string lineToCopyShown(std::string_view line) {
    std::string out;
    out.reserve(line.size() + line.size() / 4);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ') {
            out += "\u00A0";  // no break between its words
            continue;
        }
        out += c;
        // A break may follow a slash inside a path ("/opt/" + "bin"), never
        // the slash a path (quoted or not) begins with, nor the last one.
        const bool begins = i == 0 || line[i - 1] == ' ' || line[i - 1] == '\'';
        if (c == '/' && !begins && i + 1 < line.size()) out += "\u200B";
    }
    return out;
}

std::string HotkeyTexts::copiedInOffer() const {
    switch (reach().offer) {
        case HotkeyReach::Offer::swayLine: return Words::sanitize(swayLine());
        case HotkeyReach::Offer::bindCommand: return Words::sanitize(shellWord(facts.command).value_or(""));
        case HotkeyReach::Offer::none:
        case HotkeyReach::Offer::gnomeShortcut: return {};
    }
    return {};
}

std::string HotkeyTexts::shortcutSentence() const {
    const Words words(language);
    if (facts.held == HotkeyBackend::kdeShortcuts && reach().shortcut == HotkeyReach::Shortcut::off)
        return words.t(WordKey::hotkeyKdeShortcutOff, {{"name", words.t(WordKey::tuckIn)}});
    if (reach().shortcut == HotkeyReach::Shortcut::kdeTaken)
        return words.t(WordKey::hotkeyKdeTakenHow, {{"name", words.t(WordKey::tuckIn)}});
    if (!facts.desktopShortcut) return {};
    const std::string& read = facts.desktopShortcut->name;
    const std::string name = Words::sanitize(read.empty() ? words.t(WordKey::hotkeyShortcutName) : read);
    switch (reach().shortcut) {
        case HotkeyReach::Shortcut::otherKey:
            return words.t(WordKey::hotkeyGnomeShortcutKey,
                           {{"name", name}, {"key", Words::sanitize(gnomeAcceleratorDisplay(facts.desktopShortcut->binding))}});
        case HotkeyReach::Shortcut::off: return words.t(WordKey::hotkeyGnomeShortcutOff, {{"name", name}});
        case HotkeyReach::Shortcut::none:
        case HotkeyReach::Shortcut::onTheKey:
        case HotkeyReach::Shortcut::kdeTaken: return {};
    }
    return {};
}

std::optional<ProblemNoticeContent> HotkeyTexts::x11OnlyNotice(bool trayMenu) const {
    const HotkeyReach reach = this->reach();
    const Words words(language);
    ProblemNoticeContent notice;
    if (reach.shortcut == HotkeyReach::Shortcut::kdeTaken) {
        notice.title = words.t(WordKey::hotkeyKdeTaken);
        Detail detail(reachSentence());
        detail.add(shortcutSentence());
        if (trayMenu) detail.add(words.t(WordKey::hotkeyTrayMenuMeanwhile));
        notice.detail = std::move(detail).text();
        return notice;
    }
    if (reach.where != HotkeyReach::Where::x11Windows) return std::nullopt;
    notice.title = words.t(WordKey::hotkeyOnlyX11);
    Detail detail(words.t(WordKey::hotkeyOnlyX11Body, {{"key", spec.display()}}));
    // The tray's menu is the way from other windows where nothing better is.
    const std::string offer = offerSentence();
    detail.addOffer(offer, copiedInOffer());
    detail.add(shortcutSentence());
    if (trayMenu && offer.empty() && reach.shortcut != HotkeyReach::Shortcut::otherKey)
        detail.add(words.t(WordKey::hotkeyTrayMenu));
    notice.detail = std::move(detail).text();
    if (reach.offer == HotkeyReach::Offer::gnomeShortcut) notice.action = words.t(WordKey::hotkeyAddShortcut);
    if (reach.offer == HotkeyReach::Offer::swayLine) notice.copyLine = swayLine();
    return notice;
}

ProblemNoticeContent HotkeyTexts::noTrayNotice() const {
    const Words words(language);
    ProblemNoticeContent notice;
    notice.title = words.t(WordKey::noTray);
    Detail detail(reachSentence());
    detail.addOffer(offerSentence(), copiedInOffer());
    detail.add(shortcutSentence());
    // The extension is GNOME's: not named to a desktop known to be another.
    if (!facts.session.sway && !facts.session.kde) detail.add(words.t(WordKey::noTrayBody));
    notice.detail = std::move(detail).text();
    if (reach().offer == HotkeyReach::Offer::gnomeShortcut) notice.action = words.t(WordKey::hotkeyAddShortcut);
    if (reach().offer == HotkeyReach::Offer::swayLine) notice.copyLine = swayLine();
    return notice;
}

std::string HotkeyTexts::emptyPanelBody() const {
    const Words words(language);
    const std::string key = this->key();
    switch (reach().where) {
        case HotkeyReach::Where::everywhere: return words.t(WordKey::panelEmptyBody, {{"key", key}});
        case HotkeyReach::Where::x11Windows: return words.t(WordKey::panelEmptyBodyX11, {{"key", key}});
        case HotkeyReach::Where::nowhere: return words.t(WordKey::panelEmptyBodyNoKey);
    }
    return {};
}

}  // namespace morvane
