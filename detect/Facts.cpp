/*
 * Merges, compares and erases the facts learned about a value, and keeps them in a separately
 * allocated block for records that mostly have none. A null pointer stands for no facts, so reads
 * fall back to one shared empty object and a block is taken only when there is something to hold
 * or edit. Blocks come from WipedBlocks and are zeroed before they go back.
 */
#include "detect/Facts.h"

#include <new>
#include <type_traits>
#include <utility>

namespace morvane::detect {

namespace {

// Presence decides, not the value: a known false in `theirs` replaces true, while an absent one
// leaves `mine` alone.
template <class T>
void overlay(std::optional<T>& mine, const std::optional<T>& theirs) {
    if (theirs) mine = theirs;
}

}  // namespace

// A field without its own line here would silently keep this object's value.
Facts Facts::merging(const Facts& other) const {
    Facts out = *this;
    overlay(out.awsAccount, other.awsAccount);
    overlay(out.temporary, other.temporary);
    overlay(out.supabaseRef, other.supabaseRef);
    overlay(out.gcpProject, other.gcpProject);
    overlay(out.keyId, other.keyId);
    overlay(out.jwtRole, other.jwtRole);
    overlay(out.jwtIssuer, other.jwtIssuer);
    overlay(out.expiresAt, other.expiresAt);
    overlay(out.expired, other.expired);
    overlay(out.sshKeyType, other.sshKeyType);
    overlay(out.encrypted, other.encrypted);
    overlay(out.pemLabel, other.pemLabel);
    overlay(out.clusters, other.clusters);
    overlay(out.users, other.users);
    overlay(out.dbHost, other.dbHost);
    overlay(out.scheme, other.scheme);
    overlay(out.firebase, other.firebase);
    return out;
}

// A field that holds false, zero or an empty string still counts as known.
bool Facts::isEmpty() const {
    return *this == Facts{};
}

// Strings, flags and numbers are left as they are; a new Units field has to join this list.
void Facts::wipe() noexcept {
    for (std::optional<Units>* u : {&supabaseRef, &gcpProject, &keyId, &jwtRole, &jwtIssuer, &dbHost, &scheme})
        if (*u) (*u)->wipe();
}

// The destructor must run before the zeroing, since it still needs the fields' own pointers.
void KeptFacts::Release::operator()(Facts* facts) const noexcept {
    facts->~Facts();
    secureZero(facts, sizeof(Facts));
    WipedBlocks::give(facts, sizeof(Facts));
}

KeptFacts::Held KeptFacts::make(Facts facts) {
    void* block = WipedBlocks::take(sizeof(Facts));
    // Moving the facts in throws nothing: every field is an optional
    // number, string or Units.
    static_assert(std::is_nothrow_move_constructible_v<Facts>);
    // As the move cannot throw, the block always reaches its owner and cannot leak.
    return Held(new (block) Facts(std::move(facts)));
}

KeptFacts::KeptFacts(Facts facts) {
    if (!facts.isEmpty()) held_ = make(std::move(facts));
}

KeptFacts::KeptFacts(const KeptFacts& other) {
    if (other.held_) held_ = make(*other.held_);
}

KeptFacts& KeptFacts::operator=(const KeptFacts& other) {
    if (this != &other) {
        if (other.held_) {
            // The copy is complete before the old block is released, so a failed allocation leaves
            // the old facts in place.
            held_ = make(*other.held_);
        } else {
            held_.reset();
        }
    }
    return *this;
}

KeptFacts& KeptFacts::operator=(Facts facts) {
    if (facts.isEmpty()) {
        held_.reset();
    } else if (held_) {
        *held_ = std::move(facts);
    } else {
        held_ = make(std::move(facts));
    }
    return *this;
}

Facts& KeptFacts::edit() {
    // This block stays even if the caller writes nothing, which is why isEmpty also looks inside
    // it.
    if (!held_) held_ = make(Facts{});
    return *held_;
}

const Facts& KeptFacts::none() noexcept {
    static const Facts empty;
    return empty;
}

}  // namespace morvane::detect
