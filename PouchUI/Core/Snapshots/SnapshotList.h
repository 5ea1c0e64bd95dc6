#pragma once
// The list of surface pictures that `MorvaneAgent --snapshots <dir>` writes:
// every shot's name and what it shows, in one fixed order (card, card
// extras, panel, HUD and toasts, sheets, tray glyphs, the glyph sheet; in
// each family every light shot, then every dark one), the name filter, and
// the writing of "<dir>/<name>.png". Drawing a shot is the caller's: the
// Qt part hands in a function that turns one planned shot into PNG bytes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Card/Proposer.h"
#include "PouchUI/Core/Design/Theme.h"
#include "PouchUI/Core/Status/MenuGlyphPlan.h"
#include "model/Language.h"

namespace morvane::Snapshots {

// How one shot is drawn.
struct Options {
    bool dark = false;
    Language language = Language::en;
    SurfaceMode surface = SurfaceMode::snapshot;
    friend bool operator==(const Options&, const Options&) = default;
};

enum class Family { card, panel, notice, sheet, glyph, glyphSheet };

// One shot to draw: its name, its family, the state it shows (a card state,
// a panel state, a notice or sheet stem, a glyph name) and its options.
// Glyph shots use no options beyond `dark`.
struct Planned {
    std::string name;
    Family family = Family::card;
    std::string state;
    Options options;
};

// One listed shot; `data` holds the PNG bytes when it was drawn.
struct Shot {
    std::string name;
    std::optional<std::string> data;
};

// Turns a planned shot into PNG bytes, or nothing when it cannot be drawn.
using Render = std::function<std::optional<std::string>(const Planned&)>;

// Every shot in order; with a filter only those whose name holds it (a plain,
// case-sensitive substring test over the whole name).
std::vector<Planned> plan(const std::optional<std::string>& filter = std::nullopt);

// The shots in order; drawn with `render` when one is given, else listed
// without data.
std::vector<Shot> allShots(const std::optional<std::string>& filter, const Render* render);

// Makes the folder (with its parents), draws every shot the filter keeps and
// writes each drawn one to "<dir>/<name>.png", replacing a file of that name.
// Answers the names written, in order; a shot that could not be drawn or
// written is left out without a message.
std::vector<std::string> renderAll(const std::string& dir, const std::optional<std::string>& filter,
                                   const Render& render);

// As renderAll, with the drawing shared among `workers` child processes:
// each takes the next shot in the plan as soon as it is done with one, so
// the slow families do not hold the others up. `start` runs once in each
// child and gives its renderer (the drawing toolkit is made there, never
// in the calling process). Answers the names written, in plan order. A
// child that crashes or exits with a failure ends the calling process the
// same way once every child is done; when no child can be started, the
// shots are drawn here.
std::vector<std::string> renderAllInWorkers(const std::string& dir, const std::optional<std::string>& filter,
                                            unsigned workers, const std::function<Render()>& start);

// The processors this process may run on (at least 1).
unsigned usableProcessors();

// The proposer the card states ask; the canned one until the agent stores
// its detector-based one.
Proposer& proposer();

// The tray glyph states drawn one by one, in order.
struct NamedGlyph {
    std::string name;
    GlyphState state;
};
const std::vector<NamedGlyph>& glyphStates();
// The glyph sheet's cells: every state not named "tucking-…", then "tucking-2".
std::vector<NamedGlyph> glyphSheetFrames();

}  // namespace morvane::Snapshots
