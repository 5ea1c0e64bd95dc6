#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "AgentTestSupport.h"
#include "SocketExchange.h"
#include "PouchUI/Core/Notices/ProblemNotice.h"

namespace morvane {
namespace {

using testing::FakePlatform;

// The fake platform moves the socket with MORVANE_SOCKET, which only a
// development build honours.
#define REQUIRE_DEV_BUILD()                                                              \
    if (!AgentEnvironment::honoursDevSwitches) GTEST_SKIP() << "needs a development build"

bool socketExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::vector<std::string> after(const std::vector<std::string>& calls, std::size_t from) {
    return {calls.begin() + static_cast<std::ptrdiff_t>(from), calls.end()};
}

TEST(AgentLife, RetryDelaysGrowToAMinute) {
    const std::vector<double> expected = {3, 3, 6, 12, 24, 48, 60, 60, 60};
    for (int n = 0; n < static_cast<int>(expected.size()); ++n) EXPECT_EQ(AppDelegate::retryDelay(n), expected[n]);
    EXPECT_EQ(AppDelegate::retryDelay(1000), 60);
}

TEST(AgentLife, FailingPouchIsRetriedOnTheScheduleFromTheClosedMode) {
    REQUIRE_DEV_BUILD();
    FakePlatform platform;
    platform.failures.assign(8, "unavailable");
    auto agent = std::make_shared<AppDelegate>(platform);
    agent->applicationDidFinishLaunching();
    ASSERT_EQ(platform.builds, 1);
    ASSERT_NE(agent->closed(), nullptr);
    EXPECT_TRUE(socketExists(platform.environmentMap["MORVANE_SOCKET"]));

    // Each attempt comes exactly when its delay has passed, not before.
    const std::vector<double> delays = {3, 6, 12, 24, 48, 60, 60};
    for (std::size_t i = 0; i < delays.size(); ++i) {
        platform.schedulerImpl.advance(delays[i] - 0.5);
        EXPECT_EQ(platform.builds, static_cast<int>(i) + 1) << "attempt came early, delay " << delays[i];
        platform.schedulerImpl.advance(0.5);
        EXPECT_EQ(platform.builds, static_cast<int>(i) + 2) << "attempt missing, delay " << delays[i];
    }
    EXPECT_EQ(agent->attempts(), 8);
    ASSERT_GE(platform.errors.size(), 8u);
    EXPECT_EQ(platform.errors[0], "MorvaneAgent: the pouch can't open yet (keychain); trying again\n");
    EXPECT_EQ(platform.logs[0], "the pouch can't open: keychain, attempt 1");
    EXPECT_EQ(platform.logs[7], "the pouch can't open: keychain, attempt 8");
    EXPECT_EQ(platform.schedulerImpl.pending(), 1u) << "at most one retry is ever scheduled";

    // The ninth attempt opens: the closed mode goes, the full set-up serves
    // the same socket path.
    platform.schedulerImpl.advance(60);
    EXPECT_EQ(platform.builds, 9);
    EXPECT_EQ(agent->attempts(), 0);
    EXPECT_EQ(agent->closed(), nullptr);
    ASSERT_TRUE(agent->built());
    ASSERT_NE(agent->server(), nullptr);
    EXPECT_EQ(agent->server()->path(), platform.environmentMap["MORVANE_SOCKET"]);
    EXPECT_NE(std::find(platform.calls.begin(), platform.calls.end(), "status.remove"), platform.calls.end());
    EXPECT_EQ(platform.errors.back(), "MorvaneAgent: login item not an app bundle\n");

    // Once open, further triggers do nothing.
    agent->openPouch();
    platform.systemHandler(SystemEvent::wake);
    EXPECT_EQ(platform.builds, 9);
    agent->applicationWillTerminate();
}

// An attempt's keyring reads are made off the main thread, and the attempt
// goes on once they are there. Meanwhile the agent goes on answering: no
// trigger (Try Again, a wake, the retry's own timer) starts a second
// attempt beside it, and a quit is never held up; reads that come after
// the quit open nothing.
TEST(AgentLife, AnOpeningWaitsForItsKeyringReadsOffTheMainThread) {
    REQUIRE_DEV_BUILD();
    FakePlatform platform;
    platform.holdOpenings = true;
    platform.failures.assign(1, "unavailable");
    auto agent = std::make_shared<AppDelegate>(platform);
    agent->applicationDidFinishLaunching();
    EXPECT_EQ(platform.builds, 0);
    EXPECT_TRUE(agent->opening());
    agent->openPouch();
    platform.systemHandler(SystemEvent::wake);
    ASSERT_EQ(platform.openings.size(), 1u) << "a second attempt began beside the first";

    // The reads are there and the keyring did not answer: closed mode.
    platform.openings[0]();
    EXPECT_EQ(platform.builds, 1);
    EXPECT_FALSE(agent->opening());
    ASSERT_NE(agent->closed(), nullptr);
    EXPECT_TRUE(agent->retryScheduled());

    // The retry begins reads of its own; Try Again and a wake while they
    // are on their way begin none, and the closed mode goes on serving.
    platform.schedulerImpl.advance(3);
    ASSERT_EQ(platform.openings.size(), 2u);
    agent->closed()->status().onTryAgain();
    platform.systemHandler(SystemEvent::screenUnlocked);
    EXPECT_EQ(platform.openings.size(), 2u);
    EXPECT_EQ(platform.builds, 1);
    EXPECT_NE(agent->closed(), nullptr);

    // A quit while they are on their way: the shutdown runs at once, and
    // the reads that come after it build nothing.
    agent->applicationWillTerminate();
    EXPECT_TRUE(agent->terminated());
    EXPECT_EQ(agent->closed(), nullptr);
    platform.openings[1]();
    EXPECT_EQ(platform.builds, 1);
    EXPECT_FALSE(agent->built());
    EXPECT_FALSE(agent->retryScheduled());
}

TEST(AgentLife, AWindowAppThatCannotOpenShowsANoticeInTheSurfacesLanguage) {
    REQUIRE_DEV_BUILD();
    FakePlatform platform;
    platform.failures = {"unavailable"};
    platform.windowProblem = WindowLauncher::OpenProblem{"/home/me/Applications/Morvane.app", 0};
    auto agent = std::make_shared<AppDelegate>(platform);
    agent->applicationDidFinishLaunching();
    ASSERT_NE(agent->closed(), nullptr);
    // The closed mode's Open, in the system's language.
    agent->closed()->status().onOpen();
    ASSERT_EQ(platform.notices.size(), 1u);
    EXPECT_EQ(platform.notices[0], ProblemNotice::windowApp(*platform.windowProblem, Language::en));

    platform.schedulerImpl.advance(3);
    ASSERT_TRUE(agent->built());
    static_cast<testing::SurfacesRecorder*>(agent->surfaces())->speaks = Language::ko;
    platform.windowProblem = WindowLauncher::OpenProblem{"/opt/morvane/morvane", 2};
    agent->surfaces()->openWindow(std::nullopt, "general");
    ASSERT_EQ(platform.notices.size(), 2u);
    EXPECT_EQ(platform.notices[1], ProblemNotice::windowApp(*platform.windowProblem, Language::ko));

    // An app that opens shows nothing.
    platform.windowProblem.reset();
    agent->surfaces()->openWindow(std::string("item-1"), std::nullopt);
    EXPECT_EQ(platform.notices.size(), 2u);
    EXPECT_EQ(platform.windowOpens, 3);
    agent->applicationWillTerminate();
}

TEST(AgentLife, ProblemChangesUpdateTheOneClosedMode) {
    REQUIRE_DEV_BUILD();
    FakePlatform platform;
    platform.failures = {"locked", "locked", "unavailable", "keychain-error", "not-entitled"};
    auto agent = std::make_shared<AppDelegate>(platform);
    agent->applicationDidFinishLaunching();
    ClosedAgent* closed = agent->closed();
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(platform.closedStatus->problem, AgentWords::t(AgentWord::closedUnlock, Language::en));
    const auto shown = [&] { return std::count(platform.calls.begin(), platform.calls.end(), "status.showProblem"); };
    EXPECT_EQ(shown(), 1);

    agent->openPouch();  // locked again: nothing changes
    EXPECT_EQ(agent->closed(), closed);
    EXPECT_EQ(shown(), 1);
    agent->openPouch();  // keychain now
    EXPECT_EQ(agent->closed(), closed);
    EXPECT_EQ(shown(), 2);
    EXPECT_EQ(platform.closedStatus->problem, AgentWords::t(AgentWord::closedKeychain, Language::en));
    EXPECT_EQ(closed->dispatcher()->refusal, OpeningProblem{PouchEnvironment::OpenFailure::keychain}.refusal());
    // The keyring fails another way: the words follow, in the same closed mode.
    agent->openPouch();
    EXPECT_EQ(agent->closed(), closed);
    EXPECT_EQ(shown(), 3);
    EXPECT_EQ(platform.closedStatus->problem, AgentWords::t(AgentWord::closedKeychainError, Language::en));
    agent->openPouch();
    EXPECT_EQ(shown(), 4);
    EXPECT_EQ(platform.closedStatus->problem, AgentWords::t(AgentWord::closedKeychainRefused, Language::en));
    EXPECT_EQ(closed->dispatcher()->refusal,
              (OpeningProblem{PouchEnvironment::OpenFailure::keychain, "not-entitled"}.refusal()));
    ASSERT_TRUE(closed->dispatcher()->refusal);
    EXPECT_EQ(closed->dispatcher()->refusal->message, AgentWords::both(AgentWord::closedKeychainRefused));
    EXPECT_EQ(std::count(platform.calls.begin(), platform.calls.end(), "server.start"), 1);
    agent->applicationWillTerminate();
}

TEST(AgentLife, WakeRetriesAtOnceAndDropsThePendingRetry) {
    REQUIRE_DEV_BUILD();
    FakePlatform platform;
    platform.failures = {"disk", "disk", "disk"};
    auto agent = std::make_shared<AppDelegate>(platform);
    agent->applicationDidFinishLaunching();
    EXPECT_EQ(platform.errors[0], "MorvaneAgent: the pouch can't open yet (folder); trying again\n");
    platform.systemHandler(SystemEvent::sleep);  // ignored while closed
    EXPECT_EQ(platform.builds, 1);
    platform.systemHandler(SystemEvent::screenUnlocked);
    EXPECT_EQ(platform.builds, 2);
    EXPECT_EQ(agent->attempts(), 2);
    EXPECT_EQ(platform.schedulerImpl.pending(), 1u);
    // The new retry waits 6 s from now; the first one (3 s) is gone.
    platform.schedulerImpl.advance(5.9);
    EXPECT_EQ(platform.builds, 2);
    platform.schedulerImpl.advance(0.1);
    EXPECT_EQ(platform.builds, 3);
    // Try Again from the closed status item is one more trigger.
    platform.closedStatus->onTryAgain();
    EXPECT_EQ(platform.builds, 4);
    EXPECT_TRUE(agent->built());
    agent->applicationWillTerminate();
}

TEST(AgentLife, SecondAgentLeavesBeforeStartingAnything) {
    REQUIRE_DEV_BUILD();
    FakePlatform platform;
    const auto lock = SingleInstance::acquire(SingleInstance::lockPath(platform.environmentMap["MORVANE_SOCKET"]));
    ASSERT_TRUE(lock);
    auto agent = std::make_shared<AppDelegate>(platform);
    agent->applicationDidFinishLaunching();
    EXPECT_EQ(platform.exitStatus, 0);
    EXPECT_EQ(platform.errors, std::vector<std::string>{"MorvaneAgent: another Morvane agent is running; leaving\n"});
    EXPECT_EQ(platform.calls, std::vector<std::string>{"exit"});
    EXPECT_EQ(platform.builds, 0);
}

TEST(AgentLife, ServerStartFailures) {
    REQUIRE_DEV_BUILD();
    {
        FakePlatform platform;
        platform.serverError = WireServer::StartError::alreadyServing("/x/agent.sock");
        auto agent = std::make_shared<AppDelegate>(platform);
        agent->applicationDidFinishLaunching();
        EXPECT_EQ(platform.exitStatus, 0);
        EXPECT_EQ(platform.errors.back(), "MorvaneAgent: another agent answers on the socket; leaving\n");
    }
    {
        FakePlatform platform;
        platform.serverError = WireServer::StartError::system("bind", 98);
        auto agent = std::make_shared<AppDelegate>(platform);
        agent->applicationDidFinishLaunching();
        EXPECT_FALSE(platform.exitStatus);
        EXPECT_NE(std::find(platform.errors.begin(), platform.errors.end(),
                            "MorvaneAgent: the window's socket didn't start: system(\"bind\", 98)\n"),
                  platform.errors.end());
        EXPECT_EQ(agent->server(), nullptr);
        EXPECT_TRUE(agent->built());
        // Without a socket every window request stays pending and opens the app.
        agent->launcher().request(std::string("item-1"), std::nullopt);
        EXPECT_EQ(platform.windowOpens, 1);
        EXPECT_EQ(agent->launcher().pending.size(), 1u);
        agent->applicationWillTerminate();
    }
    {
        FakePlatform platform;
        platform.failures = {"locked"};
        platform.serverError = WireServer::StartError::alreadyServing("/x/agent.sock");
        auto agent = std::make_shared<AppDelegate>(platform);
        agent->applicationDidFinishLaunching();
        EXPECT_EQ(platform.exitStatus, 0) << "the closed mode leaves too";
        EXPECT_EQ(platform.schedulerImpl.pending(), 0u);
    }
}

TEST(AgentLife, HotkeySettings) {
    REQUIRE_DEV_BUILD();
    FakePlatform platform;
    auto agent = std::make_shared<AppDelegate>(platform);
    agent->applicationDidFinishLaunching();
    const auto registrations = [&] {
        return std::count_if(platform.calls.begin(), platform.calls.end(),
                             [](const std::string& c) { return c.starts_with("hotkey.register"); });
    };
    EXPECT_EQ(registrations(), 1);
    PouchSettings settings;
    agent->applySettings(settings);  // the same key again: no new registration
    EXPECT_EQ(registrations(), 1);
    settings.hotkey = "not a key";
    agent->applySettings(settings);  // falls back to the standard key, already registered
    EXPECT_EQ(registrations(), 1);
    settings.hotkey = "ctrl+shift+k";
    platform.hotkeyAccepted = false;
    agent->applySettings(settings);
    EXPECT_EQ(registrations(), 2);
    EXPECT_FALSE(agent->registeredHotkey());
    EXPECT_EQ(platform.errors.back(), "MorvaneAgent: another app uses " + HotkeySpec::parse("ctrl+shift+k")->display() +
                                          "\n");
    settings.language = Language::ko;
    platform.hotkeyAccepted = true;
    agent->applySettings(settings);  // retried on the next change
    EXPECT_EQ(registrations(), 3);
    EXPECT_EQ(platform.calls.back(), "appearance");
    EXPECT_EQ(platform.calls[platform.calls.size() - 2], "editMenu ko");

    // The hot key toggles the card.
    platform.hotkeyAction();
    EXPECT_EQ(platform.surfaces->card_.toggles, 1);
    agent->applicationWillTerminate();
}

// A change of keyboard layout can take the grab away after the key was
// registered (its new key is another program's, or no key types its
// letter), the desktop can close the portal's session, and a later change
// give the key back: each loss is logged as what happened, and the texts
// follow.
TEST(AgentLife, AKeyLostAfterItsRegistrationIsLoggedAsWhatHappenedAndTheTextsFollow) {
    REQUIRE_DEV_BUILD();
    const std::string key = HotkeySpec::standard().display();
    struct Case {
        HotkeyLoss loss;
        bool heldAfter;  // another holder took it over
        std::string logged;
    };
    const Case cases[] = {
        {HotkeyLoss::takenByAnother, false, "MorvaneAgent: another app uses " + key + "\n"},
        {HotkeyLoss::noKeyForLetter, false, "MorvaneAgent: no key of the keyboard's layouts types " + key + "\n"},
        {HotkeyLoss::sessionClosed, true,
         "MorvaneAgent: the desktop closed the shortcut session of " + key + "; it is held another way now\n"},
        {HotkeyLoss::serviceGone, false, "MorvaneAgent: the desktop's shortcut service for " + key + " went away\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        FakePlatform platform;
        auto agent = std::make_shared<AppDelegate>(platform);
        agent->applicationDidFinishLaunching();
        ASSERT_TRUE(platform.hotkeyChanged);
        ASSERT_EQ(agent->registeredHotkey(), HotkeySpec::standard());
        const std::size_t errors = platform.errors.size();

        if (!c.heldAfter) platform.facts.held.reset();
        platform.hotkeyChanged({c.heldAfter, c.loss});
        EXPECT_EQ(agent->registeredHotkey().has_value(), c.heldAfter);
        ASSERT_EQ(platform.errors.size(), errors + 1);
        EXPECT_EQ(platform.errors.back(), c.logged);
        EXPECT_EQ(platform.surfaces->hotkey->reach().where,
                  c.heldAfter ? HotkeyReach::Where::everywhere : HotkeyReach::Where::nowhere);
        if (c.heldAfter) {
            agent->applicationWillTerminate();
            continue;
        }

        // Back at a later change (or a key refused at the start granted).
        platform.facts.held = HotkeyBackend::x11;
        platform.hotkeyChanged({true, std::nullopt});
        EXPECT_EQ(agent->registeredHotkey(), HotkeySpec::standard());
        EXPECT_EQ(platform.errors.back(), "MorvaneAgent: " + key + " works again\n");
        EXPECT_EQ(platform.surfaces->hotkey->reach().where, HotkeyReach::Where::everywhere);

        // Lost, the same key from the settings is asked for again.
        platform.hotkeyChanged({false, c.loss});
        const auto registrations = std::count_if(platform.calls.begin(), platform.calls.end(),
                                                 [](const std::string& s) { return s.starts_with("hotkey.register"); });
        agent->applySettings(PouchSettings());
        EXPECT_EQ(std::count_if(platform.calls.begin(), platform.calls.end(),
                                [](const std::string& s) { return s.starts_with("hotkey.register"); }),
                  registrations + 1);
        EXPECT_EQ(agent->registeredHotkey(), HotkeySpec::standard());
        agent->applicationWillTerminate();
    }
}

TEST(AgentLife, ADesktopWithoutATrayIsToldOnceAndTheHotKeyStillOpensTheCard) {
    REQUIRE_DEV_BUILD();
    FakePlatform platform;
    platform.tray = false;
    auto agent = std::make_shared<AppDelegate>(platform);
    agent->applicationDidFinishLaunching();
    ASSERT_TRUE(agent->built());
    // A desktop's panel may come up after the agent: nothing yet.
    platform.executor.advance(AppDelegate::trayWait - 0.5);
    EXPECT_TRUE(platform.notices.empty());
    platform.executor.advance(0.5);
    ASSERT_EQ(platform.notices.size(), 1u);
    EXPECT_EQ(platform.notices[0].detail,
              "Ctrl+Alt+Super+V opens the capture card from any window. On GNOME, turn on the AppIndicator "
              "extension to show the icon.");
    EXPECT_FALSE(platform.notices[0].action);
    // Once only, whatever follows.
    agent->applySettings(PouchSettings{});
    platform.executor.advance(3600);
    EXPECT_EQ(platform.notices.size(), 1u);
    platform.hotkeyAction();
    EXPECT_EQ(platform.surfaces->card_.toggles, 1);
    agent->applicationWillTerminate();

    // A tray that is there by then: nothing is said.
    FakePlatform withTray;
    auto second = std::make_shared<AppDelegate>(withTray);
    second->applicationDidFinishLaunching();
    withTray.executor.advance(AppDelegate::trayWait + 1);
    EXPECT_TRUE(withTray.notices.empty());
    second->applicationWillTerminate();
}

// A GNOME Wayland session where only the X11 grab holds the key: the
// notices say so and offer the desktop's own shortcut, which is written
// only when the person clicks, and from then on every text says the key
// opens the card from any window.
TEST(AgentLife, OnGnomeWaylandTheNoticesOfferTheDesktopShortcutAndWriteNothingUnasked) {
    REQUIRE_DEV_BUILD();
    FakePlatform platform;
    platform.tray = false;
    platform.facts.session.wayland = true;
    platform.facts.session.gnome = true;
    platform.facts.gnomeShortcuts = true;
    platform.facts.command = "/opt/Morvane/morvane-tuck-in";
    auto agent = std::make_shared<AppDelegate>(platform);
    agent->applicationDidFinishLaunching();
    ASSERT_TRUE(agent->built());
    ASSERT_TRUE(platform.surfaces->hotkey);
    EXPECT_EQ(platform.surfaces->hotkey->reach().where, HotkeyReach::Where::x11Windows);

    // The chooser tells that only the grab holds the key.
    ASSERT_TRUE(platform.hotkeyOnlyX11);
    platform.hotkeyOnlyX11(HotkeySpec::standard());
    ASSERT_EQ(platform.notices.size(), 1u);
    EXPECT_EQ(platform.notices[0].title, "The hot key works only over X11 windows");
    EXPECT_EQ(platform.notices[0].detail,
              "This desktop passes Ctrl+Alt+Super+V to Morvane only while an X11 window is in front. Add Shortcut "
              "adds Ctrl+Alt+Super+V to GNOME's shortcuts, which work from any window.")
        << "no tray menu is named where there is no tray";
    EXPECT_EQ(platform.notices[0].action, std::optional<std::string>("Add Shortcut"));

    platform.executor.advance(AppDelegate::trayWait);
    ASSERT_EQ(platform.notices.size(), 2u);
    EXPECT_EQ(platform.notices[1].title, "No tray for Morvane's icon");
    EXPECT_EQ(platform.notices[1].detail.find("Ctrl+Alt+Super+V opens the capture card only while an X11 window is "
                                              "in front. Add Shortcut adds"),
              0u)
        << platform.notices[1].detail;
    EXPECT_EQ(platform.notices[1].action, std::optional<std::string>("Add Shortcut"));
    EXPECT_EQ(std::count_if(platform.calls.begin(), platform.calls.end(),
                            [](const std::string& c) { return c.starts_with("desktopShortcut"); }),
              0)
        << "nothing is written without the click";

    // The click.
    ASSERT_TRUE(platform.noticeActions[1]);
    platform.noticeActions[1]();
    EXPECT_EQ(platform.calls.back(), "desktopShortcut.add Ctrl+Alt+Super+V");
    ASSERT_TRUE(platform.surfaces->hotkey);
    EXPECT_EQ(platform.surfaces->hotkey->reach().where, HotkeyReach::Where::everywhere);
    EXPECT_EQ(platform.surfaces->hotkey->emptyPanelBody(), "Press Ctrl+Alt+Super+V anywhere to tuck something in.");
    agent->applicationWillTerminate();

    // A shortcut the desktop did not take is said so.
    FakePlatform refused;
    refused.facts = platform.facts;
    refused.facts.desktopShortcut.reset();
    refused.shortcutAccepted = false;
    auto second = std::make_shared<AppDelegate>(refused);
    second->applicationDidFinishLaunching();
    refused.hotkeyOnlyX11(HotkeySpec::standard());
    ASSERT_EQ(refused.noticeActions.size(), 1u);
    refused.noticeActions[0]();
    ASSERT_EQ(refused.notices.size(), 2u);
    EXPECT_EQ(refused.notices[1].title, "The shortcut couldn't be added");
    EXPECT_EQ(refused.surfaces->hotkey->reach().where, HotkeyReach::Where::x11Windows);
    second->applicationWillTerminate();
}

// GNOME with the shortcut added: every start's notices ask the reach, so
// none says the key works only over X11 windows. A change of key moves
// the shortcut's binding with it; a binding the person changed or turned
// off in GNOME's settings stays, and the texts tell it as it is.
TEST(AgentLife, OnGnomeTheShortcutFollowsTheKeyAndTheNoticesSayWhatIsTrue) {
    REQUIRE_DEV_BUILD();
    FakePlatform platform;
    platform.tray = false;
    platform.facts.session.wayland = true;
    platform.facts.session.gnome = true;
    platform.facts.gnomeShortcuts = true;
    platform.facts.command = "/opt/Morvane/morvane-tuck-in";
    platform.facts.desktopShortcut = DesktopShortcut{"<Control><Alt><Super>v", "Morvane: Tuck In"};
    auto agent = std::make_shared<AppDelegate>(platform);
    agent->applicationDidFinishLaunching();
    ASSERT_TRUE(agent->built());

    // The grab alone holds the key, but GNOME's shortcut runs on it.
    ASSERT_TRUE(platform.hotkeyOnlyX11);
    platform.hotkeyOnlyX11(HotkeySpec::standard());
    EXPECT_TRUE(platform.notices.empty()) << platform.notices[0].title;
    platform.executor.advance(AppDelegate::trayWait);
    ASSERT_EQ(platform.notices.size(), 1u);
    EXPECT_EQ(platform.notices[0].detail.find("Ctrl+Alt+Super+V opens the capture card from any window."), 0u)
        << platform.notices[0].detail;
    EXPECT_FALSE(platform.notices[0].action);

    // The person changes the key in Morvane's settings.
    PouchSettings settings;
    settings.hotkey = "cmd+shift+k";
    agent->applySettings(settings);
    EXPECT_NE(std::find(platform.calls.begin(), platform.calls.end(),
                        "desktopShortcut.rebind Ctrl+Alt+Super+V to Ctrl+Shift+K"),
              platform.calls.end());
    EXPECT_EQ(platform.facts.desktopShortcut->binding, "<Control><Shift>k");
    ASSERT_TRUE(platform.surfaces->hotkey);
    EXPECT_EQ(platform.surfaces->hotkey->reach().where, HotkeyReach::Where::everywhere);
    EXPECT_EQ(platform.surfaces->hotkey->emptyPanelBody(), "Press Ctrl+Shift+K anywhere to tuck something in.");

    // The person gives the shortcut another key in GNOME's settings: it
    // stays there when Morvane's key changes again.
    platform.facts.desktopShortcut->binding = "<Super>t";
    settings.hotkey = "ctrl+opt+cmd+v";
    agent->applySettings(settings);
    EXPECT_EQ(platform.facts.desktopShortcut->binding, "<Super>t");
    const HotkeyTexts& texts = *platform.surfaces->hotkey;
    EXPECT_EQ(texts.reach().where, HotkeyReach::Where::x11Windows);
    EXPECT_EQ(texts.reach().offer, HotkeyReach::Offer::none) << "no button rewrites the person's key";
    EXPECT_EQ(texts.noTrayNotice().detail.find(
                  "Ctrl+Alt+Super+V opens the capture card only while an X11 window is in front. GNOME's shortcut "
                  "“Morvane: Tuck In” opens the capture card from any window with Super+T."),
              0u)
        << texts.noTrayNotice().detail;
    EXPECT_FALSE(texts.noTrayNotice().action);
    ASSERT_TRUE(texts.x11OnlyNotice(true));
    EXPECT_EQ(texts.x11OnlyNotice(true)->detail.find("tray"), std::string::npos)
        << "GNOME's shortcut is the way from other windows";

    // Turned off in GNOME's settings.
    platform.facts.desktopShortcut->binding = "";
    settings.hotkey = "cmd+shift+k";
    agent->applySettings(settings);
    EXPECT_EQ(platform.facts.desktopShortcut->binding, "");
    ASSERT_TRUE(platform.surfaces->hotkey->x11OnlyNotice(true));
    EXPECT_EQ(platform.surfaces->hotkey->x11OnlyNotice(true)->detail,
              "This desktop passes Ctrl+Shift+K to Morvane only while an X11 window is in front. GNOME's shortcut "
              "“Morvane: Tuck In” is turned off in GNOME's keyboard settings. Elsewhere, Tuck In… in Morvane's "
              "tray menu opens the card.");
    agent->applicationWillTerminate();
}

TEST(AgentLife, SystemEventsAndSecureInput) {
    REQUIRE_DEV_BUILD();
    FakePlatform platform;
    auto agent = std::make_shared<AppDelegate>(platform);
    agent->applicationDidFinishLaunching();
    platform.executor.drain();  // the engine's start
    const std::size_t mark = platform.calls.size();
    platform.systemHandler(SystemEvent::screenLocked);
    platform.systemHandler(SystemEvent::wake);
    EXPECT_EQ(after(platform.calls, mark), std::vector<std::string>{"surfaces.lockEvent"});

    const auto& pouch = agent->built()->pouch;
    platform.holder = "Terminal";
    platform.schedulerImpl.advance(5);
    EXPECT_EQ(pouch->secureInputApp(), "Terminal");
    platform.holder = std::nullopt;
    platform.schedulerImpl.advance(5);
    EXPECT_EQ(pouch->secureInputApp(), std::nullopt);
    agent->applicationWillTerminate();
    EXPECT_EQ(platform.schedulerImpl.pending(), 0u) << "the secure-input timer outlived the shutdown";
}

TEST(AgentLife, RulesThatDidNotLoadShowTheWarning) {
    REQUIRE_DEV_BUILD();
    const std::string expected = AgentWords::t(AgentWord::rulesMissingTitle, Language::en) + " / " +
                                 AgentWords::t(AgentWord::rulesMissingBody, Language::en);
    {
        FakePlatform platform;
        platform.rulesFailure = RulesFailure::missing;
        auto agent = std::make_shared<AppDelegate>(platform);
        agent->applicationDidFinishLaunching();
        auto& status = dynamic_cast<testing::StatusRecorder&>(platform.surfaces->status());
        EXPECT_EQ(status.warning, expected);
        agent->applicationWillTerminate();
    }
    // Rules that fail after the agent has started: the warning comes when
    // their load ends.
    {
        FakePlatform platform;
        std::promise<void> release;
        AssemblyContext context;
        context.loadDetector = [held = release.get_future().share()](detect::Detector::Clock) -> detect::Detector {
            held.wait();
            throw detect::RuleTable::LoadError::missing();
        };
        platform.rules = RulesLoad::start(context);
        auto agent = std::make_shared<AppDelegate>(platform);
        agent->applicationDidFinishLaunching();
        auto& status = dynamic_cast<testing::StatusRecorder&>(platform.surfaces->status());
        platform.schedulerImpl.advance(1);
        EXPECT_EQ(status.warning, "") << "warned before the rules had loaded";
        release.set_value();
        for (int i = 0; i < 500 && status.warning.empty(); ++i) {
            platform.executor.waitForWork(std::chrono::milliseconds(10));
            platform.executor.drain();
        }
        EXPECT_EQ(status.warning, expected);
        agent->applicationWillTerminate();
        EXPECT_EQ(platform.schedulerImpl.pending(), 0u);
    }
}

TEST(AgentLife, ShutdownRunsInOrder) {
    REQUIRE_DEV_BUILD();
    // With the pouch open and the secure-input timer running.
    {
        FakePlatform platform;
        auto agent = std::make_shared<AppDelegate>(platform);
        agent->applicationDidFinishLaunching();
        platform.executor.drain();
        const std::string path = platform.environmentMap["MORVANE_SOCKET"];
        ASSERT_TRUE(socketExists(path));
        const std::size_t mark = platform.calls.size();
        platform.traceShutdown = true;
        agent->applicationWillTerminate();
        EXPECT_EQ(after(platform.calls, mark),
                  (std::vector<std::string>{
                      "surfaces.lockEvent",   // the surfaces hear the lock
                      "pouch.locked",         // the service is told the agent quits
                      "pouch.locked",         // the engine stops
                      "hotkey.unregister",    //
                      "observer.stop",        //
                      "cancel 5 s",           // the secure-input timer
                      "socket gone",          // the server stops
                      "secureInput.release",  //
                  }));
        EXPECT_FALSE(socketExists(path));
        const std::size_t done = platform.calls.size();
        agent->applicationWillTerminate();  // a second call does nothing
        EXPECT_EQ(platform.calls.size(), done);
    }
    // In the closed mode, with a retry waiting.
    {
        FakePlatform platform;
        platform.failures = {"locked"};
        auto agent = std::make_shared<AppDelegate>(platform);
        agent->applicationDidFinishLaunching();
        ASSERT_NE(agent->closed(), nullptr);
        ASSERT_EQ(platform.schedulerImpl.pending(), 1u);
        const std::size_t mark = platform.calls.size();
        platform.traceShutdown = true;
        agent->applicationWillTerminate();
        EXPECT_EQ(after(platform.calls, mark),
                  (std::vector<std::string>{
                      "cancel 3 s",           // the retry
                      "status.clearProblem",  // the closed mode stops
                      "status.remove",        //
                      "socket gone",          // with its server
                      "hotkey.unregister",    //
                      "observer.stop",        //
                      "secureInput.release",  //
                  }));
        EXPECT_EQ(platform.schedulerImpl.pending(), 0u);
        EXPECT_FALSE(socketExists(platform.environmentMap["MORVANE_SOCKET"]));
    }
}

TEST(AgentLife, ServesHelloStateAndTheUninstallFromTheClosedMode) {
    REQUIRE_DEV_BUILD();
    FakePlatform platform;
    platform.failures = {"locked"};
    auto agent = std::make_shared<AppDelegate>(platform);
    agent->applicationDidFinishLaunching();
    const std::string path = platform.environmentMap["MORVANE_SOCKET"];
    const auto hello = WireResponse::fromLine(testing::exchange(platform.executor, path,
                                                                R"({"v":1,"id":1,"op":"hello","args":{}})"));
    EXPECT_TRUE(hello.ok);
    const auto uninstall = WireResponse::fromLine(
        testing::exchange(platform.executor, path, R"({"v":1,"id":2,"op":"uninstall","args":{}})"));
    EXPECT_TRUE(uninstall.ok);
    EXPECT_EQ(platform.schedulerImpl.pending(), 0u) << "a retry would open the pouch being forgotten";
    EXPECT_NE(std::find(platform.logs.begin(), platform.logs.end(), "uninstall: this computer's files and keys deleted"),
              platform.logs.end());
    EXPECT_NE(std::find(platform.calls.begin(), platform.calls.end(), "clearPreferences"), platform.calls.end());
    EXPECT_EQ(platform.terminations, 0);
    platform.executor.advance(0.5);
    EXPECT_EQ(platform.terminations, 1);
    agent->applicationWillTerminate();
}

}  // namespace
}  // namespace morvane
