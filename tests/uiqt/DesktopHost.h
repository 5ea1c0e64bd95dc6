#pragma once
// A desktop as a person has one, on the test's X server: a window manager
// (openbox), a compositor (xcompmgr) that can come and go, a picture behind
// the windows, and screenshots of the whole screen taken the way a person
// would (`import -window root`). Each piece is skipped by the caller when
// its program is not installed.

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/X11Windows.h"

namespace morvane::testing {

// A program of the desktop that runs for one test.
class DesktopProgram {
public:
    // False when the program is not installed or does not start.
    bool start(const QString& name, const QStringList& arguments) {
        const QString program = QStandardPaths::findExecutable(name);
        if (program.isEmpty()) return false;
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, arguments);
        return process_.waitForStarted(5000);
    }
    bool running() const { return process_.state() != QProcess::NotRunning; }
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }
    ~DesktopProgram() { stop(); }

private:
    QProcess process_;
};

// openbox as the window manager, unless one already runs (then it is used
// as it is). False when none can be had. openbox names itself before it has
// finished starting, and a window mapped meanwhile was seen lost to it (never
// put into a frame, or framed and never shown): it counts as started once
// it takes a window of its own on.
inline bool startWindowManager(DesktopProgram& wm) {
    if (x11WindowManagerRunning()) return true;
    if (!wm.start("openbox", {"--sm-disable"})) return false;
    return spinUntil([] { return x11WindowManagerRunning(); }, std::chrono::seconds(30)) &&
           x11WindowManagerTakesWindows(30);
}

// A suite with one window manager for all its tests, gone before the next
// suite; `haveWm` says whether there is one.
class WindowManagerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        wm = new DesktopProgram;
        haveWm = startWindowManager(*wm);
    }
    static void TearDownTestSuite() {
        const bool ours = wm && wm->running();
        delete wm;
        wm = nullptr;
        if (ours) spinUntil([] { return !x11WindowManagerRunning(); }, std::chrono::seconds(5));
    }

    static inline DesktopProgram* wm = nullptr;
    static inline bool haveWm = false;
};

// Where the test's pictures go: MORVANE_TEST_OUTPUT when set, else the
// build folder's own.
inline QString desktopPicturesDir() {
    const char* dir = std::getenv("MORVANE_TEST_OUTPUT");
    const QString out = QString::fromUtf8(dir && *dir ? dir : MORVANE_DESKTOP_PICTURES_DIR);
    QDir().mkpath(out);
    return out;
}

// The whole screen as the X server shows it, through ImageMagick's import;
// saved under the name in the pictures folder. Null when import is missing.
// import writes a file of this process's own, read back from there and then
// put in the picture's place in one step: another run of the same tests in
// the same build (another session, another copy) may be writing a picture
// of the same name at the same time.
inline QImage screenshot(const QString& name) {
    const QString import = QStandardPaths::findExecutable("import");
    if (import.isEmpty()) return {};
    const QString dir = desktopPicturesDir();
    const QString path = dir + "/" + name + ".png";
    const QString own = dir + "/." + name + "-" + QString::number(QCoreApplication::applicationPid()) + ".png";
    QProcess process;
    process.start(import, {"-window", "root", own});
    if (!process.waitForStarted(5000)) return {};
    // The X server has to answer import while the test's own windows keep
    // painting: spin the event loop meanwhile.
    spinUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(20));
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        QFile::remove(own);
        return {};
    }
    QImage image(own);
    std::error_code ignored;
    std::filesystem::rename(own.toStdString(), path.toStdString(), ignored);
    if (ignored) QFile::remove(own);
    return image.convertToFormat(QImage::Format_RGB32);
}

// Another program copying: xclip keeps serving the text from its own X
// connection until something else takes the clipboard. False without xclip.
inline bool copyInAnotherProgram(const char* text) {
    const QString xclip = QStandardPaths::findExecutable("xclip");
    if (xclip.isEmpty()) return false;
    QProcess process;
    process.start(xclip, {"-selection", "clipboard", "-i"});
    if (!process.waitForStarted(5000)) return false;
    process.write(text);
    process.closeWriteChannel();
    // xclip leaves a child serving the selection and returns.
    return process.waitForFinished(5000) && process.exitCode() == 0;
}

// What lies behind the windows: a plain colour or a busy picture (fine
// checks of black and white crossed by bands of strong colours).
class Backdrop : public QWidget {
public:
    enum class Kind { black, white, busy };

    Backdrop() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint) {
        setAttribute(Qt::WA_ShowWithoutActivating, true);
        setFocusPolicy(Qt::NoFocus);
    }
    void setKind(Kind kind) {
        kind_ = kind;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        switch (kind_) {
        case Kind::black: painter.fillRect(rect(), Qt::black); break;
        case Kind::white: painter.fillRect(rect(), Qt::white); break;
        case Kind::busy:
            for (int y = 0; y < height(); y += 4)
                for (int x = 0; x < width(); x += 4)
                    painter.fillRect(x, y, 4, 4, ((x + y) / 4) % 2 ? Qt::white : Qt::black);
            const QColor bands[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::magenta, Qt::cyan};
            for (int i = 0; i < 40; ++i)
                painter.fillRect(i * 37 % width(), 0, 9, height(), bands[i % 6]);
            break;
        }
    }

private:
    Kind kind_ = Kind::black;
};

}  // namespace morvane::testing
