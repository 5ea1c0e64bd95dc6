// What every text that names the hot key says, per session: where the key
// opens the card from, and what the person is offered where it does not
// reach the agent from every window.

#include "PouchUI/Core/Hotkey/HotkeyReach.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PouchUI/Core/Words/Words.h"

namespace morvane {
namespace {

using B = HotkeyBackend;
using Where = HotkeyReach::Where;
using Offer = HotkeyReach::Offer;

// The path has no space, quote or other character a shell would act on, so the expected texts
// below can join it unquoted to "exec ". A path that needed quoting would make those expectations
// differ from what shellWord yields.
const char* kCommand = "/opt/Morvane/MorvaneAgent.app/Contents/MacOS/morvane-tuck-in";

// The flags go by position: session(true, false, true) is GNOME on Wayland, session(true, false,
// false, true) is sway, and session(false) is an X11 session with no desktop named. Swapping two
// parameters would still compile and silently turn one desktop's rows into another's.
HotkeySession session(bool wayland, bool kde = false, bool gnome = false, bool sway = false) {
    HotkeySession s;
    s.wayland = wayland;
    s.kde = kde;
    s.gnome = gnome;
    s.sway = sway;
    return s;
}

// `binding`: Morvane's GNOME shortcut with that binding; none: no shortcut.
HotkeyFacts facts(HotkeySession s, std::optional<B> held, bool gnomeShortcuts = false,
                  std::optional<std::string> binding = std::nullopt, const char* command = kCommand) {
    HotkeyFacts f;
    f.session = s;
    // An empty optional means that nothing holds the key now, which is not the same as a grab that
    // reaches some windows only.
    f.held = held;
    f.gnomeShortcuts = gnomeShortcuts;
    // An empty string is still a binding: the shortcut exists but is turned off. So the test is on
    // the optional and not on the text, and "" yields a DesktopShortcut while std::nullopt leaves
    // the field unset. The name given here is the one the texts quote back as “Morvane: Tuck In”.
    if (binding) f.desktopShortcut = DesktopShortcut{*binding, "Morvane: Tuck In"};
    f.command = command;
    return f;
}

// This is the form gnomeAccelerator gives for ctrl+opt+cmd+v, the standard key, so a shortcut with
// this binding counts as being on the agent's key.
const char* kOnTheKey = "<Control><Alt><Super>v";

// KDE's shortcut service holding the action with `key` as the person
// gave it in KDE's settings ("" cleared there; none: the agent's key).
HotkeyFacts kdeHolding(std::optional<std::string> key) {
    HotkeyFacts f = facts(session(true, true), B::kdeShortcuts);
    // Three states must survive the move: no value keeps the agent's own key, "" is a key the
    // person cleared, and other text such as "Ctrl+Alt+Super+B" replaces the agent's key in the
    // texts.
    f.kdeKey = std::move(key);
    return f;
}

// KDE's shortcut service refused the key (another of its actions holds
// it), and `held` holds it now.
HotkeyFacts kdeRefused(bool wayland, std::optional<B> held, bool takerActive = true) {
    HotkeyFacts f = facts(session(wayland, true), held);
    // A refused key is a fact of its own beside `held`: the service can refuse the key while an
    // X11 grab of it is still granted, and the cases below need both to tell the outcomes apart.
    f.kdeKeyTaken = true;
    // Whether the other action's program is running decides between two results on Wayland with
    // the grab held: true gives nowhere, false gives x11Windows.
    f.kdeTakerActive = takerActive;
    return f;
}

// The result has three independent parts, so a row fixes all of them. The same X11 grab gives
// everywhere in an X11 session but x11Windows on Wayland, and the offer then depends on the
// desktop and on what is already set up there.
TEST(HotkeyReach, WhatHoldsTheKeyDecidesWhereItReachesTheAgentAndWhatIsOffered) {
    using Shortcut = HotkeyReach::Shortcut;
    struct Case {
        const char* name;
        HotkeyFacts facts;
        Where where;
        Offer offer;
        // The default lets rows leave out the last value, so a row without it asserts that no
        // shortcut state is reported, not that the state is ignored.
        Shortcut shortcut = Shortcut::none;
    };
    // For GNOME the binding is compared by meaning, not spelling: "<Super><Primary><Alt>V" equals
    // "<Control><Alt><Super>v", since Primary is Control and neither order nor letter case counts.
    // "<Super>t" is otherKey, and "" and "disabled" are both off. In these last states the offer
    // is none although the key still reaches X11 windows only: a shortcut the person has changed
    // or turned off is not offered again. An empty command also removes the offer, as there is
    // nothing to bind.
    const std::vector<Case> cases = {
        {"an X11 session's grab", facts(session(false), B::x11), Where::everywhere, Offer::none},
        {"an X11 key another program took", facts(session(false), std::nullopt), Where::nowhere, Offer::none},
        {"KDE's shortcut service", facts(session(true, true), B::kdeShortcuts), Where::everywhere, Offer::none},
        {"KDE's shortcut service, the person's key", kdeHolding("Ctrl+Alt+Super+B"), Where::everywhere, Offer::none},
        {"KDE's shortcut service, cleared by the person", kdeHolding(""), Where::nowhere, Offer::none, Shortcut::off},
        {"the portal", facts(session(true, false, true), B::portal), Where::everywhere, Offer::none},
        {"GNOME on Wayland, the grab alone", facts(session(true, false, true), B::x11, true), Where::x11Windows,
         Offer::gnomeShortcut},
        {"GNOME without its shortcut settings", facts(session(true, false, true), B::x11, false), Where::x11Windows,
         Offer::bindCommand},
        {"GNOME with the shortcut added", facts(session(true, false, true), B::x11, true, kOnTheKey),
         Where::everywhere, Offer::none, Shortcut::onTheKey},
        {"GNOME with the shortcut added and no grab", facts(session(true, false, true), std::nullopt, true, kOnTheKey),
         Where::everywhere, Offer::none, Shortcut::onTheKey},
        {"GNOME's shortcut spelled GNOME's way",
         facts(session(true, false, true), B::x11, true, "<Super><Primary><Alt>V"), Where::everywhere, Offer::none,
         Shortcut::onTheKey},
        {"GNOME's shortcut on the person's key", facts(session(true, false, true), B::x11, true, "<Super>t"),
         Where::x11Windows, Offer::none, Shortcut::otherKey},
        {"GNOME's shortcut on the key's old binding", facts(session(true, false, true), B::x11, true, "<Control>v"),
         Where::x11Windows, Offer::none, Shortcut::otherKey},
        {"GNOME's shortcut turned off", facts(session(true, false, true), B::x11, true, ""), Where::x11Windows,
         Offer::none, Shortcut::off},
        {"GNOME's shortcut disabled", facts(session(true, false, true), B::x11, true, "disabled"), Where::x11Windows,
         Offer::none, Shortcut::off},
        {"sway, the grab alone", facts(session(true, false, false, true), B::x11), Where::x11Windows, Offer::swayLine},
        {"sway, no key at all", facts(session(true, false, false, true), std::nullopt), Where::nowhere,
         Offer::swayLine},
        {"another Wayland desktop", facts(session(true), B::x11), Where::x11Windows, Offer::bindCommand},
        {"KDE whose service did not answer", facts(session(true, true), B::x11), Where::x11Windows,
         Offer::bindCommand},
        {"no command beside the agent", facts(session(true, false, true), B::x11, true, std::nullopt, ""),
         Where::x11Windows, Offer::none},
        // KWin takes a key another KDE action holds from every window, the
        // grab's too; no binding of the same key is offered.
        {"KDE on Wayland, another action's key, the grab", kdeRefused(true, B::x11), Where::nowhere, Offer::none,
         Shortcut::kdeTaken},
        {"KDE on X11, another action's key, no grab", kdeRefused(false, std::nullopt), Where::nowhere, Offer::none,
         Shortcut::kdeTaken},
        {"KDE on X11, another action's key, the grab granted", kdeRefused(false, B::x11), Where::everywhere,
         Offer::none},
        // A key only stored for another action whose program is not
        // running: KWin leaves it to the windows, and the grab hears it
        // from X11 ones; still no binding of it is offered.
        {"KDE on Wayland, a key stored for an action not running, the grab", kdeRefused(true, B::x11, false),
         Where::x11Windows, Offer::none},
        {"KDE on Wayland, a key stored for an action not running, no grab", kdeRefused(true, std::nullopt, false),
         Where::nowhere, Offer::none, Shortcut::kdeTaken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The spec is the same in all rows, so differences in the result come from the facts
        // alone.
        const HotkeyReach reach = HotkeyReach::of(c.facts, HotkeySpec::standard());
        EXPECT_EQ(reach.where, c.where);
        EXPECT_EQ(reach.offer, c.offer);
        EXPECT_EQ(reach.shortcut, c.shortcut);
    }
}

TEST(HotkeyReach, EveryTextSaysWhatHoldsOnItsSession) {
    struct Case {
        const char* name;
        HotkeyFacts facts;
        std::string noTray;
        std::optional<std::string> x11Only;  // with the tray's menu; none: no such notice
        std::string emptyPanel;
        // One label serves both notices: the no-tray notice and, where there is one, the X11-only
        // notice must carry the same action. No value means that neither has a button.
        std::optional<std::string> button;
    };
    // The X11-only notice does not simply follow Where::x11Windows. It is absent when nothing
    // holds the key and when the person cleared KDE's key, though both reach nowhere, but present
    // when another KDE action took the key. Sentences that point to the tray menu belong to that
    // notice and not to the no-tray one. The AppIndicator sentence is left out in the sway and KDE
    // rows. Lines to copy go through lineToCopyShown, because their spaces and breaks are special
    // characters that look like ordinary text in a literal.
    const std::vector<Case> cases = {
        {"X11", facts(session(false), B::x11),
         "Ctrl+Alt+Super+V opens the capture card from any window. On GNOME, turn on the AppIndicator extension to "
         "show the icon.",
         std::nullopt, "Press Ctrl+Alt+Super+V anywhere to tuck something in.", std::nullopt},
        {"GNOME on Wayland", facts(session(true, false, true), B::x11, true),
         "Ctrl+Alt+Super+V opens the capture card only while an X11 window is in front. Add Shortcut adds "
         "Ctrl+Alt+Super+V to GNOME's shortcuts, which work from any window. On GNOME, "
         "turn on the AppIndicator extension to show the icon.",
         "This desktop passes Ctrl+Alt+Super+V to Morvane only while an X11 window is in front. Add Shortcut adds "
         "Ctrl+Alt+Super+V to GNOME's shortcuts, which work from any window.",
         "Press Ctrl+Alt+Super+V while an X11 window is in front, or click Tuck Something In.", "Add Shortcut"},
        {"sway", facts(session(true, false, false, true), B::x11),
         "Ctrl+Alt+Super+V opens the capture card only while an X11 window is in front. To open the capture card "
         "from any window, add this line to sway's configuration:\n" +
             lineToCopyShown("bindsym Ctrl+Alt+Mod4+v exec " + std::string(kCommand)),
         "This desktop passes Ctrl+Alt+Super+V to Morvane only while an X11 window is in front. To open the capture "
         "card from any window, add this line to sway's configuration:\n" +
             lineToCopyShown("bindsym Ctrl+Alt+Mod4+v exec " + std::string(kCommand)),
         "Press Ctrl+Alt+Super+V while an X11 window is in front, or click Tuck Something In.", std::nullopt},
        {"another Wayland desktop", facts(session(true), B::x11),
         "Ctrl+Alt+Super+V opens the capture card only while an X11 window is in front. To open the capture card "
         "from any window, bind Ctrl+Alt+Super+V to this command in the desktop's keyboard settings:\n" +
             lineToCopyShown(kCommand) + "\nOn GNOME, turn on the AppIndicator extension to show the icon.",
         "This desktop passes Ctrl+Alt+Super+V to Morvane only while an X11 window is in front. To open the capture "
         "card from any window, bind Ctrl+Alt+Super+V to this command in the desktop's keyboard settings:\n" +
             lineToCopyShown(kCommand),
         "Press Ctrl+Alt+Super+V while an X11 window is in front, or click Tuck Something In.", std::nullopt},
        {"no key", facts(session(false), std::nullopt),
         "Ctrl+Alt+Super+V doesn't reach Morvane on this desktop. On GNOME, turn on the AppIndicator extension to "
         "show the icon.",
         std::nullopt, "Click Tuck Something In to begin.", std::nullopt},
        {"GNOME's shortcut on the key", facts(session(true, false, true), B::x11, true, kOnTheKey),
         "Ctrl+Alt+Super+V opens the capture card from any window. On GNOME, turn on the AppIndicator extension to "
         "show the icon.",
         std::nullopt, "Press Ctrl+Alt+Super+V anywhere to tuck something in.", std::nullopt},
        {"GNOME's shortcut on the person's key", facts(session(true, false, true), B::x11, true, "<Super>t"),
         "Ctrl+Alt+Super+V opens the capture card only while an X11 window is in front. GNOME's shortcut “Morvane: "
         "Tuck In” opens the capture card from any window with Super+T. On GNOME, turn on the AppIndicator "
         "extension to show the icon.",
         "This desktop passes Ctrl+Alt+Super+V to Morvane only while an X11 window is in front. GNOME's shortcut "
         "“Morvane: Tuck In” opens the capture card from any window with Super+T.",
         "Press Ctrl+Alt+Super+V while an X11 window is in front, or click Tuck Something In.", std::nullopt},
        {"KDE, the agent's key", kdeHolding(std::nullopt), "Ctrl+Alt+Super+V opens the capture card from any window.",
         std::nullopt, "Press Ctrl+Alt+Super+V anywhere to tuck something in.", std::nullopt},
        {"KDE, the person's key", kdeHolding("Ctrl+Alt+Super+B"), "Ctrl+Alt+Super+B opens the capture card from any window.",
         std::nullopt, "Press Ctrl+Alt+Super+B anywhere to tuck something in.", std::nullopt},
        {"KDE, cleared by the person", kdeHolding(""),
         "Ctrl+Alt+Super+V doesn't reach Morvane on this desktop. “Tuck In” has no shortcut in KDE's shortcut "
         "settings.",
         std::nullopt, "Click Tuck Something In to begin.", std::nullopt},
        {"KDE on Wayland, another action's key", kdeRefused(true, B::x11),
         "Another shortcut in KDE's shortcut settings uses Ctrl+Alt+Super+V, so the key doesn't reach Morvane from "
         "any window. To give “Tuck In” a key of its own, give that shortcut another key in KDE's shortcut settings, "
         "then start Morvane again.",
         "Another shortcut in KDE's shortcut settings uses Ctrl+Alt+Super+V, so the key doesn't reach Morvane from "
         "any window. To give “Tuck In” a key of its own, give that shortcut another key in KDE's shortcut settings, "
         "then start Morvane again. Until then, Tuck In… in Morvane's tray menu opens the card.",
         "Click Tuck Something In to begin.", std::nullopt},
        // Stored for another action whose program is not running: the
        // grab hears it from X11 windows, and only that is said.
        {"KDE on Wayland, a key stored for an action not running", kdeRefused(true, B::x11, false),
         "Ctrl+Alt+Super+V opens the capture card only while an X11 window is in front.",
         "This desktop passes Ctrl+Alt+Super+V to Morvane only while an X11 window is in front. Elsewhere, Tuck In… "
         "in Morvane's tray menu opens the card.",
         "Press Ctrl+Alt+Super+V while an X11 window is in front, or click Tuck Something In.", std::nullopt},
        {"KDE on X11, another action's key, no grab", kdeRefused(false, std::nullopt),
         "Another shortcut in KDE's shortcut settings uses Ctrl+Alt+Super+V, so the key doesn't reach Morvane from "
         "any window. To give “Tuck In” a key of its own, give that shortcut another key in KDE's shortcut settings, "
         "then start Morvane again.",
         "Another shortcut in KDE's shortcut settings uses Ctrl+Alt+Super+V, so the key doesn't reach Morvane from "
         "any window. To give “Tuck In” a key of its own, give that shortcut another key in KDE's shortcut settings, "
         "then start Morvane again. Until then, Tuck In… in Morvane's tray menu opens the card.",
         "Click Tuck Something In to begin.", std::nullopt},
        {"GNOME's shortcut turned off", facts(session(true, false, true), B::x11, true, ""),
         "Ctrl+Alt+Super+V opens the capture card only while an X11 window is in front. GNOME's shortcut “Morvane: "
         "Tuck In” is turned off in GNOME's keyboard settings. On GNOME, turn on the AppIndicator extension to show "
         "the icon.",
         "This desktop passes Ctrl+Alt+Super+V to Morvane only while an X11 window is in front. GNOME's shortcut "
         "“Morvane: Tuck In” is turned off in GNOME's keyboard settings. Elsewhere, Tuck In… in Morvane's tray "
         "menu opens the card.",
         "Press Ctrl+Alt+Super+V while an X11 window is in front, or click Tuck Something In.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HotkeyTexts texts{c.facts, HotkeySpec::standard(), Language::en};
        // The title does not vary with the session; what differs by row is the detail and the
        // action.
        EXPECT_EQ(texts.noTrayNotice().title, "No tray for Morvane's icon");
        EXPECT_EQ(texts.noTrayNotice().detail, c.noTray);
        EXPECT_EQ(texts.noTrayNotice().action, c.button);
        // The notice about X11 windows only where the reach says so.
        ASSERT_EQ(texts.x11OnlyNotice(true).has_value(), c.x11Only.has_value());
        // The ASSERT above made the two optionals agree, so a value in c.x11Only means that the
        // notice exists as well and can be dereferenced.
        if (c.x11Only) {
            EXPECT_EQ(texts.x11OnlyNotice(true)->detail, *c.x11Only);
            EXPECT_EQ(texts.x11OnlyNotice(true)->action, c.button);
            // With false there is no tray menu to send the person to. For GNOME's shortcut turned
            // off, for example, the sentence ending "in Morvane's tray menu opens the card" must
            // not appear. Only the word is searched for, so the rest of the wording stays free.
            EXPECT_EQ(texts.x11OnlyNotice(false)->detail.find("tray"), std::string::npos)
                << "no tray menu is named where there is none";
        }
        EXPECT_EQ(texts.emptyPanelBody(), c.emptyPanel);

        // Korean says the same: the key where English names it, the line
        // or command, no placeholder left.
        const HotkeyTexts ko{c.facts, HotkeySpec::standard(), Language::ko};
        // An empty string stands for a notice that is not there, matching value_or("") on the
        // English side; the loop below skips such pairs.
        const std::string koX11Only = ko.x11OnlyNotice(true) ? ko.x11OnlyNotice(true)->detail : "";
        // The key is asked of the texts because it varies by row: where the person gave KDE
        // another key, the sentences speak of Ctrl+Alt+Super+B and not of the standard key.
        const std::string key = texts.key();
        const std::vector<std::pair<std::string, std::string>> both = {
            {c.noTray, ko.noTrayNotice().detail}, {c.x11Only.value_or(""), koX11Only}, {c.emptyPanel, ko.emptyPanelBody()}};
        for (const auto& [en, text] : both) {
            if (text.empty()) continue;
            // An opening brace left in the text would mean that a placeholder in the Korean
            // template was never filled in.
            EXPECT_EQ(text.find('{'), std::string::npos) << text;
            // Presence is compared, not position, since word order differs between the languages.
            // "Click Tuck Something In to begin." names no key, so its Korean counterpart must not
            // name one either.
            EXPECT_EQ(text.find(key) != std::string::npos, en.find(key) != std::string::npos) << text;
        }
        // The line to copy stands on its own line in Korean too, in both
        // notices, with the next sentence (if any) after it.
        const Offer offer = HotkeyReach::of(c.facts, HotkeySpec::standard()).offer;
        // These two offers put a line into the text itself. Offer::gnomeShortcut is carried out by
        // a button instead, so it has no line to look for.
        if (offer == Offer::swayLine || offer == Offer::bindCommand) {
            // Sway needs a whole configuration line with key and command, while the other desktops
            // get the bare command because the key is entered separately in their settings. The
            // search must use the shown form: the notices hold no-break spaces and zero-width
            // breaks, so the plain line would not be found.
            const std::string line = lineToCopyShown(offer == Offer::swayLine
                                                         ? "bindsym Ctrl+Alt+Mod4+v exec " + std::string(kCommand)
                                                         : std::string(kCommand));
            for (const std::string& text : {ko.noTrayNotice().detail, koX11Only}) {
                SCOPED_TRACE(text);
                // The colon and line break are part of the search, so the line must start right
                // after its introduction and not run on within the sentence.
                EXPECT_NE(text.find(":\n" + line), std::string::npos);
                const std::size_t end = text.find(line) + line.size();
                // The line may end the text, as in the English sway notice, or be followed by a
                // line break, as before the AppIndicator sentence. Anything else directly after it
                // would read as part of the command.
                EXPECT_TRUE(end == text.size() || text[end] == '\n');
            }
        }
        if (offer == Offer::bindCommand) {
            // The sentence about GNOME must follow on a line of its own, as "\nOn GNOME, turn on"
            // does in English.
            EXPECT_NE(ko.noTrayNotice().detail.find(":\n" + lineToCopyShown(kCommand) + "\nGNOME에서는 "),
                      std::string::npos);
        }
        // Only the presence of a button is compared here, because c.button holds the English
        // label.
        EXPECT_EQ(ko.noTrayNotice().action.has_value(), c.button.has_value());
    }
}

// The sway line is offered for taking as it is (Copy Line), in both
// notices and both languages; no other session offers a line.
TEST(HotkeyReach, OnlySwaysNoticesOfferTheirLineToCopy) {
    // This is the plain line, with ordinary spaces and without lineToCopyShown's added characters.
    // What is copied goes into sway's configuration, where a no-break space would not separate
    // words as a space does.
    const std::string line = "bindsym Ctrl+Alt+Mod4+v exec " + std::string(kCommand);
    struct Case {
        const char* name;
        HotkeyFacts facts;
        std::string copyLine;
    };
    // The "another Wayland desktop" row shows that a command in the text is not enough: its notice
    // prints the command to bind, yet copyLine stays empty. Sway without a command also gives "",
    // since no complete line can be formed.
    const Case cases[] = {
        {"sway", facts(session(true, false, false, true), B::x11), line},
        {"sway without the command", facts(session(true, false, false, true), B::x11, false, std::nullopt, ""), ""},
        {"GNOME on Wayland", facts(session(true, false, true), B::x11, true), ""},
        {"another Wayland desktop", facts(session(true), B::x11), ""},
        {"X11", facts(session(false), B::x11), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Language language : {Language::en, Language::ko}) {
            const HotkeyTexts texts{c.facts, HotkeySpec::standard(), language};
            // Where the key reaches every window there is no such notice.
            for (const bool trayMenu : {true, false}) {
                const auto notice = texts.x11OnlyNotice(trayMenu);
                // A missing notice counts as an empty line, which lets the X11 row pass through
                // the same comparison as the rows that have a notice.
                EXPECT_EQ(notice ? notice->copyLine : std::string(), c.copyLine);
            }
            EXPECT_EQ(texts.noTrayNotice().copyLine, c.copyLine);
        }
    }
}

// A line to copy breaks only after a slash inside a path: its spaces do
// not break, the slash a path begins with and a last slash neither, and
// what it says is the line itself.
TEST(HotkeyReach, ALineToCopyBreaksOnlyAfterASlash) {
    // In UTF-8 these take two and three bytes, which is why the loops below erase and replace by
    // size() and not by one character.
    const std::string nbsp = "\u00A0", zwsp = "\u200B";
    struct Case {
        std::string line;
        std::string shown;
    };
    // In "/usr/lib/morvane/" the slashes after "usr" and "lib" get a break, the first and last do
    // not. The quoted path shows that the slash a path begins with is recognised behind a quote
    // mark too, and the bindsym row shows it behind a space. A line with neither slash nor space
    // comes back unchanged.
    const Case cases[] = {
        {"bindsym Ctrl+Alt+Mod4+v exec /opt/bin/morvane-tuck-in",
         "bindsym" + nbsp + "Ctrl+Alt+Mod4+v" + nbsp + "exec" + nbsp + "/opt/" + zwsp + "bin/" + zwsp +
             "morvane-tuck-in"},
        {"/usr/lib/morvane/", "/usr/" + zwsp + "lib/" + zwsp + "morvane/"},
        {"'/home/me/My Apps/morvane-tuck-in'", "'/home/" + zwsp + "me/" + zwsp + "My" + nbsp + "Apps/" + zwsp +
                                                    "morvane-tuck-in'"},
        {"morvane-tuck-in", "morvane-tuck-in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string shown = lineToCopyShown(c.line);
        EXPECT_EQ(shown, c.shown);
        std::string plain = shown;
        // Undoing both substitutions must give back the input exactly, which shows that the
        // display form adds or loses nothing else. Each pass removes one occurrence and searches
        // again from the start, so the loop ends when none is left.
        for (std::size_t at; (at = plain.find(zwsp)) != std::string::npos;) plain.erase(at, zwsp.size());
        // The replacement is an ordinary space, which the search does not match, so this loop ends
        // as well.
        for (std::size_t at; (at = plain.find(nbsp)) != std::string::npos;) plain.replace(at, nbsp.size(), " ");
        EXPECT_EQ(plain, c.line);
    }
}

// The tray's menu names beside Tuck In only a key that reaches the agent.
TEST(HotkeyReach, TheMenuNamesNoKeyThatDoesNotReachTheAgent) {
    struct Case {
        const char* name;
        HotkeyFacts facts;
        std::optional<std::string> menuKey;  // none: the agent's own key
    };
    // No value and "" are opposite answers: the first leaves the agent's own key beside the menu
    // entry, the second shows no key at all. A key that works only while an X11 window is in front
    // is still named, since it does reach the agent from there.
    const Case cases[] = {
        {"X11", facts(session(false), B::x11), std::nullopt},
        {"only X11 windows", facts(session(true), B::x11), std::nullopt},
        {"KDE, the person's key", kdeHolding("Ctrl+Alt+Super+B"), "Ctrl+Alt+Super+B"},
        {"KDE, cleared by the person", kdeHolding(""), ""},
        {"KDE, another action's key", kdeRefused(true, B::x11), ""},
        {"nothing holds it", facts(session(false), std::nullopt), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The extra parentheses around the expression below are needed: the preprocessor does not
        // treat braces as grouping, so the commas in the initializer would otherwise split it into
        // several macro arguments.
        for (const Language language : {Language::en, Language::ko})
            EXPECT_EQ((HotkeyTexts{c.facts, HotkeySpec::standard(), language}.menuKey()), c.menuKey);
    }
    // The notice names the key in its title's words too, in Korean.
    const HotkeyTexts ko{kdeRefused(true, B::x11), HotkeySpec::standard(), Language::ko};
    // This must stop the test on failure, because the next two checks dereference the notice.
    ASSERT_TRUE(ko.x11OnlyNotice(true));
    // A key taken by another KDE action has a title of its own, which blames the other shortcut
    // and does not speak of X11 windows.
    EXPECT_EQ(ko.x11OnlyNotice(true)->title, "다른 KDE 단축키가 이 단축키를 쓰고 있습니다");
    EXPECT_NE(ko.x11OnlyNotice(true)->detail.find("“넣기”"), std::string::npos);
}

TEST(HotkeyReach, TheKeyAndTheCommandAsEachDesktopWritesThem) {
    struct Case {
        const char* text;
        const char* gnome;
        const char* sway;
    };
    // The text form's modifiers change name on these desktops: cmd becomes Control when used
    // alone, as in "cmd+7", and ctrl becomes Super, so "ctrl+shift+k" is "<Shift><Super>k". With
    // both present, as in "ctrl+opt+cmd+v", the result has Control, Alt and Super. Sway writes
    // Super as Mod4.
    for (const Case& c : {Case{"ctrl+opt+cmd+v", "<Control><Alt><Super>v", "Ctrl+Alt+Mod4+v"},
                          Case{"ctrl+shift+k", "<Shift><Super>k", "Shift+Mod4+k"},
                          Case{"cmd+7", "<Control>7", "Ctrl+7"}}) {
        SCOPED_TRACE(c.text);
        const auto spec = HotkeySpec::parse(c.text);
        ASSERT_TRUE(spec);
        EXPECT_EQ(gnomeAccelerator(*spec), c.gnome);
        EXPECT_EQ(swayKey(*spec), c.sway);
    }
    // GNOME's accelerators as the person reads them, in whatever spelling
    // GNOME's settings wrote them; none for a shortcut turned off.
    for (const auto& [accelerator, shown] : std::vector<std::pair<const char*, const char*>>{
             {"<Control><Alt><Super>v", "Ctrl+Alt+Super+V"},
             {"<Super><Primary><Mod1>V", "Ctrl+Alt+Super+V"},
             {"<ctrl><shift>k", "Ctrl+Shift+K"},
             {"<Super>F5", "Super+F5"},
             {"<Hyper>t", "Hyper+T"},
             {"7", "7"},
             {"", ""},
             {"disabled", ""},
             {"<Control>", ""},
             {"<Control", ""},
             {"<Super>t\nbindsym", ""}}) {
        SCOPED_TRACE(accelerator);
        // Modifiers come out in a fixed order under one name, whatever the input:
        // "<Super><Primary><Mod1>V" reads Ctrl+Alt+Super+V. An accelerator without a key, with an
        // unclosed modifier or with a line break gives "" and not a partial reading.
        EXPECT_EQ(gnomeAcceleratorDisplay(accelerator), shown);
    }

    HotkeySpec odd = HotkeySpec::standard();
    // The spec is changed by hand because HotkeySpec::parse accepts no such key. keyCode still
    // belongs to "v", so the empty results show that both writers go by the key's text and do not
    // fall back on the code.
    odd.key = "é";
    EXPECT_EQ(gnomeAccelerator(odd), "");
    EXPECT_EQ(swayKey(odd), "");

    // A path as one shell word: quoted where a shell would split or expand it.
    EXPECT_EQ(shellWord("/opt/Morvane/morvane-tuck-in"), "/opt/Morvane/morvane-tuck-in");
    EXPECT_EQ(shellWord("/home/kim/My Apps/morvane-tuck-in"), "'/home/kim/My Apps/morvane-tuck-in'");
    // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
    // quote added and the word opened again: it's becomes it'\''s. The dollar sign and semicolon
    // need nothing more, as they are literal within the quotes.
    EXPECT_EQ(shellWord("/home/kim/it's $HOME;x/morvane-tuck-in"), "'/home/kim/it'\\''s $HOME;x/morvane-tuck-in'");
    // A line break is refused, not quoted: in sway's configuration the rest of the path would
    // start a line of its own, here a second bindsym.
    EXPECT_EQ(shellWord("/tmp/a\nbindsym x exec y"), std::nullopt);
    EXPECT_EQ(shellWord(""), std::nullopt);

    // No offer of a line that cannot be written.
    HotkeyTexts texts{facts(session(true, false, false, true), B::x11), odd, Language::en};
    // The command is usable here, so it is the key alone that prevents the line. The sentence has
    // to vanish with it, or it would announce a line that does not follow.
    EXPECT_EQ(texts.swayLine(), "");
    EXPECT_EQ(texts.offerSentence(), "");
}

TEST(HotkeyReach, TheSessionNamesGnomeAndSway) {
    struct Case {
        Wire::Environment environment;
        bool gnome;
        bool sway;
    };
    // XDG_CURRENT_DESKTOP is a list separated by colons, and its entries are compared whole:
    // "ubuntu:GNOME" matches by its second entry, while "GNOMEish" does not match although it
    // begins with the name. SWAYSOCK is enough to recognise sway when the desktop variable is not
    // set.
    for (const Case& c : {Case{{{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, true, false},
                          Case{{{"XDG_CURRENT_DESKTOP", "GNOME-Classic:GNOME"}}, true, false},
                          Case{{{"XDG_CURRENT_DESKTOP", "sway"}}, false, true},
                          Case{{{"SWAYSOCK", "/run/user/1000/sway-ipc.sock"}}, false, true},
                          Case{{{"XDG_CURRENT_DESKTOP", "GNOMEish"}}, false, false}}) {
        const HotkeySession s = HotkeySession::of(c.environment);
        EXPECT_EQ(s.gnome, c.gnome);
        EXPECT_EQ(s.sway, c.sway);
    }
}

}  // namespace
}  // namespace morvane
