#include "PouchUI/Core/Snapshots/CardStates.h"

#include <utility>

#include "PouchUI/Core/Preview/PreviewData.h"
#include "PouchUI/Core/Snapshots/SnapshotList.h"

namespace morvane::CardStates {
namespace {

struct SampleApp {
    const char* name;
    const char* bundleId;
};
constexpr SampleApp safari{"Safari", "com.apple.Safari"};
constexpr SampleApp mail{"Mail", "com.apple.mail"};
constexpr SampleApp notes{"Notes", "com.apple.Notes"};
constexpr SampleApp camera{"Camera", "com.apple.camera"};
constexpr SampleApp finder{"Finder", "com.apple.finder"};

constexpr std::string_view codeAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
constexpr std::string_view keyAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

RunningApp running(const SampleApp& app) {
    RunningApp r;
    r.pid = 0;
    r.bundleId = app.bundleId;
    r.name = app.name;
    return r;
}

std::unique_ptr<CardModel> fresh(Language language, PouchState pouch = samplePouch()) {
    auto m = std::make_unique<CardModel>(std::move(pouch), language);
    // Dates on the card read the same wherever the pictures are made.
    m->timeZone = "UTC";
    return m;
}

// A text pasted from one of the sample apps, read by the snapshot proposer.
void captureText(CardModel& m, const std::string& text, const SampleApp& app) {
    m.proposer = Snapshots::proposer();
    Source source;
    source.app = app.name;
    source.how = Source::How::paste;
    Proposed proposed = m.proposer.text(SecretBytes(std::string_view(text)), source, m.language());
    m.load(std::move(proposed), source, running(app), 1, std::nullopt);
}

// A file dropped from the file manager, its bytes the canary alone.
void captureFile(CardModel& m, const std::string& name, std::int64_t size) {
    m.proposer = Snapshots::proposer();
    Source source;
    source.app = finder.name;
    source.how = Source::How::drop;
    Proposed proposed =
        m.proposer.file(name, SecretBytes(PreviewValues::canary), size, source, m.language());
    m.load(std::move(proposed), source, running(finder), std::nullopt, std::nullopt);
}

std::unique_ptr<CardModel> known(Language l) {
    auto m = fresh(l);
    captureText(*m, PreviewValues::openAIProjectKey(1), safari);
    return m;
}

std::unique_ptr<CardModel> env(Language l) {
    auto m = fresh(l);
    captureText(*m, envText(), notes);
    return m;
}

std::optional<ItemHead> sampleHead(const char* title) { return PreviewData::head(title, PreviewData::reference()); }

std::unique_ptr<CardModel> duplicate(Language l) {
    auto m = known(l);
    m->found(sampleHead("OpenAI API key"), std::nullopt);
    return m;
}

// A capture of a project key into a pouch holding `count` things.
std::unique_ptr<CardModel> counted(Language l, std::int64_t count, std::uint64_t seed,
                                   PouchSetup setup = PouchSetup::ready) {
    PouchState p = samplePouch();
    p.count = count;
    p.setup = setup;
    auto m = fresh(l, p);
    captureText(*m, PreviewValues::openAIProjectKey(seed), safari);
    return m;
}

std::unique_ptr<CardModel> newKey(Language l) {
    PouchState p = samplePouch();
    p.locked = true;
    auto m = fresh(l, p);
    captureText(*m, PreviewValues::openAIProjectKey(15), safari);
    m->band.set(Band::newKey());
    return m;
}

std::vector<State> makeAll() {
    std::vector<State> s;
    s.push_back({"empty", [](Language l) { return fresh(l); }});
    s.push_back({"dragging", [](Language l) {
                     auto m = fresh(l);
                     m->phase.set(CardModel::Phase::dragging);
                     m->drag.set(DragFacts{1, 257, false});
                     return m;
                 }});
    s.push_back({"typed", [](Language l) {
                     auto m = fresh(l);
                     m->phase.set(CardModel::Phase::typing);
                     m->typedCount.set(12);
                     return m;
                 }});
    s.push_back({"known", known});
    s.push_back({"unknown", [](Language l) {
                     auto m = fresh(l);
                     captureText(*m, PreviewValues::make("", 32, 2, PreviewValues::base62), mail);
                     return m;
                 }});
    s.push_back({"file", [](Language l) {
                     auto m = fresh(l);
                     captureFile(*m, "AuthKey_7QX2R9L4MB.p8", 257);
                     return m;
                 }});
    s.push_back({"p12", [](Language l) {
                     auto m = fresh(l);
                     captureFile(*m, "Developer ID Application.p12", 3'180);
                     return m;
                 }});
    s.push_back({"env", env});
    s.push_back({"env-note", [](Language l) {
                     auto m = env(l);
                     m->setEnvMode(EnvMode::note);
                     m->name.set("Muse .env");
                     return m;
                 }});
    s.push_back({"env-long", [](Language l) {
                     auto m = fresh(l);
                     captureText(*m, envLongText(), notes);
                     return m;
                 }});
    s.push_back({"codes", [](Language l) {
                     auto m = fresh(l);
                     captureText(*m, codesText(), safari);
                     m->name.set("GitHub recovery codes");
                     m->nameSelected.set(true);
                     return m;
                 }});
    s.push_back({"wifi", [](Language l) {
                     auto m = fresh(l);
                     captureText(*m, wifiText(), camera);
                     m->name.set("Wi-Fi at studio");
                     m->nameSelected.set(true);
                     return m;
                 }});
    s.push_back({"band-duplicate", duplicate});
    s.push_back({"band-rotation", [](Language l) {
                     auto m = known(l);
                     m->found(std::nullopt, sampleHead("OpenAI API key"));
                     return m;
                 }});
    s.push_back({"band-locked", [](Language l) {
                     PouchState p = samplePouch();
                     p.locked = true;
                     auto m = fresh(l, p);
                     captureText(*m, PreviewValues::make("sk_live_", 107, 10, PreviewValues::base62), safari);
                     return m;
                 }});
    s.push_back({"band-gettingfull", [](Language l) { return counted(l, 91, 11); }});
    s.push_back({"band-roomy", [](Language l) { return counted(l, 51, 17); }});
    s.push_back({"band-full", [](Language l) { return counted(l, 100, 12); }});
    s.push_back({"band-didntsave", [](Language l) {
                     auto m = known(l);
                     m->band.set(Band::didntSave());
                     return m;
                 }});
    s.push_back({"refused-toobig", [](Language l) {
                     auto m = fresh(l);
                     m->refuse(CardProblem::of(Refusal::tooBig, "Passport scan.pdf", 18'400'000), "Passport scan.pdf",
                               18'400'000);
                     return m;
                 }});
    s.push_back({"refused-folder", [](Language l) {
                     auto m = fresh(l);
                     m->refuse(CardProblem::of(Refusal::folder), "Muse", std::nullopt);
                     return m;
                 }});
    s.push_back({"refused-recoverykey", [](Language l) {
                     auto m = fresh(l);
                     captureText(*m, recoveryKeyText(), notes);
                     return m;
                 }});
    s.push_back({"refused-link", [](Language l) {
                     auto m = fresh(l);
                     m->refuse(CardProblem::link(), "Deploy key (alias)", std::nullopt);
                     return m;
                 }});
    s.push_back({"holdcmd", [](Language l) {
                     auto m = duplicate(l);
                     m->cmdHeld.set(true);
                     return m;
                 }});
    s.push_back({"peek", [](Language l) {
                     auto m = known(l);
                     m->peeking.set(true);
                     return m;
                 }});
    s.push_back({"band-setup", [](Language l) { return counted(l, 0, 14, PouchSetup::needsPassword); }});
    s.push_back({"band-newkey", newKey});
    s.push_back({"band-newkey-failed", [](Language l) {
                     auto m = newKey(l);
                     m->band.set(Band::newKeyFailed(true));
                     return m;
                 }});
    s.push_back({"band-newkey-failed-typed", [](Language l) {
                     auto m = newKey(l);
                     m->band.set(Band::newKeyFailed(false));
                     return m;
                 }});
    return s;
}

}  // namespace

PouchState samplePouch() {
    PouchState p;
    p.exists = true;
    p.locked = false;
    p.lockMode = LockMode::withMac;
    p.passwordOn = false;
    p.recoveryKeyMade = true;
    p.count = 26;
    p.limit = 100;
    p.sync = SyncState{};
    p.thisMac = "Mac Studio";
    p.secureInputApp = std::nullopt;
    p.setup = PouchSetup::ready;
    p.update = std::nullopt;
    return p;
}

const std::string& envText() {
    static const std::string text =
        "STRIPE_SECRET_KEY=" + PreviewValues::make("sk_live_", 107, 3, PreviewValues::base62) +
        "\nSTRIPE_WEBHOOK_SECRET=" + PreviewValues::make("whsec_", 38, 4, PreviewValues::base62) +
        "\nOPENAI_API_KEY=" + PreviewValues::openAIProjectKey(5) + "\nPORT=4000\nNODE_ENV=production";
    return text;
}

std::string envLongText() {
    return envText() + "\nRESEND_API_KEY=" + PreviewValues::make("re_", 36, 6, PreviewValues::base62) +
           "\nANTHROPIC_API_KEY=" + PreviewValues::make("sk-ant-", 108, 7, PreviewValues::base62) +
           "\nDATABASE_URL=" + PreviewValues::make("postgres://", 142, 8, PreviewValues::base62) +
           "\nLOG_LEVEL=info";
}

std::string codesText() {
    std::string out;
    for (std::uint64_t j = 0; j < 16; ++j) {
        if (j) out += '\n';
        out += PreviewValues::make("", 10, 40 + j, codeAlphabet);
    }
    return out;
}

std::string wifiText() {
    return "WIFI:S:Linen Studio 5G;T:WPA;P:" + PreviewValues::make("", 16, 9, PreviewValues::base62) + ";;";
}

std::string recoveryKeyText() {
    std::string out;
    for (std::uint64_t g = 0; g < 7; ++g) {
        if (g) out += '-';
        out += PreviewValues::make("", 4, 60 + g, keyAlphabet);
    }
    return out;
}

const std::vector<State>& all() {
    static const std::vector<State> states = makeAll();
    return states;
}

const Builder* find(const std::string& name) {
    for (const State& s : all())
        if (s.name == name) return &s.build;
    return nullptr;
}

}  // namespace morvane::CardStates
