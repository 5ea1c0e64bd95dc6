#include "PouchUI/Core/Snapshots/SnapshotList.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "PouchUI/Core/Snapshots/CardStates.h"
#include "PouchUI/Core/Snapshots/PanelStates.h"
#include "PouchUI/Core/Snapshots/SheetStates.h"

namespace morvane::Snapshots {
namespace {

constexpr bool appearances[] = {false, true};

const char* appearance(bool dark) { return dark ? "dark" : "light"; }

struct Lister {
    const std::optional<std::string>& filter;
    std::vector<Planned> out;

    void add(Family family, const std::string& stem, const std::string& state, Options options) {
        std::string name = stem + "-" + appearance(options.dark);
        if (filter && name.find(*filter) == std::string::npos) return;
        out.push_back(Planned{std::move(name), family, state, options});
    }
};

}  // namespace

Proposer& proposer() {
    static Proposer held = Proposer::preview();
    return held;
}

const std::vector<NamedGlyph>& glyphStates() {
    static const std::vector<NamedGlyph> states = {
        {"plain", GlyphState::plain()},
        {"empty", GlyphState::empty()},
        {"locked", GlyphState::locked()},
        {"attention", GlyphState::attention()},
        {"drop", GlyphState::dropTarget()},
        {"clipboard-full", GlyphState::clipboard(1.0)},
        {"clipboard-half", GlyphState::clipboard(0.5)},
        {"clipboard-low", GlyphState::clipboard(0.15)},
        {"tucking-1", GlyphState::tucking(0.15)},
        {"tucking-2", GlyphState::tucking(0.32)},
        {"tucking-3", GlyphState::tucking(0.5)},
        {"tucking-4", GlyphState::tucking(0.75)},
        {"tucking-5", GlyphState::tucking(0.9)},
    };
    return states;
}

std::vector<NamedGlyph> glyphSheetFrames() {
    std::vector<NamedGlyph> frames;
    for (const NamedGlyph& g : glyphStates())
        if (!g.name.starts_with("tucking-") || g.name == "tucking-2") frames.push_back(g);
    return frames;
}

std::vector<Planned> plan(const std::optional<std::string>& filter) {
    Lister list{filter, {}};
    const Options en{false, Language::en, SurfaceMode::snapshot};
    const auto with = [](Options o, bool dark, Language language, SurfaceMode surface = SurfaceMode::snapshot) {
        o.dark = dark;
        o.language = language;
        o.surface = surface;
        return o;
    };
    // 1. The card.
    for (bool dark : appearances)
        for (const CardStates::State& s : CardStates::all())
            list.add(Family::card, "card-" + s.name, s.name, with(en, dark, Language::en));
    // 2. The card in Korean and on the solid surface.
    for (bool dark : appearances) {
        list.add(Family::card, "card-known-ko", "known", with(en, dark, Language::ko));
        list.add(Family::card, "card-env-ko", "env", with(en, dark, Language::ko));
        list.add(Family::card, "card-known-solid", "known", with(en, dark, Language::en, SurfaceMode::solid));
        list.add(Family::card, "card-band-newkey-ko", "band-newkey", with(en, dark, Language::ko));
    }
    // 3. The panel, then three of its states in Korean.
    for (bool dark : appearances) {
        for (const PanelStates::State& s : PanelStates::all())
            list.add(Family::panel, "panel-" + s.name, s.name, with(en, dark, Language::en));
        for (const char* state : {"all", "strip-full", "purge", "secureinput", "purge-long", "actions-long"})
            list.add(Family::panel, std::string("panel-") + state + "-ko", state, with(en, dark, Language::ko));
    }
    // 4. The HUD and the toasts; 5. the sheets.
    for (bool dark : appearances)
        for (const SheetStates::Stem& s : SheetStates::noticeStems())
            list.add(Family::notice, s.stem, s.stem, with(en, dark, s.language));
    for (bool dark : appearances)
        for (const SheetStates::Stem& s : SheetStates::sheetStems())
            list.add(Family::sheet, s.stem, s.stem, with(en, dark, s.language));
    // 6. The tray glyphs one by one; 7. all of them on one sheet.
    for (bool dark : appearances) {
        for (const NamedGlyph& g : glyphStates()) list.add(Family::glyph, "glyph-" + g.name, g.name, with(en, dark, Language::en));
        list.add(Family::glyphSheet, "glyph-sheet", "sheet", with(en, dark, Language::en));
    }
    return std::move(list.out);
}

std::vector<Shot> allShots(const std::optional<std::string>& filter, const Render* render) {
    std::vector<Shot> shots;
    for (const Planned& p : plan(filter)) {
        Shot shot{p.name, std::nullopt};
        if (render && *render) shot.data = (*render)(p);
        shots.push_back(std::move(shot));
    }
    return shots;
}

std::vector<std::string> renderAll(const std::string& dir, const std::optional<std::string>& filter,
                                   const Render& render) {
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    std::vector<std::string> written;
    for (const Planned& p : plan(filter)) {
        // Each shot is drawn, written and dropped before the next one.
        const std::optional<std::string> data = render ? render(p) : std::nullopt;
        if (!data) continue;
        const std::filesystem::path path = std::filesystem::path(dir) / (p.name + ".png");
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (!file) continue;
        file.write(data->data(), static_cast<std::streamsize>(data->size()));
        file.close();
        if (file) written.push_back(p.name);
    }
    return written;
}

}  // namespace morvane::Snapshots
