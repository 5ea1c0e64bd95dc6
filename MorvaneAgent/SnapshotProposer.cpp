/*
 * Sets the proposer the snapshots share: a live one around the given detector, or the fallback for
 * null.
 */
#include "MorvaneAgent/SnapshotProposer.h"

#include <utility>

#include "PouchUI/Core/Card/Proposer.h"
#include "PouchUI/Core/Snapshots/SnapshotList.h"

namespace morvane {

void useDetectorForSnapshots(std::shared_ptr<const detect::Detector> detector) {
    Snapshots::proposer() = detector ? Proposer::live(std::move(detector)) : Proposer::fallback();
}

}  // namespace morvane
