// The outbox queue: the record names waiting to be saved to the cloud or
// deleted from it. Queueing neither saves the state nor hands anything to
// the transport; the caller does both when its operation ends.

#include <algorithm>

#include "PouchCore/Engine/Pouch.h"

namespace morvane {

void Pouch::queueSave(const std::string& name) {
    auto& saves = s_.outboxSaves;
    if (std::find(saves.begin(), saves.end(), name) == saves.end()) saves.push_back(name);
    auto& deletes = s_.outboxDeletes;
    deletes.erase(std::remove(deletes.begin(), deletes.end(), name), deletes.end());
}

void Pouch::queueDelete(const std::string& name) {
    auto& saves = s_.outboxSaves;
    saves.erase(std::remove(saves.begin(), saves.end(), name), saves.end());
    auto& deletes = s_.outboxDeletes;
    if (std::find(deletes.begin(), deletes.end(), name) == deletes.end()) deletes.push_back(name);
    // The file goes once a state that no longer names it is written.
    store_->removeAfterNextState(name);
    s_.marks.erase(name);
    s_.baseMarks.erase(name);
    s_.authors.erase(name);
    // The transport drops a save it still holds for the name.
    handed_.erase(name);
}

void Pouch::discardNewRecord(const std::string& name) {
    auto& saves = s_.outboxSaves;
    saves.erase(std::remove(saves.begin(), saves.end(), name), saves.end());
    store_->remove(name);
    s_.marks.erase(name);
    s_.authors.erase(name);
}

}  // namespace morvane
