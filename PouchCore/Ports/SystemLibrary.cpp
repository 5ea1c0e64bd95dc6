/*
 * Opens the first library file that loads, records the first problem met, and lets keep(), called
 * after the look-ups, decide whether the library stays mapped.
 */
#include "PouchCore/Ports/SystemLibrary.h"

#include <dlfcn.h>

namespace morvane {

SystemLibrary::SystemLibrary(const Name& name, std::initializer_list<const char*> files) : name_(name) {
    // Named so that the array behind it outlives the loop.
    const std::initializer_list<const char*> ownFile = {name.file};
    for (const char* file : files.size() == 0 ? ownFile : files) {
        handle_ = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (handle_) {
            file_ = file;
            return;
        }
        // Failed names gather for problem_, as "a.so or b.so"; a later success replaces them with
        // the one that loaded.
        if (!file_.empty()) file_ += " or ";
        file_ += file;
    }
    problem_ = std::string(name_.what) + ' ' + file_ + " is missing (install the " + name.package + " package)";
}

SystemLibrary::~SystemLibrary() {
    if (handle_ && !kept_) ::dlclose(handle_);
}

void* SystemLibrary::find(const char* symbol, bool required) {
    if (!handle_) return nullptr;
    void* found = ::dlsym(handle_, symbol);
    if (!found && required && problem_.empty())
        problem_ = std::string(name_.what) + ' ' + file_ + " lacks " + symbol;
    return found;
}

bool SystemLibrary::keep() {
    kept_ = usable();
    if (kept_) return true;
    if (handle_) {
        ::dlclose(handle_);
        // Null keeps the destructor from closing it a second time; functions already looked up
        // must not be called from here on.
        handle_ = nullptr;
    }
    PouchLog::system(missingLine(name_));
    return false;
}

PouchLogLine SystemLibrary::missingLine(const Name& name) {
    return {name.whatPiece, " ", name.filePiece, " is missing or unusable (package ", name.packagePiece, ")"};
}

}  // namespace morvane
