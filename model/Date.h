#pragma once
// A point in time, seconds since 1970 held as a double, like the dates the
// records carry. On the wire a date is ISO-8601 UTC in whole seconds
// ("2026-03-01T09:30:00Z").

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

using Seconds = std::chrono::duration<double>;
using Date = std::chrono::time_point<std::chrono::system_clock, Seconds>;

inline Date dateFromSeconds(double secondsSince1970) { return Date(Seconds(secondsSince1970)); }
inline double secondsSince1970(Date d) { return d.time_since_epoch().count(); }
inline Date systemNow() { return std::chrono::time_point_cast<Seconds>(std::chrono::system_clock::now()); }

// "YYYY-MM-DDTHH:MM:SSZ", the date rounded down to the whole second.
// Throws std::out_of_range for a date outside the years 0000 to 9999 (or
// not finite); JSONObjectWriter::setDate turns that into a JSONError.
std::string isoString(Date d);
// Reads exactly that form (a "Z" suffix, no fraction, no other offset);
// none for anything else, including impossible dates.
std::optional<Date> parseIsoDate(std::string_view text);

}  // namespace morvane
