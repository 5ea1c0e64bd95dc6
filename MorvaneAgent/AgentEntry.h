#pragma once
// The agent's command line. Every argument is searched in the whole list
// (the program path included); the first match counts. Without
// --snapshots every argument is ignored and the agent starts.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

class AgentEntry {
public:
    static constexpr std::string_view usageLine = "usage: MorvaneAgent --snapshots <dir> [--only <part>]\n";

    struct Snapshots {
        std::string folder;
        std::optional<std::string> filter;
        bool previewDetector = false;
    };

    // What the command line asks for: none for the agent; a usage error;
    // or a snapshot run.
    struct Command {
        bool usageError = false;
        std::optional<Snapshots> snapshots;
    };
    static Command parse(const std::vector<std::string>& arguments, const std::optional<std::string>& home);

    // Renders the snapshots and answers the names written, one line each.
    using Renderer = std::function<std::vector<std::string>(const Snapshots&)>;

    // The snapshot run, when asked: its exit status (2 usage, 0 with
    // output, 1 without). None: start the agent.
    static std::optional<int> snapshotRun(const std::vector<std::string>& arguments, Renderer render = {},
                                          const std::function<void(std::string_view)>& out = {},
                                          const std::function<void(std::string_view)>& err = {});
};

}  // namespace morvane
