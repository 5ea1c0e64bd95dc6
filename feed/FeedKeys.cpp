/*
 * Builds key records from build settings and turns a record into a usable key only after checking
 * it. The id derivation used to make a record is the one publicKey repeats to test it, and the key
 * lists are built on first use and then shared by reference.
 */
#include "feed/FeedKeys.h"
#include "feed/FeedSettings.h"

#include "feed/Feed.h"
#include "model/Base64.h"

namespace morvane {

FeedKey::FeedKey(const P256PublicKey& key, Role role)
    : id(idOf(key)), role(role), spki(base64Encode(key.spki())) {}

std::string FeedKey::idOf(const P256PublicKey& key) { return idOfSPKI(key.spki()); }

// Sixteen hex digits keep the first 64 bits of the digest.
std::string FeedKey::idOfSPKI(std::span<const std::uint8_t> der) { return FeedHash::sha256(der).substr(0, 16); }

std::optional<P256PublicKey> FeedKey::publicKey() const { return publicKey(FeedKeys::retired()); }

std::optional<P256PublicKey> FeedKey::publicKey(const std::set<std::string>& retired) const {
    if (isPlaceholder()) return std::nullopt;
    if (retired.contains(id)) return std::nullopt;
    const auto der = base64Decode(spki);
    if (!der) return std::nullopt;
    auto key = P256PublicKey::fromSPKI(*der);
    if (!key) return std::nullopt;
    // The retired check above sees only the stored id, so without this test a retired key could
    // pass under another id.
    if (idOf(*key) != id) return std::nullopt;
    return key;
}

const FeedKey& FeedKeys::release() {
    static const FeedKey key(MORVANE_FEED_RELEASE_KEY_ID, FeedKey::Role::release, MORVANE_FEED_RELEASE_KEY_SPKI);
    return key;
}

const FeedKey& FeedKeys::backup() {
    static const FeedKey key(MORVANE_FEED_BACKUP_KEY_ID, FeedKey::Role::backup, MORVANE_FEED_BACKUP_KEY_SPKI);
    return key;
}

const std::vector<FeedKey>& FeedKeys::trusted() {
    static const std::vector<FeedKey> keys = {release(), backup()};
    return keys;
}

const std::set<std::string>& FeedKeys::retired() {
    static const std::set<std::string> ids = [] {
        std::set<std::string> out;
        std::string_view text = MORVANE_FEED_RETIRED_KEY_IDS;
        while (!text.empty()) {
            const auto comma = text.find(',');
            // Without a comma, substr takes the rest. Empty pieces are dropped, so "a,,b" gives a
            // and b, but spaces stay part of an id.
            if (const auto id = text.substr(0, comma); !id.empty()) out.emplace(id);
            if (comma == std::string_view::npos) break;
            text.remove_prefix(comma + 1);
        }
        return out;
    }();
    return ids;
}

bool FeedKeys::placeholders() { return release().isPlaceholder() || backup().isPlaceholder(); }

}  // namespace morvane
