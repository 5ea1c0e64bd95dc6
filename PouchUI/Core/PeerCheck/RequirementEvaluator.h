#pragma once
// Code requirements: the texts that say which signed program may talk to
// the agent, compiled and checked against a program's signature.
//
// The one form understood is a list of clauses joined by "and":
//
//     anchor apple generic
//     identifier "<text>"
//     certificate 1[field.1.2.840.113635.100.6.2.6]
//     certificate leaf[field.1.2.840.113635.100.6.1.13]
//     certificate leaf[subject.OU] = "<text>"
//
// The anchor and the two certificate markers hold when the signature
// verifies under the team key (the team key stands for the whole chain);
// the identifier and the subject's OU compare with the signature's
// identifier and team exactly. Quoted texts have no escapes. Anything else
// does not compile.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PouchUI/Core/PeerCheck/CodeIdentity.h"

namespace morvane {

class Requirement {
public:
    struct Compiled;
    // The compiled requirement, or the reason it does not compile.
    static Compiled compile(std::string_view text);

    // True when every clause holds for the signature.
    bool satisfiedBy(const CodeSignature& signature) const;

private:
    struct Clause {
        enum class Kind { anchor, identifier, marker, team };
        Kind kind;
        std::string value;
    };
    std::vector<Clause> clauses_;
};

struct Requirement::Compiled {
    std::optional<Requirement> requirement;
    std::optional<std::string> error;
};

}  // namespace morvane
