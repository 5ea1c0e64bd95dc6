// Steps of starting and of the sync that belong to the keys, membership and
// sync work, and the item operations: each is a placeholder until that work
// lands. A placeholder that stands for an action the caller relies on
// refuses with `unsupported` rather than pretend it happened.

#include "PouchCore/Engine/Pouch.h"

namespace morvane {

// ---------------------------------------------------------------- start and sync steps




}  // namespace morvane
