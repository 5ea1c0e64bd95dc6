#pragma once
// The live keychain: each item is a secret in the user's Secret Service
// (the default keyring), found by its attributes: the access group, the
// service, the account and the scope. A local item also carries the pouch
// folder it belongs to, so two agents on two folders keep two sets of
// this-machine items, as two machines would. Nothing here ever asks the
// user to unlock a keyring: a locked keyring is reported as "locked".
// The process keeps one bus connection and one encrypted transfer session
// with the service for its whole life (made again when the service
// restarts): a read is a search and a fetch, a write of bytes already
// stored is a search and a fetch only. No call starts the service, and none
// waits more than a few seconds for its answer: a keyring that does not
// answer is "unavailable" soon, not after the bus's own long wait.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PouchCore/Ports/KeychainStore.h"
#include "PouchCore/Ports/PouchLog.h"
#include "model/Language.h"

namespace morvane {

class SystemKeychain final : public KeychainStore {
public:
    // `log` takes the line a write behind that failed leaves (the state's
    // "local state not saved").
    SystemKeychain(std::string accessGroup, std::function<Language()> language, std::filesystem::path folder,
                   PouchLogSink log = &PouchLog::system);

    // Korean when the user's first preferred language is Korean, else English.
    static Language systemLanguage();

    // An item a start reads first. With `makeIfMissing`, an item the
    // keychain does not have is added with the data it gives (an add: under
    // the lock every agent of this user takes, read back), so the start
    // finds it stored instead of storing it itself.
    struct SoonItem {
        SoonItem(const KeychainItem& item, std::function<SecretBytes()> makeIfMissing = {})
            : item(item), makeIfMissing(std::move(makeIfMissing)) {}
        KeychainItem item;
        std::function<SecretBytes()> makeIfMissing;
    };

    // Starts making the process's connection and transfer session on a
    // thread of its own, so a start that has other work first (the toolkit,
    // the display) finds them made at its first read. A first read while
    // they are being made waits for them; a failure here is left for that
    // read to meet and report.
    // The same thread then reads `readSoon`, the items of this group and
    // folder that the start reads first (adding those missing that have a
    // maker): the first read of each takes that answer (waiting for it while
    // it is on its way), unless a write or a removal came first, which drops
    // every answer not yet taken. When the service did not answer there (or
    // could not be reached), that item's reader and every later one meet
    // that failure at once, without asking again; after any other failure
    // (locked, an add another writer beat) the rest is left to the readers.
    static void connectAhead(const std::string& accessGroup = {}, const std::filesystem::path& folder = {},
                             const std::vector<SoonItem>& readSoon = {});

    std::optional<SecretBytes> read(const KeychainItem& item) override;
    void write(const KeychainItem& item, const SecretBytes& data) override;
    // Queued and stored on a thread of its own, after every write behind
    // made before it (a write of the same item still waiting is dropped for
    // this one); a failure goes to the keychain's log. Every other call on the
    // service waits until the queue is stored.
    void writeBehind(const KeychainItem& item, const SecretBytes& data) override;
    // Waits until every write behind is stored (or has failed).
    static void settle();
    // As settle, for a program that is ending: waits a second at most, then
    // gives up what is still queued (a write under way fails at its next
    // call, each call being bounded) and joins the thread that stores them;
    // within the same second it waits for reads ahead still connecting.
    // Every program that writes behind or reads ahead runs this at its exit
    // by itself.
    static void finish();
    void remove(const KeychainItem& item) override;
    void add(const KeychainItem& item, const SecretBytes& data) override;
    std::optional<SecretBytes> readKey(const KeychainItem& item) override;

    const std::string& accessGroup() const { return accessGroup_; }
    const std::string& folder() const { return folder_; }

private:
    void store(const KeychainItem& item, const SecretBytes& data, bool add);
    // The item's label in the keychain's language, set when it is created.
    std::string labelOf(const KeychainItem& item) const;

    std::string accessGroup_;
    std::function<Language()> language_;
    std::string folder_;
    PouchLogSink log_;
};

// Items of another kind in the same Secret Service, over the same
// connection and session, found by exactly the attributes given (the kind's
// name among them, as "xdg:schema"). Failures throw the keychain's errors;
// nothing asks the user to unlock anything.
namespace SecretServiceItems {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// The item's secret; none when there is none.
std::optional<SecretBytes> read(const Attributes& attributes);
// Stores the secret in place of the item's, or as a new item with this label.
void write(const Attributes& attributes, const std::string& label, const SecretBytes& data);
// Removes the item; true when there was one.
bool remove(const Attributes& attributes);

}  // namespace SecretServiceItems

}  // namespace morvane
