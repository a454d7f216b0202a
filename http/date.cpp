/*
 * Converts between seconds since the Unix epoch and the three date forms HTTP uses. httpDate
 * splits a time into whole days and seconds of the day, turns the days into a civil date with
 * civilFromDays, and writes the IMF-fixdate form. parseHttpDate tries IMF-fixdate, then RFC 850,
 * then asctime, using a fresh cursor for each weekday name. It hands the fields to make, which
 * checks the day against the month and converts back with daysFromCivil. The two calendar routines
 * are inverses over the proleptic Gregorian calendar, so a time formatted with a year from 0 to
 * 9999 parses back to the same seconds.
 */
#include "http/date.hpp"

#include <array>
#include <cstdio>

namespace http {
namespace {

constexpr std::array<const char*, 7> dayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> longDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day falls at the end of a year and January and
    // February belong to the year before.
    y -= m <= 2;
    // Eras are 400-year blocks of 146097 days. Subtracting 399 makes the division round toward
    // minus infinity for negative years, so yoe stays in 0..399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // This is the day within the March-based year. The (153 * month + 2) / 5 term gives the days
    // before each month: m = 3 gives 0 and m = 1 gives 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Worked through, 1970-01-01 gives era 4 and doe 135080, so era * 146097 + doe is exactly
    // 719468 and the result is 0. 1970-03-01 gives 59.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// This is the inverse of daysFromCivil: z = 0 gives 1970-01-01 and z = -1 gives 1969-12-31.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // This floors toward minus infinity as daysFromCivil does, so doe stays in 0..146096 for
    // negative day counts.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // This is the year of the era, corrected for the leap days that fall every 4, 100 and 400
    // years.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // This undoes the March-based year, moving January and February to the following year.
    y += m <= 2;
}

bool daysInMonthOk(std::int64_t y, unsigned m, unsigned d) {
    static constexpr unsigned len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Month 0 or 13 and day 0 are refused before len is indexed.
    if (m < 1 || m > 12 || d < 1) return false;
    unsigned n = len[m - 1];
    // This is the Gregorian leap rule: February 2000 has 29 days and February 1900 has 28.
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) n = 29;
    return d <= n;
}

// A tiny cursor over the text; every read must match exactly.
struct cursor {
    std::string_view s;
    // Position i only moves forward past matched text and never passes s.size(), so substr in lit
    // never gets a start beyond the end.
    std::size_t i = 0;
    bool lit(std::string_view t) {
        if (s.substr(i, t.size()) != t) return false;
        i += t.size();
        return true;
    }
    // Reads exactly n decimal digits. Fewer digits, or any other byte, fails, so '6' where two
    // digits are due is rejected.
    bool digits(int n, int& out) {
        out = 0;
        for (int k = 0; k < n; ++k) {
            if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i++] - '0');
        }
        return true;
    }
    // The names are tried in order. None is a prefix of another, so the first match is the only
    // one.
    bool month(unsigned& m) {
        for (unsigned k = 0; k < 12; ++k)
            if (lit(monthNames[k])) {
                m = k + 1;
                return true;
            }
        return false;
    }
    bool clock(int& h, int& mi, int& se) {
        // Ranges are checked after the digits are read, so 24:00:00 and a leap second of 60 are
        // refused.
        return digits(2, h) && lit(":") && digits(2, mi) && lit(":") && digits(2, se) && h < 24 && mi < 60 && se < 60;
    }
    // The whole input must be consumed, so any trailing text makes the form fail.
    bool end() const { return i == s.size(); }
};

// The day name is read for its form only; like most servers we do not hold
// a client to a weekday that disagrees with the date.
std::optional<std::int64_t> make(std::int64_t y, unsigned m, unsigned d, int h, int mi, int se, int) {
    // Days past the month's end, such as 31 Apr or 29 Feb 1900, are refused rather than rolled
    // into the next month.
    if (!daysInMonthOk(y, m, d)) return std::nullopt;
    // clock has already bounded the hour, minute and second, so they add up to less than one day's
    // seconds.
    return daysFromCivil(y, m, d) * 86400 + h * 3600 + mi * 60 + se;
}

}  // namespace

std::string httpDate(std::int64_t t) {
    // Floor division without negating or multiplying t, which overflow at
    // the ends of the range (a file system may hold any 64-bit time).
    std::int64_t days = t / 86400, secs = t % 86400;
    // With t = -1 the division gives days 0 and secs -1, which this turns into days -1 and secs
    // 86399: 1969-12-31 23:59:59.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    // Day 0 was a Thursday (4). Adding 11 keeps a negative remainder from going below zero, so day
    // -1 gives 3, Wednesday.
    int wday = static_cast<int>(((days % 7) + 11) % 7);
    // Only four-digit years fit the fixed template; other years go through snprintf below.
    if (y >= 0 && y <= 9999) {
        // Every answer carries one or two dates: formatted by hand, without
        // a format string to interpret each time.
        std::string out = "Www, 00 Mmm 0000 00:00:00 GMT";
        auto two = [&out](std::size_t at, unsigned v) {
            out[at] = static_cast<char>('0' + v / 10);
            out[at + 1] = static_cast<char>('0' + v % 10);
        };
        out.replace(0, 3, dayNames[wday]);
        two(5, d);
        out.replace(8, 3, monthNames[m - 1]);
        two(12, static_cast<unsigned>(y / 100));
        two(14, static_cast<unsigned>(y % 100));
        two(17, static_cast<unsigned>(secs / 3600));
        two(20, static_cast<unsigned>(secs / 60 % 60));
        two(23, static_cast<unsigned>(secs % 60));
        return out;
    }
    char buf[64];
    // %04lld pads short years and widens for longer or negative ones, so year -1 comes out as
    // -001.
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", dayNames[wday], d, monthNames[m - 1],
                  static_cast<long long>(y), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                  static_cast<int>(secs % 60));
    return buf;
}

std::optional<std::int64_t> parseHttpDate(std::string_view s) {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    for (int w = 0; w < 7; ++w) {
        // Each weekday name gets a fresh cursor, so a failed attempt leaves no position behind.
        cursor c{s};
        unsigned m;
        int d, y, h, mi, se;
        if (c.lit(dayNames[w]) && c.lit(", ") && c.digits(2, d) && c.lit(" ") && c.month(m) && c.lit(" ") &&
            c.digits(4, y) && c.lit(" ") && c.clock(h, mi, se) && c.lit(" GMT") && c.end())
            return make(y, m, static_cast<unsigned>(d), h, mi, se, w);
    }
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    for (int w = 0; w < 7; ++w) {
        cursor c{s};
        unsigned m;
        int d, y, h, mi, se;
        if (c.lit(longDayNames[w]) && c.lit(", ") && c.digits(2, d) && c.lit("-") && c.month(m) && c.lit("-") &&
            c.digits(2, y) && c.lit(" ") && c.clock(h, mi, se) && c.lit(" GMT") && c.end())
            return make(y < 69 ? 2000 + y : 1900 + y, m, static_cast<unsigned>(d), h, mi, se, w);
    }
    // asctime: "Sun Nov  6 08:49:37 1994"
    for (int w = 0; w < 7; ++w) {
        cursor c{s};
        unsigned m;
        int d, y, h, mi, se;
        if (!(c.lit(dayNames[w]) && c.lit(" ") && c.month(m) && c.lit(" "))) continue;
        // asctime pads a one-digit day with a space, so 'Nov  6' has two blanks followed by a
        // single digit.
        if (c.lit(" ")) {
            if (!c.digits(1, d)) continue;
        } else if (!c.digits(2, d))
            continue;
        if (c.lit(" ") && c.clock(h, mi, se) && c.lit(" ") && c.digits(4, y) && c.end())
            return make(y, m, static_cast<unsigned>(d), h, mi, se, w);
    }
    return std::nullopt;
}

}  // namespace http
