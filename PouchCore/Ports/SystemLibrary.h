#pragma once
// A library of the system opened when it is first needed rather than
// linked: an agent that never needs it never maps it, nor the libraries it
// brings. Its functions are looked up by name, each required or optional.
// A library that is missing, or lacks a required function, is named in one
// wording: in the reason callers pass on, and in the system log when it
// cannot be kept.
//
//     SystemLibrary library(kPamLibrary);
//     library.require("pam_start", pam.start);
//     library.optional("pam_start_confdir", pam.startConfdir);
//     const bool loaded = library.keep();

#include <initializer_list>
#include <string>

#include "PouchCore/Ports/PouchLog.h"

namespace morvane {

class SystemLibrary {
public:
    // How a library is named. Every part is a literal, as the log takes
    // nothing else.
    struct Name {
        consteval Name(const char* what, const char* file, const char* package)
            : what(what), file(file), package(package), whatPiece(what), filePiece(file), packagePiece(package) {}
        const char* what;     // "the PAM library"
        const char* file;     // the file it is opened by, "libpam.so.0"
        const char* package;  // the package that installs it, "libpam0g"
        PouchLogLine::Piece whatPiece;
        PouchLogLine::Piece filePiece;
        PouchLogLine::Piece packagePiece;
    };

    // Opens the first of `files` that loads; the name's own file when none
    // are given.
    explicit SystemLibrary(const Name& name, std::initializer_list<const char*> files = {});
    SystemLibrary(const SystemLibrary&) = delete;
    SystemLibrary& operator=(const SystemLibrary&) = delete;
    // Closes the library unless it was kept.
    ~SystemLibrary();

    // Looks `symbol` up into `out` (null when absent). An absent required
    // function makes the library unusable; the first one is named.
    template <class Fn>
    void require(const char* symbol, Fn& out) {
        out = reinterpret_cast<Fn>(find(symbol, true));
    }
    template <class Fn>
    void optional(const char* symbol, Fn& out) {
        out = reinterpret_cast<Fn>(find(symbol, false));
    }

    // Opened, with every required function found.
    bool usable() const { return handle_ != nullptr && problem_.empty(); }
    // Why it is not usable, empty when it is: "<what> <file> is missing
    // (install the <package> package)" or "<what> <file> lacks <function>".
    const std::string& problem() const { return problem_; }
    // A usable library stays loaded for the process's life, as what was
    // looked up in it may be called at any time after; one that is not is
    // closed, and the system log is told so in the line below. Whether it
    // was kept.
    bool keep();

    // "<what> <file> is missing or unusable (package <package>)".
    static PouchLogLine missingLine(const Name& name);

private:
    void* find(const char* symbol, bool required);

    Name name_;
    void* handle_ = nullptr;
    std::string file_;
    std::string problem_;
    bool kept_ = false;
};

}  // namespace morvane
