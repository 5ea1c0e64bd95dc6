/*
 * Keeps cloud zones and records in a PostgreSQL database, reached through a libpq loaded on first
 * use. Calls on zones and records take the mutex, get a checked connection through withConnection,
 * which repeats the work once after a loss, and run it in a Transaction. Writers lock one counter
 * row, number their changes from it and notify a channel when they commit; readers compare those
 * numbers with the caller's token to find what is new. The watch listens for the notifications on
 * its own thread and connection, and uses the main connection's process id to skip changes made
 * here.
 */
#include "PouchCore/Ports/PostgresCloudDatabase.h"

#include "PouchCore/Ports/CloudDatabaseRules.h"
#include "PouchCore/Ports/LibPq.h"
#include "model/ThreadName.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace morvane {

namespace {

// The system's libpq, loaded on first use.
const LibPq& pq() { return LibPq::get(); }

// Written to the meta table as text when the schema is made. connect() compares it for equality,
// so raising it makes existing databases refused, not upgraded.
constexpr int schemaVersion = 1;
// Held while the schema is looked at and made, so two first users make it once.
constexpr std::int64_t schemaLockKey = 0x4d43444253434831;  // "MCDBSCH1"

// PostgreSQL's fixed numbers for the built-in types. They go along with the prepare step, so the
// server takes the parameters as these types and does not infer them; the binary layouts made in
// Params depend on that.
constexpr unsigned oidBytea = 17;
constexpr unsigned oidInt8 = 20;
constexpr unsigned oidText = 25;

// The schema, one statement at a time.
constexpr std::array<const char*, 7> schemaSQL = {
    "CREATE SCHEMA morvane",
    "CREATE TABLE morvane.meta(key text PRIMARY KEY, value text NOT NULL)",
    // One row: the last change number and the payload bytes stored. Every
    // writer locks it first.
    "CREATE TABLE morvane.counter(id int8 PRIMARY KEY CHECK (id = 1), seq int8 NOT NULL, used int8 NOT NULL)",
    // state: 0 live, 1 deleted by a device, 2 deleted by the user.
    "CREATE TABLE morvane.zones(name bytea PRIMARY KEY, incarnation text NOT NULL, state int8 NOT NULL,"
    " changed_seq int8 NOT NULL, deleted_seq int8 NOT NULL DEFAULT 0)",
    // A deleted record stays as a tombstone (tag NULL) so that the change
    // history can report it.
    "CREATE TABLE morvane.records(zone bytea NOT NULL, name bytea NOT NULL, type text, payload bytea, v int8,"
    " tag text, seq int8 NOT NULL, PRIMARY KEY(zone, name))",
    "CREATE INDEX records_by_seq ON morvane.records(zone, seq)",
    "INSERT INTO morvane.counter(id, seq, used) VALUES (1, 0, 0)",
};

using cloudrules::checkZoneName;
using cloudrules::expired;
using cloudrules::randomHex;
using cloudrules::validName;

CloudDatabaseError unreachable() {
    return CloudDatabaseError(CloudErrorCode::networkUnavailable, "the cloud database server cannot be reached");
}

// For a connection that was made and then broke, when the work may not be repeated or was repeated
// already. A server that was not reached at all gives unreachable() instead.
CloudDatabaseError lost() {
    return CloudDatabaseError(CloudErrorCode::networkFailure, "the connection to the cloud database server was lost");
}

// The connection went away; `maybeCommitted` when it went during a commit.
struct ConnectionLost {
    // A loss before COMMIT leaves the transaction undone, so the work can be run again. During
    // COMMIT the server may have applied it already, and a second run could apply it twice.
    bool maybeCommitted;
};

struct ResultFree {
    void operator()(PGresult* r) const { pq().PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

struct InfoFree {
    void operator()(PQconninfoOption* o) const { pq().PQconninfoFree(o); }
};

// Values bound to a statement, all in binary form.
class Params {
public:
    // The bytes are borrowed, not copied: the caller's data must live until the statement has been
    // sent. A temporary such as randomHex(8) inside the call to run() lasts that long.
    Params& bytes(std::string_view b) { return add(b.data(), b.size(), oidBytea); }
    Params& bytes(const CloudBytes& b) {
        return add(reinterpret_cast<const char*>(b.data()), b.size(), oidBytea);
    }
    Params& text(std::string_view t) { return add(t.data(), t.size(), oidText); }
    Params& int8(std::int64_t n) {
        auto& buf = numbers_.emplace_back();
        const auto u = static_cast<std::uint64_t>(n);
        // Binary int8 travels with the highest byte first. For 258 the shifts 56, 48, ... 8, 0
        // give six zero bytes, then 1, then 2, whatever the byte order of this machine.
        for (int i = 0; i < 8; ++i) buf[static_cast<std::size_t>(i)] = static_cast<char>(u >> (56 - 8 * i));
        return add(buf.data(), 8, oidInt8);
    }

    int count() const { return static_cast<int>(values_.size()); }
    const unsigned* types() const { return types_.data(); }
    const char* const* values() const { return values_.data(); }
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }

private:
    // The four vectors grow together, so index i holds the pointer, length, format and type of
    // parameter $i+1. The order of the calls on Params must therefore follow the numbering in the
    // SQL text.
    Params& add(const char* data, std::size_t size, unsigned type) {
        // A value with no bytes still needs a pointer: NULL would bind SQL NULL.
        values_.push_back(size ? data : "");
        lengths_.push_back(static_cast<int>(size));
        formats_.push_back(1);
        types_.push_back(type);
        return *this;
    }
    std::vector<const char*> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
    std::vector<unsigned> types_;
    // A deque, because values_ keeps pointers into these buffers and appending to a deque leaves
    // earlier elements where they are. A vector would move them as it grows. Copying a Params
    // would leave the copy pointing into the original.
    std::deque<std::array<char, 8>> numbers_;
};

// The columns of a binary result.
class Row {
public:
    // Borrows the result: the Result that owns r has to outlive the Row, while text() and blob()
    // hand out copies that may outlive both.
    Row(const PGresult* r, int row) : r_(r), row_(row) {}
    bool isNull(int col) const { return pq().PQgetisnull(r_, row_, col) != 0; }
    std::size_t size(int col) const { return static_cast<std::size_t>(pq().PQgetlength(r_, row_, col)); }
    // For SQL NULL libpq gives an empty value of length 0, so this reads as "". Where NULL has a
    // meaning of its own, as with the tag of a tombstone, isNull() has to be asked first.
    std::string text(int col) const { return std::string(pq().PQgetvalue(r_, row_, col), size(col)); }
    CloudBytes blob(int col) const {
        const auto* p = reinterpret_cast<const std::uint8_t*>(pq().PQgetvalue(r_, row_, col));
        return CloudBytes(p, p + size(col));
    }
    std::int64_t integer(int col) const {
        // The loop below reads exactly eight bytes, so anything shorter would be read past its
        // end. This is why the queries cast counts and lengths to int8: octet_length alone gives a
        // four-byte integer.
        if (isNull(col) || size(col) != 8)
            throw CloudDatabaseError(CloudErrorCode::internalError, "the cloud database gave an unexpected value");
        const auto* p = reinterpret_cast<const unsigned char*>(pq().PQgetvalue(r_, row_, col));
        std::uint64_t n = 0;
        for (int i = 0; i < 8; ++i) n = (n << 8) | p[i];
        return static_cast<std::int64_t>(n);
    }

private:
    const PGresult* r_;
    int row_;
};

// A statement of ours: its name on the connection and its text.
struct Statement {
    // Also the key in Connection's set of prepared statements. Two statements under one name would
    // make the second run the text of the first, so names have to be unique.
    const char* name;
    const char* sql;
};

namespace Q {
constexpr Statement ping{"ping", "SELECT 1::int8"};
// The last argument, false, makes the setting last for the session and not just for one
// transaction, so setting it once per connection is enough.
constexpr Statement setLockTimeout{"lock_timeout", "SELECT set_config('lock_timeout', $1, false)"};
// The row lock is held to the end of the transaction, so writers run one after another. Change
// numbers therefore become visible in rising order: a reader that sees number 12 can't later find
// that 11 was still on its way.
constexpr Statement lockCounter{"lock_counter", "SELECT seq, used FROM morvane.counter WHERE id = 1 FOR UPDATE"};
// Takes no row lock, so readers neither wait for a writer nor hold one up.
constexpr Statement readCounter{"read_counter", "SELECT seq FROM morvane.counter WHERE id = 1"};
constexpr Statement storeCounter{"store_counter", "UPDATE morvane.counter SET seq = $1, used = $2 WHERE id = 1"};
constexpr Statement readZone{"read_zone", "SELECT incarnation, state FROM morvane.zones WHERE name = $1"};
// A deleted zone's row is used again with a new incarnation. deleted_seq is left alone, which is
// how databaseChanges can still report the deletion after the zone has been made again.
constexpr Statement saveZone{"save_zone",
                             "INSERT INTO morvane.zones(name, incarnation, state, changed_seq) VALUES ($1, $2, 0, $3)"
                             " ON CONFLICT(name) DO UPDATE SET incarnation = excluded.incarnation, state = 0,"
                             " changed_seq = excluded.changed_seq"};
// Removes the rows and adds up their payload sizes in one statement, so the amount given back to
// the counter matches what was deleted. Tombstones have a NULL payload, which sum skips; a zone
// without rows gives 0 through coalesce.
constexpr Statement emptyZone{"empty_zone",
                              "WITH gone AS (DELETE FROM morvane.records WHERE zone = $1 RETURNING payload)"
                              " SELECT coalesce(sum(octet_length(payload)), 0)::int8 FROM gone"};
constexpr Statement removeZone{"remove_zone", "UPDATE morvane.zones SET state = $2, deleted_seq = $3 WHERE name = $1"};
constexpr Statement touchZone{"touch_zone", "UPDATE morvane.zones SET changed_seq = $2 WHERE name = $1"};
// The test on the tag hides tombstones: to modifyRecords a deleted record looks the same as one
// that never existed.
constexpr Statement findRecord{"find_record",
                               "SELECT type, payload, v, tag FROM morvane.records"
                               " WHERE zone = $1 AND name = $2 AND tag IS NOT NULL"};
// There is one row per record, and saving again moves it to the new number. A record saved at 5
// and again at 9 is reported once, at 9; saving over a tombstone turns it back into a live record.
constexpr Statement storeRecord{"store_record",
                                "INSERT INTO morvane.records(zone, name, type, payload, v, tag, seq)"
                                " VALUES ($1, $2, $3, $4, $5, $6, $7)"
                                " ON CONFLICT(zone, name) DO UPDATE SET type = excluded.type,"
                                " payload = excluded.payload, v = excluded.v, tag = excluded.tag, seq = excluded.seq"};
constexpr Statement buryRecord{"bury_record",
                               "UPDATE morvane.records SET type = NULL, payload = NULL, v = NULL, tag = NULL, seq = $3"
                               " WHERE zone = $1 AND name = $2"};
// PostgreSQL delivers a notification only when the transaction commits, so listeners hear nothing
// of work that was rolled back, and the change is readable by the time they do hear.
constexpr Statement notify{"notify", "SELECT pg_notify($1, '')"};
constexpr Statement changedZones{"changed_zones",
                                 "SELECT name FROM morvane.zones WHERE state = 0 AND changed_seq > $1 ORDER BY name"};
constexpr Statement deletedZones{"deleted_zones",
                                 "SELECT name FROM morvane.zones WHERE deleted_seq > $1 ORDER BY name"};
// Reads the sizes without the payloads, so that zoneChanges can choose where a page ends before it
// fetches any data.
constexpr Statement changeSizes{"change_sizes",
                                "SELECT seq, coalesce(octet_length(payload), 0)::int8 FROM morvane.records"
                                " WHERE zone = $1 AND seq > $2 ORDER BY seq LIMIT $3"};
constexpr Statement changeRows{"change_rows",
                               "SELECT name, type, payload, v, tag, seq FROM morvane.records"
                               " WHERE zone = $1 AND seq > $2 AND seq <= $3 ORDER BY seq"};
constexpr Statement schemaPresent{"schema_present",
                                  "SELECT (SELECT count(*) FROM pg_namespace WHERE nspname = 'morvane')::int8,"
                                  " CASE WHEN to_regclass('morvane.meta') IS NOT NULL"
                                  " AND to_regclass('morvane.counter') IS NOT NULL THEN 1 ELSE 0 END::int8"};
constexpr Statement schemaLock{"schema_lock", "SELECT pg_advisory_xact_lock($1)"};
constexpr Statement readMeta{"read_meta", "SELECT value FROM morvane.meta WHERE key = $1"};
constexpr Statement writeMeta{"write_meta", "INSERT INTO morvane.meta(key, value) VALUES ($1, $2)"};
}  // namespace Q

// The error an SQLSTATE stands for.
CloudDatabaseError errorOfState(std::string_view state) {
    // The exact states come before their two-letter classes. 53100, a full disk, must become
    // quotaExceeded before "53" makes it serviceUnavailable, and 42501, a missing privilege, must
    // be caught before "42" reports a changed schema. 55P03 is what a lock wait beyond
    // lock_timeout gives. An empty state matches nothing and ends as internalError.
    if (state == "55P03" || state == "40P01" || state == "40001")
        return CloudDatabaseError(CloudErrorCode::zoneBusy, "the cloud database is busy");
    if (state == "53100" || state == "54000")
        return CloudDatabaseError(CloudErrorCode::quotaExceeded, "the cloud database server is full");
    if (state.substr(0, 2) == "53" || state.substr(0, 2) == "57")
        return CloudDatabaseError(CloudErrorCode::serviceUnavailable, "the cloud database server cannot serve now");
    if (state == "42501")
        return CloudDatabaseError(CloudErrorCode::accountTemporarilyUnavailable,
                                  "the server does not let this role make or use the cloud database's schema");
    if (state.substr(0, 2) == "42" || state == "23502")
        return CloudDatabaseError(CloudErrorCode::accountTemporarilyUnavailable,
                                  "the cloud database's schema has been changed");
    if (state.substr(0, 2) == "28")
        return CloudDatabaseError(CloudErrorCode::notAuthenticated, "the cloud database server refused the login");
    return CloudDatabaseError(CloudErrorCode::internalError, "the cloud database failed");
}

// Keeps the password's bytes, with a terminator, only as long as the call.
template <class Fn>
auto withPassword(const std::optional<SecretBytes>& password, Fn&& fn) {
    // A null pointer tells connectTo to leave the password key out altogether.
    if (!password) return fn(static_cast<const char*>(nullptr));
    // One byte longer than the password: the copy fills all but the last, which stays zero and
    // ends the C string libpq expects.
    auto terminated = SecretBytes::zeros(password->count() + 1);
    terminated.withMutableBytes([&](std::span<std::uint8_t> out) {
        password->withBytes([&](std::span<const std::uint8_t> in) { std::copy(in.begin(), in.end(), out.begin()); });
    });
    return terminated.withBytes([&](std::span<const std::uint8_t> b) {
        // A zero byte inside ends the password there, as libpq reads it.
        return fn(reinterpret_cast<const char*>(b.data()));
    });
}

// Waits until the connection's socket is ready for `events` at most `ms`;
// false when it stayed quiet that long.
bool waitForSocket(PGconn* conn, short events, int ms) {
    pollfd fd{pq().PQsocket(conn), events, 0};
    if (fd.fd < 0) return true;  // no socket: libpq reports the broken connection itself
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        // Worked out again on each turn, so that a poll interrupted by signals does not start its
        // full wait over and exceed `ms`.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        const int n = ::poll(&fd, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return true;  // let libpq find out what is wrong
    }
}

// The answer to a statement that `send` (a PQsend… call) puts on the
// connection, waiting at most `idleMs` for each piece of the exchange: the
// first failed result or else the last one; an empty result when the
// connection broke; none when the server stayed silent for `idleMs`.
template <class Send>
std::optional<Result> answerTo(PGconn* conn, int idleMs, Send&& send) {
    // A refused send gives a null Result, which Connection::check treats as a failure; nullopt is
    // kept for silence, after which the connection must not be used again.
    if (!send()) return Result(nullptr);
    while (true) {
        const int flushed = pq().PQflush(conn);
        if (flushed == 0) break;
        if (flushed < 0) return Result(nullptr);
        // Waits for input as well as for room to write: a server that is itself blocked sending to
        // us won't read the rest of the statement until we take in what it has sent.
        if (!waitForSocket(conn, POLLOUT | POLLIN, idleMs)) return std::nullopt;
        if (!pq().PQconsumeInput(conn)) return Result(nullptr);
    }
    Result answer;
    while (true) {
        // PQgetResult blocks while a result is incomplete, which would get round the idle limit.
        // It is called only once libpq is no longer busy.
        while (pq().PQisBusy(conn)) {
            if (!waitForSocket(conn, POLLIN, idleMs)) return std::nullopt;
            // A statement whose result came whole before the connection
            // broke did happen (a commit among them).
            if (!pq().PQconsumeInput(conn)) return answer ? std::move(answer) : Result(nullptr);
        }
        Result next(pq().PQgetResult(conn));
        // libpq takes a new statement only after PQgetResult has given null, so the results are
        // read to the end even when an early one has failed.
        if (!next) break;
        // Keeps a failure from being replaced by what follows it. A good result followed by an
        // error gives the error; an error followed by anything else stays.
        const bool keptFailed = answer && pq().PQresultStatus(answer.get()) != PGRES_COMMAND_OK &&
                                pq().PQresultStatus(answer.get()) != PGRES_TUPLES_OK;
        if (!keptFailed) answer = std::move(next);
    }
    return answer;
}

}  // namespace

// ---- target -----------------------------------------------------------------

std::string PostgresTarget::key() const { return user + "@" + host + ":" + port + "/" + database; }

std::optional<PostgresTarget> PostgresTarget::parse(const std::string& url) {
    const bool isURL = url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0;
    // A zero byte would end the string for libpq, which would then check only part of the address
    // kept in target.url.
    if (!isURL || url.find('\0') != std::string::npos) return std::nullopt;
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, InfoFree> options(pq().PQconninfoParse(url.c_str(), &error));
    if (error) pq().PQfreemem(error);
    if (!options) return std::nullopt;
    PostgresTarget target;
    target.url = url;
    for (auto* o = options.get(); o->keyword; ++o) {
        const std::string_view k = o->keyword;
        // An option the URL leaves out has a null value and is stored as an empty string, so the
        // missing parts of a target read as "".
        const std::string value = o->val ? o->val : "";
        if (k == "password" && o->val) return std::nullopt;  // a password never goes in the line
        if (k == "host") target.host = value;
        // hostaddr fills in only while no host has been taken, so a URL naming both is known by
        // its host name.
        if (k == "hostaddr" && target.host.empty()) target.host = value;
        if (k == "port") target.port = value;
        if (k == "user") target.user = value;
        if (k == "dbname") target.database = value;
    }
    return target;
}

// ---- connection -------------------------------------------------------------

pg_conn* PostgresCloudDatabase::connectTo(const std::string& url, const PasswordSource& password,
                                          int connectTimeoutSeconds, const Waiter& wait) {
    const auto target = PostgresTarget::parse(url);
    if (!target)
        throw CloudDatabaseError(CloudErrorCode::accountTemporarilyUnavailable,
                                 "the cloud setting is not a server address without a password");
    // The password is asked for by target and not by URL, so it can be kept apart from the cloud
    // setting. With no source, or none found, the login is tried without one.
    const auto secret = password ? password(*target) : std::nullopt;
    const std::string timeout = std::to_string(std::max(1, connectTimeoutSeconds));
    PGconn* conn = withPassword(secret, [&](const char* pw) {
        // The URL goes in as dbname, which libpq expands because the last argument below is 1. For
        // a key given twice the later value counts, so the entries after dbname override the same
        // settings in the URL.
        std::vector<const char*> keys = {"dbname", "connect_timeout", "application_name", "client_encoding",
                                         "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count"};
        std::vector<const char*> values = {url.c_str(), timeout.c_str(), "Morvane", "UTF8", "1", "10", "5", "3"};
        if (pw) {
            keys.push_back("password");
            values.push_back(pw);
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        // Step by step, so that a waiter can give up; with the error codes
        // in the messages, so that a refused login can be told apart.
        PGconn* c = pq().PQconnectStartParams(keys.data(), values.data(), 1);
        // A connection that failed at once is returned and not dropped, so the status check after
        // withPassword can tell a refused login from an outage.
        if (!c || pq().PQstatus(c) == CONNECTION_BAD) return c;
        pq().PQsetErrorVerbosity(c, PQERRORS_VERBOSE);
        // libpq's step-by-step connecting begins as if the last poll had asked to write, so the
        // first wait is for a writable socket.
        auto step = PGRES_POLLING_WRITING;
        // libpq does not apply connect_timeout when connecting this way, so the limit is kept
        // here, over the steps together and not for each one.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(1, connectTimeoutSeconds));
        while (step != PGRES_POLLING_OK && step != PGRES_POLLING_FAILED) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const bool forWrite = step == PGRES_POLLING_WRITING;
            const int ms = static_cast<int>(left.count());
            bool ready = false;
            if (wait) {
                // The socket is asked for on each round because libpq may open another one between
                // steps, for example when it tries the next address of a host.
                ready = ms > 0 && wait(pq().PQsocket(c), forWrite, ms);
            } else if (ms > 0) {
                pollfd fd{pq().PQsocket(c), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
                int n = 0;
                do {
                    n = ::poll(&fd, 1, ms);
                } while (n < 0 && errno == EINTR);
                ready = n > 0;
            }
            if (!ready) {
                // Out of time or told to stop: the half-made connection is closed here, and the
                // null pointer becomes unreachable() below.
                pq().PQfinish(c);
                return static_cast<PGconn*>(nullptr);
            }
            step = pq().PQconnectPoll(c);
        }
        return c;
    });
    if (!conn) throw unreachable();
    // The server's notices are not written anywhere.
    pq().PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    if (pq().PQstatus(conn) != CONNECTION_OK) {
        // The server asked for a password and had none, or refused the login
        // (invalid password or authorization): not an outage.
        const std::string_view message = pq().PQerrorMessage(conn);
        // With verbose errors the message has the form "FATAL:  28P01: ...", which the spaces and
        // the colon in the pattern match. The text belongs to the connection, so the test must be
        // finished before PQfinish.
        const bool refused = pq().PQconnectionNeedsPassword(conn) || message.find(" 28P01: ") != std::string_view::npos ||
                             message.find(" 28000: ") != std::string_view::npos;
        pq().PQfinish(conn);
        if (refused)
            throw CloudDatabaseError(CloudErrorCode::notAuthenticated, "the cloud database server refused the login");
        throw unreachable();
    }
    return conn;
}

class PostgresCloudDatabase::Connection {
public:
    // Statements are sent without blocking, so that a server that stops
    // reading cannot hold a call either.
    Connection(PGconn* conn, int idleMs) : conn_(conn), idleMs_(std::max(1, idleMs)) { pq().PQsetnonblocking(conn_, 1); }
    // Owns the libpq connection. Closing it also makes the server undo a transaction still open
    // and forget the prepared statements, which is why prepared_ lives and dies with this object.
    ~Connection() { pq().PQfinish(conn_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    PGconn* raw() const { return conn_; }
    // Still fit for another statement: connected, and no statement was
    // given up on while the server kept silent.
    bool usable() const { return !silent_ && pq().PQstatus(conn_) == CONNECTION_OK; }

    // Runs one of our statements; gives its rows. Throws ConnectionLost or
    // CloudDatabaseError.
    Result run(const Statement& s, const Params& params = Params()) {
        // Prepared on first use, with the types of the Params given then. Later runs under the
        // same name must bind the same types in the same order. The name is noted only after the
        // server has accepted it.
        if (!prepared_.count(s.name)) {
            auto r = answer(false, [&] { return pq().PQsendPrepare(conn_, s.name, s.sql, params.count(), params.types()); });
            check(r.get(), false);
            prepared_.insert(s.name);
        }
        auto r = answer(false, [&] {
            return pq().PQsendQueryPrepared(conn_, s.name, params.count(), params.values(), params.lengths(),
                                       params.formats(), 1);
        });
        check(r.get(), false);
        return r;
    }
    // A statement that takes no values (transaction control, the schema).
    void exec(const char* sql, bool committing = false) {
        // This form of sending accepts one SQL command per call, so several commands in one string
        // would fail; schemaSQL is an array for that reason. `committing` must be true for COMMIT,
        // so that a loss there is not taken as safe to repeat.
        auto r = answer(committing,
                        [&] { return pq().PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 1); });
        check(r.get(), committing);
    }
    // Ends an open transaction when the connection is still fit for it;
    // a failure leaves the connection to be dropped.
    void rollback() noexcept {
        if (!usable()) return;
        try {
            answer(false, [&] { return pq().PQsendQuery(conn_, "ROLLBACK"); });
        } catch (...) {
        }
    }

private:
    template <class Send>
    Result answer(bool committing, Send&& send) {
        auto r = answerTo(conn_, idleMs_, std::forward<Send>(send));
        if (!r) {
            // Nothing came back in time: the connection is given up, and a
            // commit among it may or may not have happened.
            silent_ = true;
            throw ConnectionLost{committing};
        }
        return std::move(*r);
    }

    void check(const PGresult* r, bool committing) {
        // No result at all counts as a fatal error. With the connection broken it becomes
        // ConnectionLost; with it intact there is no SQLSTATE, and the caller gets internalError.
        const auto status = r ? pq().PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
        const char* state = r ? pq().PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        const std::string_view sv = state ? state : "";
        // Class 08 covers connection failures, and the three 57P codes say that the server is
        // shutting down, has crashed or is not ready yet. They count as a loss even while libpq
        // still thinks itself connected, so withConnection makes a new connection.
        if (pq().PQstatus(conn_) != CONNECTION_OK || sv.substr(0, 2) == "08" || sv == "57P01" || sv == "57P02" ||
            sv == "57P03")
            throw ConnectionLost{committing};
        throw errorOfState(sv);
    }

    PGconn* conn_;
    const int idleMs_;
    bool silent_ = false;
    std::set<std::string> prepared_;
};

// A transaction on the connection; rolled back unless committed. A write
// transaction locks the counter row first and gives its values.
class Transaction {
public:
    Transaction(PostgresCloudDatabase::Connection& c, bool write) : c_(c) {
        // A writer at READ COMMITTED sees, after waiting for the counter, what the previous writer
        // committed; under a fixed snapshot the wait would end in a serialization failure. A
        // reader needs that fixed snapshot, so that the counter and the rows it reads afterwards
        // belong to the same moment.
        c_.exec(write ? "BEGIN ISOLATION LEVEL READ COMMITTED" : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
        open_ = true;
        if (write) {
            auto r = c_.run(Q::lockCounter);
            // The counter table holds exactly one row, put there with the schema. Without it
            // changes can't be numbered, so nothing goes on.
            if (pq().PQntuples(r.get()) != 1) damaged();
            seq = Row(r.get(), 0).integer(0);
            used = Row(r.get(), 0).integer(1);
        } else {
            auto r = c_.run(Q::readCounter);
            if (pq().PQntuples(r.get()) != 1) damaged();
            seq = Row(r.get(), 0).integer(0);
        }
    }
    ~Transaction() {
        if (open_) c_.rollback();
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit() {
        // Cleared before the attempt: once COMMIT has been sent there is nothing left for the
        // destructor to roll back, whether or not the answer arrives.
        open_ = false;
        c_.exec("COMMIT", true);
    }
    [[noreturn]] static void damaged() {
        throw CloudDatabaseError(CloudErrorCode::accountTemporarilyUnavailable, "the cloud database is damaged");
    }

    std::int64_t seq = 0;
    std::int64_t used = 0;

private:
    PostgresCloudDatabase::Connection& c_;
    bool open_ = false;
};

PostgresCloudDatabase::PostgresCloudDatabase(Locator locate, PasswordSource password)
    : PostgresCloudDatabase(std::move(locate), std::move(password), Options{}) {}

PostgresCloudDatabase::PostgresCloudDatabase(Locator locate, PasswordSource password, Options options)
    : locate_(std::move(locate)), password_(std::move(password)), options_(options) {}

PostgresCloudDatabase::~PostgresCloudDatabase() = default;

PostgresCloudDatabase::Connection& PostgresCloudDatabase::connect() {
    // Asked on each call, so a changed or removed cloud setting takes effect with the next
    // operation. Removing it also closes the connection in use.
    const auto url = locate_ ? locate_() : std::nullopt;
    if (!url) {
        connection_.reset();
        throw CloudDatabaseError(CloudErrorCode::notAuthenticated, "no cloud database is set up");
    }
    // usable() looks only at local state and does not ask the server. A connection that died
    // quietly shows up at the next statement, and withConnection deals with it.
    if (connection_ && *url == url_ && connection_->usable()) return *connection_;
    connection_.reset();
    url_.clear();
    account_.clear();
    backendPid_->store(0);

    // Stays a local until all checks have passed. When one of them throws, the connection closes
    // and the server undoes the open transaction, a half-made schema included.
    auto c = std::make_unique<Connection>(connectTo(*url, password_, options_.connectTimeoutSeconds),
                                          options_.idleTimeoutMs);
    // In milliseconds, and at least 1, because PostgreSQL reads 0 as no limit. It is set before
    // the schema lock, so that the wait for that lock is bounded too.
    c->run(Q::setLockTimeout, Params().text(std::to_string(std::max(1, options_.lockTimeoutMs))));

    // The schema: made by the first user, checked by every other.
    c->exec("BEGIN");
    // The lock belongs to the transaction and goes away with COMMIT or ROLLBACK, so there is no
    // separate unlock to forget.
    c->run(Q::schemaLock, Params().int8(schemaLockKey));
    auto present = c->run(Q::schemaPresent);
    const bool schemaExists = Row(present.get(), 0).integer(0) != 0;
    const bool tablesExist = Row(present.get(), 0).integer(1) != 0;
    if (!schemaExists) {
        // The tables and both meta rows are made in one transaction, so others see them together
        // or not at all. The random account value identifies this database: change tokens and
        // system fields carry it and are not accepted by another one.
        for (const char* sql : schemaSQL) c->exec(sql);
        c->run(Q::writeMeta, Params().text("version").text(std::to_string(schemaVersion)));
        c->run(Q::writeMeta, Params().text("account").text(randomHex(16)));
    } else if (!tablesExist) {
        c->exec("ROLLBACK");
        throw CloudDatabaseError(CloudErrorCode::accountTemporarilyUnavailable,
                                 "the server's database holds another program's data");
    }
    std::string version, account;
    if (auto r = c->run(Q::readMeta, Params().text("version")); pq().PQntuples(r.get()) == 1) version = Row(r.get(), 0).text(0);
    if (auto r = c->run(Q::readMeta, Params().text("account")); pq().PQntuples(r.get()) == 1) account = Row(r.get(), 0).text(0);
    // A freshly made schema passes through the same check as an old one. A missing row leaves its
    // string empty and is refused like a wrong version.
    if (version != std::to_string(schemaVersion) || account.empty()) {
        c->exec("ROLLBACK");
        throw CloudDatabaseError(CloudErrorCode::accountTemporarilyUnavailable,
                                 "the server's database is not a cloud database of this version");
    }
    c->exec("COMMIT", true);
    // The server process behind this connection. Notifications carry the process id of their
    // sender, and the watch compares it with this value.
    backendPid_->store(pq().PQbackendPID(c->raw()));
    connection_ = std::move(c);
    url_ = *url;
    account_ = std::move(account);
    return *connection_;
}

template <class Fn>
auto PostgresCloudDatabase::withConnection(Fn&& fn) {
    // `fn` may run twice, so it must build its result from nothing inside the call and leave outer
    // state alone. Callers hold mutex_, as connection_, url_ and account_ are read and replaced
    // here. Only ConnectionLost leads to a second run; a CloudDatabaseError passes straight
    // through.
    for (int attempt = 0;; ++attempt) {
        try {
            return fn(connect());
        } catch (const ConnectionLost& e) {
            connection_.reset();
            if (e.maybeCommitted || attempt > 0) throw lost();
        }
    }
}

// ---- account ----------------------------------------------------------------

CloudAccount PostgresCloudDatabase::accountStatus() {
    std::lock_guard g(mutex_);
    // A connection made earlier may be gone: ask the server.
    return cloudrules::accountStatusAfter([this] { withConnection([](Connection& c) { return c.run(Q::ping); }); });
}

std::string PostgresCloudDatabase::accountIdentity() {
    std::lock_guard g(mutex_);
    // connect() has filled account_ before the lambda runs. An existing usable connection answers
    // from memory, without a question to the server.
    return withConnection([this](Connection&) { return account_; });
}

// ---- zones ------------------------------------------------------------------

namespace {

struct ZoneRow {
    std::string incarnation;
    std::int64_t state;
};

std::optional<ZoneRow> readZoneRow(PostgresCloudDatabase::Connection& c, const std::string& zone) {
    auto r = c.run(Q::readZone, Params().bytes(zone));
    if (pq().PQntuples(r.get()) == 0) return std::nullopt;
    const Row row(r.get(), 0);
    const auto state = row.integer(1);
    // 0, 1 and 2 are the states the callers know. Any other number would slip past their
    // comparisons, so it is reported as damage.
    if (state < 0 || state > 2) Transaction::damaged();
    return ZoneRow{row.text(0), state};
}

}  // namespace

void PostgresCloudDatabase::saveZone(const std::string& zone) {
    checkZoneName(zone);
    std::lock_guard g(mutex_);
    withConnection([&](Connection& c) {
        Transaction tx(c, true);
        const auto existing = readZoneRow(c, zone);
        // Saving a live zone changes nothing: no new number, no notification, and the open
        // transaction is rolled back on return, which frees the counter. A new incarnation here
        // would make the zone's tokens expire for no reason.
        if (existing && existing->state == 0) return;
        const auto seq = tx.seq + 1;
        // A zone made again gets a new random incarnation, so tokens from its earlier life are
        // refused by zoneChanges. They could not describe the change, because removeZone deletes
        // the old rows without tombstones.
        c.run(Q::saveZone, Params().bytes(zone).text(randomHex(8)).int8(seq));
        c.run(Q::storeCounter, Params().int8(seq).int8(tx.used));
        c.run(Q::notify, Params().text(channel));
        tx.commit();
    });
}

void PostgresCloudDatabase::deleteZone(const std::string& zone) { removeZone(zone, ZoneState::deleted); }

void PostgresCloudDatabase::userDeleteZone(const std::string& zone) { removeZone(zone, ZoneState::userDeleted); }

void PostgresCloudDatabase::removeZone(const std::string& zone, ZoneState how) {
    checkZoneName(zone);
    std::lock_guard g(mutex_);
    withConnection([&](Connection& c) {
        Transaction tx(c, true);
        const auto existing = readZoneRow(c, zone);
        // Only a live zone can be removed. A second removal does nothing, so a zone keeps the
        // state it was first removed with: deleteZone does not turn a user's deletion into an
        // ordinary one.
        if (!existing || existing->state != 0) return;
        const auto seq = tx.seq + 1;
        auto freed = c.run(Q::emptyZone, Params().bytes(zone));
        const auto bytes = pq().PQntuples(freed.get()) == 1 ? Row(freed.get(), 0).integer(0) : 0;
        c.run(Q::removeZone, Params().bytes(zone).int8(static_cast<std::int64_t>(how)).int8(seq));
        // Held at 0 from below, so a counter that has drifted does not go negative and spoil the
        // later quota sums.
        c.run(Q::storeCounter, Params().int8(seq).int8(std::max<std::int64_t>(0, tx.used - bytes)));
        c.run(Q::notify, Params().text(channel));
        tx.commit();
    });
}

// ---- records ----------------------------------------------------------------

CloudModifyResult PostgresCloudDatabase::modifyRecords(const std::string& zone, const std::vector<CloudRecord>& saves,
                                                       const std::vector<std::string>& deletes) {
    checkZoneName(zone);
    std::lock_guard g(mutex_);
    return withConnection([&](Connection& c) {
        // Made inside the lambda, so that a second run after a lost connection starts with empty
        // lists and does not report records twice.
        CloudModifyResult result;
        Transaction tx(c, true);
        const auto fieldsOf = [&](const std::string& name, const std::string& type, const std::string& tag) {
            return CloudSystemFields{account_, zone, name, type, tag}.encode();
        };

        const auto zoneRow = readZoneRow(c, zone);
        std::optional<int> zoneError;
        // A zone problem does not end the call. It is kept and reported for each record, so the
        // caller gets an answer for every name.
        if (!zoneRow || zoneRow->state == 1) zoneError = CloudErrorCode::zoneNotFound;
        if (zoneRow && zoneRow->state == 2) zoneError = CloudErrorCode::userDeletedZone;

        auto seq = tx.seq;
        auto used = tx.used;
        for (const auto& record : saves) {
            const auto& name = record.recordName;
            // A failed record is noted and the loop goes on: the call is not all-or-nothing, and
            // the records that pass are committed together.
            const auto failWith = [&](int code, std::optional<CloudRecord> server = std::nullopt) {
                result.failedSaves.push_back({name, code, std::move(server)});
            };
            if (const auto refusal = cloudrules::saveRefusal(record, payloadLimit, zoneError)) {
                failWith(*refusal);
                continue;
            }
            std::int64_t oldSize = 0;
            // Asked per record and inside the transaction, so earlier saves of this call are seen.
            // If a name comes twice, the second one meets the tag just written by the first and
            // fails as changed.
            auto found = c.run(Q::findRecord, Params().bytes(zone).bytes(name));
            if (pq().PQntuples(found.get()) == 1) {
                const Row row(found.get(), 0);
                const auto storedType = row.text(0);
                const auto storedTag = row.text(3);
                std::optional<std::string> incomingTag;
                if (record.systemFields) {
                    // The tag counts only if the fields were issued for this very record: same
                    // account, zone, name and type. Otherwise incomingTag stays empty, which never
                    // equals a stored tag.
                    if (const auto f = CloudSystemFields::decode(*record.systemFields);
                        f && f->database == account_ && f->zone == zone && f->recordName == name &&
                        f->recordType == record.recordType)
                        incomingTag = f->tag;
                }
                // The caller must have seen the stored version. Its tag has to match, and a save
                // without system fields over an existing record fails too. The answer carries the
                // server's record, so the caller can merge and try again with the current tag.
                if (incomingTag != storedTag) {
                    failWith(CloudErrorCode::serverRecordChanged,
                             CloudRecord{name, storedType, row.blob(1), row.integer(2),
                                         fieldsOf(name, storedType, storedTag)});
                    continue;
                }
                oldSize = static_cast<std::int64_t>(row.size(1));
            }
            const auto newUsed = used - oldSize + static_cast<std::int64_t>(record.payload.size());
            // Only growth is refused. With a quota of 100 and 120 in use, replacing 30 bytes by 20
            // gives 110 and passes, so an overfull database can still be reduced; replacing 30 by
            // 35 gives 125 and fails.
            if (newUsed > used && static_cast<std::uint64_t>(newUsed) > options_.quotaBytes) {
                failWith(CloudErrorCode::quotaExceeded);
                continue;
            }
            const auto tag = randomHex(8);
            // Each saved or deleted record takes a number of its own. zoneChanges relies on this:
            // it can end a page after any row without splitting a group of rows that share one
            // number.
            ++seq;
            c.run(Q::storeRecord, Params()
                                      .bytes(zone)
                                      .bytes(name)
                                      .text(record.recordType)
                                      .bytes(record.payload)
                                      .int8(record.v)
                                      .text(tag)
                                      .int8(seq));
            used = newUsed;
            result.saved.push_back({name, fieldsOf(name, record.recordType, tag)});
        }

        for (const auto& name : deletes) {
            if (!validName(name)) {
                result.failedDeletes.push_back({name, CloudErrorCode::invalidArguments, std::nullopt});
                continue;
            }
            if (zoneError) {
                result.failedDeletes.push_back({name, *zoneError, std::nullopt});
                continue;
            }
            // Deletes come after the saves, so a name in both lists is saved and then deleted. No
            // tag is compared here: a delete takes whatever version is stored.
            auto found = c.run(Q::findRecord, Params().bytes(zone).bytes(name));
            if (pq().PQntuples(found.get()) != 1) {
                result.failedDeletes.push_back({name, CloudErrorCode::unknownItem, std::nullopt});
                continue;
            }
            used -= static_cast<std::int64_t>(Row(found.get(), 0).size(1));
            ++seq;
            c.run(Q::buryRecord, Params().bytes(zone).bytes(name).int8(seq));
            result.deleted.push_back(name);
        }

        // If nothing was accepted, the transaction is rolled back on return and nobody is
        // notified. Otherwise the zone gets the last number used: starting from 40, two saves and
        // one delete end at 43.
        if (seq != tx.seq) {
            c.run(Q::touchZone, Params().bytes(zone).int8(seq));
            c.run(Q::storeCounter, Params().int8(seq).int8(std::max<std::int64_t>(0, used)));
            c.run(Q::notify, Params().text(channel));
            tx.commit();
        }
        return result;
    });
}

// ---- changes ----------------------------------------------------------------

CloudDatabaseChanges PostgresCloudDatabase::databaseChanges(const std::optional<CloudChangeToken>& since) {
    std::lock_guard g(mutex_);
    return withConnection([&](Connection& c) {
        Transaction tx(c, false);
        const auto current = tx.seq;
        // A token from another database, or of the wrong kind, or with a number this database has
        // not reached can't be answered, and the caller has to start again without one.
        if (since && (since->kind() != CloudChangeToken::Kind::database || since->database() != account_ ||
                      since->seq() > current))
            throw expired();
        const std::int64_t from = since ? since->seq() : 0;

        CloudDatabaseChanges out{{}, {}, CloudChangeToken(CloudChangeToken::Kind::database, account_, "", current)};
        {
            auto r = c.run(Q::changedZones, Params().int8(from));
            for (int i = 0; i < pq().PQntuples(r.get()); ++i) out.changed.push_back(Row(r.get(), i).text(0));
        }
        // A caller without a token knows no zones yet, so it is not told about deleted ones.
        if (since) {
            // A zone deleted and made again since the token is in both lists.
            auto r = c.run(Q::deletedZones, Params().int8(from));
            for (int i = 0; i < pq().PQntuples(r.get()); ++i) out.deleted.push_back(Row(r.get(), i).text(0));
        }
        tx.commit();
        return out;
    });
}

CloudZoneChanges PostgresCloudDatabase::zoneChanges(const std::string& zone,
                                                    const std::optional<CloudChangeToken>& since,
                                                    std::size_t maxRecords) {
    checkZoneName(zone);
    std::lock_guard g(mutex_);
    return withConnection([&](Connection& c) {
        Transaction tx(c, false);
        const auto zoneRow = readZoneRow(c, zone);
        if (!zoneRow || zoneRow->state == 1)
            throw CloudDatabaseError(CloudErrorCode::zoneNotFound, "the zone does not exist");
        if (zoneRow->state == 2)
            throw CloudDatabaseError(CloudErrorCode::userDeletedZone, "the zone was deleted by the user");
        const auto current = tx.seq;
        // The incarnation is compared as well: a zone deleted and made again has the same name,
        // but a token from before would miss that its old records are gone.
        if (since && (since->kind() != CloudChangeToken::Kind::zone || since->database() != account_ ||
                      since->zoneIncarnation() != zoneRow->incarnation || since->seq() > current))
            throw expired();
        const std::int64_t from = since ? since->seq() : 0;
        // Zero means the caller has no wish of its own and gets the configured page size.
        const std::size_t limit = maxRecords ? maxRecords : options_.pageRecords;

        CloudZoneChanges out{
            {}, {}, CloudChangeToken(CloudChangeToken::Kind::zone, account_, zoneRow->incarnation, current), false};

        // First the sizes, to end the page by count and by bytes; then the
        // rows of the page.
        auto sizes = c.run(Q::changeSizes,
                           Params().bytes(zone).int8(from).int8(static_cast<std::int64_t>(std::min<std::size_t>(
                               limit, static_cast<std::size_t>(INT64_MAX - 1)) + 1)));
        // One row more than the limit was asked for, to learn whether anything follows. The
        // minimum above keeps that addition from overflowing for a huge limit.
        std::size_t count = 0, bytes = 0;
        std::int64_t last = from;
        for (int i = 0; i < pq().PQntuples(sizes.get()); ++i) {
            const Row row(sizes.get(), i);
            const auto size = static_cast<std::size_t>(row.integer(1));
            // The first row is taken whatever its size, or a record larger than a page would stop
            // the reader for good. With a page of 100 bytes and sizes 40, 50 and 30, the first two
            // make 90, the third would make 120, so the page ends after two.
            if (count == limit || (count > 0 && bytes + size > options_.pageBytes)) {
                out.moreComing = true;
                break;
            }
            ++count;
            bytes += size;
            last = row.integer(0);
        }
        if (count > 0) {
            // Both queries run in the same snapshot, so the range from `from` to `last` holds
            // exactly the rows counted above.
            auto rows = c.run(Q::changeRows, Params().bytes(zone).int8(from).int8(last));
            for (int i = 0; i < pq().PQntuples(rows.get()); ++i) {
                const Row row(rows.get(), i);
                const auto name = row.text(0);
                // A NULL tag marks a tombstone. The other columns are NULL as well and must not be
                // read; integer() would throw.
                if (row.isNull(4)) {
                    out.deletions.push_back(name);
                } else {
                    const auto type = row.text(1);
                    out.records.push_back(CloudRecord{name, type, row.blob(2), row.integer(3),
                                                      CloudSystemFields{account_, zone, name, type, row.text(4)}.encode()});
                }
            }
        }
        // An unfinished page must continue after its last row. On a finished page the token keeps
        // the database's current number, which also skips the numbers used by other zones.
        if (out.moreComing)
            out.token = CloudChangeToken(CloudChangeToken::Kind::zone, account_, zoneRow->incarnation, last);
        tx.commit();
        return out;
    });
}

// ---- the change watch -------------------------------------------------------

class PostgresCloudDatabase::Watch final : public CloudChangeWatch {
public:
    Watch(std::string url, PasswordSource password, int connectTimeout, int idleMs,
          std::shared_ptr<std::atomic<int>> ownPid, std::function<void()> onChange)
        : url_(std::move(url)),
          password_(std::move(password)),
          connectTimeout_(connectTimeout),
          idleMs_(std::max(1, idleMs)),
          ownPid_(std::move(ownPid)),
          onChange_(std::move(onChange)) {
        // The pipe is how the destructor ends a wait in poll. It has to exist before the thread
        // starts, because the thread polls it from its first wait on.
        if (::pipe2(wake_, O_CLOEXEC) != 0)
            throw CloudDatabaseError(CloudErrorCode::internalError, "the change watch cannot start");
        thread_ = std::thread([this] {
            nameThisThread("mv-pg-watch");
            run();
        });
    }
    ~Watch() override {
        // The flag is set before the byte is written, so a thread woken by the pipe finds it set.
        // The join means onChange is not running once the destructor returns; for the same reason
        // the watch must not be destroyed from within onChange.
        stop_ = true;
        const char one = 1;
        (void)!::write(wake_[1], &one, 1);
        thread_.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

private:
    // Waits for the socket (or only for the wake pipe when fd < 0) at most
    // `ms`; false when asked to stop.
    bool wait(int fd, int ms, bool forWrite = false) {
        // The byte in the pipe is never read, so after a stop every later poll returns at once as
        // well. A timeout gives true like a ready socket: the callers go on to ask libpq, which
        // copes with there being nothing to read.
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}};
        const int n = ::poll(fds, fd >= 0 ? 2 : 1, ms);
        (void)n;
        return !stop_;
    }

    void run() {
        // The pause after a failed attempt doubles from half a second: 500, 1000, 2000, up to
        // 16000, then 30000 milliseconds, where it stays. A successful LISTEN sets it back.
        int backoffMs = 500;
        bool first = true;
        while (!stop_) {
            PGconn* conn = nullptr;
            try {
                // The waiter watches the pipe along with the socket, so a stop during a slow
                // connect ends the attempt instead of waiting for its deadline.
                conn = connectTo(url_, password_, connectTimeout_,
                                 [this](int fd, bool forWrite, int ms) { return wait(fd, ms, forWrite); });
            } catch (...) {
                conn = nullptr;
            }
            if (conn) {
                pq().PQsetnonblocking(conn, 1);
                // LISTEN must have succeeded before the catch-up call below. A change made while
                // the callback is fetching is then queued as a notification; in the other order it
                // could fall between the two.
                const auto r = answerTo(conn, idleMs_, [conn] { return pq().PQsendQuery(conn, "LISTEN morvane_changes"); });
                if (!r || pq().PQresultStatus(r->get()) != PGRES_COMMAND_OK) {
                    pq().PQfinish(conn);
                    conn = nullptr;
                }
            }
            if (!conn) {
                if (!wait(-1, backoffMs)) return;
                backoffMs = std::min(backoffMs * 2, 30'000);
                continue;
            }
            backoffMs = 500;
            // Changes made while no one listened are fetched now.
            if (!first) onChange_();
            // The first connection makes no catch-up call. After a reconnect the callback runs
            // even if nothing has changed, because notifications sent during the gap are not
            // delivered later.
            first = false;
            while (!stop_) {
                // The minute is no deadline. When it passes quietly, the loop finds no
                // notifications and waits again; a broken connection makes PQconsumeInput fail,
                // and the outer loop connects anew.
                if (!wait(pq().PQsocket(conn), 60'000)) break;
                if (!pq().PQconsumeInput(conn)) break;
                bool changed = false;
                while (PGnotify* n = pq().PQnotifies(conn)) {
                    // Notifications from this object's own writing connection are dropped, as the
                    // caller knows of those changes. Several foreign ones waiting together lead to
                    // a single call.
                    if (n->be_pid != ownPid_->load()) changed = true;
                    pq().PQfreemem(n);
                }
                if (changed) onChange_();
            }
            pq().PQfinish(conn);
        }
    }

    const std::string url_;
    const PasswordSource password_;
    const int connectTimeout_;
    const int idleMs_;
    // Shared with the database object, which stores a new id whenever it reconnects. The shared
    // pointer keeps the value alive even if the watch outlives that object.
    const std::shared_ptr<std::atomic<int>> ownPid_;
    const std::function<void()> onChange_;
    std::atomic<bool> stop_{false};
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

std::unique_ptr<CloudChangeWatch> PostgresCloudDatabase::watchChanges(std::function<void()> onChange) {
    const auto url = locate_ ? locate_() : std::nullopt;
    // With no cloud set up, or an address that does not parse, there is nothing to watch and the
    // caller gets null. The watch keeps the address it starts with, so a changed setting needs a
    // new watch.
    if (!url || !PostgresTarget::parse(*url)) return nullptr;
    return std::make_unique<Watch>(*url, password_, options_.connectTimeoutSeconds, options_.idleTimeoutMs, backendPid_,
                                   std::move(onChange));
}

}  // namespace morvane
