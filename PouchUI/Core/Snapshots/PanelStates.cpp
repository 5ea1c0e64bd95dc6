#include "PouchUI/Core/Snapshots/PanelStates.h"

#include <utility>

#include "PouchUI/Core/Preview/PreviewData.h"
#include "PouchUI/Core/Snapshots/SheetStates.h"
#include "PouchUI/Core/Status/StatusItemModel.h"

namespace morvane::PanelStates {
namespace {

struct Values {
    std::optional<std::vector<ItemHead>> items;
    SyncState sync;
    bool locked = false;
    std::optional<std::string> secureInputApp;
    PouchSetup setup = PouchSetup::ready;
};

std::unique_ptr<PanelModel> model(Language language, Values v) {
    std::vector<ItemHead> items = v.items ? std::move(*v.items) : sampleHeads();
    PouchState pouch;
    pouch.exists = true;
    pouch.locked = v.locked;
    pouch.lockMode = LockMode::withMac;
    pouch.passwordOn = false;
    pouch.recoveryKeyMade = true;
    pouch.count = static_cast<std::int64_t>(items.size());
    pouch.limit = 100;
    pouch.sync = std::move(v.sync);
    pouch.thisMac = "Mac Studio";
    pouch.secureInputApp = std::move(v.secureInputApp);
    pouch.setup = v.setup;
    auto m = std::make_unique<PanelModel>(std::move(items), std::move(pouch), language, now());
    m->opened(now(), 600);
    return m;
}

std::string idOf(const char* title) {
    const auto head = PreviewData::head(title, now());
    return head ? head->id : std::string();
}

SyncState status(SyncState::Status s) {
    SyncState sync;
    sync.status = s;
    return sync;
}

// Three Stripe secrets deleted for good on another computer, held back.
std::unique_ptr<PanelModel> purgedFrom(Language language, const char* mac) {
    Values v;
    v.sync = status(SyncState::Status::paused);
    PausedPurges purges;
    purges.ids = {idOf("Stripe live secret"), idOf("Stripe test secret"), idOf("Stripe webhook secret")};
    purges.mac = mac;
    v.sync.pausedPurges = std::move(purges);
    return model(language, std::move(v));
}

std::vector<State> makeAll() {
    std::vector<State> s;
    s.push_back({"all", [](Language l) { return model(l, {}); }});
    s.push_back({"category", [](Language l) {
                     auto m = model(l, {});
                     m->select("dev");
                     m->setSelection(PanelRow::item(idOf("npm publish token")));
                     m->setHovered(idOf("App Store Connect API key"));
                     return m;
                 }});
    s.push_back({"search-locked", [](Language l) {
                     Values v;
                     v.locked = true;
                     auto m = model(l, std::move(v));
                     m->setQuery("stri");
                     return m;
                 }});
    s.push_back({"actions", [](Language l) {
                     auto m = model(l, {});
                     m->select("ai");
                     m->openActions();
                     return m;
                 }});
    s.push_back({"nomatch", [](Language l) {
                     auto m = model(l, {});
                     m->select("payments");
                     m->setQuery("gith");
                     return m;
                 }});
    s.push_back({"nomatch-anywhere", [](Language l) {
                     auto m = model(l, {});
                     m->setQuery("zebra");
                     return m;
                 }});
    s.push_back({"categoryword", [](Language l) {
                     auto m = model(l, {});
                     m->setQuery("pay");
                     return m;
                 }});
    s.push_back({"holdcmd", [](Language l) {
                     auto m = model(l, {});
                     m->setCmdHeld(true);
                     return m;
                 }});
    s.push_back({"empty", [](Language l) {
                     Values v;
                     v.items = std::vector<ItemHead>{};
                     return model(l, std::move(v));
                 }});
    s.push_back({"offline", [](Language l) {
                     Values v;
                     v.sync = status(SyncState::Status::offline);
                     return model(l, std::move(v));
                 }});
    s.push_back({"secureinput", [](Language l) {
                     Values v;
                     v.secureInputApp = "Terminal";
                     return model(l, std::move(v));
                 }});
    s.push_back({"setup", [](Language l) {
                     Values v;
                     v.items = std::vector<ItemHead>{};
                     v.setup = PouchSetup::waitingForICloud;
                     return model(l, std::move(v));
                 }});
    s.push_back({"strip-full", [](Language l) {
                     Values v;
                     std::vector<ItemHead> items = sampleHeads();
                     for (ItemHead& h : extraHeads()) items.push_back(std::move(h));
                     v.items = std::move(items);
                     auto m = model(l, std::move(v));
                     m->select("cloud");
                     return m;
                 }});
    s.push_back({"purge", [](Language l) { return purgedFrom(l, "MacBook Pro"); }});
    s.push_back({"purge-long", [](Language l) { return purgedFrom(l, "Build server in the basement rack (spare)"); }});
    s.push_back({"actions-long", [](Language l) {
                     Values v;
                     std::vector<ItemHead> items = sampleHeads();
                     for (ItemHead& h : items)
                         if (h.title == "OpenAI API key") h.envName = std::string(SheetStates::longEnvName);
                     v.items = std::move(items);
                     auto m = model(l, std::move(v));
                     m->select("ai");
                     m->setSelection(PanelRow::item(idOf("OpenAI API key")));
                     m->openActions();
                     return m;
                 }});
    s.push_back({"actions-name", [](Language l) {
                     auto m = model(l, {});
                     m->select("dev");
                     m->setSelection(PanelRow::item(idOf("Docker Hub token")));
                     m->openActions();
                     return m;
                 }});
    s.push_back({"otheraccount", [](Language l) {
                     Values v;
                     v.sync = status(SyncState::Status::otherAccount);
                     return model(l, std::move(v));
                 }});
    s.push_back({"icloudfull", [](Language l) {
                     Values v;
                     v.sync = status(SyncState::Status::iCloudFull);
                     return model(l, std::move(v));
                 }});
    return s;
}

}  // namespace

Date now() {
    static const Date reference = PreviewData::reference();
    return reference;
}

std::vector<ItemHead> sampleHeads() {
    std::vector<ItemHead> heads;
    for (auto& thing : PreviewData::things(now())) {
        thing.second.wipe();
        heads.push_back(std::move(thing.first));
    }
    return heads;
}

std::vector<ItemHead> extraHeads() {
    ItemHead pdf;
    pdf.id = PreviewData::sampleId(901);
    pdf.title = "Passport scan.pdf";
    pdf.kind = ItemKind::file;
    pdf.category = Category::documents;
    pdf.kindLabel = LocalizedText("PDF", "PDF");
    pdf.file = FileInfo{"Passport scan.pdf", "com.adobe.pdf", 1'400'000};
    pdf.createdAt = now();
    pdf.updatedAt = now();
    ItemHead key;
    key.id = PreviewData::sampleId(902);
    key.title = "Home server SSH key";
    key.kind = ItemKind::key;
    key.category = Category::other;
    key.kindLabel = LocalizedText("Key", "키");
    key.length = 29;
    key.createdAt = now();
    key.updatedAt = now();
    return {pdf, key};
}

GlyphState restingGlyph(const PanelModel& model) {
    return StatusItemModel::resting(model.pouch(), model.items(), model.now());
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

}  // namespace morvane::PanelStates
