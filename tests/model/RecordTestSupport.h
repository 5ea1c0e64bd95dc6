#pragma once
// Helpers for the record tests: exact JSON text of a record, and reading a
// record back from text.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "model/Date.h"
#include "model/JSONValue.h"

namespace morvane {

// Failure messages show a record by its JSON text (records hold no secrets).
template <class T>
    requires requires(const T& t) { t.toJSON(); }
void PrintTo(const T& record, std::ostream* os) {
    *os << record.toJSON().write();
}

}  // namespace morvane

namespace morvane::testing {

// 2026-03-01T09:30:00Z plus the given seconds.
inline Date at(double plusSeconds = 0) { return dateFromSeconds(1772357400.0 + plusSeconds); }

template <class T>
std::string jsonText(const T& record) {
    return record.toJSON().write();
}

template <class T>
T readText(std::string_view text) {
    return T::fromJSON(JSONValue::parse(text));
}

// The record writes exactly `text`, and reading `text` gives the record back.
template <class T>
void expectJSON(const T& record, std::string_view text) {
    EXPECT_EQ(jsonText(record), text);
    EXPECT_TRUE(readText<T>(text) == record) << text;
}

// Reading `text` fails with a JSONError (never a crash or another error).
template <class T>
void expectRefused(std::string_view text) {
    EXPECT_THROW(readText<T>(text), JSONError) << text;
}

}  // namespace morvane::testing
