#pragma once
// Reading a request's `args` by the socket's argument rules. `args` is read
// as a JSON object; when it is not one, every member counts as absent.
// A member that breaks its rule throws PouchError invalid (no message); a
// typed member that does not convert throws the decoder's JSONError, which
// the dispatcher answers as internal.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/EnumText.h"
#include "model/JSONValue.h"
#include "model/PouchError.h"
#include "model/Wire.h"

namespace morvane {

class WireArgs {
public:
    // The longest id list and the longest id in it, in user-perceived
    // characters.
    static constexpr std::size_t maxIds = 1000;
    static constexpr std::size_t maxIdCharacters = 64;

    // `args` must outlive this reader.
    explicit WireArgs(const JSONValue& args) : args_(args) {}

    // The member, or nullptr when absent (JSON null is a member like any
    // other).
    const JSONValue* member(std::string_view key) const;

    // Present, a string, not empty.
    std::string requiredString(std::string_view key) const;
    // An array of 1 to 1000 non-empty strings of at most 64 characters each.
    std::vector<std::string> idList(std::string_view key) const;
    // A finite number clamped to [lower, upper] and rounded down; the
    // default when absent, not a number or not finite.
    std::int64_t clampedInteger(std::string_view key, std::int64_t lower, std::int64_t upper,
                                std::int64_t fallback) const;
    // Set only when exactly JSON true.
    bool flag(std::string_view key) const;
    // Must be a JSON boolean.
    bool strictFlag(std::string_view key) const;

    // A required record member: invalid when absent, the decoder's error
    // when it does not convert.
    template <class T>
    T requiredRecord(std::string_view key) const {
        const JSONValue* m = member(key);
        if (!m) throw PouchError(PouchError::Code::invalid);
        return Wire::decode<T>(*m);
    }
    // An optional enumeration member: none when absent or JSON null, the
    // decoder's error for anything that names no case.
    template <TextEnum E>
    std::optional<E> optionalEnum(std::string_view key) const {
        const JSONValue* m = member(key);
        if (!m || m->isNull()) return std::nullopt;
        return enumFromJSON<E>(*m, key);
    }

private:
    const JSONValue& args_;
};

}  // namespace morvane
