#pragma once
// The keys that sign the update feed. A key record names its key by a short
// id derived from the key itself (the first 16 hex digits of SHA-256 of its
// DER SubjectPublicKeyInfo) and carries the key as base64 of that DER. A
// record turns into a usable key only when it is no placeholder, its id is
// not retired, its text decodes strictly, it is a P-256 key and its id is
// the one the key gives.
//
// The release and backup keys and the retired ids are build settings; the
// default keys are empty placeholders, so a build that names none trusts no
// feed.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "feed/P256.h"
#include "model/EnumText.h"

namespace morvane {

struct FeedKey {
    enum class Role { release, backup };

    std::string id;
    Role role = Role::release;
    std::string spki;

    FeedKey() = default;
    FeedKey(std::string id, Role role, std::string spki) : id(std::move(id)), role(role), spki(std::move(spki)) {}
    // The record of a key, in exactly the form that passes the acceptance test.
    FeedKey(const P256PublicKey& key, Role role);

    static std::string idOf(const P256PublicKey& key);
    // Over the given bytes as they are.
    static std::string idOfSPKI(std::span<const std::uint8_t> der);

    bool isPlaceholder() const { return spki.empty(); }
    // The key the record describes, or none when it fails the acceptance test
    // (against the shipped retired ids, or the given ones).
    std::optional<P256PublicKey> publicKey() const;
    std::optional<P256PublicKey> publicKey(const std::set<std::string>& retired) const;

    friend bool operator==(const FeedKey&, const FeedKey&) = default;
};

template <>
struct EnumText<FeedKey::Role> {
    using R = FeedKey::Role;
    static constexpr EnumNames<R, 2> names{{{{R::release, "release"}, {R::backup, "backup"}}}};
};

struct FeedKeys {
    static const FeedKey& release();
    static const FeedKey& backup();
    // release, then backup: the order a verifier tries them in.
    static const std::vector<FeedKey>& trusted();
    // Ids never accepted again, whatever list they appear in.
    static const std::set<std::string>& retired();
    // True when either the release or the backup record is a placeholder.
    static bool placeholders();
};

}  // namespace morvane
