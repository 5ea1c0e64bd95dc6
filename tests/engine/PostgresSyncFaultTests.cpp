// Two engines on one PostgreSQL database (a temporary cluster) while the
// server goes away in the middle of their work: nothing they saved is lost,
// and syncing carries on once the server is back.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "model/PouchError.h"
#include "tests/PostgresCluster.h"
#include "tests/engine/CloudMacSupport.h"

namespace morvane::enginetest {
namespace {

TEST(PostgresSyncFaults, TheServerStoppedMidSyncLosesNothingAndSyncResumes) {
    auto& cluster = testsupport::PostgresCluster::shared();
    const auto url = cluster.urlWithPassFile(cluster.freshDatabase());
    EngineRig scratch;
    const auto keyFile = scratch.root / "root-key";

    CloudMac a(url, "Mac A");
    a.open();
    a.run(a.pouch->createPouch());
    for (int i = 0; i < 5; ++i) a.run(a.pouch->tuckIn(draftOf(ItemKind::key, "early " + std::to_string(i), "v-early-" + std::to_string(i) + "-aaaa")));
    a.sync();
    a.saveRootKey(keyFile);
    CloudMac b(url, "Mac B");
    b.loadRootKey(keyFile);
    b.open();
    b.run(b.pouch->createPouch());
    b.sync();
    ASSERT_EQ(b.titles().size(), 5u);

    // Both change things; the server stops before either has sent.
    for (int i = 0; i < 5; ++i) a.run(a.pouch->tuckIn(draftOf(ItemKind::key, "late " + std::to_string(i), "v-late-" + std::to_string(i) + "-bbbb")));
    b.run(b.pouch->tuckIn(draftOf(ItemKind::key, "from b", "v-from-b-cccc")));
    cluster.stop(true);
    // The engine keeps its changes for later (a sync may report "offline").
    for (auto* mac : {&a, &b}) {
        try {
            mac->sync();
        } catch (const PouchError& e) {
            EXPECT_EQ(e.code, PouchError::Code::offline);
        }
    }
    cluster.start();

    a.sync();
    b.sync();
    a.sync();
    const auto titles = a.titles();
    EXPECT_EQ(titles.size(), 11u);
    EXPECT_EQ(b.titles(), titles);
}

}  // namespace
}  // namespace morvane::enginetest
