/*
 * Resolves the listed libpq functions into one table of pointers and shares it across the process,
 * turning a failed load into a cloud database error.
 */
#include "PouchCore/Ports/LibPq.h"

#include <mutex>

#include "PouchCore/Ports/CloudDatabase.h"
#include "PouchCore/Ports/SystemLibrary.h"

namespace morvane {

namespace {

constexpr SystemLibrary::Name kLibPq{"the PostgreSQL client library", LibPq::file, "libpq5"};

}  // namespace

std::optional<LibPq> LibPq::load(const char* fileName, std::string& error) {
    SystemLibrary library(kLibPq, {fileName});
    LibPq pq;
// Expands for PQclear to library.require("PQclear", pq.PQclear), so name and member cannot drift
// apart.
#define MORVANE_LIBPQ_RESOLVE(name) library.require(#name, pq.name);
    MORVANE_LIBPQ_FUNCTIONS(MORVANE_LIBPQ_RESOLVE)
#undef MORVANE_LIBPQ_RESOLVE
    // Kept loaded for the process's life: connections may outlive any owner.
    if (!library.keep()) {
        error = library.problem();
        return std::nullopt;
    }
    return pq;
}

const LibPq& LibPq::get() {
    static std::once_flag once;
    static std::optional<LibPq> loaded;
    static std::string error;
    // A failed load returns normally, so it also uses up the flag: later calls throw the same
    // stored error without retrying.
    std::call_once(once, [] {
        loaded = load(file, error);
    });
    if (!loaded) throw CloudDatabaseError(CloudErrorCode::accountTemporarilyUnavailable, error);
    return *loaded;
}

}  // namespace morvane
