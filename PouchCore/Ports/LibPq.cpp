#include "PouchCore/Ports/LibPq.h"

#include <dlfcn.h>

#include <mutex>

#include "PouchCore/Ports/CloudDatabase.h"
#include "PouchCore/Ports/PouchLog.h"

namespace morvane {

std::optional<LibPq> LibPq::load(const char* fileName, std::string& error) {
    void* handle = ::dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        error = std::string("the PostgreSQL client library ") + fileName +
                " is missing (install the libpq5 package)";
        return std::nullopt;
    }
    LibPq pq;
    const char* absent = nullptr;
#define MORVANE_LIBPQ_RESOLVE(name)                                                         \
    pq.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));                  \
    if (!pq.name && !absent) absent = #name;
    MORVANE_LIBPQ_FUNCTIONS(MORVANE_LIBPQ_RESOLVE)
#undef MORVANE_LIBPQ_RESOLVE
    if (absent) {
        ::dlclose(handle);
        error = std::string("the PostgreSQL client library ") + fileName + " lacks " + absent;
        return std::nullopt;
    }
    // Kept loaded for the process's life: connections may outlive any owner.
    return pq;
}

const LibPq& LibPq::get() {
    static std::once_flag once;
    static std::optional<LibPq> loaded;
    static std::string error;
    std::call_once(once, [] {
        loaded = load(file, error);
        if (!loaded) PouchLog::system("the PostgreSQL client library libpq.so.5 is missing or unusable (package libpq5)");
    });
    if (!loaded) throw CloudDatabaseError(CloudErrorCode::accountTemporarilyUnavailable, error);
    return *loaded;
}

}  // namespace morvane
