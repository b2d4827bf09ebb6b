// The two integer encodings of dates that the bundle stores and the modules
// exchange, read and written in one place:
//
//   * a day,        YYYYMMDD        (20150105)
//   * a date-time,  YYYYMMDDHHMMSS  (20150105093000; a day's bar time is its
//     midnight, YYYYMMDD000000)
//
// A real day is one of the proleptic Gregorian calendar with a four-digit
// year (1000-01-01 to 9999-12-31): its month 1 to 12, its day within the
// month's length (29 February in leap years only). A real date-time is a
// real day followed by HHMMSS with hours below 24 and minutes and seconds
// below 60. Nothing else (0, 20161232, 20150230000000, a day where a
// date-time is due) is either.
//
//   * `is_leap_year`, `month_length`
//   * `is_day(v)`, `is_date_time(v)`: whether an integer is a real day or a
//     real date-time; `is_day_of(value, unit)` for a table's unit;
//     `DayChecker`, is_day for a run of values that mostly share a month.
//   * `day_code(y, m, d)`, `time_code(y, m, d, H, M, S)`: the code of given
//     parts (unchecked: the caller's parts are those of a real date).
//   * `year_of`, `month_of`, `day_in_month`: the parts of a day code;
//     `month_end` the last day of its month;
//     `day_of_time` (the day of a date-time), `clock_of` (its HHMMSS),
//     `midnight` (a day's date-time, YYYYMMDD000000).
//   * `day_of_either(v)`: the day of a number given in either encoding:
//     above 100000000 a date-time, else a day as it stands (so a
//     date-time followed by milliseconds gives no day).
//   * `epoch_day(v, days)`: the days from 1970-01-01 of a real day, or false;
//     `days_from_civil(y, m, d)` the same count for parts known sound.
//
// Plain C++ (the standard library alone), constexpr, so that the hot paths
// (bar times of every query, the day of every bar) compile to the
// arithmetic they used to write out; `tests/support/` checks it with the
// system compiler.
#pragma once

#include <cstdint>
#include <type_traits>

namespace kv::dates {

// The HHMMSS part of a date-time: a day code times this is its midnight.
inline constexpr std::int64_t CLOCK = 1000000;
// Numbers above this are date-times, at most this a day (the rule a day
// set applies to the numbers it is given).
inline constexpr std::int64_t DAY_CODE_LIMIT = 100000000;
inline constexpr std::int64_t FIRST_DAY = 10000101, LAST_DAY = 99991231;

enum class Unit : std::uint8_t { Day, DateTime };   // YYYYMMDD, YYYYMMDDHHMMSS

constexpr bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr int month_length(std::int64_t y, std::int64_t m) {
    constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : days[m - 1];
}

constexpr std::int64_t day_code(std::int64_t y, std::int64_t m, std::int64_t d) { return y * 10000 + m * 100 + d; }
constexpr std::int64_t year_of(std::int64_t day) { return day / 10000; }
constexpr std::int64_t month_of(std::int64_t day) { return day / 100 % 100; }
constexpr std::int64_t day_in_month(std::int64_t day) { return day % 100; }

// The last day of the month of a real day, as a day code.
constexpr std::int64_t month_end(std::int64_t day) {
    return day_code(year_of(day), month_of(day), month_length(year_of(day), month_of(day)));
}

constexpr std::int64_t midnight(std::int64_t day) { return day * CLOCK; }
constexpr std::int64_t day_of_time(std::int64_t time) { return time / CLOCK; }
constexpr std::int64_t clock_of(std::int64_t time) { return time % CLOCK; }
constexpr std::int64_t time_code(std::int64_t y, std::int64_t m, std::int64_t d, std::int64_t hour,
                                 std::int64_t minute, std::int64_t second) {
    return midnight(day_code(y, m, d)) + hour * 10000 + minute * 100 + second;
}

constexpr std::int64_t day_of_either(std::int64_t v) { return v > DAY_CODE_LIMIT ? day_of_time(v) : v; }

// Any integer type, wider than 64 bits included: compared in 128 bits
// before anything is narrowed.
template <typename I> constexpr bool is_day(I v) {
    static_assert(std::is_integral_v<I> || std::is_same_v<I, __int128>, "an integer");
    const __int128 w = v;
    if (w < FIRST_DAY || w > LAST_DAY) return false;
    const std::int64_t d = (std::int64_t)w;
    const std::int64_t m = month_of(d), day = day_in_month(d);
    return m >= 1 && m <= 12 && day >= 1 && day <= month_length(year_of(d), m);
}

template <typename I> constexpr bool is_date_time(I v) {
    static_assert(std::is_integral_v<I> || std::is_same_v<I, __int128>, "an integer");
    const __int128 w = v;
    if (w < midnight(FIRST_DAY) || w > midnight(LAST_DAY) + 235959) return false;
    const std::int64_t t = (std::int64_t)w, clock = clock_of(t);
    return is_day(day_of_time(t)) && clock / 10000 < 24 && clock / 100 % 100 < 60 && clock % 100 < 60;
}

template <typename I> constexpr bool is_day_of(I v, Unit unit) {
    return unit == Unit::Day ? is_day(v) : is_date_time(v);
}

// `is_day` for a run of values that mostly share their month (the dates of
// a table, in order): a value of the month last found real is checked by
// its day alone.
struct DayChecker {
    std::int64_t month = -1, length = 0;   // YYYYMM last found real, its days

    template <typename I> constexpr bool operator()(I v) {
        static_assert(std::is_integral_v<I> || std::is_same_v<I, __int128>, "an integer");
        const __int128 w = v;
        if (w >= FIRST_DAY && w <= LAST_DAY) {
            const std::int64_t d = (std::int64_t)w, m = d / 100, day = d - m * 100;
            if (m == month) return day >= 1 && day <= length;
            if (!is_day(d)) return false;
            month = m;
            length = month_length(year_of(d), month_of(d));
            return true;
        }
        return false;
    }
};

// Days from 1970-01-01 of a day of the proleptic Gregorian calendar.
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr bool epoch_day(std::int64_t v, std::int64_t &days) {
    if (!is_day(v)) return false;
    days = days_from_civil(year_of(v), month_of(v), day_in_month(v));
    return true;
}

} // namespace kv::dates
