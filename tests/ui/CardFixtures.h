#pragma once
// Small builders shared by the card model's tests: pouch states, proposals
// of each shape, and a check that a secret buffer has been wiped.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Card/CardModel.h"
#include "model/PouchState.h"
#include "model/Proposal.h"
#include "model/SecretBytes.h"

namespace morvane::cardtest {

inline PouchState readyPouch(std::int64_t count = 0, bool locked = false, bool passwordOn = false) {
    PouchState s;
    s.exists = true;
    s.setup = PouchSetup::ready;
    s.locked = locked;
    s.passwordOn = passwordOn;
    s.count = count;
    return s;
}

inline PouchState pouchAt(PouchSetup setup) {
    PouchState s = readyPouch();
    s.setup = setup;
    s.exists = setup == PouchSetup::ready;
    return s;
}

// Every byte zero (the count stays after a wipe).
inline bool wiped(const SecretBytes& s) {
    return s.withBytes([](std::span<const std::uint8_t> b) {
        for (std::uint8_t x : b)
            if (x != 0) return false;
        return true;
    });
}

inline Proposal keyProposal(std::string title = "Stripe live secret") {
    Proposal p;
    p.title = std::move(title);
    p.kind = ItemKind::key;
    p.category = Category::payments;
    p.kindLabel = LocalizedText("Stripe live secret key", "Stripe 라이브 비밀 키");
    p.ruleId = "stripe.secret.live";
    p.length = 32;
    p.envName = "STRIPE_SECRET_KEY";
    p.known = true;
    return p;
}

inline Proposal unknownProposal(ItemKind kind = ItemKind::key) {
    Proposal p;
    p.kind = kind;
    p.kindLabel = LocalizedText("Key", "키");
    return p;
}

inline SplitRow splitRow(std::string name, bool secret, Category category = Category::dev) {
    SplitRow r;
    r.envName = name;
    r.title = name;
    r.category = category;
    r.kindLabel = LocalizedText("Key", "키");
    r.length = 8;
    r.secret = secret;
    return r;
}

// A .env block of rows named A0, A1, ... with the given secret flags.
inline Proposal envProposal(const std::vector<bool>& secret, ItemKind kind = ItemKind::key) {
    Proposal p;
    p.title = ".env block";
    p.kind = kind;
    p.category = Category::dev;
    p.kindLabel = LocalizedText(".env block", ".env 블록");
    p.known = true;
    for (std::size_t i = 0; i < secret.size(); ++i) p.split.push_back(splitRow("A" + std::to_string(i), secret[i]));
    p.splitByDefault = Proposal::defaultSplitByDefault(p.kind, p.split);
    return p;
}

inline Proposal fileProposal(std::string name, std::optional<std::string> ruleId = std::nullopt,
                             std::vector<Choice> choices = {}) {
    Proposal p;
    p.title = name.substr(0, name.rfind('.'));
    p.kind = ItemKind::file;
    p.category = Category::dev;
    p.kindLabel = LocalizedText("File", "파일");
    p.ruleId = std::move(ruleId);
    p.known = true;
    p.choices = std::move(choices);
    p.file = FileInfo{std::move(name), "public.data", 1234};
    return p;
}

inline Proposed withValue(Proposal p, std::string_view value = "sk_live_abcdefghijklmnopqrstuvwx") {
    return Proposed{std::move(p), SecretBytes(value), {}};
}

inline Proposed envWithValues(Proposal p) {
    Proposed out{std::move(p), SecretBytes(std::string_view("A0=x\nA1=y")), {}};
    for (std::size_t i = 0; i < out.proposal.split.size(); ++i)
        out.splitValues.push_back(SecretBytes(std::string_view("value-" + std::to_string(i))));
    return out;
}

inline Source pasted(std::optional<std::string> app = "Terminal") {
    Source s;
    s.app = std::move(app);
    s.how = Source::How::paste;
    return s;
}

}  // namespace morvane::cardtest
