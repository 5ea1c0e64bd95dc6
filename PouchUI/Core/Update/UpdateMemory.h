#pragma once
// Where the update coordinator loads and saves its record: inside the
// engine's sealed local state when the agent has an engine, in memory
// otherwise. Neither operation fails; a stored record that cannot be read
// loads as the empty record and stays stored until the next save.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "PouchUI/Core/Update/UpdateRecord.h"

namespace morvane {

class UpdateMemory {
public:
    virtual ~UpdateMemory() = default;
    virtual UpdateRecord load() = 0;
    virtual void save(const UpdateRecord& record) = 0;
};

// Holds the record for this run only.
class InMemoryUpdateMemory final : public UpdateMemory {
public:
    explicit InMemoryUpdateMemory(UpdateRecord record = {}) : record(std::move(record)) {}
    UpdateRecord load() override { return record; }
    void save(const UpdateRecord& r) override {
        record = r;
        ++saves;
    }

    UpdateRecord record;
    std::int64_t saves = 0;
};

// Keeps the record as the engine's sealed update bytes. The engine is
// reached through its read and write of those bytes; it writes its state
// file only when the bytes differ from the ones it holds.
class SealedUpdateMemory final : public UpdateMemory {
public:
    using Bytes = std::vector<std::uint8_t>;
    SealedUpdateMemory(std::function<std::optional<Bytes>()> read, std::function<void(std::optional<Bytes>)> write)
        : read_(std::move(read)), write_(std::move(write)) {}

    UpdateRecord load() override;
    void save(const UpdateRecord& record) override;

private:
    std::function<std::optional<Bytes>()> read_;
    std::function<void(std::optional<Bytes>)> write_;
};

}  // namespace morvane
