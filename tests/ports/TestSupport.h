#pragma once
// Small helpers shared by the port tests.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "model/CoreError.h"
#include "model/PouchError.h"
#include "model/SecretBytes.h"

namespace morvane::testing {

inline std::string textOf(const SecretBytes& data) {
    return data.withBytes([](auto s) { return std::string(s.begin(), s.end()); });
}
inline std::string textOf(const std::optional<SecretBytes>& data) { return data ? textOf(*data) : "<none>"; }

// The CoreError fn throws; a failure (and an empty error) when it throws
// nothing or something else.
template <class Fn>
CoreError coreErrorOf(Fn&& fn) {
    try {
        fn();
    } catch (const CoreError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "expected a CoreError, got " << typeid(e).name();
        return CoreError("", "");
    }
    ADD_FAILURE() << "expected a CoreError, nothing thrown";
    return CoreError("", "");
}

template <class Fn>
PouchError pouchErrorOf(Fn&& fn) {
    try {
        fn();
    } catch (const PouchError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "expected a PouchError, got " << typeid(e).name();
        return PouchError(PouchError::Code::internal);
    }
    ADD_FAILURE() << "expected a PouchError, nothing thrown";
    return PouchError(PouchError::Code::internal);
}

}  // namespace morvane::testing
