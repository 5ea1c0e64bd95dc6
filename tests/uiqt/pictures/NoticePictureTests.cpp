// The HUD, toasts and update notices drawn from plain contents over the
// desk, light and dark, English and Korean: the HUD after a copy and after
// a code with Mark Used, the tuck-in toast with its body and both buttons,
// the delete toast, the updated and updating notices, and the notice that
// the window app is missing. Besides the
// pictures: each notice's width and the HUD following its live countdown.

#include <gtest/gtest.h>

#include <QLayout>

#include <functional>
#include <optional>
#include <string>

#include "PictureSupport.h"
#include "PouchUI/Core/Notices/CopyFeedback.h"
#include "PouchUI/Core/Notices/ProblemNotice.h"
#include "PouchUI/Core/Preview/PreviewData.h"
#include "PouchUI/Core/Hotkey/HotkeyReach.h"
#include "PouchUI/Core/Notices/UpdateNotices.h"
#include "PouchUI/Core/Words/Words.h"
#include "PouchUI/Qt/Design/TextLayout.h"
#include "PouchUI/Qt/Design/FloatingSurface.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/Notices/NoticeViews.h"

namespace morvane {
namespace {

using testing::kLooks;
using testing::Look;
using testing::savePicture;

class NoticeScene : public DeskBackdrop {
public:
    NoticeScene(const ThemeEnvironment& env, const NoticeView& view) {
        ThemeScope::set(this, env);
        notice = makeNoticeContentView(view);
        notice->setParent(this);
        auto* surface = static_cast<FloatingSurface*>(notice);
        surface->refreshRoom();
        // Sized as the notice's window sizes it: its texts laid out at their width.
        const QSize size = sizeLaidOut(notice);
        notice->setGeometry(QRect(QPoint(24, 24), size));
        resize(size.width() + 48, size.height() + 48);
    }
    QWidget* notice;
};

void picture(const std::string& name, const std::function<NoticeView(Language)>& make) {
    for (const auto& v : kLooks) {
        ThemeEnvironment env;
        env.language = v.language;
        env.surfaceMode = SurfaceMode::snapshot;
        env.isSnapshot = true;
        NoticeView view = make(v.language);
        view.language = v.language;
        NoticeScene scene(env.withScheme(v.scheme), view);
        const QImage image = Snapshot::render(scene);
        ASSERT_FALSE(image.isNull()) << name;
        savePicture(image, "notice-" + name + "-" + v.name);
    }
}

NoticeView hud(const CutText& title, int seconds, int total, bool markUsed) {
    NoticeView view;
    view.content = HUDContent{title, seconds, total, markUsed};
    return view;
}

// The HUD's title for a copy of an item with this title and env name.
CutText copied(Language l, CopyVariant variant, std::string title, std::optional<std::string> env = std::nullopt) {
    ItemHead head;
    head.id = "a1";
    head.title = std::move(title);
    head.envName = std::move(env);
    return hudTitle(CopyReceipt("a1", variant, 45), head, Words(l));
}

TEST(NoticePictures, TheHUD) {
    picture("hud-copied", [](Language l) { return hud(copied(l, CopyVariant::value, "Stripe live key"), 32, 45, false); });
    picture("hud-code", [](Language l) {
        return hud(Words(l).cut(WordKey::hudCopiedCode, {{"i", "2"}, {"n", "6"}}, {}), 12, 30, true);
    });
    // Long names give way; the words around them, the Korean verb at the
    // end included, stay whole.
    picture("hud-long-title", [](Language l) {
        return hud(copied(l, CopyVariant::env, "Production database password for the billing cluster",
                          "BILLING_DB_PASSWORD"),
                   45, 45, false);
    });
    picture("hud-long-name", [](Language l) {
        return hud(copied(l, CopyVariant::value,
                          l == Language::ko ? "결제 클러스터 운영 데이터베이스 관리자 암호"
                                            : "Production database password for the billing cluster"),
                   45, 45, false);
    });
    // A long name in Latin letters in either language: on two lines, cut
    // only as far as they need.
    picture("hud-long-name-latin", [](Language l) {
        return hud(copied(l, CopyVariant::value, "Production database password for the billing cluster"), 45, 45,
                   false);
    });
    picture("hud-long-account", [](Language l) {
        return hud(copied(l, CopyVariant::account, "Company single sign-on for the build servers"), 45, 45, false);
    });
}

// Every sample that has an env name, copied as a value, an account and an
// env line: the HUD shows the names whole, in English and Korean, on at
// most the lines its title may take.
TEST(NoticePictures, TheHUDShowsTheSamplesNamesWhole) {
    for (const Language l : {Language::en, Language::ko}) {
        for (const auto& [head, value] : PreviewData::things(PreviewData::reference())) {
            if (!head.envName) continue;
            for (const CopyVariant variant : {CopyVariant::value, CopyVariant::account, CopyVariant::env}) {
                const CutText title = copied(l, variant, head.title, head.envName);
                SCOPED_TRACE(title.whole());
                ThemeEnvironment env;
                env.language = l;
                env.surfaceMode = SurfaceMode::glass;
                NoticeScene scene(env, hud(title, 45, 45, false));
                const auto* shown = static_cast<HUDView*>(scene.notice);
                EXPECT_EQ(shown->titleShown().remove(QChar(0x2060)).toStdString(), title.whole());
                EXPECT_LE(shown->titleLines(), hudTitleMostLines(title));
            }
        }
    }
}

// A name too long for one line takes the HUD's second line before it is
// cut, in Korean as in English, and keeps more of itself than one line
// would hold.
TEST(NoticePictures, ALongNameTakesTheHUDsSecondLineBeforeItIsCut) {
    const std::string name = "Production database password for the billing cluster in the east";
    for (const Language l : {Language::en, Language::ko}) {
        for (const std::size_t length : {30u, 45u, 52u, 66u}) {
            const std::string cutName = name.substr(0, length);
            SCOPED_TRACE(cutName + (l == Language::ko ? ", ko" : ", en"));
            const CutText title = copied(l, CopyVariant::value, cutName);
            ThemeEnvironment env;
            env.language = l;
            env.surfaceMode = SurfaceMode::glass;
            NoticeScene scene(env, hud(title, 45, 45, false));
            const auto* shown = static_cast<HUDView*>(scene.notice);
            const QString text = shown->titleShown().remove(QChar(0x2060));
            if (text.toStdString() == title.whole()) {
                EXPECT_LE(shown->titleLines(), 2);
                continue;
            }
            // Cut: both lines used, and more of the name kept than 12 characters.
            EXPECT_EQ(shown->titleLines(), 2) << text.toStdString();
            EXPECT_TRUE(text.startsWith(QString::fromStdString(cutName.substr(0, 24)))) << text.toStdString();
        }
    }
}

TEST(NoticePictures, Toasts) {
    picture("toast-tucked", [](Language l) {
        ItemHead h;
        h.id = "a1";
        h.title = "Stripe live key";
        const RunningApp editor{1, std::string("org.gnome.TextEditor"), std::string("Text Editor")};
        NoticeView view;
        view.content = ToastContent::tucked({h}, true, editor, Words(l));
        return view;
    });
    picture("toast-tucked-three", [](Language l) {
        ItemHead a, b, c;
        NoticeView view;
        view.content = ToastContent::tucked({a, b, c}, false, std::nullopt, Words(l));
        return view;
    });
    picture("toast-deleted", [](Language l) {
        NoticeView view;
        view.content = ToastContent{Words(l).t(WordKey::toastDeleted, {{"name", "Old AWS key"}}), "", true, false};
        return view;
    });
}

TEST(NoticePictures, UpdateNotices) {
    picture("updated-whats-new", [](Language l) {
        NoticeView view;
        view.content = UpdateNotices::updatedContent("2.4.1", l, true);
        return view;
    });
    picture("updated", [](Language l) {
        NoticeView view;
        view.content = UpdateNotices::updatedContent("2.4.1", l, false);
        return view;
    });
    picture("updating", [](Language l) {
        NoticeView view;
        view.content = UpdateNotices::updatingContent(l);
        return view;
    });
}

TEST(NoticePictures, TheWindowAppMissing) {
    picture("window-app-missing", [](Language l) {
        NoticeView view;
        view.content = ProblemNotice::windowApp({"/home/me/Applications/Morvane.app", 0}, l);
        return view;
    });
}

// The hot key's notices on Wayland desktops where only the X11 grab holds
// it: GNOME's with its button, sway's with the line to add.
TEST(NoticePictures, TheHotKeyOnWayland) {
    const auto texts = [](Language l, bool gnome) {
        HotkeyTexts t;
        t.facts.session.wayland = true;
        t.facts.session.gnome = gnome;
        t.facts.session.sway = !gnome;
        t.facts.held = HotkeyBackend::x11;
        t.facts.gnomeShortcuts = gnome;
        t.facts.command = "/opt/Morvane/Morvane.app/Contents/Library/LoginItems/MorvaneAgent.app/Contents/MacOS/"
                          "morvane-tuck-in";
        t.spec = HotkeySpec::standard();
        t.language = l;
        return t;
    };
    picture("hotkey-gnome", [&](Language l) {
        NoticeView view;
        view.content = *texts(l, true).x11OnlyNotice(true);
        return view;
    });
    picture("hotkey-sway", [&](Language l) {
        NoticeView view;
        view.content = *texts(l, false).x11OnlyNotice(true);
        return view;
    });
    picture("hotkey-sway-no-tray", [&](Language l) {
        NoticeView view;
        view.content = texts(l, false).noTrayNotice();
        return view;
    });
    // GNOME's shortcut on a key the person gave it in GNOME's settings.
    picture("hotkey-gnome-own-key", [&](Language l) {
        HotkeyTexts t = texts(l, true);
        t.facts.desktopShortcut = DesktopShortcut{"<Super>t", l == Language::ko ? "모르베인: 넣기" : "Morvane: Tuck In"};
        NoticeView view;
        view.content = t.noTrayNotice();
        return view;
    });
    // Another desktop: the command to bind on its own line, then GNOME's hint.
    picture("hotkey-other-no-tray", [&](Language l) {
        HotkeyTexts other = texts(l, false);
        other.facts.session.sway = false;
        other.facts.command = "/opt/Morvane/bin/morvane-tuck-in";
        NoticeView view;
        view.content = other.noTrayNotice();
        return view;
    });
}

// The hot key's notices at their width, in both languages: the line to
// copy (sway's line, the command to bind) begins a line of its own, ends
// its line, and where it takes more than one line it breaks only after a
// slash, never inside the program's name.
TEST(NoticePictures, ALineToCopyStandsOnItsOwnAndBreaksOnlyAtASlash) {
    const auto plain = [](QString line) {
        line.remove(QChar(0x2060)).remove(QChar(0x200B)).remove(QChar(QChar::LineSeparator));
        return line.replace(QChar(0xA0), QLatin1Char(' '));
    };
    struct Case {
        const char* name;
        bool sway;
        bool noTray;
        const char* command;
    };
    const char* longCommand = "/opt/Morvane/Morvane.app/Contents/Library/LoginItems/MorvaneAgent.app/Contents/MacOS/"
                              "morvane-tuck-in";
    const char* buildCommand = "/home/someone/src/morvane/build/release/bin/morvane-tuck-in";
    const Case cases[] = {
        {"sway, no tray", true, true, longCommand},        {"sway, X11 windows only", true, false, longCommand},
        {"sway, a build folder", true, false, buildCommand}, {"another desktop, no tray", false, true, longCommand},
        {"another desktop, X11 only", false, false, buildCommand},
    };
    for (const Case& c : cases) {
        for (const Language language : {Language::en, Language::ko}) {
            SCOPED_TRACE(std::string(c.name) + (language == Language::ko ? ", ko" : ", en"));
            HotkeyTexts texts;
            texts.facts.session.wayland = true;
            texts.facts.session.sway = c.sway;
            texts.facts.held = HotkeyBackend::x11;
            texts.facts.command = c.command;
            texts.spec = HotkeySpec::standard();
            texts.language = language;
            const std::string copied =
                c.sway ? "bindsym Ctrl+Alt+Mod4+v exec " + std::string(c.command) : std::string(c.command);
            NoticeView view;
            view.content = c.noTray ? texts.noTrayNotice() : *texts.x11OnlyNotice(true);
            view.language = language;
            ThemeEnvironment env;
            env.language = language;
            env.surfaceMode = SurfaceMode::glass;
            NoticeScene scene(env, view);
            const QStringList lines = static_cast<ProblemNoticeView*>(scene.notice)->detailLines();
            // The first line of the copied one, and as many after it as hold it.
            qsizetype first = -1;
            for (qsizetype i = 0; i < lines.size() && first < 0; ++i)
                if (QString::fromStdString(copied).startsWith(plain(lines[i]).trimmed()) && !plain(lines[i]).trimmed().isEmpty())
                    first = i;
            ASSERT_GE(first, 1) << "the line to copy does not begin a line: " << lines.join(" | ").toStdString();
            EXPECT_TRUE(plain(lines[first - 1]).trimmed().endsWith(QLatin1Char(':'))) << lines[first - 1].toStdString();
            QString joined;
            qsizetype i = first;
            for (; i < lines.size() && joined.size() < static_cast<qsizetype>(copied.size()); ++i) {
                const QString part = plain(lines[i]);
                if (!joined.isEmpty()) {
                    EXPECT_TRUE(joined.endsWith(QLatin1Char('/')))
                        << "broke after \"" << joined.right(12).toStdString() << "\"";
                }
                joined += part;
            }
            EXPECT_EQ(joined.trimmed().toStdString(), copied);
            // Nothing follows it on its last line.
            EXPECT_TRUE(plain(lines[i - 1]).trimmed().endsWith("morvane-tuck-in")) << lines[i - 1].toStdString();
        }
    }
}

TEST(NoticePictures, EachNoticeHasItsWidth) {
    struct Case {
        const char* name;
        NoticeView view;
        double width;
    };
    NoticeView toast;
    toast.content = ToastContent{"A", "", true, true};
    NoticeView updated;
    updated.content = UpdateNotices::updatedContent("2.4.1", Language::en, true);
    NoticeView updating;
    updating.content = UpdateNotices::updatingContent(Language::en);
    NoticeView problem;
    problem.content = ProblemNoticeContent{"A", "B", {}};
    const Case cases[] = {{"hud", hud("Copied A", 1, 1, false), 270},
                          {"hud with Mark Used", hud("Copied code 1 of 2", 1, 1, true), 330},
                          {"toast", toast, 340},
                          {"updated with notes", updated, 340},
                          {"updating", updating, 260},
                          {"problem", problem, 340}};
    for (const auto& c : cases) {
        ThemeEnvironment env;
        env.surfaceMode = SurfaceMode::glass;  // no room kept for shadows
        NoticeScene scene(env, c.view);
        auto* surface = static_cast<FloatingSurface*>(scene.notice);
        EXPECT_EQ(surface->shapeRect().width(), c.width) << c.name;
    }
}

TEST(NoticePictures, TheHUDFollowsItsCountdown) {
    auto model = std::make_shared<HUDModel>(HUDContent{"Copied A", 10, 10, false});
    NoticeView view = hud("Copied A", 10, 10, false);
    view.hud = model;
    ThemeEnvironment env;
    NoticeScene scene(env, view);
    auto* shown = static_cast<HUDView*>(scene.notice);
    model->setSeconds(7);
    EXPECT_EQ(shown->content().seconds, 7);
    EXPECT_TRUE(shown->accessibleName().contains("Clears in 7 s"));
}

}  // namespace
}  // namespace morvane
