/*
 * Parses the command line and, when it asks for snapshots, runs them in place of the agent.
 * snapshotRun passes the arguments and HOME to parse, sets up the detector the pictures need,
 * calls the renderer and turns the number of names it gives into an exit status. An empty result
 * tells the caller to start the agent as usual.
 */
#include "MorvaneAgent/AgentEntry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "MorvaneAgent/Assembly.h"
#include "PouchCore/Ports/PouchLog.h"
#include "MorvaneAgent/SnapshotProposer.h"
#include "PouchUI/Core/Preview/PreviewData.h"
#include "detect/Detector.h"

namespace morvane {

AgentEntry::Command AgentEntry::parse(const std::vector<std::string>& arguments,
                                      const std::optional<std::string>& home) {
    Command command;
    const auto at = [&](std::string_view name) { return std::find(arguments.begin(), arguments.end(), name); };
    const auto snapshots = at("--snapshots");
    if (snapshots == arguments.end()) return command;
    // A flag with no folder after it leaves snapshots empty, so the caller must test usageError
    // first or the mistake would look like a normal agent start.
    if (snapshots + 1 == arguments.end()) {
        command.usageError = true;
        return command;
    }
    Snapshots s;
    // With home "/home/a", "~/out" loses its first character and becomes "/home/a/out", and "~"
    // alone becomes "/home/a". Without a home the text stays as typed.
    s.folder = *(snapshots + 1);
    // Only "~" and "~/..." are the home folder; "~name/..." is left as typed.
    if ((s.folder == "~" || s.folder.starts_with("~/")) && home) s.folder = *home + s.folder.substr(1);
    // An --only at the very end has no value: the filter stays unset and the run goes on, unlike
    // --snapshots, which then fails.
    if (const auto only = at("--only"); only != arguments.end() && only + 1 != arguments.end()) s.filter = *(only + 1);
    s.previewDetector = at("--preview-detector") != arguments.end();
    command.snapshots = std::move(s);
    return command;
}

std::optional<int> AgentEntry::snapshotRun(const std::vector<std::string>& arguments, Renderer render,
                                           const std::function<void(std::string_view)>& out,
                                           const std::function<void(std::string_view)>& err) {
    const auto write = [](const std::function<void(std::string_view)>& to, FILE* file, std::string_view text) {
        if (to) {
            to(text);
        } else {
            std::fwrite(text.data(), 1, text.size(), file);
            std::fflush(file);
        }
    };
    // getenv gives null when HOME is unset, and a std::string must not be built from null.
    const char* home = std::getenv("HOME");
    const Command command = parse(arguments, home ? std::optional<std::string>(home) : std::nullopt);
    if (command.usageError) {
        write(err, stderr, usageLine);
        return 2;
    }
    if (!command.snapshots) return std::nullopt;
    const Snapshots& s = *command.snapshots;
    if (!s.previewDetector) {
        // The card pictures read their samples with the real detector; loading
        // it reports a rules failure as every assembly does (and then the
        // proposer it gives works without detection).
        AssemblyContext context;
        context.writeError = [&](std::string_view line) { write(err, stderr, line); };
        context.log = [](const PouchLogLine& line) { PouchLog::agent(line); };
        std::shared_ptr<const detect::Detector> detector;
        if (!Built::rules(context).second) {
            try {
                detector = std::make_shared<const detect::Detector>(
                    detect::Detector::bundled([] { return PreviewData::reference(); }));
            } catch (...) {
                // Loaded a moment ago; should it fail now, the pictures use
                // the proposer that works without detection.
            }
        }
        // Also called with an empty pointer when the rules failed.
        useDetectorForSnapshots(std::move(detector));
    }
    const std::vector<std::string> lines = render ? render(s) : std::vector<std::string>{};
    for (const auto& line : lines) write(out, stdout, line + "\n");
    write(err, stderr, "MorvaneAgent: " + std::to_string(lines.size()) + " snapshots in " + s.folder + "\n");
    // Without a renderer the list is empty, so the run ends with 1. Three names give three lines
    // on out, a count on err, and 0.
    return lines.empty() ? 1 : 0;
}

}  // namespace morvane
