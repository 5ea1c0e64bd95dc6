/*
 * Creates the process's one notifier on first use and never deletes it.
 */
#include "PouchUI/Qt/Desktop/DisplayOptionsNotifier.h"

namespace morvane {

DisplayOptionsNotifier& DisplayOptionsNotifier::shared() {
    static DisplayOptionsNotifier* notifier = new DisplayOptionsNotifier;
    return *notifier;
}

}  // namespace morvane
