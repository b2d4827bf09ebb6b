#include "support/data/date_columns.hpp"

#include "support/data/bundle.hpp"
#include "support/data/columns.hpp"
#include "support/data/line_map.hpp"
#include "support/binding/py.hpp"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace kv::dates {

namespace {

const char *unit_text(Unit unit) { return unit == Unit::Day ? "a day YYYYMMDD" : "a date-time YYYYMMDDHHMMSS"; }

// The stored value of row i, as the table holds it.
std::string value_text(const columns::Span &values, Py_ssize_t i) {
    if (values.kind != columns::Kind::Float) return columns::int_text(columns::int_at(values, i));
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", columns::double_at(values, i));
    return text;
}

// What a value of the column is: a date of the unit, a date not given (0 or
// NaN, where the rule lets it stand), or neither.
enum class Verdict { Date, NotGiven, Bad };

template <typename T> Verdict verdict(T v, const Rule &rule, DayChecker &days) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v) || v == 0) return rule.missing ? Verdict::NotGiven : Verdict::Bad;
        // Only a float that holds its integer exactly spells a date.
        if (!(v >= 1 && v < 1e15) || v != std::floor(v)) return Verdict::Bad;
        return is_day_of((std::int64_t)v, rule.unit) ? Verdict::Date : Verdict::Bad;
    } else {
        if (v == 0 && rule.missing) return Verdict::NotGiven;
        const bool real = rule.unit == Unit::Day ? days(v) : is_date_time(v);
        return real ? Verdict::Date : Verdict::Bad;
    }
}

// The days of each range checked real and ascending (strictly: `strict`),
// the first fault in `bad` (an order fault: `order`). A day after the
// previous one and not past the end of its month is real: only the first
// day of each month is looked at closely.
template <typename T>
void ascending_days(const columns::Span &c, const std::vector<std::pair<Py_ssize_t, Py_ssize_t>> &ranges,
                    bool strict, T, Py_ssize_t &bad, bool &order) {
    for (const auto &[s, e] : ranges) {
        std::int64_t last = INT64_MIN, prev = 0;   // the last day of prev's month
        for (Py_ssize_t i = s; i < e; ++i) {
            const T stored = c.at<T>(i);
            if constexpr (std::is_same_v<T, std::uint64_t>) {
                if (stored > (std::uint64_t)INT64_MAX) {
                    bad = i;
                    return;
                }
            }
            const std::int64_t v = (std::int64_t)stored;
            if (v > last) {   // past the previous day's month: a day of another
                if (!is_day(v)) {
                    bad = i;
                    return;
                }
                last = month_end(v);
            } else if (strict ? !(prev < v) : !(prev <= v)) {   // not after the previous day
                bad = i;
                order = is_day(v);
                return;
            }
            prev = v;
        }
    }
}

} // namespace

void check_dates(nb::handle values, nb::handle index, nb::handle path, const char *column, Rule rule) {
    nb::object name = column ? nb::object(nb::str(column)) : nb::object();
    const std::string where = bundle::where({path, name});
    columns::Column c;
    if (!c.bind(values.ptr())) {
        nb::object dtype = find_attr(values, KV_NAME("dtype"));
        const std::string what = dtype.is_valid() ? bundle::describe(dtype) : "other";
        raise(PyExc_TypeError, where + ": holds " + what + " values, not dates (" + unit_text(rule.unit) +
                                   " as native-order numbers)");
    }
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> ranges;
    if (index.is_valid()) ranges = row_ranges(index);
    else if (c.n > 0) ranges.emplace_back(0, c.n);
    for (const auto &[s, e] : ranges)
        if (e > c.n) raise(PyExc_ValueError, where + ": a row range lies outside the column");

    Py_ssize_t bad = -1;
    bool order = false;
    columns::visit(c, [&](auto zero) {
        using T = decltype(zero);
        if constexpr (!std::is_floating_point_v<T>) {
            if (rule.unit == Unit::Day && rule.order != Rule::Any && !rule.missing) {
                ascending_days(c, ranges, rule.order == Rule::OneADay, zero, bad, order);
                return;
            }
        }
        DayChecker days;
        for (const auto &[s, e] : ranges) {
            bool previous = false;   // row i - 1 holds a date of this instrument
            T prev{};
            for (Py_ssize_t i = s; i < e; ++i) {
                const T v = c.at<T>(i);
                const Verdict got = verdict(v, rule, days);
                if (got == Verdict::Bad) {
                    bad = i;
                    return;
                }
                if (got == Verdict::NotGiven) {
                    previous = false;
                    continue;
                }
                if (previous && rule.order != Rule::Any &&
                    (rule.order == Rule::OneADay ? !(prev < v) : !(prev <= v))) {
                    bad = i;
                    order = true;
                    return;
                }
                previous = true;
                prev = v;
            }
        }
    });
    if (bad < 0) return;
    // The values named, read before the column is let go and any Python
    // code runs.
    const std::string value = value_text(c, bad), before = order ? value_text(c, bad - 1) : std::string();
    c.release();

    nb::object owner = index.is_valid() ? row_owner(index, bad) : nb::object();
    const std::string of = owner.is_valid() ? " of " + bundle::describe(nb::repr(owner)) : std::string();
    if (order)
        raise(PyExc_ValueError, where + ": the dates" + of + " are not in ascending order" +
                                    (rule.order == Rule::OneADay ? std::string(", one row a day") : std::string()) +
                                    " (row " + std::to_string(bad) + " holds " + value + " after " + before + ")");
    raise(PyExc_ValueError, where + ": row " + std::to_string(bad) + of + " holds " + value + ", not " +
                                unit_text(rule.unit) + (rule.missing ? " (or 0 for none)" : ""));
}

nb::object midnights(nb::handle values, const std::string &table) {
    constexpr std::int64_t micros_per_day = 86400LL * 1000000LL;
    columns::Column days;
    days.bind_ints(values, table);
    nb::object out = nb::module_::import_("numpy").attr("empty")(days.n, "datetime64[us]");
    nb::object counts = out.attr("view")("int64");
    columns::Column target;
    if (!target.bind(counts.ptr(), true) || target.kind != columns::Kind::Int || target.size != 8 ||
        target.n != days.n)
        raise(PyExc_RuntimeError, "numpy did not give a datetime64[us] array of the dates' length");
    char *to = const_cast<char *>(target.data);
    Py_ssize_t bad = -1;
    columns::visit_ints(days, [&](auto zero) {
        using T = decltype(zero);
        for (Py_ssize_t i = 0; i < days.n; ++i) {
            const T v = days.at<T>(i);
            std::int64_t day;
            if (!is_day(v) || !epoch_day((std::int64_t)v, day)) {
                bad = i;
                return;
            }
            const std::int64_t stamp = day * micros_per_day;
            std::memcpy(to + i * target.stride, &stamp, sizeof stamp);
        }
    });
    if (bad >= 0)
        raise(PyExc_ValueError, table + ": row " + std::to_string(bad) + " holds " +
                                    columns::int_text(columns::int_at(days, bad)) + ", which is not a date YYYYMMDD");
    return out;
}

} // namespace kv::dates
