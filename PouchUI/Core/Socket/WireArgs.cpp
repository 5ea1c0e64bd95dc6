/*
 * Checks a request's arguments one member at a time, each reader looking its key up through
 * `member`. The caller picks the strictness by the method: `flag` and `clampedInteger` replace an
 * unfit member with a default, while the string, list and strict flag readers throw.
 */
#include "PouchUI/Core/Socket/WireArgs.h"

#include <cmath>

#include "PouchUI/Core/Words/UserCharacters.h"

namespace morvane {

namespace {

[[noreturn]] void invalid() { throw PouchError(PouchError::Code::invalid); }

}  // namespace

const JSONValue* WireArgs::member(std::string_view key) const { return args_.find(key); }

std::string WireArgs::requiredString(std::string_view key) const {
    const JSONValue* m = member(key);
    if (!m || !m->isString() || m->asString().empty()) invalid();
    return m->asString();
}

std::vector<std::string> WireArgs::idList(std::string_view key) const {
    const JSONValue* m = member(key);
    if (!m || !m->isArray()) invalid();
    const auto& array = m->asArray();
    // Checked before the reserve and the copying, so an oversized list costs neither. Duplicate
    // ids are kept, in the order sent.
    if (array.empty() || array.size() > maxIds) invalid();
    std::vector<std::string> ids;
    ids.reserve(array.size());
    for (const auto& e : array) {
        if (!e.isString()) invalid();
        const std::string& id = e.asString();
        if (id.empty() || !userCharactersAtMost(id, maxIdCharacters)) invalid();
        ids.push_back(id);
    }
    return ids;
}

std::int64_t WireArgs::clampedInteger(std::string_view key, std::int64_t lower, std::int64_t upper,
                                      std::int64_t fallback) const {
    const JSONValue* m = member(key);
    if (!m || !m->isNumber()) return fallback;
    if (m->isInteger()) {
        const std::int64_t n = m->asInt64();
        return n <= lower ? lower : n >= upper ? upper : n;
    }
    const double d = m->asDouble();
    if (!std::isfinite(d)) return fallback;
    // Both bounds are tested before the cast, which is undefined for a double outside the
    // integer's range: 1e300 returns `upper`, and 2.9 within the bounds becomes 2.
    if (d <= static_cast<double>(lower)) return lower;
    if (d >= static_cast<double>(upper)) return upper;
    return static_cast<std::int64_t>(std::floor(d));
}

bool WireArgs::flag(std::string_view key) const {
    const JSONValue* m = member(key);
    // Absent, 1 and "true" all read as false.
    return m && m->isBool() && m->asBool();
}

bool WireArgs::strictFlag(std::string_view key) const {
    const JSONValue* m = member(key);
    // Unlike `flag`, a missing member is refused, so a forgotten argument cannot pass for a no.
    if (!m || !m->isBool()) invalid();
    return m->asBool();
}

}  // namespace morvane
