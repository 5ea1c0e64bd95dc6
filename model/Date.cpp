/*
 * Converts between a point in time and its 20-character UTC text. Formatting floors to whole
 * seconds, splits off the days and turns them into a calendar date; parsing checks shape, digits
 * and ranges, then goes the other way. The two calendar helpers are inverses and count in years
 * that begin in March.
 */
#include "model/Date.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace morvane {

namespace {

// Days since 1970-01-01 for a proleptic Gregorian civil date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // January and February count to the year before, which puts the leap day at the very end of
    // the shifted year.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first: January of year 0
    // becomes year -1, which gives era -1 and yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the shifted year: March 1 gives 0, January 1 gives 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out leap days before dividing: doe 1460, a leap day, gives 1459 / 365 =
    // 3, where 1460 / 365 would already start year 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool isLeap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) noexcept {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
constexpr double firstSecond = -62167219200.0;
constexpr double pastLastSecond = 253402300800.0;

}  // namespace

std::string isoString(Date d) {
    const double s = std::floor(secondsSince1970(d));
    // This must come before the cast, which is undefined for a value that does not fit; it also
    // keeps the year to four digits.
    if (!std::isfinite(s) || s < firstSecond || s >= pastLastSecond)
        throw std::out_of_range("date outside the years 0000 to 9999");
    const auto total = static_cast<std::int64_t>(s);
    std::int64_t days = total / 86400;
    std::int64_t rest = total % 86400;
    // Remainders of negative totals are negative: -1 gives day 0 and rest -1, corrected to day -1
    // and 86399, the last second of 1969.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::int64_t y = 0;
    unsigned m = 0, day = 0;
    civilFromDays(days, y, m, day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(y), m, day,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    return buf;
}

std::optional<Date> parseIsoDate(std::string_view t) {
    if (t.size() != 20) return std::nullopt;
    auto num = [&](std::size_t pos, std::size_t len, int& out) {
        out = 0;
        for (std::size_t k = pos; k < pos + len; ++k) {
            if (t[k] < '0' || t[k] > '9') return false;
            out = out * 10 + (t[k] - '0');
        }
        return true;
    };
    if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
        return std::nullopt;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s))
        return std::nullopt;
    // The month is tested first because daysInMonth uses it as a table index. A leap second, :60,
    // is refused.
    if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > daysInMonth(y, static_cast<unsigned>(mo)) ||
        h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    const std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    return dateFromSeconds(static_cast<double>(days * 86400 + h * 3600 + mi * 60 + s));
}

}  // namespace morvane
