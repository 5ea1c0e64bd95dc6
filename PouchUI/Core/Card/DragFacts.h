#pragma once
// How a .env block is kept, and what is being dragged over the card.

#include <cstdint>
#include <optional>

namespace morvane {

// Each line its own item, or the whole block as one note.
enum class EnvMode { things, note };

struct DragFacts {
    std::int64_t files = 0;               // file URLs offered
    std::optional<std::int64_t> bytes;    // their total size, when known
    bool text = false;                    // text is offered

    friend bool operator==(const DragFacts&, const DragFacts&) = default;
};

}  // namespace morvane
