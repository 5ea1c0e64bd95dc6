#pragma once
// The one-line message under the card's rows, and its tone. A band is one
// case with the payload that case carries; the fields of other cases stay at
// their defaults, so equality is the case and its own payload.

#include <cstdint>
#include <string>

#include "PouchUI/Core/Card/CardProblem.h"
#include "model/Date.h"
#include "model/LocalizedText.h"
#include "model/PouchSetup.h"

namespace morvane {

struct Band {
    enum class Case {
        duplicate, rotation, gettingFull, roomy, full, problem, setup, newKeyFailed, locked, didntSave, newKey,
        nameRefused
    };
    enum class Tone { neutral, amber, red };

    Case kind = Case::locked;
    std::string title;        // duplicate, rotation: the existing item's title
    Date since{};             // duplicate: when the existing item went in
    std::string id;           // duplicate, rotation: the existing item's id
    std::int64_t n = 0;       // gettingFull, roomy: items after this tuck-in; full: items now
    CardProblem problem;      // problem
    PouchSetup stage = PouchSetup::ready;  // setup
    bool pasted = false;      // newKeyFailed: the value came from the clipboard
    LocalizedText said;       // nameRefused: the pouch's own message
    int row = -1;             // nameRefused: the table row it is about; -1: the name field

    static Band duplicate(std::string title, Date since, std::string id) {
        Band b = make(Case::duplicate);
        b.title = std::move(title);
        b.since = since;
        b.id = std::move(id);
        return b;
    }
    static Band rotation(std::string title, std::string id) {
        Band b = make(Case::rotation);
        b.title = std::move(title);
        b.id = std::move(id);
        return b;
    }
    static Band gettingFull(std::int64_t n) { return counted(Case::gettingFull, n); }
    static Band roomy(std::int64_t n) { return counted(Case::roomy, n); }
    static Band full(std::int64_t n) { return counted(Case::full, n); }
    static Band ofProblem(CardProblem p) {
        Band b = make(Case::problem);
        b.problem = std::move(p);
        return b;
    }
    static Band setup(PouchSetup stage) {
        Band b = make(Case::setup);
        b.stage = stage;
        return b;
    }
    static Band newKeyFailed(bool pasted) {
        Band b = make(Case::newKeyFailed);
        b.pasted = pasted;
        return b;
    }
    static Band nameRefused(LocalizedText said, int row) {
        Band b = make(Case::nameRefused);
        b.said = std::move(said);
        b.row = row;
        return b;
    }
    static Band locked() { return make(Case::locked); }
    static Band didntSave() { return make(Case::didntSave); }
    static Band newKey() { return make(Case::newKey); }

    Tone tone() const {
        switch (kind) {
        case Case::gettingFull:
        case Case::full:
        case Case::problem:
        case Case::setup:
        case Case::newKey:
        case Case::nameRefused: return Tone::amber;
        case Case::newKeyFailed:
        case Case::didntSave: return Tone::red;
        default: return Tone::neutral;
        }
    }

    bool is(Case c) const { return kind == c; }
    bool isProblem(Refusal r) const { return kind == Case::problem && problem.isRefusal(r); }

    friend bool operator==(const Band&, const Band&) = default;

private:
    static Band make(Case c) {
        Band b;
        b.kind = c;
        return b;
    }
    static Band counted(Case c, std::int64_t n) {
        Band b = make(c);
        b.n = n;
        return b;
    }
};

}  // namespace morvane
