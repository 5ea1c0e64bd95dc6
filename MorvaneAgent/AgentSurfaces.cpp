#include "MorvaneAgent/AgentSurfaces.h"

#include "PouchUI/Core/Host/FilePreviews.h"

namespace morvane {

void sweepPreviews() {
    // Previews live in the per-user runtime folder, or in our own folder in
    // the temporary folder; only our own folders are removed, and no link
    // is followed.
    FilePreviews::sweepEverywhere();
}

}  // namespace morvane
