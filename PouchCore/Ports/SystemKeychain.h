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
// waits more than a few seconds for its answer, nor does an operation as a
// whole: a keyring that does not answer is "unavailable" soon, not after
// the bus's own long wait.

#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PouchCore/Ports/KeychainStore.h"
#include "PouchCore/Ports/PouchLog.h"
#include "model/Language.h"

namespace morvane {

// The keyring's connection and the answers for the items a start reads
// first, made on a thread of their own (SystemKeychain::readEarly) while the
// process has other work to do (the toolkit, the display). One future holds
// them; the keychain it is handed to takes each answer at its first read of
// that item (waiting for it while it is on its way), once, and ends them
// all at its first write, add or removal, or at a read of an item not among
// them: no answer outlives the start's first reads or a change this
// keychain made.
class EarlyKeychainReads {
public:
    using Attributes = std::vector<std::pair<std::string, std::string>>;
    // What reading one item gave: its secret (none when it was not there),
    // or the failure its reader meets in its place.
    struct Answer {
        std::optional<SecretBytes> data;
        std::exception_ptr failure;
    };
    // Items left out (after a failure other than "unavailable") are read by
    // their readers.
    using Answers = std::vector<std::pair<Attributes, Answer>>;

    EarlyKeychainReads(std::vector<Attributes> items, std::shared_future<std::shared_ptr<Answers>> answers);

    // Whether the connection is made and the items read (never waits).
    bool ready() const;
    // Runs `fn` once the items are read: at once, on the caller's thread,
    // when they are; else on the thread that read them, as they come (a
    // caller that must not wait for the keyring hands it on from there).
    // One callback: a later call replaces one that has not run.
    void whenReady(std::function<void()> fn);
    // This item's answer, if there is one still, waiting for the answers
    // while they are on their way: the outer optional says whether there is
    // an answer, the inner whether the item was there. A failure read early
    // is thrown here. None for an item taken already, after end() (also one
    // that came during the wait) and for an item not among them, which ends
    // them: the start's first reads are over.
    std::optional<std::optional<SecretBytes>> take(const Attributes& item);
    // No answer is taken from now on; those there are go.
    void end();

private:
    friend class SystemKeychain;
    // Told by the reading thread once the answers are there.
    void answered();

    const std::vector<Attributes> items_;
    const std::shared_future<std::shared_ptr<Answers>> answers_;
    std::mutex mutex_;  // guards all below and the answers once they are there
    bool ended_ = false;
    bool answered_ = false;
    std::function<void()> onReady_;
};

class SystemKeychain final : public KeychainStore {
public:
    // `log` takes the line a write behind that failed leaves (the state's
    // "local state counter not stored").
    // `early`: the start's early reads, whose answers this keychain's first
    // reads take (see EarlyKeychainReads).
    SystemKeychain(std::string accessGroup, std::function<Language()> language, std::filesystem::path folder,
                   PouchLogSink log = &PouchLog::system, std::shared_ptr<EarlyKeychainReads> early = {});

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
    // folder that the start reads first, for the keychain the result is
    // handed to. Those missing that have a maker are made, answered, and
    // only then added (under the lock every agent of this user takes, held
    // around each try's look-up and adds alone), once another call of this process needs the
    // service or a few seconds on: the start never waits for the service to
    // store them, and every other call of this process on the service tries
    // them first. One the service refuses stays waiting and is tried again
    // by the next call: a read goes on (unless it reads that item, which it
    // fails with the service's answer), a change fails with that answer, as
    // does requireStored.
    // When the service did not answer there (or could not be reached, or
    // failed to open a session), that item's answer and every later one is
    // that failure, without asking again; after any other failure (a locked
    // keyring, a look-up that failed) the rest is left to the readers. The
    // reads take a few seconds at most as a whole, whatever the service does.
    // `log` takes the lines of the items made here (one the service refuses,
    // one given up at the exit).
    static std::shared_ptr<EarlyKeychainReads> readEarly(const std::string& accessGroup = {},
                                                         const std::filesystem::path& folder = {},
                                                         const std::vector<SoonItem>& readSoon = {},
                                                         PouchLogSink log = &PouchLog::system);

    std::optional<SecretBytes> read(const KeychainItem& item) override;
    void write(const KeychainItem& item, const SecretBytes& data) override;
    // Queued and stored on a thread of its own, after every write behind
    // made before it (a write of the same item still waiting is dropped for
    // this one); a failure goes to the keychain's log. Every other call on the
    // service but requireStored waits until the queue is stored. Only the
    // state's counter is written so, after each save of the state: the
    // service rewrites its whole file for each write, and a first start
    // (which saves the state it made) would otherwise wait for that before
    // its socket answers.
    void writeBehind(const KeychainItem& item, const SecretBytes& data) override;
    // Returns once the keyring holds every item this process's start made
    // and answered (see readEarly), trying those still waiting once more;
    // throws the keychain's error when one cannot be stored. Whatever is
    // sealed with such an item, or names it, is written only after this.
    // The writes behind are not waited for: a counter may lag its state.
    void requireStored() override;
    bool holdsWhatItAnswered() override;
    std::shared_ptr<void> boundAsOneOperation() override;
    // Waits until every write behind is stored (or has failed).
    static void settle();
    // A program begins to end: its keyring work has the exit's time (under
    // a second) from now on, whatever the service does. Every call made
    // after this (the last save's), and every wait for the thread that
    // stores, ends by then, failing as "unavailable"; the start's items
    // still waiting are tried at once. finish() ends at the same moment.
    static void exitBegins();
    // For a program that is ending: until the exit's time is over (under a
    // second from exitBegins, or from here when nothing began it) it waits
    // for early reads still on their way, then stores what is still
    // waiting (writes behind, the start's items) on the thread that stores
    // them and then on the caller's; what is left then is given up, each
    // with a line in the log. A call of another thread still waiting for
    // its answer then ends at once, failing as "unavailable" (its
    // connection is cut), and this file's own threads it woke end within a
    // moment more (200 ms), each freeing its crypto state; one that has not
    // by then stays where it is until the process ends. No thread starts
    // once this began, and none of this file's uses the crypto library, nor
    // ends, once it returned: the library may be cleaned up. A call waits
    // for another thread's call on the same connection within its own
    // bound (and, from exitBegins, the exit's moment), never inside the bus
    // library, so the exit's own calls end in time whatever a worker's call
    // is waiting for. Every program that writes behind or reads early runs
    // this at its exit by itself; after it no call reaches the service.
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

    // Ends the early reads: a change is coming.
    void endEarlyReads();

    std::string accessGroup_;
    std::function<Language()> language_;
    std::string folder_;
    PouchLogSink log_;
    const std::shared_ptr<EarlyKeychainReads> early_;
};

// Items of another kind in the same Secret Service, over the same
// connection and session, found by exactly the attributes given (the kind's
// name among them, as "xdg:schema"). Failures throw the keychain's errors;
// nothing asks the user to unlock anything.
namespace SecretServiceItems {

using Attributes = EarlyKeychainReads::Attributes;

// The item's secret; none when there is none.
std::optional<SecretBytes> read(const Attributes& attributes);
// Stores the secret in place of the item's, or as a new item with this label.
void write(const Attributes& attributes, const std::string& label, const SecretBytes& data);
// Removes the item; true when there was one.
bool remove(const Attributes& attributes);

}  // namespace SecretServiceItems

}  // namespace morvane
