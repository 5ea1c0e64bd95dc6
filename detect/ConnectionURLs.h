#pragma once
// Connection URLs: database URLs and URLs with a user name and password. A
// URL that carries a password is a secret tied to a URL rule of the table
// when one fits; a database URL without a password is not a secret.

#include <optional>
#include <set>

#include "detect/RuleTable.h"
#include "detect/StructureHit.h"
#include "detect/Units.h"

namespace morvane::detect::Structure {

// The domain under which the hosted Postgres service names its project
// databases ("db.<ref>.<domain>").
inline constexpr std::u16string_view kSupabaseDatabaseDomain = u"supabase.co";

struct ParsedURL {
    Units scheme;    // lower-cased
    Units user;
    Units password;
    Units host;      // lower-cased, except a bracketed address

    void wipe() noexcept;
};

// The 13 database schemes and the 6 web schemes, lower case.
const std::set<Units>& databaseSchemes();
const std::set<Units>& webSchemes();

// A single-token URL taken apart; none for anything else.
std::optional<ParsedURL> parseURL(const Units& text);
// The hit for a connection URL, or none.
std::optional<StructureHit> urlHit(const Units& text, const RuleTable& table);

}  // namespace morvane::detect::Structure
