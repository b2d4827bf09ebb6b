// Checks of the date encodings (src/support/data/dates.hpp): what is a real
// day and a real date-time, the parts and codes, the day of a number in
// either encoding, DayChecker against is_day, and the epoch day of every
// day from 1000-01-01 to 9999-12-31 against a count made day by day. Built
// and run by test_dates.py; prints every failed case and exits non-zero
// when there is one.
#include "support/data/dates.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

namespace d = kv::dates;

namespace {

// Raised by expect alone and read at the end of main, which turns it into the exit status. The
// static_asserts below don't count here: a false one stops the build.
int failures = 0;

// Returns after a failure instead of stopping, so one run reports every failed case.
void expect(bool ok, const std::string &what) {
    if (!ok) {
        ++failures;
        std::printf("FAIL %s\n", what.c_str());
    }
}

// Takes 128 bits so that signed and unsigned 64-bit values both convert without loss;
// std::to_string has no overload for this type. Digits come off the low end and go in at the
// front, and the do-while makes 0 print as "0" rather than nothing. The lowest __int128 must not
// be passed, since negating it overflows.
std::string text(__int128 v) {
    if (v < 0) return "-" + text(-v);
    std::string out;
    do {
        out.insert(out.begin(), char('0' + int(v % 10)));
        v /= 10;
    } while (v);
    return out;
}

// Usable where the hot paths need them: at compile time.
static_assert(d::is_day(20150105) && !d::is_day(20150229) && d::is_date_time(20150105093000LL));
static_assert(d::midnight(d::day_code(2015, 1, 5)) == 20150105000000LL);
static_assert(d::day_of_either(20150105093000LL) == 20150105);

void days() {
    struct Case {
        std::int64_t v;
        bool day;
    };
    // Covers the leap year rules (2000 and 2400 have a February 29, 1900 and 2100 don't), months 0
    // and 13, day 0, and values with a digit too few or too many.
    const Case cases[] = {
        {20150105, true},  {20160229, true},  {20150229, false}, {20000229, true},  {19000229, false},
        {21000229, false}, {24000229, true},  {20161231, true},  {20161232, false}, {20160431, false},
        {20160430, true},  {20151300, false}, {20150001, false}, {20150100, false}, {10000101, true},
        {99991231, true},  {9991231, false},  {100000000, false}, {0, false},       {-20150105, false},
        {20150105000000LL, false}, {1, false},
    };
    for (const Case &c : cases) {
        expect(d::is_day(c.v) == c.day, "is_day(" + text(c.v) + ")");
        expect(d::is_day_of(c.v, d::Unit::Day) == c.day, "is_day_of(" + text(c.v) + ", Day)");
        // the same value in a type of another width or sign
        if (c.v >= 0) expect(d::is_day((std::uint64_t)c.v) == c.day, "is_day(uint64 " + text(c.v) + ")");
        // The bound keeps out values the cast would change: 20150105000000 would wrap to
        // 2413414464 and test another number than the one named.
        if (c.v >= 0 && c.v <= UINT32_MAX)
            expect(d::is_day((std::uint32_t)c.v) == c.day, "is_day(uint32 " + text(c.v) + ")");
    }
    // narrow types hold no day; wide values are compared before narrowing
    expect(!d::is_day((std::uint8_t)1) && !d::is_day((std::int16_t)-1), "narrow types");
    expect(!d::is_day((std::uint32_t)UINT32_MAX), "uint32 -1");
    // The low 64 bits are exactly 20150105, so a check that narrowed first would take this for a
    // day.
    expect(!d::is_day(((__int128)1 << 64) + 20150105), "128 bits past a day");
    expect(!d::is_day((std::uint64_t)UINT64_MAX), "uint64 -1");
}

void date_times() {
    struct Case {
        std::int64_t v;
        bool date_time;
    };
    // Each clock field is tried just past its end: hour 24, minute 60, second 60. A bare day and a
    // value of 15 digits must fail too.
    const Case cases[] = {
        {20150105000000LL, true},  {20150105235959LL, true},  {20150105093000LL, true},
        {20150105240000LL, false}, {20150105236000LL, false}, {20150105235960LL, false},
        {20150230000000LL, false}, {20160229120000LL, true},  {20150229120000LL, false},
        {10000101000000LL, true},  {99991231235959LL, true},  {99991231240000LL, false},
        {20150105, false},         {0, false},                {-20150105000000LL, false},
        {201501050930001LL, false},
    };
    for (const Case &c : cases) {
        expect(d::is_date_time(c.v) == c.date_time, "is_date_time(" + text(c.v) + ")");
        expect(d::is_day_of(c.v, d::Unit::DateTime) == c.date_time, "is_day_of(" + text(c.v) + ", DateTime)");
    }
    expect(!d::is_date_time((std::uint32_t)20150105), "uint32 day as a date-time");
    expect(!d::is_date_time((std::uint64_t)UINT64_MAX), "uint64 -1 as a date-time");
}

void codes() {
    expect(d::day_code(2015, 1, 5) == 20150105, "day_code");
    expect(d::year_of(20150105) == 2015 && d::month_of(20150105) == 1 && d::day_in_month(20150105) == 5,
           "parts of a day");
    expect(d::time_code(2015, 1, 5, 9, 30, 1) == 20150105093001LL, "time_code");
    expect(d::midnight(20150105) == 20150105000000LL, "midnight");
    expect(d::month_end(20160205) == 20160229 && d::month_end(20150205) == 20150228 &&
               d::month_end(20151231) == 20151231 && d::month_end(20150401) == 20150430,
           "month_end");
    expect(d::day_of_time(20150105093001LL) == 20150105, "day_of_time");
    // A clock is a plain number, so 09:30:01 loses its leading zero and reads 93001.
    expect(d::clock_of(20150105093001LL) == 93001, "clock_of");
    expect(d::day_of_time(d::midnight(99991231)) == 99991231, "midnight and back");
    struct Either {
        std::int64_t v, day;
    };
    // Pins the split between the encodings: up to 100000000 a value comes back unchanged, above it
    // the last six digits are dropped, so 100000001 gives 100. The result need not be a real day,
    // and negative values stay as they are.
    const Either either[] = {
        {20150105, 20150105},            {20150105000000LL, 20150105}, {20150105093000LL, 20150105},
        {100000000, 100000000},          {100000001, 100},             {20150105093000123LL, 20150105093LL},
        {0, 0},                          {-20150105093000LL, -20150105093000LL},
    };
    for (const Either &e : either) expect(d::day_of_either(e.v) == e.day, "day_of_either(" + text(e.v) + ")");
    expect(d::month_length(2016, 2) == 29 && d::month_length(2015, 2) == 28 && d::month_length(2015, 4) == 30,
           "month lengths");
    expect(d::is_leap_year(2000) && !d::is_leap_year(1900) && d::is_leap_year(2016) && !d::is_leap_year(2015),
           "leap years");
}

// DayChecker answers as is_day, whatever order the values come in.
void day_checker() {
    d::DayChecker ascending, scattered;
    // Shared by both loops. It rises on every disagreement, but only the first five are printed.
    int wrong = 0;
    for (std::int64_t v = 20151100; v <= 20170310; ++v)
        if (ascending(v) != d::is_day(v) && ++wrong <= 5) expect(false, "DayChecker(" + text(v) + ")");
    // A fixed seed gives the same values on every run; the unsigned product wraps by definition.
    std::uint64_t x = 12345;
    for (int i = 0; i < 200000; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift leaves 31 bits, so the cast can't turn negative and v stays within 20151100 to
        // 20171099.
        const std::int64_t v = 20151100 + (std::int64_t)(x >> 33) % 20000;   // months 2015-11 to 2017-12
        if (scattered(v) != d::is_day(v) && ++wrong <= 5) expect(false, "scattered DayChecker(" + text(v) + ")");
    }
    expect(!scattered((std::uint64_t)UINT64_MAX) && !scattered(-20160101) && !scattered(0), "DayChecker bounds");
    expect(wrong == 0, "DayChecker agrees with is_day");
}

// Every day from 1000-01-01 on, counted one by one from 1970-01-01.
void epoch_days() {
    std::int64_t days = 0;
    expect(d::epoch_day(19700101, days) && days == 0, "1970-01-01 is day 0");
    // The count starts from epoch_day's own answer, yet a wrong start can't pass: the walk reaches
    // 1970-01-01, whose number was just checked to be 0.
    std::int64_t start = 0;
    expect(d::epoch_day(10000101, start), "1000-01-01 is a day");
    std::int64_t expected = start;
    int wrong = 0;
    for (std::int64_t y = 1000; y <= 9999; ++y)
        for (int m = 1; m <= 12; ++m)
            for (int day = 1; day <= 31; ++day) {
                // Days 29 to 31 are tried in every month, so codes such as 20150231 are made on
                // purpose and must be refused.
                const std::int64_t code = d::day_code(y, m, day);
                const bool real = day <= d::month_length(y, m);
                // -1 is also the true number of 1969-12-31, so ok, not this value, tells whether a
                // day was found.
                std::int64_t got = -1;
                const bool ok = d::epoch_day(code, got);
                if (ok != real || (real && got != expected)) {
                    if (++wrong <= 5) expect(false, "epoch_day(" + text(code) + ") = " + text(got));
                }
                // Moves only after a real day and after the comparison: 20150301 must be one more
                // than 20150228, whatever was tried between.
                if (real) ++expected;
            }
    expect(wrong == 0, "epoch days of every day");
    // 45 years of 365 days, 11 leap days and 4 days of January: 16425 + 11 + 4 = 16440.
    expect(d::epoch_day(20150105, days) && days == 16440, "2015-01-05");
    expect(d::epoch_day(19691231, days) && days == -1, "1969-12-31");
    expect(!d::epoch_day(20150229, days) && !d::epoch_day(0, days) && !d::epoch_day(100000000, days),
           "no epoch day of what is no day");
}

} // namespace

int main() {
    days();
    date_times();
    codes();
    day_checker();
    epoch_days();
    if (failures) std::printf("%d failed\n", failures);
    // Not the count itself, since many systems keep only the low 8 bits of an exit status and 256
    // failures would read as success.
    return failures ? 1 : 0;
}
