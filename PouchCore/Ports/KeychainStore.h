#pragma once
// The keychain port: five operations on one item. Item data is held in
// SecretBytes, as most items are key material. Every operation throws
// CoreError.

#include <memory>
#include <optional>

#include "PouchCore/Ports/KeychainItem.h"
#include "model/SecretBytes.h"

namespace morvane {

class KeychainStore {
public:
    virtual ~KeychainStore() = default;

    // The item's bytes; none when the item does not exist.
    virtual std::optional<SecretBytes> read(const KeychainItem& item) = 0;
    // Creates the item or replaces the data of an existing one.
    virtual void write(const KeychainItem& item, const SecretBytes& data) = 0;
    // As write, for data whose store may come a little later: the state's
    // counter, written with every save of the state. A keychain that talks
    // to a service may return at once and store it in the background, in
    // order, answering every later call as if it were stored; the default
    // writes at once.
    virtual void writeBehind(const KeychainItem& item, const SecretBytes& data) { write(item, data); }
    // Returns once the keychain holds every item it answered (a keychain
    // may answer items a start made before storing them); throws the
    // keychain's error when one cannot be stored. Anything sealed with such
    // an item, or naming it, is written only after this. The default has
    // nothing waiting.
    virtual void requireStored() {}
    // Whether requireStored would return at once (never waits, never asks
    // the keychain's service).
    virtual bool holdsWhatItAnswered() { return true; }
    // While the value returned lives, every call of this thread on the
    // keychain ends within one operation's time counted from now, as a
    // whole: a task that makes many calls (creating the pouch) fails soon
    // on a service that answers each call slowly. Let go of it on the same
    // thread, before any suspension. The default answers at once and
    // bounds nothing.
    virtual std::shared_ptr<void> boundAsOneOperation() { return nullptr; }
    // Removes the item; a missing item is success.
    virtual void remove(const KeychainItem& item) = 0;
    // Creates the item, which must not exist yet. The default reads first:
    // an existing item is "exists" "the Keychain item is already there".
    virtual void add(const KeychainItem& item, const SecretBytes& data);
    // As read, into an independent buffer for key material. The default
    // copies what read gives (empty data stays empty, not none).
    virtual std::optional<SecretBytes> readKey(const KeychainItem& item);
};

}  // namespace morvane
