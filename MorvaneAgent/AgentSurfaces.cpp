#include "MorvaneAgent/AgentSurfaces.h"

#include "PouchUI/Core/Host/FilePreviews.h"

namespace morvane {

void sweepPreviews() {
    // Previews live in the per-user runtime folder; only our own folders
    // there are removed, and no link is followed.
    if (const auto base = FilePreviews::previewBase()) FilePreviews::sweep(*base);
}

}  // namespace morvane
