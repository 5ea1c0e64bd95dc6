/*
 * Builds the state summary, hashes it and carries it through JSON. toJSON and fromJSON must agree
 * on the member names and on how each value is written, so a field added to one has to be added to
 * the other. An optional update that is absent survives the round trip as absent.
 */
#include "model/PouchState.h"

#include <utility>

#include "model/EnumText.h"
#include "model/JSONCodec.h"
#include "model/RecordJSON.h"

namespace morvane {

// Only setup is derived: with exists_ false, a missing setup_ becomes noPouch, while a given
// joining stays joining.
PouchState::PouchState(bool exists_, bool locked_, LockMode lockMode_, bool passwordOn_, bool recoveryKeyMade_,
                       std::int64_t count_, std::int64_t limit_, SyncState sync_, std::string thisMac_,
                       std::optional<std::string> secureInputApp_, std::optional<PouchSetup> setup_,
                       std::optional<UpdateState> update_)
    : exists(exists_),
      locked(locked_),
      lockMode(lockMode_),
      passwordOn(passwordOn_),
      recoveryKeyMade(recoveryKeyMade_),
      count(count_),
      limit(limit_),
      sync(std::move(sync_)),
      thisMac(std::move(thisMac_)),
      secureInputApp(std::move(secureInputApp_)),
      setup(setup_.value_or(exists_ ? PouchSetup::ready : PouchSetup::noPouch)),
      update(std::move(update_)) {}

// Covers the same fields as the defaulted equality, so equal states hash alike.
std::size_t PouchState::hash() const noexcept {
    return HashBuilder()
        .add(exists).add(locked).add(lockMode).add(passwordOn).add(recoveryKeyMade).add(count).add(limit)
        .add(sync).add(thisMac).add(secureInputApp).add(setup).add(update)
        .value();
}

JSONValue PouchState::toJSON() const {
    JSONObjectWriter w;
    w.set("exists", exists).set("locked", locked).set("lockMode", enumToJSON(lockMode));
    w.set("passwordOn", passwordOn).set("recoveryKeyMade", recoveryKeyMade);
    w.set("count", count).set("limit", limit).set("sync", sync.toJSON()).set("thisMac", thisMac);
    w.setOptional("secureInputApp", secureInputApp).set("setup", enumToJSON(setup));
    // Leaves the key out when there is no update; the reader takes a missing or null member as
    // none.
    writeOptionalRecord(w, "update", update);
    return std::move(w).build();
}

PouchState PouchState::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "PouchState");
    PouchState s;
    s.exists = r.boolean("exists");
    s.locked = r.boolean("locked");
    s.lockMode = readEnum<LockMode>(r, "lockMode");
    s.passwordOn = r.boolean("passwordOn");
    s.recoveryKeyMade = r.boolean("recoveryKeyMade");
    s.count = r.integer("count");
    s.limit = r.integer("limit");
    s.sync = readRecord<SyncState>(r, "sync");
    s.thisMac = r.string("thisMac");
    s.secureInputApp = r.optString("secureInputApp");
    // Read on its own and not derived from exists as in the long constructor, so the two are kept
    // even if they disagree.
    s.setup = readEnum<PouchSetup>(r, "setup");
    s.update = readOptionalRecord<UpdateState>(r, "update");
    return s;
}

}  // namespace morvane
