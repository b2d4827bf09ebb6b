#include "support/data/date_columns.hpp"

#include "support/data/bundle.hpp"
#include "support/data/columns.hpp"
#include "support/data/line_map.hpp"
#include "support/binding/py.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace kv::dates {

namespace {

using Ranges = std::vector<std::pair<Py_ssize_t, Py_ssize_t>>;

const char *unit_text(Unit unit) { return unit == Unit::Day ? "a day YYYYMMDD" : "a date-time YYYYMMDDHHMMSS"; }

std::string float_text(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The stored value of row i, as the table holds it.
std::string value_text(const columns::Span &values, Py_ssize_t i) {
    if (values.kind != columns::Kind::Float) return columns::int_text(columns::int_at(values, i));
    return float_text(columns::double_at(values, i));
}

// What a value of the column is: a date of the unit (0 where the rule
// takes it for the earliest time), a date not given (0 or NaN, where the
// rule lets it stand), or neither.
enum class Verdict { Date, NotGiven, Bad };

template <typename T> Verdict verdict(T v, const Rule &rule, DayChecker &days) {
    if constexpr (std::is_floating_point_v<T>) {
        if (v == 0 && rule.earliest) return Verdict::Date;
        if (std::isnan(v) || v == 0) return rule.missing ? Verdict::NotGiven : Verdict::Bad;
        // Only a float that holds its integer exactly spells a date.
        if (!(v >= 1 && v < 1e15) || v != std::floor(v)) return Verdict::Bad;
        return is_day_of((std::int64_t)v, rule.unit) ? Verdict::Date : Verdict::Bad;
    } else {
        if (v == 0 && (rule.missing || rule.earliest)) return rule.missing ? Verdict::NotGiven : Verdict::Date;
        const bool real = rule.unit == Unit::Day ? days(v) : is_date_time(v);
        return real ? Verdict::Date : Verdict::Bad;
    }
}

// The check of each instrument's rows in turn, fed a piece of the column
// at a time: what it found of the instrument's rows so far is carried over
// from one piece to the next.
class Scan {
  public:
    explicit Scan(const Rule &rule) : rule_(rule) {}

    // The rows of the next instrument follow.
    void start_run() {
        previous_ = false;
        month_end_ = INT64_MIN;
    }

    // Rows [from, to) of `c`, the next rows of the current instrument: the
    // first faulty one (with `order` set when it is a date out of order),
    // or -1.
    Py_ssize_t feed(const columns::Span &c, Py_ssize_t from, Py_ssize_t to, bool &order) {
        return columns::visit(c, [&](auto zero) -> Py_ssize_t {
            using T = decltype(zero);
            if constexpr (!std::is_floating_point_v<T>) {
                if (rule_.unit == Unit::Day && rule_.order != Rule::Any && !rule_.missing && !rule_.earliest)
                    return rule_.order == Rule::OneADay ? ascending_days<T, true>(c, from, to, order)
                                                        : ascending_days<T, false>(c, from, to, order);
            }
            return any_dates<T>(c, from, to, order);
        });
    }

    // The date before an order fault, as a column of `c`'s kind stores it.
    std::string previous_text(const columns::Span &c) const {
        return c.kind == columns::Kind::Float ? float_text(float_prev_) : columns::int_text(int_prev_);
    }

  private:
    // Ascending days (strictly: `strict`, for OneADay): a day after the
    // previous one and not past the end of its month is real, so only the
    // first day of each month is looked at closely.
    template <typename T, bool strict>
    Py_ssize_t ascending_days(const columns::Span &c, Py_ssize_t from, Py_ssize_t to, bool &order) {
        std::int64_t last = month_end_, prev = (std::int64_t)int_prev_;   // last: the last day of prev's month
        Py_ssize_t bad = -1;
        for (Py_ssize_t i = from; i < to; ++i) {
            const T stored = c.at<T>(i);
            if constexpr (std::is_same_v<T, std::uint64_t>) {
                if (stored > (std::uint64_t)INT64_MAX) {
                    bad = i;
                    break;
                }
            }
            const std::int64_t v = (std::int64_t)stored;
            if (v > last) {   // past the previous day's month: a day of another
                if (!is_day(v)) {
                    bad = i;
                    break;
                }
                last = month_end(v);
            } else if (strict ? !(prev < v) : !(prev <= v)) {   // not after the previous day
                bad = i;
                order = is_day(v);
                break;
            }
            prev = v;
        }
        month_end_ = last;
        int_prev_ = prev;
        return bad;
    }

    template <typename T>
    Py_ssize_t any_dates(const columns::Span &c, Py_ssize_t from, Py_ssize_t to, bool &order) {
        bool previous = previous_;   // the row before holds a date of this instrument
        T prev;
        if constexpr (std::is_floating_point_v<T>) prev = (T)float_prev_;
        else prev = (T)int_prev_;
        Py_ssize_t bad = -1;
        for (Py_ssize_t i = from; i < to; ++i) {
            const T v = c.at<T>(i);
            const Verdict got = verdict(v, rule_, days_);
            if (got == Verdict::Bad) {
                bad = i;
                break;
            }
            if (got == Verdict::NotGiven) {
                previous = false;
                continue;
            }
            if (previous && rule_.order != Rule::Any &&
                (rule_.order == Rule::OneADay ? !(prev < v) : !(prev <= v))) {
                bad = i;
                order = true;
                break;
            }
            previous = true;
            prev = v;
        }
        previous_ = previous;
        if constexpr (std::is_floating_point_v<T>) float_prev_ = prev;
        else int_prev_ = prev;
        return bad;
    }

    Rule rule_;
    DayChecker days_;
    bool previous_ = false;                 // the last row fed holds a date of the instrument
    __int128 int_prev_ = 0;                 // that date, of a column of integers
    double float_prev_ = 0;                 // of a column of floats
    std::int64_t month_end_ = INT64_MIN;    // ascending days: the last day of int_prev_'s month
};

[[noreturn]] void not_dates(nb::handle values, const std::string &where, const Rule &rule) {
    nb::object dtype = find_attr(values, KV_NAME("dtype"));
    const std::string what = dtype.is_valid() ? bundle::describe(dtype) : "other";
    raise(PyExc_TypeError, where + ": holds " + what + " values, not dates (" + unit_text(rule.unit) +
                               " as native-order numbers)");
}

// The error of the fault the scan found at index `at` of `c`, row `row` of
// the table. The values named are read before the column is let go and
// any Python code runs.
[[noreturn]] void fault(const Scan &scan, columns::Column &c, Py_ssize_t at, Py_ssize_t row, bool order,
                        nb::handle index, const std::string &where, const Rule &rule) {
    const std::string value = value_text(c, at), before = order ? scan.previous_text(c) : std::string();
    c.release();

    nb::object owner = index.is_valid() ? row_owner(index, row) : nb::object();
    const std::string of = owner.is_valid() ? " of " + bundle::describe(nb::repr(owner)) : std::string();
    if (order)
        raise(PyExc_ValueError, where + ": the dates" + of + " are not in ascending order" +
                                    (rule.order == Rule::OneADay ? std::string(", one row a day") : std::string()) +
                                    " (row " + std::to_string(row) + " holds " + value + " after " + before + ")");
    raise(PyExc_ValueError, where + ": row " + std::to_string(row) + of + " holds " + value + ", not " +
                                unit_text(rule.unit) +
                                (rule.missing ? " (or 0 for none)" : rule.earliest ? " (or 0, before every date)" : ""));
}

} // namespace

void check_dates(nb::handle values, nb::handle index, nb::handle path, const char *column, Rule rule) {
    nb::object name = column ? nb::object(nb::str(column)) : nb::object();
    const std::string where = bundle::where({path, name});
    columns::Column c;
    if (!c.bind(values.ptr())) not_dates(values, where, rule);
    Ranges ranges;
    if (index.is_valid()) ranges = row_ranges(index);
    else if (c.n > 0) ranges.emplace_back(0, c.n);
    for (const auto &[s, e] : ranges)
        if (e > c.n) raise(PyExc_ValueError, where + ": a row range lies outside the column");

    Scan scan(rule);
    bool order = false;
    for (const auto &[s, e] : ranges) {
        scan.start_run();
        const Py_ssize_t bad = scan.feed(c, s, e, order);
        if (bad >= 0) fault(scan, c, bad, bad, order, index, where, rule);
    }
}

void check_stored_dates(nb::handle column, nb::handle index, nb::handle path, const char *name, Rule rule) {
    nb::object column_name = name ? nb::object(nb::str(name)) : nb::object();
    const bundle::Origin origin{path, column_name};
    const std::string where = bundle::where(origin);
    Ranges ranges;
    if (index.is_valid()) ranges = row_ranges(index);
    else if (const Py_ssize_t n = bundle::length(column, origin); n > 0) ranges.emplace_back(0, n);

    // The rows of the ranges, a piece at a time: each piece ends at the next
    // multiple of PIECE_ROWS or at the end of the last range it reaches, and
    // holds the rows between the ranges it reaches (unchecked) along with
    // theirs.
    Scan scan(rule);
    columns::Kind kind = columns::Kind::Int;
    int size = 0;   // of the first piece; 0 before it
    std::size_t r = 0;
    Py_ssize_t row = ranges.empty() ? 0 : ranges[0].first;
    do {
        Py_ssize_t stop = row;
        std::size_t k = r;
        if (r < ranges.size()) {
            const Py_ssize_t boundary =
                row < PY_SSIZE_T_MAX - PIECE_ROWS ? (row / PIECE_ROWS + 1) * PIECE_ROWS : PY_SSIZE_T_MAX;
            while (k + 1 < ranges.size() && ranges[k + 1].first < boundary) ++k;
            stop = std::min(boundary, ranges[k].second);
        }
        // No range at all: no row, but the column's type is still checked.
        nb::object values = bundle::rows(column, row, stop, origin);
        columns::Column c;
        if (!c.bind(values.ptr())) not_dates(values, where, rule);
        if (size && (c.kind != kind || c.size != size))
            raise(PyExc_TypeError, where + ": its rows are not all of one type");
        kind = c.kind;
        size = c.size;
        if (c.n != stop - row) raise(PyExc_ValueError, where + ": a row range lies outside the column");
        bool order = false;
        for (std::size_t j = r; j <= k && j < ranges.size(); ++j) {
            const auto [s, e] = ranges[j];
            const Py_ssize_t from = std::max(row, s), to = std::min(stop, e);
            if (from == s) scan.start_run();
            const Py_ssize_t bad = scan.feed(c, from - row, to - row, order);
            if (bad >= 0) fault(scan, c, bad, row + bad, order, index, where, rule);
        }
        if (r == ranges.size()) break;
        if (stop == ranges[k].second) {
            r = k + 1;
            if (r < ranges.size()) row = ranges[r].first;
        } else {
            r = k;
            row = stop;
        }
    } while (r < ranges.size());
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
