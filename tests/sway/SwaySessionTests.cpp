// The agent's parts on a Wayland desktop (headless sway, started by
// with-sway.sh): the toolkit on XWayland with a native window in front,
// the clipboard through the compositor's data-control protocol as Wayland
// programs see it (wl-copy, wl-paste), and the tray icon with a
// StatusNotifierWatcher.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QWindow>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "model/CoreError.h"
#include "PouchCore/Ports/ClipboardWriter.h"
#include "PouchCore/Ports/MainQueueScheduler.h"
#include "PouchCore/Ports/PasteRead.h"
#include "PouchUI/Core/Shell/AgentEnvironment.h"
#include "PouchUI/Core/Shell/DisplayPlatform.h"
#include "PouchUI/Core/FloatingPanels/FloatingPanelRules.h"
#include "PouchUI/Core/Hotkey/SessionHotkey.h"
#include "PouchUI/Qt/Desktop/X11Focus.h"
#include "PouchUI/Qt/Desktop/FrontProgram.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/Clipboard/LivePasteboard.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "PouchUI/Qt/Status/StatusItemController.h"
#include "PouchUI/Qt/Surfaces/QtStatusSurface.h"
#include "PouchUI/Qt/Clipboard/Wayland/WaylandPasteboard.h"
#include "PouchUI/Qt/Desktop/X11ActiveWindow.h"
#include "tests/uiqt/QtTestSupport.h"

namespace morvane {
namespace {

using testing::spinUntil;

struct ToolRun {
    int status = -1;
    std::string out;
};

// A Wayland clipboard tool, run to its end.
ToolRun run(const QString& program, const QStringList& arguments, const QByteArray& input = {}) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) return {};
    if (!input.isNull()) {
        process.write(input);
        process.closeWriteChannel();
    }
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(1000);
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput().toStdString()};
}

ToolRun paste(const QStringList& arguments = {}) { return run("wl-paste", arguments + QStringList{"--no-newline"}); }

bool contains(const std::string& lines, const std::string& line) {
    std::string::size_type at = 0;
    while (at <= lines.size()) {
        const auto end = lines.find('\n', at);
        if (lines.substr(at, end == std::string::npos ? std::string::npos : end - at) == line) return true;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return false;
}

std::string text(const std::optional<SecretBytes>& bytes) {
    if (!bytes) return "(none)";
    return bytes->withBytes([](std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); });
}

TEST(SwaySession, TheAgentRunsOnXWaylandWithANativeWindowInFront) {
    EXPECT_EQ(chooseDisplayPlatform(AgentEnvironment::current()), DisplayPlatform::x11);
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    EXPECT_EQ(run("swaymsg", {"[app_id=\"foot\" con_id=__focused__]", "nop"}).status, 0) << "foot is not in front";
}

class WaylandClipboard : public ::testing::Test {
protected:
    void SetUp() override {
        pasteboard = WaylandPasteboard::connect();
        ASSERT_TRUE(pasteboard) << "sway offers no data-control protocol";
    }
    // Copies `value` with wl-copy and waits until our connection sees it.
    void copyElsewhere(const QByteArray& value) {
        const auto before = pasteboard->changeCount();
        ASSERT_EQ(run("wl-copy", {}, value).status, 0);
        ASSERT_TRUE(spinUntil([&] { return pasteboard->changeCount() != before; })) << "the copy was not seen";
    }
    // Puts `value` on the clipboard through `writer`. A compositor that
    // does not answer within the write's second refuses it (the writer's
    // own tests cover that); four sway sessions on two busy cores sometimes
    // do, so a refused write is tried again for as long as the run allows.
    static void put(ClipboardWriter& writer, const std::string& value, int clearAfterSeconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            try {
                writer.write(SecretBytes(std::string_view(value)), clearAfterSeconds);
                return;
            } catch (const CoreError& error) {
                if (error.code() != "port-failed" || std::chrono::steady_clock::now() > until) throw;
            }
        }
    }
    std::shared_ptr<WaylandPasteboard> pasteboard;
    QtMainExecutor main;
};

TEST_F(WaylandClipboard, AKeyCopiedByAWaylandProgramIsReadOffTheMainThread) {
    EXPECT_EQ(pasteboard->protocol(), "zwlr_data_control_manager_v1");
    const std::string key = "ghp_q8W2eR5tY7uI9oP1aS3dF6gH0jK4lZ2xC8vB";
    copyElsewhere(QByteArray::fromStdString(key));
    ASSERT_NE(pasteboard->offThreadReader(), nullptr) << "another program's copy is read off the main thread";

    std::optional<PasteCapture> capture;
    PasteRead::readSoon(*pasteboard, main, [&](PasteCapture c) { capture = std::move(c); });
    ASSERT_TRUE(spinUntil([&] { return capture.has_value(); }));
    EXPECT_EQ(text(capture->value), key);
    EXPECT_FALSE(capture->facts.refused.has_value());

    // A copy past the limit gives its size and no bytes.
    copyElsewhere(QByteArray(300 * 1024, 'k'));
    const PasteboardData big = pasteboard->offThreadReader()->read("text/plain", 1000);
    EXPECT_TRUE(big.present);
    EXPECT_GT(big.length, 1000u);
    EXPECT_FALSE(big.bytes.has_value());
}

TEST_F(WaylandClipboard, AnOwnerThatNeverAnswersCostsTheReaderOneSecondAtMost) {
    QProcess owner;
    owner.start("wl-copy", {"--foreground"});
    ASSERT_TRUE(owner.waitForStarted(5000));
    const auto before = pasteboard->changeCount();
    owner.write("held back");
    owner.closeWriteChannel();
    ASSERT_TRUE(spinUntil([&] { return pasteboard->changeCount() != before; }));
    // Stopped, it takes the request and never writes.
    ASSERT_EQ(::kill(static_cast<pid_t>(owner.processId()), SIGSTOP), 0);
    const auto reader = pasteboard->offThreadReader();
    ASSERT_NE(reader, nullptr);
    // The owner stays stopped until the read is over: a reader that waited
    // for it would never come back, so the read runs beside the test and
    // must end while the owner still holds back.
    QElapsedTimer took;
    took.start();
    auto reading = std::async(std::launch::async, [&] { return reader->read("text/plain", 1000); });
    const bool ended = reading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const qint64 elapsed = took.elapsed();
    ::kill(static_cast<pid_t>(owner.processId()), SIGCONT);
    ASSERT_TRUE(ended) << "the reader waited for an owner that never answers";
    EXPECT_FALSE(reading.get().present);
    EXPECT_GE(elapsed, WaylandPasteboard::defaultBudget.count() * 9 / 10) << "the owner was not waited for";
    owner.terminate();
    owner.waitForFinished(3000);
}

TEST_F(WaylandClipboard, TheAgentsClipboardIsTheWaylandOneWhereTheCompositorOffersIt) {
    const LivePasteboard live = installLivePasteboard();
    EXPECT_NE(dynamic_cast<WaylandPasteboard*>(live.pasteboard.get()), nullptr);
    EXPECT_EQ(Pasteboard::general(), live.pasteboard);
}

TEST_F(WaylandClipboard, ACopyCarriesTheMarkersAndIsClearedAfterItsSeconds) {
    MainQueueScheduler scheduler(main);
    auto writer = ClipboardWriter::create(pasteboard, std::shared_ptr<PouchScheduler>(&scheduler, [](auto*) {}));
    const std::string value = "pw-\xED\x8C\x8C\xEC\x9A\xB0-42";
    put(*writer, value, 1);

    const ToolRun types = paste({"--list-types"});
    for (const char* type : {"text/plain;charset=utf-8", "text/plain", "org.nspasteboard.ConcealedType",
                             "org.nspasteboard.TransientType", "x-kde-passwordManagerHint"})
        EXPECT_TRUE(contains(types.out, type)) << type << " missing from:\n" << types.out;
    EXPECT_EQ(paste().out, value);
    EXPECT_EQ(paste({"--type", "x-kde-passwordManagerHint"}).out, "secret");
    EXPECT_TRUE(writer->holdsOurCopy());

    // Its second passes: wl-paste finds nothing.
    EXPECT_TRUE(spinUntil([&] { return !writer->holdsOurCopy(); }, std::chrono::seconds(3)));
    const ToolRun after = paste();
    EXPECT_NE(after.status, 0);
    EXPECT_EQ(after.out, "");

    // A copy the person makes after ours is left alone when ours is due.
    put(*writer, value, 1);
    ASSERT_EQ(paste().out, value);
    {
        SCOPED_TRACE("the person's copy");
        copyElsewhere("mine");
    }
    EXPECT_FALSE(writer->holdsOurCopy());
    spinUntil([] { return false; }, std::chrono::milliseconds(1500));
    EXPECT_EQ(paste().out, "mine");
}

// The threads of this process now.
int threadCount() {
    int count = 0;
    std::error_code error;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) ++count;
    return count;
}

TEST_F(WaylandClipboard, ManySlowReadersAreServedFromTheOneConnectionWithoutAThreadEach) {
    // Larger than two pipes hold: each reader's request stays open until
    // the reader, after its pause, takes the rest.
    std::string value(512 * 1024, 'x');
    for (std::size_t i = 0; i < value.size(); i += 61) value[i] = static_cast<char>('a' + i % 26);
    MainQueueScheduler scheduler(main);
    auto writer = ClipboardWriter::create(pasteboard, std::shared_ptr<PouchScheduler>(&scheduler, [](auto*) {}));
    put(*writer, value, 60);
    ASSERT_EQ(paste().out, value);

    const int before = threadCount();
    // A folder of this run's own: two runs at once must not share one.
    QTemporaryDir own(QDir::tempPath() + "/morvane-slow-readers-XXXXXX");
    ASSERT_TRUE(own.isValid());
    const QString folder = own.path();
    constexpr int readers = 40;
    std::vector<std::unique_ptr<QProcess>> running;
    for (int i = 0; i < readers; ++i) {
        auto reader = std::make_unique<QProcess>();
        reader->start("sh", {"-c", QString("wl-paste --no-newline | (sleep 0.2; cat > %1/%2)").arg(folder).arg(i)});
        running.push_back(std::move(reader));
    }
    int most = before;
    const bool finished = spinUntil(
        [&] {
            most = std::max(most, threadCount());
            return std::all_of(running.begin(), running.end(),
                               [](const auto& r) { return r->state() == QProcess::NotRunning; });
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(finished) << "the readers did not finish";
    EXPECT_LE(most - before, 2) << "threads while " << readers << " readers were served: " << most - before;
    for (int i = 0; i < readers; ++i) {
        QFile out(QString("%1/%2").arg(folder).arg(i));
        ASSERT_TRUE(out.open(QIODevice::ReadOnly)) << i;
        // A reader held up past the stall limit gets the start of the value.
        // Each got at least what the pipes held.
        const std::string got = out.readAll().toStdString();
        EXPECT_GE(got.size(), 64u * 1024) << "reader " << i;
        EXPECT_TRUE(value.starts_with(got)) << "reader " << i << " got other bytes";
    }
    EXPECT_EQ(paste().out, value) << "a reader that takes the value at once gets all of it";
    writer->clearIfOurs();
}

TEST_F(WaylandClipboard, AReaderTakingTheValueSlowlyGetsAllOfItAndOneThatStopsIsCutOff) {
    std::string value(2 * 1024 * 1024, 'y');
    for (std::size_t i = 0; i < value.size(); i += 53) value[i] = static_cast<char>('a' + i % 26);
    MainQueueScheduler scheduler(main);
    auto writer = ClipboardWriter::create(pasteboard, std::shared_ptr<PouchScheduler>(&scheduler, [](auto*) {}));
    put(*writer, value, 60);
    QTemporaryDir own(QDir::tempPath() + "/morvane-slow-reader-XXXXXX");
    ASSERT_TRUE(own.isValid());

    struct Case {
        const char* name;
        const char* reader;  // takes wl-paste's output on its standard input
        bool whole;
    };
    const Case cases[] = {
        // One process taking 32 KiB every 30 ms: the 2 MiB take longer
        // than a second to go (all a paste was once given), but the pipes
        // and the copy wl-paste runs between us hold only a quarter of a
        // megabyte, so we are never kept waiting long.
        {"steady", "perl -e 'while (sysread(STDIN, my $b, 32768)) { syswrite(STDOUT, $b); select(undef, undef, undef, 0.03) }'",
         true},
        // Takes what the pipes hold, then nothing for longer than the limit.
        {"stalled", "sleep 8; cat", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = own.filePath(c.name);
        QProcess reader;
        reader.start("sh", {"-c", QString("wl-paste --no-newline | (%1) > %2").arg(c.reader, file)});
        ASSERT_TRUE(reader.waitForStarted(5000));
        ASSERT_TRUE(spinUntil([&] { return reader.state() == QProcess::NotRunning; }, std::chrono::seconds(30)));
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::ReadOnly));
        const std::string got = out.readAll().toStdString();
        EXPECT_TRUE(value.starts_with(got)) << "other bytes";
        if (c.whole)
            EXPECT_EQ(got.size(), value.size());
        else
            EXPECT_LT(got.size(), value.size()) << "a reader that stopped taking the value was not cut off";
    }
    writer->clearIfOurs();
}

TEST_F(WaylandClipboard, ClearingEmptiesAnotherProgramsCopy) {
    copyElsewhere("someone else's text");
    const auto before = pasteboard->changeCount();
    EXPECT_EQ(pasteboard->clearContents(), before + 1);
    // Our emptying does not count as someone else's change.
    spinUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(pasteboard->changeCount(), before + 1);
    EXPECT_NE(paste().status, 0);
    EXPECT_EQ(paste().out, "");
}

TEST(SwayTray, TheIconRegistersWithTheWatcherAndTakesItsPlaceFromActivate) {
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    auto controller = std::make_unique<StatusItemController>();
    StatusItemController& status = *controller;
    QtStatusSurface surface(std::move(controller));
    int clicks = 0;
    surface.onClick = [&] { ++clicks; };
    surface.install();

    QDBusInterface watcher("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher");
    QStringList items;
    ASSERT_TRUE(spinUntil([&] {
        items = watcher.property("RegisteredStatusNotifierItems").toStringList();
        return !items.isEmpty();
    })) << "the icon did not register";
    const QString item = items.first();
    const QString service = item.left(item.indexOf('/'));
    const QString path = item.mid(item.indexOf('/'));

    // The tray tells no geometry and the pointer is stale: the panel's
    // anchor is the screen's top right corner (no bar reserves an edge).
    ASSERT_FALSE(status.frame().has_value());
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const auto corner = surface.frame();
    ASSERT_TRUE(corner.has_value());
    EXPECT_GE(corner->right(), screen.right() - 40.0);
    EXPECT_GE(corner->top(), screen.height() - 1.0);

    // A host activates the icon at a point: the click comes, and the point
    // is where the panel hangs from.
    QDBusMessage activate = QDBusMessage::createMethodCall(service, path, "org.kde.StatusNotifierItem", "Activate");
    activate << 1111 << 9;
    ASSERT_TRUE(QDBusConnection::sessionBus().send(activate));
    ASSERT_TRUE(spinUntil([&] { return clicks == 1; }));
    const auto at = surface.frame();
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(*at, (PanelRect{1111, screen.height() - 9.0 - 1, 1, 1}));
}

// Another program's X11 window, in front, then a native window in front:
// the front program X11 reported is not kept as the one the person is in.
TEST(SwaySession, ANativeWindowInFrontLeavesTheFrontProgramUnknown) {
    FrontProgram::startWatching();
    QProcess other;
    other.start(QCoreApplication::applicationFilePath(), {"--x11-window"});
    ASSERT_TRUE(other.waitForStarted(5000));
    const auto otherPid = static_cast<std::int32_t>(other.processId());
    ASSERT_TRUE(spinUntil([&] { return X11ActiveWindow::pid() == otherPid; })) << "the X11 window was not in front";
    const auto named = FrontProgram::frontmostOther();
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->pid, otherPid);

    ASSERT_EQ(run("swaymsg", {"[app_id=\"foot\"] focus"}).status, 0);
    EXPECT_TRUE(spinUntil([] { return !X11ActiveWindow::pid().has_value(); })) << "XWayland still names a window";
    EXPECT_FALSE(FrontProgram::frontmostOther().has_value()) << "the X11 program left behind is named";

    other.kill();
    other.waitForFinished(5000);
}

// Types into whatever sway gives the keyboard, as a keyboard would (a
// virtual keyboard), until `typed` says it arrived: a few keys each time,
// since the first keys after a virtual keyboard's new keymap may be dropped
// on the way to XWayland.
bool typeUntil(const std::function<bool()>& typed) {
    for (int i = 0; i < 5; ++i) {
        if (run("wtype", {"-d", "50", "kkkkkk"}).status != 0) return false;
        if (spinUntil(typed, std::chrono::seconds(2))) return true;
    }
    return false;
}

// sway centres a floating X11 window whatever position it asks for, and
// again whenever it is resized: the list panel asks sway, over its socket,
// to put it back where it asked to be. It is a window sway manages, so it
// keeps the keyboard, and typing reaches its field instead of nobody.
TEST(SwaySession, TheListPanelOpensWhereItAsksAndTypingReachesItsField) {
    EXPECT_TRUE(listPanelPlacesItself(HotkeySession::of(AgentEnvironment::current())));
    const QRect asked(1353 - 360, 17, 360, 240);
    for (const bool placesItself : {false, true}) {
        SCOPED_TRACE(placesItself ? "placing itself" : "placed by sway");
        auto panel = makeFloatingPanel(asked.width(), asked.height());
        auto* field = new QLineEdit;
        panel->setContentView(field);
        panel->setPlacesItself(placesItself);
        panel->setGeometry(asked);
        panel->showPanel();
        field->setFocus();
        ASSERT_TRUE(spinUntil([&] { return panel->isActiveWindow(); })) << "the panel did not take the keyboard";
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        if (placesItself) {
            EXPECT_TRUE(spinUntil([&] { return panel->geometry() == asked; }))
                << panel->geometry().x() << "," << panel->geometry().y();
            // Grown while it shows: sway centres it again, and it goes back.
            panel->resize(asked.width(), asked.height() + 60);
            EXPECT_TRUE(spinUntil([&] { return panel->geometry() == QRect(asked.topLeft(), QSize(360, 300)); }))
                << panel->geometry().x() << "," << panel->geometry().y();
        } else {
            // Where sway puts it: the middle of the screen.
            EXPECT_TRUE(spinUntil([&] { return panel->geometry().center() == screen.center(); }))
                << panel->geometry().x() << "," << panel->geometry().y();
        }
        // It keeps the keyboard, and keys typed reach its field.
        // (X's focus settles on it once sway is done placing it.)
        EXPECT_TRUE(panel->isActiveWindow());
        EXPECT_TRUE(spinUntil([&] { return x11focus::hasInputFocus(panel->winId()); })) << "X's focus is elsewhere";
        EXPECT_TRUE(typeUntil([&] { return !field->text().isEmpty(); })) << "typing did not reach the field";
        EXPECT_EQ(field->text(), QString(field->text().size(), QLatin1Char('k')));
        panel->hide();
        ASSERT_EQ(run("swaymsg", {"[app_id=\"foot\"] focus"}).status, 0);
        ASSERT_TRUE(spinUntil([&] { return !panel->isActiveWindow(); }));
    }
}

// Where the panel's window is, as sway tells the program, from the moment
// it is shown until it is hidden: each place it is told, and when.
class PlaceLog final : public QObject {
public:
    struct Report {
        qint64 ms = 0;
        QPoint at;
    };
    explicit PlaceLog(QWidget& window) : window_(window) { window.installEventFilter(this); }
    void start() {
        reports.clear();
        shownAt.reset();
        clock_.start();
    }
    std::vector<Report> reports;
    std::optional<qint64> shownAt;  // when its window was first exposed

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Move && event->spontaneous())
            reports.push_back({clock_.elapsed(), window_.pos()});
        // Its system window is made anew for each showing: the new one is
        // watched.
        if (event->type() == QEvent::Show) {
            QWindow* handle = window_.windowHandle();
            if (handle && handle != watching_) {
                watching_ = handle;
                handle->installEventFilter(this);
            }
        }
        if (event->type() == QEvent::Expose && !shownAt && window_.windowHandle() &&
            window_.windowHandle()->isExposed())
            shownAt = clock_.elapsed();
        return false;
    }

private:
    QWidget& window_;
    QElapsedTimer clock_;
    QPointer<QWindow> watching_;
};

// sway centres a floating X11 window as it maps it; the panel asks to be
// mapped at its place, so sway never reports it anywhere else, at its
// first showing and every one after (sway runs a rule once for a window).
TEST(SwaySession, TheListPanelShowsAtItsPlaceFromItsFirstFrame) {
    const QRect asked(1280 - 360 - 8, 17, 360, 240);
    auto panel = makeFloatingPanel(asked.width(), asked.height());
    panel->setContentView(new QLineEdit);
    panel->setPlacesItself(true);
    PlaceLog log(*panel);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    std::vector<qint64> elsewhere;
    for (int showing = 0; showing < 6; ++showing) {
        SCOPED_TRACE(showing);
        // Every other showing at another place, as a tray that moved.
        const QPoint at = asked.topLeft() - QPoint(showing % 2 ? 40 : 0, 0);
        log.start();
        panel->setGeometry(QRect(at, asked.size()));
        panel->showPanel();
        ASSERT_TRUE(spinUntil([&] { return log.shownAt.has_value() && panel->pos() == at; }))
            << panel->pos().x() << "," << panel->pos().y();
        // A round trip through sway: whatever it reported is in by now.
        ASSERT_EQ(run("swaymsg", {"nop"}).status, 0);
        testing::spinFor(std::chrono::milliseconds(20));
        qint64 away = 0;
        std::optional<qint64> since;
        for (const auto& report : log.reports) {
            if (report.at != at && !since) since = report.ms;
            if (report.at == at && since) {
                away += report.ms - *since;
                since.reset();
            }
            EXPECT_EQ(report.at, at) << "told " << report.at.x() << "," << report.at.y() << " at " << report.ms
                                     << " ms (the centre is " << screen.center().x() - asked.width() / 2 << ","
                                     << screen.center().y() - asked.height() / 2 << ")";
        }
        elsewhere.push_back(away);
        panel->hide();
        ASSERT_TRUE(spinUntil([&] { return !x11focus::isViewable(panel->winId()); }));
    }
    std::string figures;
    for (const qint64 ms : elsewhere) figures += std::to_string(ms) + " ";
    std::printf("the panel away from its place after showing (ms): %s\n", figures.c_str());
    ASSERT_EQ(run("swaymsg", {"[app_id=\"foot\"] focus"}).status, 0);
}

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) {
    // The other program of the front-program test: one X11 window.
    if (argc == 2 && std::string(argv[1]) == "--x11-window") {
        static char platformOption[] = "-platform";
        static char xcb[] = "xcb";
        char* arguments[] = {argv[0], platformOption, xcb, nullptr};
        int count = 3;
        QApplication app(count, arguments);
        QWidget window;
        window.setWindowTitle("other");
        window.resize(200, 100);
        window.show();
        return app.exec();
    }
    testing::InitGoogleTest(&argc, argv);
    // The agent's choice of platform, as it makes it.
    std::vector<char*> arguments(argv, argv + argc);
    static char platformOption[] = "-platform";
    static char xcb[] = "xcb";
    if (morvane::chooseDisplayPlatform(morvane::AgentEnvironment::current()) == morvane::DisplayPlatform::x11)
        arguments.insert(arguments.begin() + 1, {platformOption, xcb});
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    QApplication app(count, arguments.data());
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
