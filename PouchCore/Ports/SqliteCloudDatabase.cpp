/*
 * Stores cloud zones and their records in one SQLite file and reports what changed since a token.
 * An operation locks mutex_, lets connect() reuse or reopen the file of the current folder, and
 * then works inside a Transaction, whose destructor rolls back whatever was not committed. The
 * changes are ordered by one counter, the 'seq' row of meta: writers read it, stamp rows with
 * higher numbers and store it back in the same transaction, and readers select the rows above
 * their token's number. SQLite errors go through fail(), which throws and may mark the connection
 * for reopening.
 */
#include "PouchCore/Ports/SqliteCloudDatabase.h"

#include "PouchCore/Ports/CloudDatabaseRules.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace morvane {

namespace {

// 'MCDB' in the file header marks the file as ours; user_version is the
// schema's version.
constexpr int applicationId = 1296254018;
// Must equal the user_version the schema text below sets: if only one of the two is raised, a file
// made now is refused by openAt the next time it is opened.
constexpr int sqliteSchemaVersion = 1;

const char* const sqliteSchemaSQL =
    "CREATE TABLE meta(key TEXT PRIMARY KEY NOT NULL, value NOT NULL) WITHOUT ROWID;"
    // state: 0 live, 1 deleted by a device, 2 deleted by the user.
    "CREATE TABLE zones(name TEXT PRIMARY KEY NOT NULL, incarnation TEXT NOT NULL, state INTEGER NOT NULL,"
    " changed_seq INTEGER NOT NULL, deleted_seq INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;"
    // A deleted record stays as a tombstone (tag NULL) so that the change
    // history can report it.
    "CREATE TABLE records(zone TEXT NOT NULL, name TEXT NOT NULL, type TEXT, payload BLOB, v INTEGER, tag TEXT,"
    " seq INTEGER NOT NULL, PRIMARY KEY(zone, name));"
    "CREATE INDEX records_by_seq ON records(zone, seq);"
    "PRAGMA application_id = 1296254018;"
    "PRAGMA user_version = 1;";

using cloudrules::checkZoneName;
using cloudrules::expired;
using cloudrules::randomHex;
using cloudrules::validName;

}  // namespace

// ---- statements and transactions ------------------------------------------

class SqliteCloudDatabase::Statement {
public:
    // Needs an open db_. When prepare fails SQLite leaves stmt_ null, so nothing leaks although
    // the destructor does not run after the throw.
    Statement(SqliteCloudDatabase& owner, const char* sql) : owner_(owner) {
        const int rc = sqlite3_prepare_v2(owner_.db_, sql, -1, &stmt_, nullptr);
        if (rc != SQLITE_OK) owner_.fail(rc);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int i, std::string_view text) {
        // SQLITE_TRANSIENT makes SQLite copy the text at once, so callers may bind a temporary
        // such as the result of randomHex(8) and run the statement later.
        check(sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        return *this;
    }
    Statement& bind(int i, std::int64_t n) {
        check(sqlite3_bind_int64(stmt_, i, n));
        return *this;
    }
    // The bytes must outlive the statement's use.
    Statement& bindBlob(int i, const CloudBytes& bytes) {
        if (bytes.empty()) {
            // An empty vector may have a null data pointer, which SQLite would bind as NULL; a
            // zero-length zeroblob keeps an empty payload distinct from the NULL of a tombstone.
            check(sqlite3_bind_zeroblob(stmt_, i, 0));
        } else {
            check(sqlite3_bind_blob64(stmt_, i, bytes.data(), bytes.size(), SQLITE_STATIC));
        }
        return *this;
    }
    // True while there is a row; false when done.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        // fail never returns, so the function needs no value after this line.
        owner_.fail(rc);
    }
    void run() {
        while (step()) {
        }
    }
    // Has to come before a statement that has been stepped is bound again, as SQLite refuses
    // bindings on one still in progress. The result of sqlite3_reset only repeats the error of the
    // last step, which step() has already thrown.
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    bool isNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) const {
        const auto* p = sqlite3_column_text(stmt_, col);
        // Asked after sqlite3_column_text, since that call may convert the value and the length
        // must be that of the converted text. Using the length also keeps text with a zero byte
        // whole.
        const int n = sqlite3_column_bytes(stmt_, col);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
    }
    std::size_t size(int col) const { return static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)); }
    CloudBytes blob(int col) const {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
        const int n = sqlite3_column_bytes(stmt_, col);
        // SQLite gives a null pointer for a zero-length blob as well as for NULL; both come back
        // as empty bytes.
        return p ? CloudBytes(p, p + n) : CloudBytes();
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) owner_.fail(rc);
    }
    SqliteCloudDatabase& owner_;
    sqlite3_stmt* stmt_ = nullptr;
};

// A write transaction takes the write lock at once (waiting for another
// writer up to the busy timeout); a read transaction reads one snapshot.
// Rolled back unless committed.
class SqliteCloudDatabase::Transaction {
public:
    // If BEGIN fails the constructor throws and the destructor does not run, so no ROLLBACK is
    // sent for a transaction that never started.
    Transaction(SqliteCloudDatabase& owner, bool write) : owner_(owner), db_(owner.db_) {
        const int rc = sqlite3_exec(db_, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) owner_.fail(rc);
    }
    ~Transaction() {
        // The result is ignored: a destructor must not throw, and after some errors SQLite has
        // already rolled back by itself, in which case this only returns an error.
        if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit() {
        const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) owner_.fail(rc);
        // Set only after COMMIT succeeded. A COMMIT that fails, for example as busy, can leave the
        // transaction open, and the destructor then rolls it back.
        done_ = true;
    }

private:
    SqliteCloudDatabase& owner_;
    sqlite3* db_;
    bool done_ = false;
};

// ---- setting --------------------------------------------------------------

std::filesystem::path SqliteCloudDatabase::settingFile(
    const std::function<std::optional<std::string>(const char*)>& getenvFn) {
    const auto env = [&](const char* name) -> std::optional<std::string> {
        if (getenvFn) return getenvFn(name);
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    std::filesystem::path base;
    // A relative or empty value is ignored as if unset, and the lookup goes on to HOME.
    if (const auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        base = *xdg;
    } else {
        std::string home;
        if (const auto h = env("HOME"); h && !h->empty() && h->front() == '/') {
            home = *h;
        } else {
            passwd pw{};
            passwd* found = nullptr;
            std::array<char, 4096> buf{};
            // The password database is the last resort. pw_dir points into buf, so it is copied to
            // home before buf goes out of scope. An entry that does not fit in 4096 bytes fails
            // the call and leaves home empty.
            if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
                found->pw_dir[0] == '/')
                home = found->pw_dir;
        }
        // readSetting takes the empty path as "no folder set up".
        if (home.empty()) return {};
        base = std::filesystem::path(home) / ".config";
    }
    return base / "Morvane" / "cloud";
}

std::optional<std::filesystem::path> SqliteCloudDatabase::readSetting(const std::filesystem::path& file) {
    if (file.empty()) return std::nullopt;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means a parent of the file is itself no folder, so there is no setting either.
        // Other errors, such as a denied permission, give the empty path, which openAt refuses:
        // the account then reads as unavailable, not as missing.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return std::filesystem::path();
    }
    std::string text;
    std::array<char, 1024> buf{};
    bool failed = false;
    // Reading stops at the first line break or once more than 4096 bytes are held. With exactly
    // 4096 held, one more read of up to 1024 can bring it to 5120, so an overlong line is still
    // seen as overlong by the length check below.
    while (text.size() <= 4096) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        text.append(buf.data(), static_cast<std::size_t>(n));
        if (text.find('\n') != std::string::npos) break;
    }
    ::close(fd);
    if (failed) return std::filesystem::path();
    // Without a line break find gives npos and substr takes the whole text. A file holding
    // "/data/cloud\r\n" yields "/data/cloud".
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
    // A line too long for a path, or with a zero byte, names no usable folder.
    if (line.size() > 4096 || line.find('\0') != std::string::npos) return std::filesystem::path();
    return std::filesystem::path(line);
}

std::shared_ptr<SqliteCloudDatabase> SqliteCloudDatabase::live(
    const std::function<std::optional<std::string>(const char*)>& getenv) {
    // The file's location is worked out once, here; only its content is read again by the locator.
    // A later change of the environment has no effect on this object.
    auto file = settingFile(getenv);
    return std::make_shared<SqliteCloudDatabase>([file] { return readSetting(file); });
}

// ---- connection -----------------------------------------------------------

SqliteCloudDatabase::SqliteCloudDatabase(FolderLocator locate) : SqliteCloudDatabase(std::move(locate), Options{}) {}

// Opens nothing: the first operation does so through connect, so construction does not fail on a
// missing folder.
SqliteCloudDatabase::SqliteCloudDatabase(FolderLocator locate, Options options)
    : locate_(std::move(locate)), options_(options) {}

SqliteCloudDatabase::~SqliteCloudDatabase() { close(); }

// May be called repeatedly and on a half-opened connection. It clears folder_, account_ and
// broken_ along with the handle, so nothing of the old account survives into the next open.
void SqliteCloudDatabase::close() noexcept {
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    folder_.clear();
    account_.clear();
    broken_ = false;
}

// Turns an SQLite code into the error callers see. The mask drops the extended part:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY.
void SqliteCloudDatabase::fail(int rc) {
    switch (rc & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            throw CloudDatabaseError(CloudErrorCode::zoneBusy, "the cloud database is busy");
        case SQLITE_FULL:
            throw CloudDatabaseError(CloudErrorCode::quotaExceeded, "the disk of the cloud folder is full");
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            // Only marked here, not closed: the Statement and Transaction objects being unwound
            // still use the handle. The next connect() closes it and opens the file again.
            broken_ = true;
            throw CloudDatabaseError(CloudErrorCode::accountTemporarilyUnavailable, "the cloud database is damaged");
        case SQLITE_CANTOPEN:
        case SQLITE_IOERR:
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_AUTH:
            broken_ = true;
            throw CloudDatabaseError(CloudErrorCode::accountTemporarilyUnavailable,
                                     "the cloud database cannot be read or written");
        default:
            throw CloudDatabaseError(CloudErrorCode::internalError, "the cloud database failed");
    }
}

// The caller holds mutex_. Must run before account_ or db_ is used in an operation, because a
// changed folder replaces both.
sqlite3* SqliteCloudDatabase::connect() {
    const auto folder = locate_ ? locate_() : std::nullopt;
    if (!folder) {
        close();
        throw CloudDatabaseError(CloudErrorCode::notAuthenticated, "no cloud folder is set up");
    }
    if (db_ && !broken_ && *folder == folder_) return db_;
    close();
    try {
        // openAt sets db_ early and folder_ and account_ last, so a throw in between leaves a
        // partly prepared handle, which the catch below closes.
        openAt(*folder);
    } catch (...) {
        close();
        throw;
    }
    return db_;
}

void SqliteCloudDatabase::openAt(const std::filesystem::path& folder) {
    const auto unavailable = [] {
        return CloudDatabaseError(CloudErrorCode::accountTemporarilyUnavailable, "the cloud folder cannot be opened");
    };
    std::error_code ec;
    // The error_code overload keeps is_directory from throwing; a folder that cannot be examined
    // counts as not being one.
    if (!folder.is_absolute() || !std::filesystem::is_directory(folder, ec)) throw unavailable();
    const auto path = folder / fileName;

    // Made by us first, so that it is private to the user (SQLite gives its
    // journal files the same mode); never through a symbolic link.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    } else if (errno != EEXIST) {
        // EEXIST is the usual case of a database made earlier, or just now by another process; it
        // is left as it is for SQLite to open.
        throw unavailable();
    }

    // There is no CREATE flag, as the file exists by now. NOMUTEX relies on mutex_ to keep two
    // threads off the connection. SQLite may set db_ even when the open fails, and connect() then
    // closes it.
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                   nullptr);
    if (rc != SQLITE_OK) throw unavailable();
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, options_.busyTimeoutMs);

    const auto exec = [this](const char* sql) {
        const int r = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        if (r != SQLITE_OK) fail(r);
    };
    // The journal mode and synchronous level cannot be changed inside a transaction, so these come
    // before tx. With WAL, FULL syncs the log at each commit, so a committed change survives a
    // power loss.
    exec("PRAGMA journal_mode = WAL");
    exec("PRAGMA synchronous = FULL");
    exec("PRAGMA trusted_schema = OFF");

    // Takes the write lock even to look: when two processes open a new file together, the second
    // waits, then finds version 1 and does not create the tables again.
    Transaction tx(*this, true);
    std::int64_t version = 0, appId = 0;
    {
        Statement s(*this, "PRAGMA user_version");
        if (s.step()) version = s.integer(0);
    }
    {
        Statement s(*this, "PRAGMA application_id");
        if (s.step()) appId = s.integer(0);
    }
    // A file just created has version 0, application id 0 and no tables. A foreign database that
    // never set user_version also has version 0, but its tables or its id show it is not empty,
    // and it is left untouched.
    if (version == 0) {
        Statement count(*this, "SELECT count(*) FROM sqlite_master");
        count.step();
        if (count.integer(0) != 0 || appId != 0) {
            throw CloudDatabaseError(CloudErrorCode::accountTemporarilyUnavailable,
                                     "the file in the cloud folder is not a cloud database");
        }
        exec(sqliteSchemaSQL);
        Statement meta(*this, "INSERT INTO meta(key, value) VALUES (?1, ?2)");
        meta.bind(1, std::string_view("account")).bind(2, std::string_view(randomHex(16))).run();
        // The same statement runs twice; it must be reset before the second pair of values can be
        // bound.
        meta.reset();
        // Starts at 0, so the first change gets 1 and is found by a read without a token, which
        // asks for numbers above 0.
        meta.bind(1, std::string_view("seq")).bind(2, std::int64_t{0}).run();
    } else if (appId != applicationId || version != sqliteSchemaVersion) {
        // Newer versions are refused as well as unknown files; nothing is converted.
        throw CloudDatabaseError(CloudErrorCode::accountTemporarilyUnavailable,
                                 "the file in the cloud folder is not a cloud database of this version");
    }
    std::string account;
    {
        Statement s(*this, "SELECT value FROM meta WHERE key = 'account'");
        if (s.step()) account = s.text(0);
    }
    if (account.empty()) {
        throw CloudDatabaseError(CloudErrorCode::accountTemporarilyUnavailable, "the cloud database is damaged");
    }
    // The members are set only after the commit, so folder_ never names a folder whose database
    // was not fully prepared.
    tx.commit();
    account_ = std::move(account);
    folder_ = folder;
}

// ---- account --------------------------------------------------------------

CloudAccount SqliteCloudDatabase::accountStatus() {
    std::lock_guard g(mutex_);
    return cloudrules::accountStatusAfter([this] { connect(); });
}

std::string SqliteCloudDatabase::accountIdentity() {
    std::lock_guard g(mutex_);
    // Connecting first makes account_ that of the folder set up now; the copy is taken while the
    // lock is still held.
    connect();
    return account_;
}

// ---- helpers under the lock -----------------------------------------------

std::int64_t SqliteCloudDatabase::currentSeq() {
    // Callers that add to the result must be in a write transaction and call storeSeq before its
    // commit; otherwise two processes could give the same number to different changes.
    Statement s(*this, "SELECT value FROM meta WHERE key = 'seq'");
    if (!s.step()) fail(SQLITE_CORRUPT);
    return s.integer(0);
}

void SqliteCloudDatabase::storeSeq(std::int64_t seq) {
    Statement s(*this, "UPDATE meta SET value = ?1 WHERE key = 'seq'");
    s.bind(1, seq).run();
}

std::optional<SqliteCloudDatabase::Zone> SqliteCloudDatabase::readZone(const std::string& zone) {
    Statement s(*this, "SELECT incarnation, state FROM zones WHERE name = ?1");
    s.bind(1, zone);
    if (!s.step()) return std::nullopt;
    const auto state = s.integer(1);
    // Checked before the cast, so a number outside ZoneState is treated as damage and no caller
    // has to handle a fourth state.
    if (state < 0 || state > 2) fail(SQLITE_CORRUPT);
    return Zone{s.text(0), static_cast<ZoneState>(state)};
}

CloudBytes SqliteCloudDatabase::fieldsOf(const std::string& zone, const std::string& name, const std::string& type,
                                         const std::string& tag) const {
    // These bytes go out with each record and come back with a later save. Including account_ and
    // the zone lets modifyRecords tell fields that belong to another database or zone.
    return CloudSystemFields{account_, zone, name, type, tag}.encode();
}

// ---- zones ----------------------------------------------------------------

void SqliteCloudDatabase::saveZone(const std::string& zone) {
    checkZoneName(zone);
    std::lock_guard g(mutex_);
    connect();
    Transaction tx(*this, true);
    const auto existing = readZone(zone);
    // Saving a live zone again changes nothing: its incarnation stays, so tokens given out for it
    // remain valid. The open transaction is simply rolled back.
    if (existing && existing->state == ZoneState::live) return;
    const auto seq = currentSeq() + 1;
    // Making a deleted zone again gives it a new incarnation, which expires its old zone tokens.
    // deleted_seq is deliberately left alone: with a deletion at 5 and a new creation at 6, a
    // database token at 3 still learns of both.
    Statement s(*this,
                "INSERT INTO zones(name, incarnation, state, changed_seq) VALUES (?1, ?2, 0, ?3)"
                " ON CONFLICT(name) DO UPDATE SET incarnation = excluded.incarnation, state = 0,"
                " changed_seq = excluded.changed_seq");
    s.bind(1, zone).bind(2, std::string_view(randomHex(8))).bind(3, seq).run();
    storeSeq(seq);
    tx.commit();
}

void SqliteCloudDatabase::deleteZone(const std::string& zone) { removeZone(zone, ZoneState::deleted); }

void SqliteCloudDatabase::userDeleteZone(const std::string& zone) { removeZone(zone, ZoneState::userDeleted); }

void SqliteCloudDatabase::removeZone(const std::string& zone, ZoneState how) {
    checkZoneName(zone);
    std::lock_guard g(mutex_);
    connect();
    Transaction tx(*this, true);
    const auto existing = readZone(zone);
    // The first deletion decides the state: a zone the user deleted does not become an ordinary
    // deleted one when a device deletes it afterwards, nor the reverse.
    if (!existing || existing->state != ZoneState::live) return;
    const auto seq = currentSeq() + 1;
    {
        // Tombstones go too. They are not needed, because the zone row reports the deletion and a
        // zone made again has a new incarnation, so no old zone token can ask for them.
        Statement s(*this, "DELETE FROM records WHERE zone = ?1");
        s.bind(1, zone).run();
    }
    {
        Statement s(*this, "UPDATE zones SET state = ?2, deleted_seq = ?3 WHERE name = ?1");
        s.bind(1, zone).bind(2, static_cast<std::int64_t>(how)).bind(3, seq).run();
    }
    storeSeq(seq);
    tx.commit();
}

// ---- records --------------------------------------------------------------

CloudModifyResult SqliteCloudDatabase::modifyRecords(const std::string& zone, const std::vector<CloudRecord>& saves,
                                                     const std::vector<std::string>& deletes) {
    checkZoneName(zone);
    std::lock_guard g(mutex_);
    connect();
    CloudModifyResult result;
    Transaction tx(*this, true);

    const auto zoneRow = readZone(zone);
    std::optional<int> zoneError;
    // A missing or deleted zone does not throw here: the code is carried into the loops and
    // reported for the individual records.
    if (!zoneRow || zoneRow->state == ZoneState::deleted) zoneError = CloudErrorCode::zoneNotFound;
    if (zoneRow && zoneRow->state == ZoneState::userDeleted) zoneError = CloudErrorCode::userDeletedZone;

    const auto startSeq = currentSeq();
    auto seq = startSeq;
    // The tag condition hides tombstones, so a deleted record counts as absent: saving it creates
    // it again, and deleting it gives unknownItem.
    Statement find(*this, "SELECT type, payload, v, tag FROM records WHERE zone = ?1 AND name = ?2 AND tag IS NOT NULL");
    Statement store(*this,
                    "INSERT INTO records(zone, name, type, payload, v, tag, seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
                    " ON CONFLICT(zone, name) DO UPDATE SET type = excluded.type, payload = excluded.payload,"
                    " v = excluded.v, tag = excluded.tag, seq = excluded.seq");
    Statement bury(*this,
                   "UPDATE records SET type = NULL, payload = NULL, v = NULL, tag = NULL, seq = ?3"
                   " WHERE zone = ?1 AND name = ?2");

    for (const auto& record : saves) {
        const auto& name = record.recordName;
        const auto failWith = [&](int code, std::optional<CloudRecord> server = std::nullopt) {
            result.failedSaves.push_back({name, code, std::move(server)});
        };
        // A refused record fails alone; the loop goes on and the other saves are still committed.
        if (const auto refusal = cloudrules::saveRefusal(record, payloadLimit, zoneError)) {
            failWith(*refusal);
            continue;
        }
        find.reset();
        find.bind(1, zone).bind(2, name);
        if (find.step()) {
            const auto storedType = find.text(0);
            const auto storedTag = find.text(3);
            // Stays empty when the record has no system fields, or has ones for another database,
            // zone, name or type. Empty never equals a stored tag, so such a save succeeds only
            // where no live record exists.
            std::optional<std::string> incomingTag;
            if (record.systemFields) {
                if (const auto f = CloudSystemFields::decode(*record.systemFields);
                    f && f->database == account_ && f->zone == zone && f->recordName == name &&
                    f->recordType == record.recordType)
                    incomingTag = f->tag;
            }
            // The tag changes with each save, so a mismatch means the caller did not start from
            // the stored version. If A and B both read tag t1 and A saves first, giving t2, B
            // still sends t1 and gets the server's record back to merge with.
            if (incomingTag != storedTag) {
                // Built before find is reset, because the column values belong to the current row.
                CloudRecord server{name, storedType, find.blob(1), find.integer(2),
                                   fieldsOf(zone, name, storedType, storedTag)};
                find.reset();
                failWith(CloudErrorCode::serverRecordChanged, std::move(server));
                continue;
            }
        }
        find.reset();
        const auto tag = randomHex(8);
        // Each change takes its own number. From a startSeq of 7, two saves and one delete get 8,
        // 9 and 10, and zoneChanges can end a page between any two of them.
        ++seq;
        store.reset();
        // The payload is bound without a copy, which holds because saves outlives the run() on the
        // next line.
        store.bind(1, zone).bind(2, name).bind(3, record.recordType).bindBlob(4, record.payload).bind(5, record.v);
        store.bind(6, tag).bind(7, seq).run();
        result.saved.push_back({name, fieldsOf(zone, name, record.recordType, tag)});
    }

    // Runs after the saves in the same transaction, so a name given in both lists is saved and
    // then deleted. Deletes compare no tag: the stored version goes whatever it is.
    for (const auto& name : deletes) {
        if (!validName(name)) {
            result.failedDeletes.push_back({name, CloudErrorCode::invalidArguments, std::nullopt});
            continue;
        }
        if (zoneError) {
            result.failedDeletes.push_back({name, *zoneError, std::nullopt});
            continue;
        }
        find.reset();
        find.bind(1, zone).bind(2, name);
        if (!find.step()) {
            result.failedDeletes.push_back({name, CloudErrorCode::unknownItem, std::nullopt});
            continue;
        }
        find.reset();
        ++seq;
        bury.reset();
        bury.bind(1, zone).bind(2, name).bind(3, seq).run();
        result.deleted.push_back(name);
    }

    // When every item failed, the counter and the zone's changed_seq stay as they were, and
    // readers see no change.
    if (seq != startSeq) {
        Statement touch(*this, "UPDATE zones SET changed_seq = ?2 WHERE name = ?1");
        touch.bind(1, zone).bind(2, seq).run();
        storeSeq(seq);
    }
    find.reset();
    // Commits the successful items even when others were refused. A database error throws before
    // this point and undoes them all, and the result is lost with it.
    tx.commit();
    return result;
}

// ---- changes --------------------------------------------------------------

CloudDatabaseChanges SqliteCloudDatabase::databaseChanges(const std::optional<CloudChangeToken>& since) {
    std::lock_guard g(mutex_);
    connect();
    // The snapshot makes the counter and both lists agree: a change committed meanwhile is in
    // neither the lists nor the token, so the next call reports it.
    Transaction tx(*this, false);
    const auto current = currentSeq();
    // A number above the current counter cannot come from this history, so the caller has to start
    // again without a token.
    if (since && (since->kind() != CloudChangeToken::Kind::database || since->database() != account_ ||
                  since->seq() > current))
        throw expired();
    const std::int64_t from = since ? since->seq() : 0;

    CloudDatabaseChanges out{{}, {}, CloudChangeToken(CloudChangeToken::Kind::database, account_, "", current)};
    {
        Statement s(*this, "SELECT name FROM zones WHERE state = 0 AND changed_seq > ?1 ORDER BY name");
        s.bind(1, from);
        while (s.step()) out.changed.push_back(s.text(0));
    }
    // A first read has no earlier list to correct, so deleted zones are left out.
    if (since) {
        // A zone deleted and made again since the token is in both lists.
        Statement s(*this, "SELECT name FROM zones WHERE deleted_seq > ?1 ORDER BY name");
        s.bind(1, from);
        while (s.step()) out.deleted.push_back(s.text(0));
    }
    tx.commit();
    return out;
}

CloudZoneChanges SqliteCloudDatabase::zoneChanges(const std::string& zone, const std::optional<CloudChangeToken>& since,
                                                  std::size_t maxRecords) {
    checkZoneName(zone);
    std::lock_guard g(mutex_);
    connect();
    Transaction tx(*this, false);
    const auto zoneRow = readZone(zone);
    if (!zoneRow || zoneRow->state == ZoneState::deleted)
        throw CloudDatabaseError(CloudErrorCode::zoneNotFound, "the zone does not exist");
    if (zoneRow->state == ZoneState::userDeleted)
        throw CloudDatabaseError(CloudErrorCode::userDeletedZone, "the zone was deleted by the user");
    const auto current = currentSeq();
    // The incarnation ties the token to one life of the zone. After a deletion and a new creation
    // the old token expires, so the caller cannot keep records that went with the old zone.
    if (since && (since->kind() != CloudChangeToken::Kind::zone || since->database() != account_ ||
                  since->zoneIncarnation() != zoneRow->incarnation || since->seq() > current))
        throw expired();
    const std::int64_t from = since ? since->seq() : 0;
    // Zero from the caller means the page size of the options, 200 by default.
    const std::size_t limit = maxRecords ? maxRecords : options_.pageRecords;

    CloudZoneChanges out{{}, {}, CloudChangeToken(CloudChangeToken::Kind::zone, account_, zoneRow->incarnation, current),
                         false};
    // The order by seq is what lets a page end anywhere: everything up to the last row returned
    // has been reported, and everything above it has not.
    Statement s(*this, "SELECT name, type, payload, v, tag, seq FROM records WHERE zone = ?1 AND seq > ?2 ORDER BY seq");
    s.bind(1, zone).bind(2, from);
    std::size_t count = 0, bytes = 0;
    std::int64_t last = from;
    while (s.step()) {
        const std::size_t size = s.size(2);
        // Tested only when a further row exists, so a zone with exactly limit changes does not
        // announce more. The count > 0 part lets a single large record through. With the default
        // 16,777,216 bytes and payloads of 900,000, 18 fit (16,200,000) and the 19th would make
        // 17,100,000, so it waits.
        if (count == limit || (count > 0 && bytes + size > options_.pageBytes)) {
            out.moreComing = true;
            break;
        }
        const auto name = s.text(0);
        // A tombstone has no payload, so it adds 0 bytes but still counts toward the record limit.
        if (s.isNull(4)) {
            out.deletions.push_back(name);
        } else {
            const auto type = s.text(1);
            out.records.push_back(CloudRecord{name, type, s.blob(2), s.integer(3), fieldsOf(zone, name, type, s.text(4))});
        }
        ++count;
        bytes += size;
        last = s.integer(5);
    }
    // A cut page must resume at its last row, not at the current counter. With changes 3, 5 and 9
    // and a limit of 2, the token holds 5 and the next call returns 9; a token at 9 would skip it.
    if (out.moreComing) out.token = CloudChangeToken(CloudChangeToken::Kind::zone, account_, zoneRow->incarnation, last);
    tx.commit();
    return out;
}

}  // namespace morvane
