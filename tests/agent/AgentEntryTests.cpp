/*
 * Checks how the agent's command line leads to a snapshot run or an ordinary start. Parsing is
 * tested with the home folder passed in, so the real one doesn't matter. Whole runs go through a
 * helper that gathers both output streams as text, with the renderer given as a callback.
 */
#include <gtest/gtest.h>

#include "MorvaneAgent/AgentEntry.h"

namespace morvane {
namespace {

struct Run {
    // Empty when the arguments ask for no snapshots; otherwise the exit status.
    std::optional<int> status;
    std::string out;
    std::string err;
};

Run run(std::vector<std::string> args, AgentEntry::Renderer render = {}) {
    Run r;
    args.push_back("--preview-detector");  // keeps the rule table out of these runs
    r.status = AgentEntry::snapshotRun(
        args, std::move(render), [&](std::string_view t) { r.out += t; }, [&](std::string_view t) { r.err += t; });
    return r;
}

TEST(AgentEntry, CommandLine) {
    // Without --snapshots every argument is ignored and the agent starts.
    EXPECT_FALSE(run({"MorvaneAgent", "--only", "card"}).status);

    // Called directly, because run() appends an argument and --snapshots would no longer come
    // last, without its folder.
    auto usage = AgentEntry::snapshotRun({"MorvaneAgent", "--snapshots"}, {}, [](std::string_view) {},
                                         [](std::string_view) {});
    ASSERT_TRUE(usage);
    EXPECT_EQ(*usage, 2);

    const auto parsed = AgentEntry::parse({"MorvaneAgent", "--snapshots", "~/shots", "--only"}, "/home/u");
    ASSERT_TRUE(parsed.snapshots);
    EXPECT_EQ(parsed.snapshots->folder, "/home/u/shots");
    EXPECT_FALSE(parsed.snapshots->filter);  // --only as the last argument: everything

    // Only "~" and "~/" stand for the home folder.
    const std::pair<std::string, std::string> folders[] = {
        {"~", "/home/u"}, {"~/", "/home/u/"}, {"~other/x", "~other/x"}, {"~~", "~~"}, {"a/~/b", "a/~/b"}};
    // Only the tilde is replaced, so "~/" keeps its slash and becomes "/home/u/".
    for (const auto& [typed, folder] : folders) {
        const auto p = AgentEntry::parse({"MorvaneAgent", "--snapshots", typed}, "/home/u");
        ASSERT_TRUE(p.snapshots);
        EXPECT_EQ(p.snapshots->folder, folder) << typed;
    }
    // Without a home folder nothing is expanded.
    EXPECT_EQ(AgentEntry::parse({"x", "--snapshots", "~/shots"}, std::nullopt).snapshots->folder, "~/shots");

    const auto filtered = AgentEntry::parse({"x", "--only", "card", "--snapshots", "/d", "--only", "panel"}, {});
    ASSERT_TRUE(filtered.snapshots);
    EXPECT_EQ(filtered.snapshots->filter, "card");  // the first match counts
}

TEST(AgentEntry, SnapshotRunStatusFollowsOutput) {
    // No renderer is given, so nothing is produced: the count is 0 and the status 1.
    auto none = run({"MorvaneAgent", "--snapshots", "/tmp/shots"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "MorvaneAgent: 0 snapshots in /tmp/shots\n");

    // Two names returned give status 0; the names go to out, the count to err.
    auto some = run({"MorvaneAgent", "--snapshots", "/tmp/shots"},
                    [](const AgentEntry::Snapshots&) { return std::vector<std::string>{"a.png", "b.png"}; });
    EXPECT_EQ(some.status, 0);
    EXPECT_EQ(some.out, "a.png\nb.png\n");
    EXPECT_EQ(some.err, "MorvaneAgent: 2 snapshots in /tmp/shots\n");
}

}  // namespace
}  // namespace morvane
