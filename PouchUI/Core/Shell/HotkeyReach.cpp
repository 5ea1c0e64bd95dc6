/*
 * Works out from which windows the hot key can be used and what to offer where it falls short,
 * then turns both into text. HotkeyReach::of() makes the decision from the facts; the HotkeyTexts
 * methods switch on reach() for their sentences and notices. gnomeAccelerator(), swayKey() and
 * shellWord() write the key and the command in the form each receiver reads. An empty string or
 * optional means that the piece cannot be written, and the texts built on it are then left out.
 */
#include "PouchUI/Core/Shell/HotkeyReach.h"

#include "PouchUI/Core/Words/Words.h"

namespace morvane {

namespace {

// The key's character, lower-cased; none outside a–z and 0–9.
std::optional<char> keyChar(const HotkeySpec& spec) {
    // Named keys of several characters end here, so the accelerator and the sway key for them are
    // empty.
    if (spec.key.size() != 1) return std::nullopt;
    char c = spec.key[0];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return c;
    return std::nullopt;
}

}  // namespace

HotkeyReach HotkeyReach::of(const HotkeyFacts& facts) {
    HotkeyReach reach;
    if (facts.desktopShortcut) return reach;
    // With neither branch taken, where keeps the value a new HotkeyReach starts with. On a Wayland
    // session under sway, a key held through X11 gives x11Windows here and, with a command known,
    // swayLine below; a key not held on an X11 session gives nowhere and no offer.
    if (!facts.held) {
        reach.where = Where::nowhere;
    } else if (*facts.held == HotkeyBackend::x11 && facts.session.wayland) {
        reach.where = Where::x11Windows;
    }
    // The desktop's own shortcuts are offered on a Wayland session whose
    // shortcut service does not hold the key; on X11 a key that another
    // program took is that program's.
    if (reach.where == Where::everywhere || !facts.session.wayland || facts.command.empty()) return reach;
    // GNOME without usable gnomeShortcuts falls through to the tests below, so it normally ends at
    // bindCommand.
    if (facts.session.gnome && facts.gnomeShortcuts) reach.offer = Offer::gnomeShortcut;
    else if (facts.session.sway) reach.offer = Offer::swayLine;
    else reach.offer = Offer::bindCommand;
    return reach;
}

std::string gnomeAccelerator(const HotkeySpec& spec) {
    const auto c = keyChar(spec);
    if (!c) return {};
    std::string out;
    // The spec's modifiers change names here: command becomes Control and control becomes Super.
    // Command, shift and "V" give "<Control><Shift>v". swayKey() has to keep the same mapping, or
    // the two desktops would bind different keys for one spec.
    if (spec.command) out += "<Control>";
    if (spec.option) out += "<Alt>";
    if (spec.shift) out += "<Shift>";
    if (spec.control) out += "<Super>";
    return out + *c;
}

std::string swayKey(const HotkeySpec& spec) {
    const auto c = keyChar(spec);
    if (!c) return {};
    // The same command, shift and "V" give "Ctrl+Shift+v"; Mod4 stands where the GNOME form has
    // Super.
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
        // Without the cast, bytes of a non-ASCII path would be negative where char is signed, pass
        // the test for control characters and have the path refused. As it is they are merely not
        // plain, so the path gets quoted.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return std::nullopt;
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("/._-+,:@%").find(c) != std::string_view::npos;
        if (!safe) plain = false;
    }
    if (plain) return text;
    std::string quoted = "'";
    for (const char c : text) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: /opt/it's becomes '/opt/it'\''s'.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

std::string HotkeyTexts::reachSentence() const {
    const Words words(language);
    const std::string key = spec.display();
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
    // Half a line would be of no use in a sway configuration, so a key or a command that cannot be
    // written empties the whole line, and with it the sentence in offerSentence().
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
            // The sentence shows the line after Words::sanitize, while the notices put the result
            // of swayLine() itself into copyLine.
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
    if (!text.empty()) text += ' ';
    text += sentence;
}

}  // namespace

ProblemNoticeContent HotkeyTexts::x11OnlyNotice(bool trayMenu) const {
    const Words words(language);
    ProblemNoticeContent notice;
    notice.title = words.t(WordKey::hotkeyOnlyX11);
    notice.detail = words.t(WordKey::hotkeyOnlyX11Body, {{"key", spec.display()}});
    // The tray's menu is the way from other windows where nothing better is offered.
    const std::string offer = offerSentence();
    addSentence(notice.detail, offer);
    // This tests the sentence and not the offer's kind: a swayLine offer whose line came out empty
    // still leads to the tray's menu being named.
    if (trayMenu && offer.empty()) addSentence(notice.detail, words.t(WordKey::hotkeyTrayMenu));
    if (reach().offer == HotkeyReach::Offer::gnomeShortcut) notice.action = words.t(WordKey::hotkeyAddShortcut);
    if (reach().offer == HotkeyReach::Offer::swayLine) notice.copyLine = swayLine();
    return notice;
}

ProblemNoticeContent HotkeyTexts::noTrayNotice() const {
    const Words words(language);
    ProblemNoticeContent notice;
    notice.title = words.t(WordKey::noTray);
    // The reach comes first, so the notice says where the key works before it says how to widen
    // that.
    notice.detail = reachSentence();
    addSentence(notice.detail, offerSentence());
    // The extension is GNOME's: not named to a desktop known to be another.
    if (!facts.session.sway && !facts.session.kde) addSentence(notice.detail, words.t(WordKey::noTrayBody));
    if (reach().offer == HotkeyReach::Offer::gnomeShortcut) notice.action = words.t(WordKey::hotkeyAddShortcut);
    if (reach().offer == HotkeyReach::Offer::swayLine) notice.copyLine = swayLine();
    return notice;
}

std::string HotkeyTexts::emptyPanelBody() const {
    const Words words(language);
    const std::string key = spec.display();
    switch (reach().where) {
        case HotkeyReach::Where::everywhere: return words.t(WordKey::panelEmptyBody, {{"key", key}});
        case HotkeyReach::Where::x11Windows: return words.t(WordKey::panelEmptyBodyX11, {{"key", key}});
        // This text takes no key, since the key works from no window.
        case HotkeyReach::Where::nowhere: return words.t(WordKey::panelEmptyBodyNoKey);
    }
    return {};
}

}  // namespace morvane
