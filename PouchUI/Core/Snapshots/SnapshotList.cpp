/*
 * Lists the pictures in their fixed order and has them drawn and written, either in this process
 * or by forked children. plan() is the one source of names and order, and the other paths walk its
 * result. With workers, the plan is made before the fork, so a plain index means the same shot in
 * parent and child. Indices go out through one pipe and come back through another once the file is
 * written, and the parent puts them back in plan order.
 */
#include "PouchUI/Core/Snapshots/SnapshotList.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "PouchUI/Core/Snapshots/CardStates.h"
#include "PouchUI/Core/Snapshots/PanelStates.h"
#include "PouchUI/Core/Snapshots/SheetStates.h"

namespace morvane::Snapshots {
namespace {

constexpr bool appearances[] = {false, true};

const char* appearance(bool dark) { return dark ? "dark" : "light"; }

// Keeps only a reference to the filter, so the filter must outlive the Lister, as the parameter of
// plan() does.
struct Lister {
    const std::optional<std::string>& filter;
    std::vector<Planned> out;

    void add(Family family, const std::string& stem, const std::string& state, Options options) {
        // The appearance is added before the test, so a filter such as "env-ko-dark" can match. An
        // empty filter string is found in every name and keeps all shots.
        std::string name = stem + "-" + appearance(options.dark);
        if (filter && name.find(*filter) == std::string::npos) return;
        out.push_back(Planned{std::move(name), family, state, options});
    }
};

}  // namespace

// The reference is writable: storing through it changes what later callers get. A forked child has
// its own copy, so a change made there does not reach the parent.
Proposer& proposer() {
    static Proposer held = Proposer::preview();
    return held;
}

const std::vector<NamedGlyph>& glyphStates() {
    static const std::vector<NamedGlyph> states = {
        {"plain", GlyphState::plain()},
        {"empty", GlyphState::empty()},
        {"locked", GlyphState::locked()},
        {"attention", GlyphState::attention()},
        {"drop", GlyphState::dropTarget()},
        {"clipboard-full", GlyphState::clipboard(1.0)},
        {"clipboard-half", GlyphState::clipboard(0.5)},
        {"clipboard-low", GlyphState::clipboard(0.15)},
        {"tucking-1", GlyphState::tucking(0.15)},
        {"tucking-2", GlyphState::tucking(0.32)},
        {"tucking-3", GlyphState::tucking(0.5)},
        {"tucking-4", GlyphState::tucking(0.75)},
        {"tucking-5", GlyphState::tucking(0.9)},
    };
    return states;
}

std::vector<NamedGlyph> glyphSheetFrames() {
    std::vector<NamedGlyph> frames;
    // Keeps 9 of the 13 states: the eight before the tucking ones, then "tucking-2".
    for (const NamedGlyph& g : glyphStates())
        if (!g.name.starts_with("tucking-") || g.name == "tucking-2") frames.push_back(g);
    return frames;
}

// Names have to stay unique, since each becomes a file name and a second shot of the same name
// would replace the first one's file.
std::vector<Planned> plan(const std::optional<std::string>& filter) {
    Lister list{filter, {}};
    const Options en{false, Language::en, SurfaceMode::snapshot};
    // Takes the options by value, so `en` stays as it is for the next call.
    const auto with = [](Options o, bool dark, Language language, SurfaceMode surface = SurfaceMode::snapshot) {
        o.dark = dark;
        o.language = language;
        o.surface = surface;
        return o;
    };
    // 1. The card.
    for (bool dark : appearances)
        for (const CardStates::State& s : CardStates::all())
            list.add(Family::card, "card-" + s.name, s.name, with(en, dark, Language::en));
    // 2. The card in Korean and on the solid surface.
    for (bool dark : appearances) {
        // Only the shot's name carries "-ko" or "-solid". The state stays the plain card state,
        // and the options carry the difference.
        list.add(Family::card, "card-known-ko", "known", with(en, dark, Language::ko));
        list.add(Family::card, "card-env-ko", "env", with(en, dark, Language::ko));
        list.add(Family::card, "card-known-solid", "known", with(en, dark, Language::en, SurfaceMode::solid));
        list.add(Family::card, "card-band-newkey-ko", "band-newkey", with(en, dark, Language::ko));
    }
    // 3. The panel, then three of its states in Korean.
    for (bool dark : appearances) {
        for (const PanelStates::State& s : PanelStates::all())
            list.add(Family::panel, "panel-" + s.name, s.name, with(en, dark, Language::en));
        for (const char* state : {"all", "strip-full", "purge", "secureinput", "purge-long", "actions-long",
                                  "actions-name"})
            list.add(Family::panel, std::string("panel-") + state + "-ko", state, with(en, dark, Language::ko));
    }
    // 4. The HUD and the toasts; 5. the sheets.
    for (bool dark : appearances)
        for (const SheetStates::Stem& s : SheetStates::noticeStems())
            list.add(Family::notice, s.stem, s.stem, with(en, dark, s.language));
    for (bool dark : appearances)
        for (const SheetStates::Stem& s : SheetStates::sheetStems())
            list.add(Family::sheet, s.stem, s.stem, with(en, dark, s.language));
    // 6. The tray glyphs one by one; 7. all of them on one sheet.
    for (bool dark : appearances) {
        for (const NamedGlyph& g : glyphStates()) list.add(Family::glyph, "glyph-" + g.name, g.name, with(en, dark, Language::en));
        list.add(Family::glyphSheet, "glyph-sheet", "sheet", with(en, dark, Language::en));
    }
    // `out` is a member, not a local variable, so without the move the whole list would be copied.
    return std::move(list.out);
}

// A null pointer and an empty function both mean listing only. The drawn PNGs are all held in
// memory together, unlike in renderAll().
std::vector<Shot> allShots(const std::optional<std::string>& filter, const Render* render) {
    std::vector<Shot> shots;
    for (const Planned& p : plan(filter)) {
        Shot shot{p.name, std::nullopt};
        if (render && *render) shot.data = (*render)(p);
        shots.push_back(std::move(shot));
    }
    return shots;
}

namespace {

// Writes one drawn shot to "<dir>/<name>.png"; whether it was written.
bool writeShot(const std::string& dir, const Planned& p, const std::string& data) {
    const std::filesystem::path path = std::filesystem::path(dir) / (p.name + ".png");
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the last bytes, so a failure there, such as a full disk, still shows in the
    // test below.
    file.close();
    return static_cast<bool>(file);
}

// Whole reads and writes of a pipe, through interruptions. A read of 4
// bytes or fewer from a pipe is never split between two readers.
bool readIndex(int fd, std::uint32_t& index) {
    for (;;) {
        // Zero bytes means that every write end is closed and the pipe is drained; that ends the
        // caller's loop just as an error does.
        const ssize_t n = ::read(fd, &index, sizeof index);
        if (n == static_cast<ssize_t>(sizeof index)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// Four bytes are far below the size up to which a pipe write is atomic, so indices from several
// children never mix on `done`.
bool writeIndex(int fd, std::uint32_t index) {
    for (;;) {
        const ssize_t n = ::write(fd, &index, sizeof index);
        if (n == static_cast<ssize_t>(sizeof index)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// One child: draws the shots whose indices it takes from `work` and names
// each one written on `done`.
[[noreturn]] void workerLoop(const std::string& dir, const std::vector<Planned>& shots, int work, int done,
                             const std::function<Render()>& start) {
    int status = 0;
    try {
        // Runs inside the try, so a renderer that cannot be made ends the child with status 1.
        const Render render = start();
        std::uint32_t index = 0;
        while (readIndex(work, index)) {
            if (index >= shots.size()) continue;
            const std::optional<std::string> data = render ? render(shots[index]) : std::nullopt;
            // The index is sent only after the file is written. A shot that is not drawn or
            // written is merely left out; only a failed report sets the status.
            if (data && writeShot(dir, shots[index], *data) && !writeIndex(done, index)) status = 1;
        }
    } catch (...) {
        status = 1;
    }
    // The parent's state (buffers, handlers) is not this child's to flush.
    ::_exit(status);
}

}  // namespace

std::vector<std::string> renderAll(const std::string& dir, const std::optional<std::string>& filter,
                                   const Render& render) {
    // The error is dropped: if the folder is missing, each writeShot() fails to open its file and
    // the answer is empty.
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    std::vector<std::string> written;
    for (const Planned& p : plan(filter)) {
        // Each shot is drawn, written and dropped before the next one.
        const std::optional<std::string> data = render ? render(p) : std::nullopt;
        if (data && writeShot(dir, p, *data)) written.push_back(p.name);
    }
    return written;
}

unsigned usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the affinity mask, not the machine: a process bound to 2 of 8 processors gets 2.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

std::vector<std::string> renderAllInWorkers(const std::string& dir, const std::optional<std::string>& filter,
                                            unsigned workers, const std::function<Render()>& start) {
    const std::vector<Planned> shots = plan(filter);
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    // At most one worker for each shot: 8 workers and 3 shots give 3. With 0 or 1 left, no pipe is
    // opened and the drawing stays here.
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, shots.size()));
    int work[2] = {-1, -1}, done[2] = {-1, -1};
    // Every index goes into the work pipe before any child starts, so it
    // must fit in the pipe's buffer (64 KiB: 16384 shots).
    const bool piped = workers > 1 && shots.size() <= 16384 && ::pipe2(work, O_CLOEXEC) == 0;
    if (piped && ::pipe2(done, O_CLOEXEC) != 0) {
        ::close(work[0]);
        ::close(work[1]);
        // Back to -1, so the one test of work[0] below covers a failure of either pipe.
        work[0] = work[1] = -1;
    }
    const auto inHere = [&] { return renderAll(dir, filter, start ? start() : Render{}); };
    if (work[0] < 0) return inHere();
    // After a failed write nothing more is queued and no child is started, so the empty `children`
    // leads to inHere() further down.
    bool queued = true;
    for (std::uint32_t i = 0; i < shots.size(); ++i) queued = queued && writeIndex(work[1], i);
    ::close(work[1]);

    // The write end of `work` is closed before the fork, so no child inherits it. Otherwise the
    // children would wait forever on the drained queue.
    std::vector<pid_t> children;
    if (queued) {
        // Empties the stdio buffers first, so no child holds a copy of pending output that it
        // could print again.
        std::fflush(nullptr);
        for (unsigned w = 0; w < workers; ++w) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(done[0]);
                workerLoop(dir, shots, work[0], done[1], start);
            }
            // Children already started go on and take the whole queue between them.
            if (pid < 0) break;
            children.push_back(pid);
        }
    }
    ::close(work[0]);
    ::close(done[1]);
    // Indices arrive in the order of finishing, so they are only ticked off here. The parent's own
    // done[1] must be closed by now, or the read below would never see the end.
    std::vector<bool> drawn(shots.size(), false);
    std::uint32_t index = 0;
    while (readIndex(done[0], index))
        if (index < shots.size()) drawn[index] = true;
    ::close(done[0]);

    int failure = 0;  // the first child's failure: a signal (negative) or a status
    for (const pid_t pid : children) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // The first failure in starting order is kept, but the remaining children are still waited
        // for.
        if (failure != 0) continue;
        if (WIFSIGNALED(status)) failure = -WTERMSIG(status);
        else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) failure = WEXITSTATUS(status);
    }
    // A child killed by signal 11 gives -11: the parent raises 11 on itself with the default
    // action and, should that return, exits with 128 + 11 = 139.
    if (failure < 0) {
        ::signal(-failure, SIG_DFL);
        ::raise(-failure);
        ::_exit(128 - failure);
    }
    if (failure > 0) ::_exit(failure);
    if (children.empty()) return inHere();

    std::vector<std::string> written;
    for (std::size_t i = 0; i < shots.size(); ++i)
        if (drawn[i]) written.push_back(shots[i].name);
    return written;
}

}  // namespace morvane::Snapshots
