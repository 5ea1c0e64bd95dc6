#pragma once
// The PostgreSQL client library, loaded from the system only when a cloud
// database server is used: an agent with no cloud or a cloud folder never
// maps it, nor the libraries it brings with it.

#include <libpq-fe.h>

#include <optional>
#include <string>

namespace morvane {

// The functions of libpq the cloud database calls.
#define MORVANE_LIBPQ_FUNCTIONS(X)                                                                          \
    X(PQbackendPID) X(PQclear) X(PQconnectPoll) X(PQconnectStartParams) X(PQconnectionNeedsPassword)       \
    X(PQconninfoFree) X(PQconninfoParse) X(PQconsumeInput) X(PQerrorMessage) X(PQfinish) X(PQflush)        \
    X(PQfreemem) X(PQgetResult) X(PQgetisnull) X(PQgetlength) X(PQgetvalue) X(PQisBusy) X(PQnotifies)     \
    X(PQntuples) X(PQresultErrorField) X(PQresultStatus) X(PQsendPrepare) X(PQsendQuery)                  \
    X(PQsendQueryParams) X(PQsendQueryPrepared) X(PQsetErrorVerbosity) X(PQsetNoticeProcessor)            \
    X(PQsetnonblocking) X(PQsocket) X(PQstatus)

struct LibPq {
#define MORVANE_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
    MORVANE_LIBPQ_FUNCTIONS(MORVANE_LIBPQ_MEMBER)
#undef MORVANE_LIBPQ_MEMBER

    // The file the system's libpq is loaded from.
    static constexpr const char* file = "libpq.so.5";

    // The library of this process, loaded on the first call (and kept);
    // throws CloudDatabaseError (accountTemporarilyUnavailable) when it is
    // missing or lacks a function, saying which, and says so in the system
    // log once.
    static const LibPq& get();
    // The library in `fileName`, or none with the reason in `error`.
    static std::optional<LibPq> load(const char* fileName, std::string& error);
};

}  // namespace morvane
