// The screen-reader switch: an override, else the installed source.

#include "PouchUI/Core/Design/ScreenReader.h"

#include <utility>


namespace morvane::ScreenReader {
namespace {

struct State {
    std::optional<bool> override_;
    std::shared_ptr<ScreenReaderSource> source;
};

State& state() {
    // Built on the first call, so it can be used even while other statics are still being
    // initialised.
    static State s;
    return s;
}

}  // namespace

bool isOn() {
    State& s = state();
    // Tests presence, not value: an override of false also ends here, and the source is not asked.
    if (s.override_) return *s.override_;
    if (!s.source) return false;
    return s.source->screenReaderEnabled().value_or(false);
}

void setOverride(std::optional<bool> value) { state().override_ = value; }

void setSource(std::shared_ptr<ScreenReaderSource> source) { state().source = std::move(source); }
std::shared_ptr<ScreenReaderSource> source() { return state().source; }

}  // namespace morvane::ScreenReader
