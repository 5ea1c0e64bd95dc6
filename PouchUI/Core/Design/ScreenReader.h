#pragma once
// The one switch every quiet text view consults: is a screen reader
// running? Asked afresh on every read, so turning the reader on or off is
// followed at the next accessibility request. A process-wide override, none
// at start, replaces the desktop's answer (nothing in the agent sets it;
// tests do). Without a source, or when the source cannot tell, the answer
// is no: quiet views then keep their text to themselves.

#include <memory>
#include <optional>

namespace morvane {

// Where the desktop's answer comes from (on Linux, AT-SPI's
// ScreenReaderEnabled).
class ScreenReaderSource {
public:
    virtual ~ScreenReaderSource() = default;
    virtual std::optional<bool> screenReaderEnabled() = 0;
};

class MemoryScreenReaderSource final : public ScreenReaderSource {
public:
    std::optional<bool> enabled;
    int reads = 0;
    std::optional<bool> screenReaderEnabled() override {
        ++reads;
        return enabled;
    }
};

namespace ScreenReader {

// The override when set, else the source's answer, else false.
bool isOn();

void setOverride(std::optional<bool> value);

// The source asked by isOn(); main thread only.
void setSource(std::shared_ptr<ScreenReaderSource> source);
std::shared_ptr<ScreenReaderSource> source();

}  // namespace ScreenReader
}  // namespace morvane
