// Loading never fails: nothing stored, or bytes that are not a record, give
// the empty record. Saving hands the engine the stored form; a record that
// cannot be written (a date outside the years 0000-9999) hands it nothing.

#include "PouchUI/Core/Update/UpdateMemory.h"

#include <stdexcept>

namespace morvane {

UpdateRecord SealedUpdateMemory::load() {
    const std::optional<Bytes> stored = read_();
    if (!stored) return {};
    return UpdateRecord::decode(*stored).value_or(UpdateRecord{});
}

void SealedUpdateMemory::save(const UpdateRecord& record) {
    std::optional<Bytes> bytes;
    try {
        bytes = record.encode();
    } catch (const std::exception&) {
        bytes.reset();
    }
    write_(std::move(bytes));
}

}  // namespace morvane
